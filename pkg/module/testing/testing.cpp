/*
 * Runs the Starlark tests of a module directory and gathers a report. Run validates the manifest,
 * builds the audited capabilities and executes the entry script once; each test file then runs
 * with those globals predeclared, and its callable test_ globals are called through RunOne.
 * Trouble with the module or the audit options ends Run with an error, while trouble in a test
 * file or function becomes a failed result and the run goes on. Capability calls report to one
 * auditor, whose file stays open until Run returns.
 */
#include "pkg/module/testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "modules/sdk/starlark/sdk.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/module/capability/capability.h"
#include "pkg/module/capability/osfs.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/module/testing/assert.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::testing {

namespace cap = ::zeltra::module::capability;
namespace rt = ::zeltra::module::runtime::starlark;
namespace sdk = ::zeltra::modules::sdk::starlark;
namespace capbuiltins = ::zeltra::module::runtime::starlark::capbuiltins;

// ---- audit lines ----

std::string AuditLine(const audit::Entry& e) {
  // Gives one JSON object without a line end, which the auditor adds. The "details" key is left
  // out when the entry has none.
  json::Writer w;
  w.BeginObject();
  w.Key("timestamp").String(e.Timestamp.FormatRFC3339Millis());
  w.Key("module").String(e.Module);
  w.Key("version").String(e.Version);
  w.Key("capability").String(e.Capability);
  w.Key("operation").String(e.Operation);
  w.Key("success").Bool(e.Success);
  // Cast to whole milliseconds, cutting the rest off: 1.9 ms is written as 1.
  w.Key("duration_ms").Int(std::chrono::duration_cast<std::chrono::milliseconds>(e.Duration).count());
  if (e.Details) {
    w.Key("details").BeginObject();
    for (const auto& [k, v] : *e.Details) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

namespace {

// Does not own its descriptor: AuditSink closes a file it opened, and the standard streams stay
// open. The mutex keeps lines written from several threads apart.
class JSONAuditor final : public audit::Auditor {
 public:
  JSONAuditor(int fd, bool fail_only) : fd_(fd), fail_only_(fail_only) {}
  void Emit(const context::Context&, const audit::Entry& e) override {
    if (fail_only_ && e.Success) return;
    std::string line = AuditLine(e) + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    // One write per line; a failed write is dropped, never a test failure.
    ssize_t ignored = ::write(fd_, line.data(), line.size());
    (void)ignored;
  }

 private:
  std::mutex mu_;
  int fd_;
  bool fail_only_;
};

// Takes the module's log calls when the caller of Run gives no hosts, so they don't mix with the
// test output.
class DiscardLogger final : public cap::Logger {
 public:
  void Log(const std::string&, const std::string&, const std::map<std::string, std::string>&) override {}
};

// The auditor of a run and the file it opened, closed when the run ends.
struct AuditSink {
  std::shared_ptr<audit::Auditor> auditor;
  // Set only for a file opened here; it stays -1 for stderr and stdout, so the destructor does not
  // close those.
  int fd = -1;
  ~AuditSink() {
    if (fd >= 0) ::close(fd);
  }
};

// The level is checked first, so a wrong one is refused before a file is created, and even when
// there is no output. "deny" and "failure" both keep failed operations only; an empty level means
// the same as "all".
Error NewAuditSink(const std::string& level, const std::string& output, AuditSink& sink) {
  if (level != "" && level != "all" && level != "deny" && level != "failure")
    return Errorf("%w: level %q (want all|failure)", ErrInvalidAuditOption, level);
  bool fail_only = level == "deny" || level == "failure";
  if (output.empty()) {
    sink.auditor = audit::NewNoopAuditor();
  } else if (output == "stderr") {
    sink.auditor = NewJSONAuditor(STDERR_FILENO, fail_only);
  } else if (output == "stdout") {
    sink.auditor = NewJSONAuditor(STDOUT_FILENO, fail_only);
  } else {
    // Appends, so the lines of earlier runs are kept. Mode 0600 matters only when the file is
    // created, and O_CLOEXEC keeps the descriptor out of programs the process starts.
    int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("%w: %v", ErrInvalidAuditOption, fsutil::NewPathError("open", output, errno));
    sink.fd = fd;
    sink.auditor = NewJSONAuditor(fd, fail_only);
  }
  return {};
}

// The files of the directory (not below it) whose names end in
// "_test.star", sorted.
std::vector<std::string> TestFiles(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fsutil::ReadDir(dir);
  if (!entries.ok()) return names;
  for (fsutil::DirEntry& e : *entries) {
    std::string_view n = e.name;
    // The suffix has 10 characters and the name must be longer, so "a_test.star" is taken and a
    // bare "_test.star" is not.
    if (n.size() > 10 && n.substr(n.size() - 10) == "_test.star") names.push_back(std::move(e.name));
  }
  return names;
}

// An empty err means the test passed.
struct Outcome {
  Error err;
  std::vector<std::string> logs;
  std::chrono::nanoseconds duration{0};
};

// One test function on a thread of its own.
Outcome RunOne(const context::Context& ctx, const std::string& full_name, const sl::Value& fn, uint64_t max_steps,
               std::chrono::nanoseconds timeout) {
  Outcome out;
  sl::Thread th(full_name);
  std::mutex mu;
  // The hook writes to mu and out.logs by reference, so both must live until RunGuarded has
  // returned.
  th.print = rt::KeepPrints(mu, out.logs);
  Error call_err;
  auto start = std::chrono::steady_clock::now();
  rt::GuardedRun g = rt::RunGuarded(ctx, timeout, th, max_steps, [&] {
    auto r = sl::Call(th, fn, {});
    if (!r.ok()) call_err = r.error();
  });
  out.duration = std::chrono::steady_clock::now() - start;
  // The order matters: a spent budget or an ended context also makes the call fail, so call_err
  // alone would report them as plain test failures. A call that succeeded just as its context
  // ended is still a pass, because ContextDone counts only together with an error.
  if (g.StepLimit) {
    out.err = ErrStepLimit;
  } else if (g.ContextEnded || (call_err && g.ContextDone)) {
    // ctx is the caller's context, not the one derived for this test. When it has no error of its
    // own, Canceled stands in, so the test is still reported as failed.
    out.err = g.TimedOut ? ErrTimedOut : (ctx.Err() ? ctx.Err() : context::Canceled);
  } else if (call_err) {
    // An evaluation error carries the script's backtrace, which shows where the assertion failed;
    // other errors have only their text.
    if (const sl::EvalError* ee = call_err.As<sl::EvalError>()) {
      out.err = Errorf("%w: %s", ErrTestFailed, ee->Backtrace());
    } else {
      out.err = Errorf("%w: %v", ErrTestFailed, call_err);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<audit::Auditor> NewJSONAuditor(int fd, bool fail_only) {
  return std::make_shared<JSONAuditor>(fd, fail_only);
}

// The steps build on each other: the manifest names the entry script and decides the capabilities,
// these make the built-ins, and the entry script needs the built-ins to run. The tests run one
// after another on the calling thread.
zeltra::Result<Report> Run(const context::Context& ctx, const std::string& dir, const Config& cfg,
                           const std::string& audit_level, const std::string& audit_output,
                           const std::optional<capability::Hosts>& hosts) {
  // The module.
  auto raw = fsutil::ReadRegularFile(pathutil::Join({dir, manifest::kManifestFile}), manifest::kMaxManifestBytes);
  if (!raw.ok()) return Errorf("%w: %v", ErrInvalidManifest, raw.error());
  auto m = manifest::UnmarshalManifest(*raw);
  if (!m.ok()) return Errorf("%w: %v", ErrInvalidManifest, m.error());
  if (Error err = m->Validate()) return Errorf("%w: %v", ErrInvalidManifest, err);
  auto source = fsutil::ReadRegularFile(pathutil::Join({dir, m->Entrypoint}), manifest::kMaxEntrypointBytes);
  if (!source.ok()) return Errorf("%w: %v", ErrEntrypointCompile, source.error());

  // Its capabilities, granted and audited.
  cap::Hosts h = hosts ? *hosts : cap::Hosts{.FS = cap::NewOSFSHost(), .Logger = std::make_shared<DiscardLogger>()};
  auto caps = cap::BuildCapabilities(&*m, h);
  if (!caps.ok()) return Errorf("%w: %v", ErrInvalidManifest, caps.error());
  auto reg = cap::NewRegistryFromManifest(&*m);
  if (!reg.ok()) return Errorf("%w: %v", ErrInvalidManifest, reg.error());
  // Declared before the invoker and the built-ins, so it is destroyed after them and the file
  // outlasts these users.
  AuditSink sink;
  ZELTRA_TRY(NewAuditSink(audit_level, audit_output, sink));
  auto invoker = cap::NewInvoker(std::make_shared<cap::Registry>(std::move(*reg)), sink.auditor);
  // The module's own code calls its capabilities by their flat names (as in
  // a run); tests may also use the namespaces. Both are audited. The one
  // name they share, log, is the namespace, which called as log(level,
  // msg) is the flat function.
  ZELTRA_ASSIGN_OR_RETURN(sl::StringDict builtins, capbuiltins::AuditedProvider(*caps, invoker));
  ZELTRA_ASSIGN_OR_RETURN(sl::StringDict namespaced, sdk::BuildStringDict(*caps, invoker));
  for (auto& [name, ns] : namespaced) {
    auto flat = builtins.find(name);
    // A flat function of the same name would be lost when the namespace replaces it below, so it
    // is attached as what calling the namespace does. The cast relies on host objects from
    // BuildStringDict being sdk::Namespace.
    if (flat != builtins.end() && ns.Is(sl::ObjType::kHost)) {
      ns = static_cast<const sdk::Namespace*>(ns.obj())->WithCall(flat->second);
    }
    builtins[name] = ns;
  }
  // Shared by the threads of every test.
  for (auto& [name, v] : builtins) v.Freeze();

  // The entry script, once; its frozen globals serve every test file.
  sl::StringDict globals;
  {
    sl::Thread th(m->Name);
    auto g = sl::ExecFile(th, m->Entrypoint, *source, builtins);
    if (!g.ok()) return Errorf("%w: %v", ErrEntrypointCompile, g.error());
    globals = std::move(*g);
  }

  std::chrono::nanoseconds timeout = cfg.DefaultTimeout;
  // The manifest's limit replaces the default only when it reads as a duration; a text such as
  // "soon" leaves the default in place.
  if (!m->Limits.Timeout.empty()) {
    if (auto t = duration::Parse(m->Limits.Timeout); t.ok()) timeout = *t;
  }
  // Zero picks the default budget here, whereas RunGuarded takes zero as no budget.
  uint64_t max_steps = cfg.MaxSteps == 0 ? kDefaultMaxSteps : cfg.MaxSteps;

  Report report;
  // Counts and stores a result in one step, so Passed plus Failed equals the number of Results.
  auto add = [&report](TestResult r) {
    (r.Passed ? report.Passed : report.Failed)++;
    report.Results.push_back(std::move(r));
  };
  for (const std::string& base : TestFiles(dir)) {
    auto text = fsutil::ReadRegularFile(pathutil::Join({dir, base}));
    if (!text.ok()) {
      add({.File = base, .Name = "<read>", .Err = Errorf("%w: %v", ErrTestFileFailed, text.error())});
      continue;
    }
    // Built-ins, then the entry script's globals, then assert.
    sl::StringDict predeclared = builtins;
    // Later assignments win: a global of the entry script hides a built-in of the same name, and
    // assert hides both. The dict is a new copy for each file, so names set for one do not reach
    // the next.
    for (const auto& [name, v] : globals) predeclared[name] = v;
    predeclared["assert"] = AssertNamespace();
    sl::StringDict file_globals;
    {
      sl::Thread th(m->Name + "/" + base);
      auto g = sl::ExecFile(th, base, *text, predeclared);
      if (!g.ok()) {
        // Also covers a top-level statement that fails while running, not just a syntax error. The
        // file then has this one result and none of its tests run.
        add({.File = base, .Name = "<compile>", .Err = Errorf("%w: %v", ErrTestFileFailed, g.error())});
        continue;
      }
      file_globals = std::move(*g);
    }
    for (const auto& [name, fn] : file_globals) {
      // Searching backwards from position 0 matches only at the start, so this is a prefix test. A
      // list named test_data is skipped because it cannot be called.
      if (name.rfind("test_", 0) != 0 || !fn.Callable()) continue;
      Outcome o = RunOne(ctx, m->Name + "/" + base + "/" + name, fn, max_steps, timeout);
      add({.File = base,
           .Name = name,
           .Passed = !o.err,
           .Err = o.err,
           .Logs = std::move(o.logs),
           .Duration = o.duration});
    }
  }
  return report;
}

}  // namespace zeltra::module::testing
