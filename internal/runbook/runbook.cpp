/*
 * Turns YAML text into a Runbook, checks it and works out the order of its steps. Load reads a
 * file and hands the text to Parse, which calls Decode and then Validate; Decode alone does no
 * checks of meaning. Validate gathers its findings into a single error. Cycles between steps are
 * left to CheckDAG, which runs resolveOrder, a depth-first walk that lists each step after its
 * dependencies.
 */
#include "internal/runbook/runbook.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode.h"

namespace zeltra::runbook {

const Error ErrInvalidRunbook = Error::New("runbook: invalid runbook");
const Error ErrFileNotFound = Error::New("runbook: file not found");
const Error ErrDependencyCycle = Error::New("runbook: step dependency cycle");

namespace {

// Decodes into a temporary map and then replaces what out held, so entries from before the call do
// not survive.
void DecodeConfig(yaml::Decoder& d, const yaml::Node& n, value::Map* out) {
  std::map<std::string, value::Value> m;
  d.Decode(n, &m);
  out->clear();
  for (auto& [k, v] : m) out->emplace(k, std::move(v));
}

void DecodeStep(yaml::Decoder& d, const yaml::Node& n, Step* s) {
  yaml::StrictMapping m(d, n, "runbook.Step");
  m.Field("type", &s->Type)
      .Field("name", &s->Name)
      .Field("description", &s->Description)
      .Field("depends_on", &s->DependsOn)
      .Field("condition", &s->Condition)
      .Field("timeout", &s->Timeout)
      .Field("retries", &s->Retries)
      .Field("config", [s](yaml::Decoder& dd, const yaml::Node& v) { DecodeConfig(dd, v, &s->Config); });
}

void DecodeInput(yaml::Decoder& d, const yaml::Node& n, InputSpec* in) {
  yaml::StrictMapping m(d, n, "runbook.InputSpec");
  m.Field("name", &in->Name)
      .Field("description", &in->Description)
      .Field("required", &in->Required)
      .Field("default", &in->Default)
      .Field("sensitive", &in->Sensitive);
}

void DecodeSpec(yaml::Decoder& d, const yaml::Node& n, Spec* spec) {
  yaml::StrictMapping m(d, n, "runbook.Spec");
  m.Field("inputs",
          [spec](yaml::Decoder& dd, const yaml::Node& v) {
            dd.DecodeList(v, "[]runbook.InputSpec", [spec](yaml::Decoder& d2, const yaml::Node& item, size_t) {
              // The element is added first and filled in place. The pointer from back() is used
              // only while this item is decoded, because the next emplace_back may move the
              // vector's elements.
              spec->Inputs.emplace_back();
              DecodeInput(d2, item, &spec->Inputs.back());
            });
          })
      .Field("steps",
             [spec](yaml::Decoder& dd, const yaml::Node& v) {
               dd.DecodeList(v, "[]runbook.Step", [spec](yaml::Decoder& d2, const yaml::Node& item, size_t) {
                 spec->Steps.emplace_back();
                 DecodeStep(d2, item, &spec->Steps.back());
               });
             })
      .Field("on_success", &spec->OnSuccess)
      .Field("on_failure", &spec->OnFailure)
      .Field("timeout", &spec->Timeout)
      .Field("max_retries", &spec->MaxRetries);
}

void DecodeMetadata(yaml::Decoder& d, const yaml::Node& n, Metadata* md) {
  yaml::StrictMapping m(d, n, "runbook.Metadata");
  m.Field("name", &md->Name)
      .Field("namespace", &md->Namespace)
      .Field("version", &md->Version)
      .Field("labels", &md->Labels)
      .Field("annotations", &md->Annotations);
}

// A nameless step is shown by its zero-based index, so the first one is "#0" and messages about it
// can still be told apart.
std::string Label(const Step& s, size_t i) { return s.Name.empty() ? "#" + std::to_string(i) : s.Name; }

}  // namespace

// Checks the shape of the text only. A partly filled Runbook is dropped on error and never
// returned.
Result<Runbook> Decode(std::string_view text) {
  Runbook rb;
  Error err = yaml::Unmarshal(text, "runbook.Runbook", [&rb](yaml::StrictMapping& m) {
    m.Field("metadata", [&rb](yaml::Decoder& d, const yaml::Node& n) { DecodeMetadata(d, n, &rb.Metadata); })
        .Field("spec", [&rb](yaml::Decoder& d, const yaml::Node& n) { DecodeSpec(d, n, &rb.Spec); });
  });
  if (err) return err;
  return rb;
}

// Errors name the absolute path, so they mean the same whatever the working directory. A missing
// file matches ErrFileNotFound, other failures to open keep the system's error text, and the rest
// is reported as a decode error.
Result<Runbook> Load(std::string_view path) {
  auto abs = pathutil::Abs(path);
  if (!abs.ok()) return Errorf("runbook: resolve path: %w", abs.error());
  auto text = yaml::ReadFile(*abs);
  if (!text.ok()) {
    // Tested before the PathError branch, so this case keeps its own sentinel for callers to
    // match.
    if (errors::Is(text.error(), fsutil::ErrNotFileOrPipe)) {
      return Errorf("runbook: open %s: %w", *abs, fsutil::ErrNotFileOrPipe);
    }
    const fsutil::PathError* pe = text.error().As<fsutil::PathError>();
    if (pe && pe->op == "open") {
      if (pe->err == ENOENT) return Errorf("%w: %s", ErrFileNotFound, *abs);
      // Shows only the errno text but keeps the original error as a cause, so it can still be
      // matched.
      return Errorf("runbook: open %s: %w", *abs, Error::WithCauses(fsutil::ErrnoText(pe->err), {text.error()}));
    }
    return Errorf("runbook: decode %s: %w", *abs, text.error());
  }
  return Parse(*abs, *text);
}

Result<Runbook> Parse(std::string_view path, std::string_view text) {
  auto rb = Decode(text);
  if (!rb.ok()) return Errorf("runbook: decode %s: %w", path, rb.error());
  // Returned as it is, without the path; the text names the runbook instead.
  if (Error v = rb->Validate()) return v;
  return rb;
}

// Collects problems instead of stopping at the first, so one run shows all that it finds. Empty
// time-outs are accepted, and a cycle through several steps is not looked for here.
Error Runbook::Validate() const {
  std::vector<std::string> problems;
  if (Metadata.Name.empty()) problems.push_back("metadata.name is required");
  if (Spec.Steps.empty()) problems.push_back("spec.steps must contain at least one step");
  if (!Spec.Timeout.empty()) {
    if (auto d = duration::Parse(Spec.Timeout); !d.ok())
      problems.push_back(Sprintf("spec.timeout %q is not a valid duration: %v", Spec.Timeout, d.error()));
  }
  if (Spec.MaxRetries < 0) problems.push_back("spec.max_retries must be >= 0");

  // Filled before the steps are checked, so a step may depend on one that is listed after it.
  std::set<std::string, std::less<>> names;
  for (const Step& s : Spec.Steps) {
    if (!s.Name.empty()) names.insert(s.Name);
  }
  // Holds only the names seen so far. A name used three times is therefore reported twice, once
  // for each repeat.
  std::set<std::string, std::less<>> used;
  for (size_t i = 0; i < Spec.Steps.size(); ++i) {
    const Step& s = Spec.Steps[i];
    std::string label = Label(s, i);
    if (s.Name.empty()) {
      problems.push_back(Sprintf("spec.steps[%d].name is required", static_cast<int64_t>(i)));
    } else if (used.count(s.Name)) {
      problems.push_back(Sprintf("spec.steps: duplicate step name %q", s.Name));
    }
    if (s.Type.empty()) problems.push_back(Sprintf("step %q: type is required", label));
    if (s.Retries < 0) problems.push_back(Sprintf("step %q: retries must be >= 0", label));
    if (!s.Timeout.empty()) {
      if (auto d = duration::Parse(s.Timeout); !d.ok())
        problems.push_back(Sprintf("step %q: timeout %q is not a valid duration: %v", label, s.Timeout, d.error()));
    }
    if (!s.Name.empty()) used.insert(s.Name);
  }
  for (size_t i = 0; i < Spec.Steps.size(); ++i) {
    const Step& s = Spec.Steps[i];
    std::string label = Label(s, i);
    for (const std::string& dep : s.DependsOn) {
      if (!names.count(dep)) {
        problems.push_back(Sprintf("step %q: depends_on unknown step %q", label, dep));
      } else if (dep == s.Name) {
        problems.push_back(Sprintf("step %q: depends_on itself", label));
      }
    }
  }
  for (const std::string& n : Spec.OnSuccess) {
    if (!names.count(n)) problems.push_back(Sprintf("spec.on_success references unknown step %q", n));
  }
  for (const std::string& n : Spec.OnFailure) {
    if (!names.count(n)) problems.push_back(Sprintf("spec.on_failure references unknown step %q", n));
  }
  if (problems.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) joined += "\n";
    joined += problems[i];
  }
  // Wraps both the sentinel and the joined list, one problem per line, so callers can match
  // ErrInvalidRunbook and users can read the details.
  return Errorf("%w (%s): %w", ErrInvalidRunbook, Metadata.Name, Error::New(joined));
}

// The order itself is thrown away. Validate does not call this, so a runbook that passed Parse can
// still fail here.
Error Runbook::CheckDAG() const { return resolveOrder(Spec.Steps).error(); }

// The result depends on the names and dependencies, not on file order: roots and dependency lists
// are both sorted. If b and c are independent and b depends on d, the order is d, b, c. A
// dependency that no step defines is treated as having none of its own and appears in the order
// too.
Result<std::vector<std::string>> resolveOrder(const std::vector<Step>& steps) {
  // Sorted dependency lists; for a repeated name the later step wins.
  std::unordered_map<std::string, std::vector<std::string>> deps;
  std::vector<std::string> roots;
  for (const Step& s : steps) {
    auto sorted = s.DependsOn;
    std::sort(sorted.begin(), sorted.end());
    deps[s.Name] = std::move(sorted);
    roots.push_back(s.Name);
  }
  std::sort(roots.begin(), roots.end());

  // kUnvisited has to stay first: a name looked up for the first time gets the value 0.
  enum Mark { kUnvisited, kInProgress, kDone };
  std::unordered_map<std::string, Mark> mark;
  // Names now in progress, outermost first. It grows and shrinks together with stack and serves to
  // spell out a cycle.
  std::vector<std::string> path;
  std::vector<std::string> out;
  static const std::vector<std::string> kNone;

  // The walk keeps its own stack, so a long chain cannot exhaust the
  // native one. A frame is a name on the path and the index of the next
  // dependency to visit.
  struct Frame {
    std::string name;
    size_t next = 0;
  };
  for (const std::string& root : roots) {
    // Already placed as a dependency of an earlier root, or a repeated name.
    if (mark[root] == kDone) continue;
    std::vector<Frame> stack;
    auto enter = [&](const std::string& name) -> Error {
      Mark& m = mark[name];
      if (m == kDone) return {};
      if (m == kInProgress) {
        // Starts at the first occurrence, which drops the steps that merely lead to the cycle. If
        // a needs b, b needs c and c needs b, the text is "b -> c -> b".
        auto first = std::find(path.begin(), path.end(), name);
        std::string text;
        for (auto it = first; it != path.end(); ++it) text += *it + " -> ";
        text += name;
        return Errorf("%w: %s", ErrDependencyCycle, text);
      }
      m = kInProgress;
      path.push_back(name);
      stack.push_back(Frame{name, 0});
      return {};
    };
    if (Error e = enter(root)) return e;
    while (!stack.empty()) {
      Frame& top = stack.back();
      auto it = deps.find(top.name);
      const std::vector<std::string>& ds = it == deps.end() ? kNone : it->second;
      if (top.next < ds.size()) {
        // next moves on before enter is called, because enter may grow the stack and leave top
        // dangling. For the same reason the loop then starts over and fetches top again.
        std::string dep = ds[top.next++];
        if (Error e = enter(dep)) return e;
        continue;
      }
      // Reached once all dependencies are done, so adding the name now puts it after them.
      mark[top.name] = kDone;
      out.push_back(top.name);
      path.pop_back();
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace zeltra::runbook
