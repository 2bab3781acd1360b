/*
 * Turns log calls into single lines of JSON or key=value text. Logger::Log drops a record below
 * the handler's level, stamps the rest with the time and passes them on; the handler sorts the
 * attributes into a tree of groups, renders the tree to one string and writes it under a lock.
 * Loggers from New have a wrapper in front that appends the correlation id from the context, while
 * those from NewCLILogger do not. Deriving a logger copies its handler, and the copies share the
 * output stream and its mutex.
 */
#include "internal/logging/logging.h"

#include <algorithm>
#include <iostream>

#include "pkg/duration/duration.h"
#include "pkg/ids/ids.h"
#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::logging {

namespace {

// The key under which a context carries the correlation id; only this file
// can reach it.
const context::Key<std::string> correlationKey{"correlation_id"};

// --- value texts -------------------------------------------------------------

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that it shows as key="" and not as a bare key=.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) {
      // Valid multi-byte sequences are printable text here; broken ones are
      // not, nor are the controls U+0080..U+009F.
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (utf8::IsInvalid(d) || d.rune < 0xa0) return true;
      // The loop's own ++i covers the last byte, so a two-byte "ü" adds 1 here.
      i += d.width - 1;
    }
  }
  return false;
}

std::string TextString(std::string_view s) { return NeedsQuoting(s) ? textfmt::Quote(s) : std::string(s); }

std::string JSONString(std::string_view s) { return json::Quote(s, /*escape_html=*/false); }

// Gives the text of one value in either format. A duration of 1.5 seconds is the number 1500000000
// in JSON and 1.5s in text.
std::string Scalar(const AttrValue& v, bool json) {
  return std::visit(
      [json](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json ? JSONString(x) : TextString(x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string f = textfmt::FormatFloat(x, 'g', -1);
          // JSON has no number form for these three, so there they are written as strings.
          return json && (f == "NaN" || f == "+Inf" || f == "-Inf") ? JSONString(f) : f;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return json ? std::to_string(x.count()) : duration::Format(x);
        } else if constexpr (std::is_same_v<T, timeutil::Time>) {
          std::string t = x.FormatRFC3339Millis();
          return json ? JSONString(t) : t;
        } else {
          return "";
        }
      },
      v.v);
}

// --- the attribute tree of one record ------------------------------------------

struct Node {
  // Holds either a leaf or a child, with the other pointer null. Entries stay in the order they
  // were added, which is the output order, and a repeated leaf key is kept and written twice.
  struct Entry {
    std::string key;
    std::unique_ptr<AttrValue> leaf;
    std::unique_ptr<Node> child;
  };
  std::vector<Entry> entries;

  // Finds or creates the group, so that attributes added at different times under one group end up
  // in one object. A leaf with the same key is not a match. The returned pointer survives growth
  // of the vector because nodes live on the heap.
  Node* Child(const std::string& key) {
    for (auto& e : entries) {
      if (e.child && e.key == key) return e.child.get();
    }
    entries.push_back({key, nullptr, std::make_unique<Node>()});
    return entries.back().child.get();
  }

  bool Empty() const {
    return std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.child && e.child->Empty(); });
  }
};

// Attributes bound by WithAttrs, with the groups that were open at that moment. With a, then group
// g, then b gives the chunks ({}, a) and ({g}, b), so a stays outside g.
struct Chunk {
  std::vector<std::string> groups;
  Attrs attrs;
};

// Serves both formats; json_ picks the renderer. The stream is held by pointer and not owned, so
// it must outlive this handler and the ones derived from it.
class CommonHandler final : public Handler {
 public:
  CommonHandler(std::ostream& out, HandlerOptions opts, bool json)
      : out_(&out), mu_(std::make_shared<std::mutex>()), opts_(std::move(opts)), json_(json) {}

  bool Enabled(const context::Context&, Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(opts_.level);
  }

  Error Handle(const context::Context&, const Record& r) override {
    Node root;
    // These three are added with an empty group list, which keeps them at the top level even when
    // the logger has open groups.
    Add(root, {}, Attr("time", r.time));
    Add(root, {}, Attr("level", LevelName(r.level)));
    Add(root, {}, Attr("msg", r.message));
    for (const auto& chunk : pre_) {
      for (const auto& a : chunk.attrs) Add(root, chunk.groups, a);
    }
    for (const auto& a : r.attrs) Add(root, groups_, a);
    std::string line;
    if (json_) {
      line = RenderJSON(root);
    } else {
      RenderText(root, "", line);
    }
    line += '\n';
    // Rendering is finished by now, so the lock covers just the write and flush, and lines from
    // handlers sharing the mutex do not mix.
    std::lock_guard lock(*mu_);
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    return {};
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    auto h = std::make_shared<CommonHandler>(*this);
    // The current groups are stored along with the attributes; a later WithGroup must not move
    // them.
    if (!attrs.empty()) h->pre_.push_back({groups_, attrs});
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<CommonHandler>(*this);
    if (!name.empty()) h->groups_.emplace_back(name);
    return h;
  }

 private:
  // Places one attribute in the tree. Groups are unfolded recursively, so the rewrite function is
  // called for their members and not for the group itself. An empty group disappears, and a group
  // with an empty key puts its members directly into the surrounding one.
  void Add(Node& root, const std::vector<std::string>& groups, const Attr& in) const {
    if (const auto* group = std::get_if<Attrs>(&in.value.v)) {
      if (group->empty()) return;
      std::vector<std::string> inner = groups;
      if (!in.key.empty()) inner.push_back(in.key);
      for (const auto& a : *group) Add(root, inner, a);
      return;
    }
    Attr a = opts_.replace_attr ? opts_.replace_attr(groups, in) : in;
    // A rewrite function can remove an attribute by returning it with an empty key. Group nodes
    // are created after this test, so a dropped attribute leaves no empty group behind.
    if (a.key.empty()) return;
    Node* n = &root;
    for (const auto& g : groups) n = n->Child(g);
    n->entries.push_back({a.key, std::make_unique<AttrValue>(a.value), nullptr});
  }

  std::string RenderJSON(const Node& n) const {
    std::string out = "{";
    bool first = true;
    for (const auto& e : n.entries) {
      // Skipped before the comma is written, so that an omitted group leaves no stray separator.
      if (e.child && e.child->Empty()) continue;
      if (!first) out += ',';
      first = false;
      out += JSONString(e.key) + ":";
      out += e.child ? RenderJSON(*e.child) : Scalar(*e.leaf, true);
    }
    return out + "}";
  }

  // The recursion appends to the same string, so a non-empty out means a pair came before and a
  // blank is due. Groups become dotted prefixes, as in g.b=2, and the whole dotted key is quoted
  // when it needs it.
  void RenderText(const Node& n, const std::string& prefix, std::string& out) const {
    for (const auto& e : n.entries) {
      if (e.child) {
        RenderText(*e.child, prefix + e.key + ".", out);
        continue;
      }
      if (!out.empty()) out += ' ';
      out += TextString(prefix + e.key) + "=" + Scalar(*e.leaf, false);
    }
  }

  std::ostream* out_;
  std::shared_ptr<std::mutex> mu_;  // shared by every handler derived from one
  HandlerOptions opts_;
  bool json_;
  std::vector<Chunk> pre_;
  std::vector<std::string> groups_;
};

}  // namespace

// Names a level by its distance from a base at -4, 0, 4 or 8. 2 gives "INFO+2", -1 gives "DEBUG+3"
// and -6 gives "DEBUG-2", where the minus comes from the number itself.
std::string LevelName(Level l) {
  int v = static_cast<int>(l);
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  if (v < 0) return name("DEBUG", v + 4);
  if (v < 4) return name("INFO", v);
  if (v < 8) return name("WARN", v - 4);
  return name("ERROR", v - 8);
}

std::shared_ptr<Handler> NewJSONHandler(std::ostream& out, HandlerOptions options) {
  return std::make_shared<CommonHandler>(out, std::move(options), true);
}

std::shared_ptr<Handler> NewTextHandler(std::ostream& out, HandlerOptions options) {
  return std::make_shared<CommonHandler>(out, std::move(options), false);
}

void Logger::Log(const context::Context& ctx, Level level, std::string_view msg, Attrs attrs) const {
  // Checked first so that a filtered call reads no clock and builds no record.
  if (!handler_->Enabled(ctx, level)) return;
  Record r{timeutil::Time::Now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(ctx, r);  // a failing writer is not the caller's problem
}

// Letter case is ignored, but the error quotes the word as the caller wrote it.
Result<Level> parseLevel(std::string_view text) {
  std::string l = strutil::ToLower(text);
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  return Error::New("level: " + textfmt::Quote(text) + " (must be debug, info, warn, or error)");
}

Logger NewCLILogger(std::string_view level, std::ostream& out, CLILoggerOptions options) {
  Level l = Level::Info;
  // Matched as written, a word with an upper-case letter is unknown.
  if (options.level_case == LevelCase::AnyCase || strutil::ToLower(level) == level) {
    if (Result<Level> parsed = parseLevel(level); parsed.ok()) l = *parsed;
  }
  // A null rewrite leaves the time as the text handler formats it. The handler goes in without the
  // correlation wrapper.
  return Logger(NewTextHandler(out, {l, options.logfmt_time ? nullptr : withTextReplaceAttr()}));
}

ReplaceAttr withTextReplaceAttr() {
  return [](const std::vector<std::string>& groups, Attr a) -> Attr {
    // Limited to the top level, so a "time" inside a group is left alone, as is one whose value is
    // not a Time.
    if (groups.empty() && a.key == "time") {
      if (const auto* t = std::get_if<timeutil::Time>(&a.value.v)) return Attr("time", t->UTC().FormatRFC3339());
    }
    return a;
  };
}

Result<Logger> New(std::string_view level, std::string_view format, std::ostream* out) {
  auto lvl = parseLevel(level);
  if (!lvl.ok()) return lvl.error();
  // The logger keeps a pointer to this stream, so a caller's stream has to outlive it.
  std::ostream& w = out ? *out : std::cout;
  std::string f = strutil::ToLower(format);
  std::shared_ptr<Handler> h;
  if (f == "json") {
    h = NewJSONHandler(w, {*lvl, nullptr});
  } else if (f == "text") {
    h = NewTextHandler(w, {*lvl, withTextReplaceAttr()});
  } else if (f == "logfmt") {
    h = NewTextHandler(w, {*lvl, nullptr});
  } else {
    return Error::New("format: " + textfmt::Quote(format) + " (must be json, logfmt, or text)");
  }
  return Logger(std::make_shared<correlationHandler>(std::move(h)));
}

// Without an id the record passes through uncopied. Otherwise the id joins the end of a copy's own
// attributes, so it follows the caller's and, like them, falls inside any open group:
// g.correlation_id.
Error correlationHandler::Handle(const context::Context& ctx, const Record& record) {
  std::string id = CorrelationIDFromContext(ctx);
  if (id.empty()) return inner_->Handle(ctx, record);
  Record copy = record;
  copy.attrs.emplace_back("correlation_id", std::move(id));
  return inner_->Handle(ctx, copy);
}

// The derived inner handler is wrapped again; returned bare, it would lose the correlation id.
// WithGroup does the same.
std::shared_ptr<Handler> correlationHandler::WithAttrs(const Attrs& attrs) const {
  return std::make_shared<correlationHandler>(inner_->WithAttrs(attrs));
}

std::shared_ptr<Handler> correlationHandler::WithGroup(std::string_view name) const {
  return std::make_shared<correlationHandler>(inner_->WithGroup(name));
}

context::Context WithCorrelationID(const context::Context& ctx, std::string id) {
  return context::WithValue(ctx, correlationKey, std::move(id));
}

// A context without an id and one carrying an empty id look the same to callers.
std::string CorrelationIDFromContext(const context::Context& ctx) {
  const std::string* id = ctx.Value(correlationKey);
  return id ? *id : "";
}

std::string NewCorrelationID() { return ids::RandomHex(16); }

}  // namespace zeltra::logging
