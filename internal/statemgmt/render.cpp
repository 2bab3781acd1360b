/*
 * Renders template actions in single texts and in whole state files. RenderStateFile builds one
 * data value from the file's variables and the facts, then passes it with each declaration to
 * RenderDeclaration, which renders the name and state as texts and walks the parameters
 * recursively. Both paths end in RenderString, which sets up a new template per call. The test for
 * "{{" decides early whether anything has to be built, so unchanged values and declarations can be
 * handed on as they are. The function table is the one state a Renderer holds, and no method here
 * alters it.
 */
#include "internal/statemgmt/render.h"

#include <locale.h>
#include <wctype.h>

#include <optional>
#include <utility>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::statemgmt {
namespace {

using value::Value;

// A text holds a template action only where "{{" occurs; any other text
// renders to itself.
bool HasAction(std::string_view text) { return text.find("{{") != std::string_view::npos; }

// UTF-8 decoding as text functions see it: an invalid byte is one U+FFFD.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // The offset must not lie beyond the end, or substr throws. Callers loop while i is less than
  // the size and then advance by the width returned.
  utf8::Decoded d = utf8::DecodeRune(s.substr(i));
  *width = d.width;
  return d.rune;
}

// Case mapping of the whole Unicode range through the C library's UTF-8
// tables (a locale object, so the process locale plays no part).
locale_t Utf8Locale() {
  // Created on the first call and kept for the life of the process. newlocale gives a null handle
  // when the locale is unavailable; MapCase then maps ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

// Works in two passes: the first finds out whether the text is pure ASCII, in which case bytes are
// mapped directly. Otherwise the text is decoded and rebuilt character by character, with `ascii`
// for values below 0x80 and `rune` for the rest.
template <class AsciiMap, class RuneMap>
std::string MapCase(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  out.reserve(s.size());
  bool is_ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  for (char c : s) is_ascii &= static_cast<unsigned char>(c) < 0x80;
  if (is_ascii) {
    for (char c : s) out.push_back(ascii(c));
    return out;
  }
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    char32_t m = r;
    // ASCII goes through the same map as in the short path, so it does not depend on the locale.
    // U+FFFD is left alone: for "a\xff", Upper yields "A" followed by the three bytes of U+FFFD.
    if (r < 0x80) {
      m = static_cast<unsigned char>(ascii(static_cast<char>(r)));
    } else if (loc && r != 0xFFFD) {
      m = static_cast<char32_t>(rune(static_cast<wint_t>(r), loc));
    }
    // A mapped character can take a different number of bytes than its source, which is why the
    // output is appended and not written in place.
    utf8::AppendRune(out, m);
  }
  return out;
}

// Maps one character to one character, so a letter whose upper case would need two, such as
// U+00DF, stays as it is.
std::string Upper(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
      [](wint_t r, locale_t l) { return towupper_l(r, l); });
}

std::string Lower(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
      [](wint_t r, locale_t l) { return towlower_l(r, l); });
}

// With a separator that occurs n times without overlap the result has n + 1 pieces: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty piece. With an empty separator an empty text
// gives an empty list.
Value Split(std::string_view sep, std::string_view s) {
  value::List parts;
  // Needs its own branch: an empty separator is found at `start` itself, so the loop below would
  // not advance.
  if (sep.empty()) {
    // One piece per character; invalid bytes one by one.
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      parts.emplace_back(std::string(s.substr(i, w)));
      i += w;
    }
    return Value(std::move(parts));
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(std::string(s.substr(start, at - start)));
    // Continuing behind the separator keeps matches from overlapping: "aaa" split by "aa" gives ""
    // and "a".
    start = at + sep.size();
  }
  // After a trailing separator `start` equals the size, which substr accepts, so the last piece is
  // empty.
  parts.emplace_back(std::string(s.substr(start)));
  return Value(std::move(parts));
}

using Args = std::span<const Value>;

}  // namespace

std::string AsciiTitle(std::string_view s) {
  std::string out(s);
  // Takes an unsigned byte, because 0x85 and 0xA0 would not compare equal to a negative char.
  auto space = [](unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
           c == 0xA0;
  };
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    // The index test comes first and protects out[i - 1]. Earlier letters may already be raised,
    // which does not matter, as raising never creates or removes white space.
    if (c >= 'a' && c <= 'z' && (i == 0 || space(static_cast<unsigned char>(out[i - 1])))) {
      out[i] = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The argument types given with each entry are what its lambda relies on: it reads a[0] and a[1]
// without checking count or kind. Change the two together.
tmpl::FuncMap DefaultFuncMap() {
  using tmpl::Function;
  using tmpl::Type;
  tmpl::FuncMap m;
  m.emplace("upper", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(Upper(a[0].as_string()));
            }));
  m.emplace("lower", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(Lower(a[0].as_string()));
            }));
  m.emplace("title", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(AsciiTitle(a[0].as_string()));
            }));
  m.emplace("trim", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(std::string(strutil::TrimSpaceUnicode(a[0].as_string())));
            }));
  m.emplace("join", Function({Type::String, Type::List}, [](Args a) -> Result<Value> {
              std::string out;
              const auto& items = a[1].as_list();
              for (size_t i = 0; i < items.size(); i++) {
                if (i > 0) out += a[0].as_string();
                // Strings are appended as they are, other values in their default text, so 1, true
                // and "x" joined by "-" give "1-true-x".
                out += items[i].is_string() ? items[i].as_string() : textfmt::FormatValue(items[i]);
              }
              return Value(std::move(out));
            }));
  m.emplace("split", Function({Type::String, Type::String}, [](Args a) -> Result<Value> {
              return Split(a[0].as_string(), a[1].as_string());
            }));
  m.emplace("default", Function({Type::Any, Type::Any}, [](Args a) -> Result<Value> {
              const Value& v = a[1];
              // Just null and empty text count as absent; 0 and false are returned unchanged.
              if (v.is_null() || (v.is_string() && v.as_string().empty())) return a[0];
              return v;
            }));
  return m;
}

// Copies of a Renderer share this one constant table.
Renderer::Renderer(tmpl::FuncMap funcs)
    : funcs_(std::make_shared<const tmpl::FuncMap>(std::move(funcs))) {}

Renderer NewRenderer() { return Renderer(DefaultFuncMap()); }

Result<std::string> Renderer::RenderString(std::string_view text, const value::Value& data) const {
  // A text without an action can neither fail nor change: most parameter
  // values of a state file are such texts.
  if (!HasAction(text)) return std::string(text);
  // The name appears in engine messages, as in "template: statemgmt:1:8".
  tmpl::Template t("statemgmt");
  // Functions must be registered before parsing, since an unknown function name is already a parse
  // error.
  t.Funcs(funcs_);
  t.SetMissingKey(tmpl::MissingKey::Error);
  if (Error err = t.Parse(text)) return Errorf("statemgmt: render: parse: %w", err);
  auto out = t.Execute(data);
  if (!out.ok()) return Errorf("statemgmt: render: execute: %w", out.error());
  return out;
}

namespace {

// `v` with every text inside rendered, or nothing when no text in it holds
// an action ("{{"): then `v` itself stands for the result, shared rather
// than copied, and a rendered file costs only what rendering changed.
Result<std::optional<Value>> RenderChanged(const Renderer& r, const Value& v, const Value& data) {
  // An empty optional means "unchanged" and travels up through the recursion, so a container is
  // rebuilt only when something below it was rendered. Map keys are not rendered.
  switch (v.kind()) {
    case value::Kind::String: {
      std::string_view text = v.as_string_view();
      // RenderString would return a copy here, which the caller would take for a change and
      // rebuild the container around it.
      if (!HasAction(text)) return std::optional<Value>();
      ZELTRA_ASSIGN_OR_RETURN(std::string s, r.RenderString(text, data));
      return std::optional<Value>(Value(std::move(s)));
    }
    case value::Kind::List: {
      const value::List& in = v.as_list();
      std::optional<value::List> out;  // from the first element that changes
      for (size_t i = 0; i < in.size(); ++i) {
        ZELTRA_ASSIGN_OR_RETURN(std::optional<Value> e, RenderChanged(r, in[i], data));
        if (!e && !out) continue;
        if (!out) {
          out.emplace();
          out->reserve(in.size());
          // Catches up on the elements skipped so far. For ["x", "{{ .Vars.v }}", "y"], index 0 is
          // skipped, index 1 starts the output with "x" and adds the rendered text, and index 2 is
          // appended from the input.
          out->assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
        }
        out->push_back(e ? std::move(*e) : in[i]);
      }
      if (!out) return std::optional<Value>();
      return std::optional<Value>(Value(std::move(*out)));
    }
    case value::Kind::Map: {
      const value::Map& in = v.as_map();
      std::optional<value::Map> out;
      for (auto it = in.begin(); it != in.end(); ++it) {
        ZELTRA_ASSIGN_OR_RETURN(std::optional<Value> e, RenderChanged(r, it->second, data));
        if (!e && !out) continue;
        // Copies the entries before `it`, which were all unchanged.
        if (!out) out.emplace(in.begin(), it);
        // The input is walked in key order, so the end is always the right position hint.
        out->emplace_hint(out->end(), it->first, e ? std::move(*e) : it->second);
      }
      if (!out) return std::optional<Value>();
      return std::optional<Value>(Value(std::move(*out)));
    }
    default: return std::optional<Value>();
  }
}

}  // namespace

// Turns "unchanged" back into a value by returning `v` itself.
Result<value::Value> Renderer::RenderAny(const value::Value& v, const value::Value& data) const {
  ZELTRA_ASSIGN_OR_RETURN(std::optional<Value> changed, RenderChanged(*this, v, data));
  return changed ? std::move(*changed) : v;
}

// First renders whatever holds an action, then decides whether a new declaration is needed at all.
// `in` must not be null.
Result<DeclarationPtr> Renderer::RenderDeclaration(const DeclarationPtr& in, const value::Value& data) const {
  const Declaration& decl = *in;
  auto declErr = [&](const char* field, const Error& err) {
    // Uses the ID from before rendering, so the message matches what the file says.
    return Errorf("statemgmt: render: declaration %q: %s: %w", decl.id, field, err);
  };
  // Unset means "not rendered", which must stay distinct from an action that rendered to an empty
  // text.
  std::optional<std::string> name, state;
  if (HasAction(decl.name)) {
    auto r = RenderString(decl.name, data);
    if (!r.ok()) return declErr("Name", r.error());
    name = std::move(r).value();
  }
  if (HasAction(decl.state)) {
    auto r = RenderString(decl.state, data);
    if (!r.ok()) return declErr("State", r.error());
    state = std::move(r).value();
  }
  // The parameters that rendering changes, in key order.
  std::vector<std::pair<value::Map::const_iterator, Value>> changed;
  // The saved iterators point into the input's parameters, which stay unmodified throughout this
  // call.
  for (auto it = decl.params.begin(); it != decl.params.end(); ++it) {
    auto r = RenderChanged(*this, it->second, data);
    if (!r.ok()) return declErr("Params", r.error());
    if (*r) changed.emplace_back(it, std::move(**r));
  }
  // Nothing to render: the declaration itself, as the variables are.
  if (!name && !state && changed.empty() && decl.id.size() == decl.module.size() + 1 + decl.name.size() &&
      decl.id.starts_with(decl.module) && decl.id[decl.module.size()] == ':' && decl.id.ends_with(decl.name)) {
    // The length test in the condition comes before the index and rules out overlap: for module
    // "file" and name "a" the ID must have 4 + 1 + 1 = 6 characters, with the colon at index 4.
    return in;
  }
  auto out = std::make_shared<Declaration>();
  out->module = decl.module;
  out->name = name ? std::move(*name) : decl.name;
  out->state = state ? std::move(*state) : decl.state;
  // Both sequences are in key order, so one forward pass pairs each changed value with its
  // parameter.
  auto next = changed.begin();
  for (auto it = decl.params.begin(); it != decl.params.end(); ++it) {
    if (next != changed.end() && next->first == it) {
      out->params.emplace_hint(out->params.end(), it->first, std::move(next->second));
      ++next;
    } else {
      out->params.emplace_hint(out->params.end(), it->first, it->second);
    }
  }
  // Must follow the assignment of the name, since the ID is built from the rendered one.
  out->id = out->module + ":" + out->name;
  return out;
}

Result<StateFilePtr> Renderer::RenderStateFile(const StateFilePtr& file,
                                               const value::Map& facts) const {
  if (!file) return StateFilePtr();
  // Built once for the whole file. Vars is present even without variables, so a missing variable
  // is reported by its own key.
  Value data(value::Map{
      {"Vars", file->variables ? Value(*file->variables) : Value::MakeMap()},
      {"Facts", Value(facts)},
  });
  auto out = std::make_shared<StateFile>();
  out->metadata = file->metadata;
  out->includes = file->includes;
  out->variables = file->variables;
  out->declarations.reserve(file->declarations.size());
  // Declarations keep their order, and the first failure returns without the partly filled file.
  for (const auto& decl : file->declarations) {
    ZELTRA_ASSIGN_OR_RETURN(DeclarationPtr d, RenderDeclaration(decl, data));
    out->declarations.push_back(std::move(d));
  }
  return out;
}

}  // namespace zeltra::statemgmt
