/*
 * Keeps one key of a flat or INI text file at a wanted value, or removes it. A declaration is
 * parsed and validated first, then the file is read whole and reconcile works out the new text,
 * which only Apply writes. Get, Set and Del do the text work on lines: they share Locate to find
 * the key and ParseKeyLine to split a line, so reading and writing agree on what counts as a
 * definition. The validation rules exist to keep written lines readable by that same parser.
 */
#include "internal/statemgmt/stdlib/config/config.h"

#include <cmath>
#include <set>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::config {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// Built on first use and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a =
      new kit::AllowList{"key", "value", "format", "section", "space_around_separator", "create"};
  return *a;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsBlankLine(std::string_view line) { return kit::TrimSpace(line).empty(); }

bool IsComment(std::string_view line) {
  auto t = kit::TrimSpace(line);
  return !t.empty() && (t.front() == '#' || t.front() == ';');
}

// The section name of a header line.
std::optional<std::string> HeaderName(std::string_view line) {
  auto t = kit::TrimSpace(line);
  // At least two characters are needed, so a lone "[" is no header. "[]" is one, with an empty
  // name, and Locate then treats it as the top section's header.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return std::string(kit::TrimSpace(t.substr(1, t.size() - 2)));
}

// A key line in pieces that join back to the original, less trailing blanks. "  port  =  80   "
// gives indent "  ", key "port", sep "  =  " and value "80". Set relies on this to change the
// value and keep the layout.
struct KeyLine {
  std::string indent, key, sep, value;
};

// Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". Blank lines, comments,
// lines without '=' and lines with an empty key define nothing and give nullopt.
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  if (IsBlankLine(line) || IsComment(line)) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyLine k;
  size_t i = 0;
  while (i < eq && IsBlankOrTab(line[i])) ++i;
  k.indent = std::string(line.substr(0, i));
  size_t key_end = eq;
  while (key_end > i && IsBlankOrTab(line[key_end - 1])) --key_end;
  if (key_end == i) return std::nullopt;
  k.key = std::string(line.substr(i, key_end - i));
  size_t v = eq + 1;
  while (v < line.size() && IsBlankOrTab(line[v])) ++v;
  // The separator takes in the blanks on both sides of '=', so it runs from the end of the key to
  // the start of the value.
  k.sep = std::string(line.substr(key_end, v - key_end));
  size_t v_end = line.size();
  while (v_end > v && IsBlankOrTab(line[v_end - 1])) --v_end;
  k.value = std::string(line.substr(v, v_end - v));
  return k;
}

// Where a key stands in the lines. positions holds its line indexes in ascending order, which Del
// depends on. insert_at is where a new line goes if there are none, and section_missing says that
// a header has to be written too.
struct Location {
  std::vector<size_t> positions;
  size_t insert_at = 0;
  bool section_missing = false;
};

// Narrows the search to the half-open range [begin, end): the whole file for a flat file, or the
// body of one section for INI. Key lines outside that range are not reported.
Location Locate(const std::vector<std::string>& lines, bool ini, std::string_view section, std::string_view key) {
  Location loc;
  size_t begin = 0, end = lines.size();
  if (ini) {
    std::optional<size_t> last_header;
    for (size_t i = 0; i < lines.size(); ++i) {
      auto h = HeaderName(lines[i]);
      if (h && *h == section) last_header = i;
    }
    if (last_header) {
      begin = *last_header + 1;
    } else if (!section.empty()) {
      loc.section_missing = true;
      loc.insert_at = lines.size();
      return loc;
    }
    // The section ends at the next header of whatever name, or at the end of the file. For the top
    // section without a "[]" header begin is still 0, so the range is the lines before the first
    // header, possibly none.
    end = begin;
    while (end < lines.size() && !HeaderName(lines[end])) ++end;
  }
  for (size_t i = begin; i < end; ++i) {
    auto k = ParseKeyLine(lines[i]);
    if (k && k->key == key) loc.positions.push_back(i);
  }
  loc.insert_at = end;
  // Steps back over blank lines so that a new key joins its section, not the gap before the next
  // one. With "[server]", "host=a", two blank lines and "[client]", end is 4 and insert_at becomes
  // 2. A flat file keeps its blank lines and gets the key after them.
  if (ini) {
    while (loc.insert_at > begin && IsBlankLine(lines[loc.insert_at - 1])) --loc.insert_at;
  }
  return loc;
}

// The declaration's parameters after type checks, with defaults for those not given. seen records
// which names were written at all, since a default value alone can't show that; validate needs it
// to refuse a parameter even when it is empty or false.
struct params {
  std::string path;
  std::string state;
  std::string key;
  std::string value;
  bool has_value = false;
  std::string format = "keyvalue";
  std::string section;
  bool space_around = false;
  bool create = true;
  std::set<std::string, std::less<>> seen;
};

// Turns a scalar into the text to be written; lists, maps and other kinds are errors.
Result<std::string> coerceString(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::String: return v.as_string();
    case value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case value::Kind::Int: return std::to_string(v.as_int());
    case value::Kind::Uint: return std::to_string(v.as_uint());
    case value::Kind::Float: {
      double f = v.as_float();
      // A whole float is written as an integer, so 8080.0 becomes "8080". The upper bound is
      // exclusive because 9223372036854775808 is one more than a long long can hold, and
      // converting it would be undefined. The finite test keeps infinities and NaN out of the
      // cast.
      if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return std::to_string(static_cast<long long>(f));
      }
      // Fractions and very large values take the general float form: 0.5 gives "0.5" and 1234567.5
      // gives "1.2345675e+06".
      return textfmt::FormatFloat(f, 'g', -1, 64);
    }
    default:
      return Errorf("expected a string, number or bool, got %s", textfmt::TypeName(v));
  }
}

Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.path = d->name;
  p.state = d->state;
  const auto& m = d->params;
  for (const auto& [k, _] : m) p.seen.insert(k);
  ZELTRA_TRY(kit::ReadString(m, "key", &p.key));
  if (auto it = m.find("value"); it != m.end()) {
    auto s = coerceString(it->second);
    if (!s.ok()) return Errorf("value: %w", s.error());
    p.value = *s;
    p.has_value = true;
  }
  if (auto it = m.find("format"); it != m.end()) {
    if (!it->second.is_string()) {
      return Errorf("format: expected %q or %q, got %s", "keyvalue", "ini", textfmt::TypeName(it->second));
    }
    // An empty format counts as not given and leaves the default "keyvalue".
    if (!it->second.as_string().empty()) p.format = it->second.as_string();
  }
  ZELTRA_TRY(kit::ReadString(m, "section", &p.section));
  ZELTRA_TRY(kit::ReadBool(m, "space_around_separator", &p.space_around));
  ZELTRA_TRY(kit::ReadBool(m, "create", &p.create));
  return p;
}

bool HasSurroundingSpace(std::string_view s) { return !s.empty() && kit::TrimSpace(s).size() != s.size(); }

// Returns the first broken rule, so the order of the checks decides which message is shown. Most
// rules keep a round trip: text that the parser would read back differently could never equal the
// wanted text, and each run would report a change.
Error validate(const params& p) {
  if (p.path.empty()) return Error::New("config file path (the declaration name) is required");
  const std::pair<const char*, const std::string*> named[] = {
      {"path", &p.path}, {"key", &p.key}, {"value", &p.value}, {"section", &p.section}};
  for (const auto& [name, text] : named) {
    if (text->find('\0') != std::string::npos) return Errorf("%s must not contain NUL bytes", name);
  }
  if (p.format != "keyvalue" && p.format != "ini") {
    return Errorf("format: must be %q or %q, got %q", "keyvalue", "ini", p.format);
  }
  if (p.key.empty()) return Error::New("key is required");
  // ParseKeyLine ends the key at the first '=', so a key containing one would be read back cut
  // short.
  if (p.key.find_first_of("\r\n=") != std::string::npos) return Error::New("key must not contain newlines or '='");
  if (HasSurroundingSpace(p.key)) return Error::New("key must not have leading or trailing whitespace");
  if (p.key.front() == '#' || p.key.front() == ';' || p.key.front() == '[') {
    return Error::New("key must not start with '#', ';' or '[' (those would be parsed as a comment or section header)");
  }
  // Tests whether section was given, not whether it is empty, so an explicit empty section is
  // refused for a flat file too.
  if (p.seen.count("section") && p.format != "ini") return Error::New("section is only valid with format: ini");
  // A header name is read back trimmed and ends at "]": anything else
  // could never compare equal and would be rewritten on every run.
  if (p.section.find_first_of("\r\n]") != std::string::npos) {
    return Error::New("section must not contain newlines or ']'");
  }
  if (HasSurroundingSpace(p.section)) return Error::New("section must not have leading or trailing whitespace");
  if (p.state == "absent") {
    std::vector<std::string> refused;
    // Here too being given is what counts: space_around_separator: false is refused like true.
    // Names are collected so that one message lists them all.
    for (const char* k : {"value", "space_around_separator"}) {
      if (p.seen.count(k)) refused.emplace_back(k);
    }
    if (!refused.empty()) return Errorf("state=absent cannot carry attribute params: %v", refused);
    return {};
  }
  if (p.state == "present") {
    // An empty value is allowed and writes "k="; only a value that was not given is refused.
    if (!p.has_value) return Error::New("state=present requires value");
    if (p.value.find_first_of("\r\n") != std::string::npos) return Error::New("value must be a single line");
    // The parser trims blanks around a value, so "v " would be read back as "v" and never match.
    if (HasSurroundingSpace(p.value)) return Error::New("value must not have leading or trailing whitespace");
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

// The one way in for Validate, Check and Apply, so that all three refuse the same declarations
// with the same message.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

struct fileText {
  std::string text;
  bool exists = false;
};

// A missing file is a normal outcome, returned with exists false, so that it can be told from an
// empty file. Other read failures are errors that carry the path.
Result<fileText> readFile(const std::string& path) {
  auto r = fsutil::ReadFile(path, size_t(1) << 30);
  if (!r.ok()) {
    if (fsutil::IsNotExist(r.error())) return fileText{};
    return Errorf("read %s: %w", path, r.error());
  }
  return fileText{std::move(*r), true};
}

// What has to change. text is filled only when differs is true; otherwise it is empty and must not
// be written to the file.
struct reconciled {
  std::string text;
  bool differs = false;
  std::string reason;
};

// Compares the file with the wanted state without touching the disk. Check and Apply both use it,
// so the reported reason and the text written come from the same decision.
reconciled reconcile(const fileText& f, const params& p) {
  bool ini = p.format == "ini";
  reconciled r;
  if (p.state == "absent") {
    // With no file there is nothing to remove, so absent is already met.
    if (f.exists && Get(f.text, ini, p.section, p.key)) {
      r.text = Del(f.text, ini, p.section, p.key).first;
      r.differs = true;
      r.reason = Sprintf("%s present; want absent", p.key);
    }
    return r;
  }
  if (!f.exists) {
    // Starting from empty text, Set writes just the key line, or for a named INI section the
    // header and then the key line.
    r.text = Set("", ini, p.section, p.key, p.value, p.space_around).first;
    r.differs = true;
    r.reason = Sprintf("file missing; want %s=%q", p.key, p.value);
    return r;
  }
  auto cur = Get(f.text, ini, p.section, p.key);
  if (cur && *cur == p.value) return r;
  r.text = Set(f.text, ini, p.section, p.key, p.value, p.space_around).first;
  r.differs = true;
  // A key with an empty value is still found, and is reported as a change from "" and not as
  // missing.
  r.reason = cur ? Sprintf("%s: %q → %q", p.key, *cur, p.value) : Sprintf("%s: missing → %q", p.key, p.value);
  return r;
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a single key/value entry inside a config file — a flat `keyvalue` file or an INI file — touching only "
      "the line that defines the key and leaving every comment, blank line, and other key untouched. Idempotent: "
      "re-applying an unchanged declaration reports no change.";
  d.category = "Files & VCS";
  d.states = {
      {"present", "The key equals `value` in the given section. An existing key's value is replaced in place; a "
                  "missing key (or section, or file) is created."},
      {"absent", "Every line defining the key in the given section is removed; the section header is left in place "
                 "even if it empties."},
  };
  d.params = {
      {"key", "string", true, "", "The key to manage, without \"=\", newlines, or a leading \"#\", \";\" or \"[\"."},
      {"value", "string", false, "",
       "Wanted value; required for `present`, refused for `absent`. Numbers and bools are turned into their text. "
       "Single line."},
      {"format", "string", false, "keyvalue", "`keyvalue` for flat key=value lines, or `ini` with section headers."},
      {"section", "string", false, "",
       "The INI section (`ini` only); the empty name is the top section before any header."},
      {"space_around_separator", "bool", false, "false",
       "Newly written lines read `key = value`; refused for `absent`."},
      {"create", "bool", false, "true", "For `present`, create a missing file; otherwise a missing file is an error."},
  };
  d.examples = {
      {"Set a key in a flat keyvalue file", "",
       "config:\n  /etc/default/app:\n    state: present\n    key: LOG_LEVEL\n    value: info\n"},
      {"Set a key in an INI section", "The section header is created if it does not exist.",
       "config:\n  /etc/app/app.ini:\n    state: present\n    format: ini\n    section: server\n    key: port\n"
       "    value: \"8080\"\n    space_around_separator: true\n"},
      {"Remove a key, refusing to create a missing file", "",
       "config:\n  /etc/default/app:\n    state: absent\n    key: DEBUG\n  /etc/app/optional.conf:\n"
       "    state: present\n    key: enabled\n    value: \"true\"\n    create: false\n"},
  };
  d.notes = {
      "Works on file text; independent of any distribution, package or service.",
      "Complements the `file` module, which owns whole-file content, while `config` touches only one key's line.",
      "Key matching is case-sensitive; `present` updates the first occurrence and `absent` removes all occurrences.",
      "Out of scope: other file formats (TOML, YAML, JSON, XML), configurable separators, inline or trailing "
      "comments, uncomment-aware updates, repeated-key directives and creating parent directories.",
  };
  return d;
}

// Holds no state between calls. Apply parses, reads and compares again by itself, so it doesn't
// depend on an earlier Check or on the file staying the same since.
class Module final : public kit::BuiltinModule {
 public:
  std::string Name() const override { return "config"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto f = readFile(p->path);
    if (!f.ok()) return {std::nullopt, f.error()};
    auto r = reconcile(*f, *p);
    ModuleCheckResult c;
    c.matches = !r.differs;
    if (r.differs) c.diff = r.reason;
    return {c, {}};
  }

  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto f = readFile(p->path);
    if (!f.ok()) return {std::nullopt, f.error()};
    auto r = reconcile(*f, *p);
    // Returning before the write leaves a converged file untouched on disk.
    if (!r.differs) return {kit::Converged(sw), {}};
    // Stands before the write so that a refused run leaves no file behind. The step result still
    // carries the reason beside the error.
    if (!f->exists && p->state == "present" && !p->create) {
      return {kit::FailedStep(sw, r.reason),
              Errorf("config file %s does not exist (set create: true to create it)", p->path)};
    }
    if (Error err = kit::WriteFileKeepMode(p->path, r.text, 0644)) return {kit::FailedStep(sw, r.reason), err};
    return {kit::Applied(sw, r.reason), {}};
  }

  // Answers from Check alone, so it writes nothing.
  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }
};

}  // namespace

// Reads the first definition in the section. nullopt means that the key is not there, while an
// empty string is a key with nothing after its separator.
std::optional<std::string> Get(std::string_view text, bool ini, std::string_view section, std::string_view key) {
  auto lines = kit::ContentLines(text);
  auto loc = Locate(lines, ini, section, key);
  if (loc.section_missing || loc.positions.empty()) return std::nullopt;
  return ParseKeyLine(lines[loc.positions.front()])->value;
}

// Changes the first definition only; later duplicates stay as they are. space_around matters just
// for a new line, since an existing one keeps its own separator.
std::pair<std::string, bool> Set(std::string_view text, bool ini, std::string_view section, std::string_view key,
                                 std::string_view value, bool space_around) {
  auto lines = kit::ContentLines(text);
  auto loc = Locate(lines, ini, section, key);
  if (!loc.section_missing && !loc.positions.empty()) {
    size_t at = loc.positions.front();
    auto k = *ParseKeyLine(lines[at]);
    // Hands back the original text, not the rejoined lines, so that extra newlines at the end
    // survive when nothing changes.
    if (k.value == value) return {std::string(text), false};
    lines[at] = k.indent + k.key + k.sep + std::string(value);
    return {kit::JoinLines(lines), true};
  }
  std::string line = std::string(key) + (space_around ? " = " : "=") + std::string(value);
  if (loc.section_missing) {
    // Puts one blank line before a new section unless the file is empty or already ends in a blank
    // line. "[a]", "x=1" becomes "[a]", "x=1", "", "[b]", "k=v".
    if (!lines.empty() && !IsBlankLine(lines.back())) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(line);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(loc.insert_at), line);
  }
  return {kit::JoinLines(lines), true};
}

std::pair<std::string, bool> Del(std::string_view text, bool ini, std::string_view section, std::string_view key) {
  auto lines = kit::ContentLines(text);
  auto loc = Locate(lines, ini, section, key);
  if (loc.section_missing || loc.positions.empty()) return {std::string(text), false};
  std::vector<std::string> kept;
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // positions is ascending, so one cursor that moves forward is enough. For "k=1", "x=2", "k=3"
    // it holds 0 and 2, and only "x=2" is kept. Headers are not in the list, so an emptied section
    // keeps its header.
    if (next < loc.positions.size() && loc.positions[next] == i) {
      ++next;
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  return {kit::JoinLines(kept), true};
}

std::unique_ptr<statemgmt::Module> New() { return std::make_unique<Module>(); }

}  // namespace zeltra::statemgmt::stdlib::config
