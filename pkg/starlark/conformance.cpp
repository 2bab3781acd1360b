/*
 * Executes a test script chunk by chunk in the interpreter and records a verdict for each one. The
 * text is cut at separator lines; a chunk is scanned for option and expectation markers, possibly
 * skipped, and otherwise run on a fresh thread. A failed assertion does not stop the chunk: the
 * error helper appends to a list reached through a thread-local pointer, which the chunk's thread
 * and the one loading assert.star share. Without expectations a chunk passes when it runs cleanly
 * and that list stays empty; with them it must fail with a message that matches.
 */
#include "pkg/starlark/conformance.h"

#include <re2/re2.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/starlark/internal.h"
#include "pkg/starlark/starlark.h"

namespace zeltra::starlark {

int FileResult::Passed() const {
  int n = 0;
  for (auto& c : chunks) n += c.passed;
  return n;
}
int FileResult::Failed() const {
  int n = 0;
  // A skipped chunk has passed unset too, so it is excluded here; the three counts then add up to
  // the number of chunks.
  for (auto& c : chunks) n += !c.passed && !c.skipped;
  return n;
}
int FileResult::Skipped() const {
  int n = 0;
  for (auto& c : chunks) n += c.skipped;
  return n;
}

namespace {

// A struct-like value made by module(name, **kwargs).
class ModuleValue : public HostValue {
 public:
  std::string name;
  StringDict members;
  std::string Type() const override { return "module"; }
  std::string String() const override { return "<module " + QuoteString(name) + ">"; }
  bool Hash(uint64_t*, std::string* why) const override {
    *why = "unhashable: module";
    return false;
  }
  bool Attr(std::string_view n, Value* out) const override {
    auto it = members.find(std::string(n));
    if (it == members.end()) return false;
    *out = it->second;
    return true;
  }
  std::vector<std::string> AttrNames() const override {
    std::vector<std::string> out;
    for (auto& [k, v] : members) out.push_back(k);
    return out;
  }
  void ForEachValue(const std::function<void(const Value&)>& fn) const override {
    for (auto& [k, v] : members) fn(v);
  }
};

struct Failures {
  std::vector<std::string> msgs;
};

Failures* FailuresOf(Thread& th) {
  // The cast needs exactly the stored type, a Failures pointer as RunConformanceFile sets it;
  // another type would throw std::bad_any_cast. A thread without the entry gives null.
  const std::any* a = th.Local("conformance.failures");
  return a ? std::any_cast<Failures*>(*a) : nullptr;
}

StringDict Helpers() {
  StringDict d;
  // Joins its arguments without a separator and records the text instead of raising an error, so
  // one chunk can report several failed assertions. On a thread with no list the message is
  // dropped.
  d["error"] = NewBuiltin("error", [](Thread& th, const Args& a) -> Result<Value> {
    std::string msg;
    for (size_t i = 0; i < a.npos; ++i) msg += a.pos[i].Str();
    if (Failures* f = FailuresOf(th)) {
      std::string where;
      auto stack = th.CallStack();
      if (!stack.empty()) where = std::to_string(stack.back().line) + ": ";
      // The caller of the assert helper is one frame up.
      if (stack.size() >= 2) where = std::to_string(stack[stack.size() - 2].line) + ": ";
      f->msgs.push_back(where + msg);
    }
    return Value();
  });
  d["catch"] = NewBuiltin("catch", [](Thread& th, const Args& a) -> Result<Value> {
    if (a.npos != 1) return Error::New("want 1 argument");
    // Call hands a script error back as a Result, so it becomes a string here instead of unwinding
    // the caller. On success the function's own result is dropped and None returned.
    auto r = Call(th, a.pos[0], {});
    if (r.ok()) return Value();
    return MakeString(r.error().Message());
  });
  d["matches"] = NewBuiltin("matches", [](Thread&, const Args& a) -> Result<Value> {
    if (a.npos != 2 || !a.pos[0].IsString() || !a.pos[1].IsString()) return Error::New("want (pattern, string)");
    // Quiet stops RE2 from logging a bad pattern; the script gets it as an error instead.
    RE2 re(std::string(a.pos[0].StringView()), RE2::Quiet);
    if (!re.ok()) return Error::New("bad regexp: " + re.error());
    return Value::Bool(RE2::PartialMatch(std::string(a.pos[1].StringView()), re));
  });
  d["module"] = NewBuiltin("module", [](Thread&, const Args& a) -> Result<Value> {
    if (a.npos != 1 || !a.pos[0].IsString()) return Error::New("want a module name");
    auto* m = new ModuleValue();
    // The Value takes hold of the object before it is filled, so a throwing insertion does not
    // leave it without an owner.
    Value v(m);
    m->name = std::string(a.pos[0].StringView());
    for (size_t k = 0; k < a.nkw; ++k) m->members[std::string(a.kw[k].first.StringView())] = a.kw[k].second;
    return v;
  });
  d["_freeze"] = NewBuiltin("freeze", [](Thread&, const Args& a) -> Result<Value> {
    if (a.npos != 1) return Error::New("want 1 argument");
    a.pos[0].Freeze();
    return a.pos[0];
  });
  return d;
}

bool ReadFile(const std::string& path, std::string* out) {
  // Binary mode keeps the bytes as they are. An empty file sets the fail bit on the string stream
  // but still yields an empty string and true.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Extracts the pattern of a "### pattern" comment: "quoted" or `raw`.
std::string ExpectedPattern(const std::string& line) {
  size_t p = line.find("###");
  // Needs a line that contains the marker, which the caller has checked: npos + 3 would wrap to 2.
  std::string rest = line.substr(p + 3);
  size_t b = rest.find_first_not_of(' ');
  // An empty pattern matches any message, so a bare marker just demands that the chunk fails.
  if (b == std::string::npos) return "";
  rest = rest.substr(b);
  if (rest.empty()) return "";
  char q = rest[0];
  if (q == '"' || q == '`') {
    // The last quote closes the pattern, so quotes inside it survive and text after it is dropped.
    // If the opening quote is the only one, e is 0 and the whole rest is used.
    size_t e = rest.rfind(q);
    if (e > 0) {
      std::string pat = rest.substr(1, e - 1);
      if (q == '"') {
        // A double-quoted pattern is a quoted string: "\\(" stands for "\(".
        std::string fixed;
        for (size_t i = 0; i < pat.size(); ++i) {
          if (pat[i] == '\\' && i + 1 < pat.size() && pat[i + 1] == '\\') {
            fixed += '\\';
            ++i;
            continue;
          }
          if (pat[i] == '\\' && i + 1 < pat.size() && pat[i + 1] == '"') {
            fixed += '"';
            ++i;
            continue;
          }
          // Other escapes, such as \d, keep their backslash for RE2.
          fixed += pat[i];
        }
        return fixed;
      }
      return pat;
    }
  }
  return rest;
}

}  // namespace

Result<FileResult> RunConformanceFile(const std::string& path, const std::string& assert_star) {
  std::string src, assert_src;
  if (!ReadFile(path, &src)) return Error::New("starlark: cannot read " + path);
  if (!ReadFile(assert_star, &assert_src)) return Error::New("starlark: cannot read " + assert_star);

  // Split into chunks at lines that are exactly "---".
  std::vector<std::pair<int, std::string>> chunks;
  {
    std::istringstream in(src);
    std::string line, cur;
    int lineno = 0, start = 1;
    std::string pad;
    while (std::getline(in, line)) {
      ++lineno;
      if (line == "---") {
        chunks.emplace_back(start, cur);
        start = lineno + 1;
        cur = std::string(static_cast<size_t>(lineno), '\n');
        continue;
      }
      cur += line + "\n";
    }
    chunks.emplace_back(start, cur);
  }

  FileResult fr;
  fr.file = path;
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  for (size_t ci = 0; ci < chunks.size(); ++ci) {
    ChunkResult cr;
    cr.index = static_cast<int>(ci);
    cr.first_line = chunks[ci].first;
    const std::string& text = chunks[ci].second;
    FileOptions opts;
    std::vector<std::string> expected;
    {
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("option:recursion") != std::string::npos) {
          opts.allow_recursion = true;
          opts.allow_while = true;
          opts.allow_toplevel_control = true;
        }
        if (line.find("option:globalreassign") != std::string::npos) {
          opts.allow_global_reassign = true;
          opts.allow_toplevel_control = true;
        }
        if (line.find("option:loadbindsglobally") != std::string::npos) opts.load_binds_globally = true;
        if (line.find("###") != std::string::npos) expected.push_back(ExpectedPattern(line));
      }
    }
    if (text.find("hasfields()") != std::string::npos || text.find("fibonacci") != std::string::npos) {
      cr.skipped = true;
      cr.detail = "needs a host type of the reference test harness (hasfields, fibonacci)";
      fr.chunks.push_back(cr);
      continue;
    }
    if (text.find("load(\"json.star\"") != std::string::npos) {
      cr.skipped = true;
      cr.detail = "the json module is not part of this interpreter";
      fr.chunks.push_back(cr);
      continue;
    }
    Thread th(base);
    Failures failures;
    th.SetLocal("conformance.failures", &failures);
    std::string printed;
    th.print = [&](Thread&, std::string_view m) { printed += std::string(m) + "\n"; };
    th.SetMaxSteps(50'000'000);
    StringDict helpers = Helpers();
    // The top level of assert.star runs on its own thread, but its functions are later called on
    // the chunk's thread; hence both carry the pointer to the failure list.
    th.load = [&](Thread& t, std::string_view module) -> Result<StringDict> {
      if (module != "assert.star") return Error::New("no such module: " + std::string(module));
      Thread at("assert.star");
      at.SetLocal("conformance.failures", &failures);
      (void)t;
      return ExecFile(at, "assert.star", assert_src, helpers);
    };
    StringDict pre;
    auto r = ExecFile(th, base, text, pre, opts);
    std::string err = r.ok() ? "" : r.error().Message();
    if (expected.empty()) {
      if (!r.ok()) {
        cr.detail = "unexpected error: " + err;
      } else if (!failures.msgs.empty()) {
        for (size_t i = 0; i < failures.msgs.size(); ++i) cr.detail += (i ? "\n    " : "") + failures.msgs[i];
      } else {
        cr.passed = true;
      }
    } else if (r.ok()) {
      cr.detail = "expected an error matching " + expected[0] + ", got none";
    } else {
      // Execution ends at its first error, so one matching pattern is enough. Patterns that RE2
      // rejects are passed over.
      for (auto& pat : expected) {
        RE2 re(pat, RE2::Quiet);
        if (re.ok() && RE2::PartialMatch(err, re)) cr.passed = true;
      }
      if (!cr.passed) cr.detail = "error " + err + " does not match " + expected[0];
    }
    fr.chunks.push_back(cr);
  }
  return fr;
}

}  // namespace zeltra::starlark
