/*
 * Turns command-line flags into calls on the verification and rollback engines and prints what
 * they return as text or JSON. Each builder binds its flags to heap-held storage that the
 * command's run closure shares, so the values written during parsing are there when the closure
 * runs. A rollback command first settles its output format, then opens the store and wires the
 * executors through assemble, calls one engine method and prints the record it gets back. The
 * store belongs to that single run and is closed when the closure returns, so commands share state
 * only through the database file. Verification uses no store and reports its verdict through the
 * returned error.
 */
#include "internal/cli/gitops/gitops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>

#include "internal/cli/program.h"
#include "internal/gitops/rollback/argoexec/argoexec.h"
#include "internal/gitops/rollback/executors.h"
#include "internal/gitops/rollback/gitexec/gitexec.h"
#include "internal/gitops/rollback/json.h"
#include "internal/gitops/rollback/store.h"
#include "internal/gitops/verification/defaults.h"
#include "internal/gitops/verification/workflow.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/json/json.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::gitops {

namespace {

// Applies only when Deps brings no HTTP client of its own; newVerify then builds one with this
// limit.
constexpr std::chrono::seconds kHTTPClientTimeout{30};
// 64 << 10 is 65536 bytes, the limit handed to the early read of a token file.
constexpr size_t kMaxTokenFileBytes = 64 << 10;

// --- output ---------------------------------------------------------------------

errors::Result<bool> wantJSON(const std::string& output) {
  // Matching ignores case, so "JSON" and "Json" both select JSON, and an empty value means text.
  // The caller's own spelling is kept in `output` for the error message.
  std::string v = output;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.empty() || v == "text") return false;
  if (v == "json") return true;
  return Errorf("unknown --output %q (want text|json)", output);
}

// The writer is set to end its output with a newline, so callers stream Finish() without adding
// one.
json::Writer newWriter() { return json::Writer(json::EncodeOptions{.indent = "  ", .trailing_newline = true}); }

// Writes one complete JSON value, so the caller must have written a key, or be at a place where a
// value is allowed. All six keys are written every time; missing data or a missing error becomes
// null rather than an absent key.
void writeVerifyResult(json::Writer& w, const gv::Result& r) {
  w.BeginObject();
  w.Key("Success").Bool(r.Success);
  w.Key("Message").String(r.Message);
  w.Key("Data");
  // Anything other than a map is written as null, so a reader of the JSON sees either an object or
  // null under "Data".
  if (r.Data.is_map()) {
    w.Value(r.Data);
  } else {
    w.Null();
  }
  // The raw tick count goes out as an integer, unlike the text report, which formats the duration
  // for people.
  w.Key("Duration").Int(r.Duration.count());
  w.Key("Error");
  if (r.Error) {
    w.BeginObject().Key("message").String(r.Error.Message()).EndObject();
  } else {
    w.Null();
  }
  w.Key("Retries").Int(r.Retries);
  w.EndObject();
}

// Both forms walk the steps in the order the engine returned them. The JSON branch returns early,
// so the two forms are never mixed on one stream.
void printReport(std::ostream& out, const gv::WorkflowResult& res, bool asJSON) {
  if (asJSON) {
    json::Writer w = newWriter();
    w.BeginObject();
    w.Key("Name").String(res.Name);
    w.Key("Success").Bool(res.Success);
    w.Key("Steps").BeginArray();
    for (const gv::StepResult& s : res.Steps) {
      w.BeginObject();
      w.Key("Name").String(s.Name);
      w.Key("Type").String(s.Type);
      w.Key("Optional").Bool(s.Optional);
      w.Key("Skipped").Bool(s.Skipped);
      w.Key("Result");
      writeVerifyResult(w, s.Result);
      w.EndObject();
    }
    w.EndArray();
    w.Key("Duration").Int(res.Duration.count());
    w.EndObject();
    out << w.Finish();
    return;
  }
  // Names from the workflow file and texts from the servers and tools it
  // checks are shown through Printable (messages already quoted by %q).
  out << Sprintf("workflow=%s verdict=%s duration=%s steps=%d\n", textfmt::Printable(res.Name),
                 res.Success ? "PASS" : "FAIL", duration::Format(res.Duration), static_cast<int64_t>(res.Steps.size()));
  for (const gv::StepResult& s : res.Steps) {
    // The order of the tests decides the tag: skipped wins over everything, then success, and only
    // a failed step is split by Optional. A step with Success false and Optional true prints
    // "opt-fail"; with Skipped also true it prints "skip".
    const char* tag = s.Skipped ? "skip" : s.Result.Success ? "ok" : s.Optional ? "opt-fail" : "FAIL";
    // The message goes through %q instead of Printable, which keeps a message with line breaks on
    // one report line.
    out << Sprintf("  [%s] %s (%s) duration=%s retries=%d msg=%q\n", tag, textfmt::Printable(s.Name),
                   textfmt::Printable(s.Type), duration::Format(s.Result.Duration), s.Result.Retries, s.Result.Message);
  }
}

// The time of day as the local clock showed it, to the millisecond.
std::string clockText(const timeutil::Time& t) {
  // Integer division cuts the nanoseconds down to milliseconds without rounding: 45678901 gives 45
  // and prints as ".045", and 999999999 stays at 999 instead of spilling into the next second.
  timeutil::Civil c = t.Local().Fields();
  return Sprintf("%02d:%02d:%02d.%03d", c.hour, c.minute, c.second, c.nanosecond / 1000000);
}

// Used for new, approved, rejected and fetched rollbacks alike, so a change to the text layout
// shows in all four commands.
void printRecord(std::ostream& out, const gr::Rollback& rb, bool asJSON) {
  if (asJSON) {
    json::Writer w = newWriter();
    gr::WriteRollback(w, rb);
    out << w.Finish();
    return;
  }
  out << Sprintf("id=%s state=%s executor=%s app=%s strategy=%s\n", rb.ID, rb.State, rb.ExecutorType,
                 rb.Application, rb.Strategy);
  // One known revision is enough to print the line; the other side is then blank, as in " -> abc".
  if (!rb.FromRevision.empty() || !rb.ToRevision.empty()) {
    out << Sprintf("  revisions: %s -> %s\n", textfmt::Printable(rb.FromRevision), textfmt::Printable(rb.ToRevision));
  }
  // The error and revisions may come from git or Argo CD answers.
  if (!rb.Error.empty()) out << Sprintf("  error: %s\n", textfmt::Printable(rb.Error));
  // Transitions are printed in stored order, one line each, without sorting by time.
  for (const gr::TransitionRecord& t : rb.Transitions) {
    out << Sprintf("  %s -> %s (%s) at %s\n", t.From, t.To, t.Event, clockText(t.At));
  }
}

void printList(std::ostream& out, const std::vector<gr::Rollback>& all, bool asJSON) {
  if (asJSON) {
    // An empty list is written by hand as null, not as [], so a consumer of the JSON has to accept
    // null for "no rollbacks".
    if (all.empty()) {
      out << "null\n";
      return;
    }
    json::Writer w = newWriter();
    w.BeginArray();
    for (const gr::Rollback& rb : all) gr::WriteRollback(w, rb);
    w.EndArray();
    out << w.Finish();
    return;
  }
  if (all.empty()) {
    out << "(no rollbacks)\n";
    return;
  }
  for (const gr::Rollback& rb : all) {
    // Four tab-separated columns with no heading line, which lets scripts split each row on tabs.
    out << Sprintf("%s\t%s\t%s\t%s\n", rb.ID, rb.State, rb.ExecutorType, rb.Application);
  }
}

// --- the rollback engine of one command -------------------------------------------

struct Assembled {
  std::shared_ptr<gr::SQLiteStore> store;
  std::unique_ptr<gr::Engine> engine;
  Assembled() = default;
  Assembled(Assembled&&) = default;
  ~Assembled() {
    // The engine goes first because it was built on the store; closing the store before that would
    // leave a live engine on a closed database.
    engine.reset();
    // A destructor has nowhere to return an error, so the result of Close is dropped on purpose.
    if (store) (void)store->Close();
  }
};

// The flag already defaults to the same path; this covers an explicit empty value such as --store
// "".
std::string storePath(const std::string& flag) { return flag.empty() ? kDefaultStore : flag; }

errors::Result<Assembled> assemble(const Deps& deps, const std::string& path, const std::string& argoServer,
                                   const std::string& argoToken) {
  auto store = gr::NewSQLiteStore(path);
  if (!store.ok()) return Errorf("open rollback store at %q: %w", path, store.error());
  // From here on the local object owns the store, so an early return on a failed registration
  // still closes it.
  Assembled a;
  a.store = *store;
  a.engine = gr::NewEngine(a.store);
  std::shared_ptr<gr::ArgoClient> argo;
  // The Argo CD client exists only when there is both a factory and a server address. Commands
  // that pass two empty strings, such as get and list, therefore register the argocd executor with
  // a null client.
  if (deps.NewArgoClient && !argoServer.empty()) argo = deps.NewArgoClient(argoServer, argoToken);
  auto git = std::make_shared<gr::GitRevertExecutor>();
  git->Client = deps.GitClient;
  auto argocd = std::make_shared<gr::ArgoCDExecutor>();
  argocd->Client = argo;
  auto k8s = std::make_shared<gr::K8sRolloutExecutor>();
  k8s->Client = deps.K8sClient;
  // All three executors are registered whatever the command needs, because the kind used by a
  // stored rollback is not known here. The explicit vector type converts the three different
  // pointers to the common base.
  for (const std::shared_ptr<gr::Executor>& e : std::vector<std::shared_ptr<gr::Executor>>{git, argocd, k8s}) {
    ZELTRA_TRY(a.engine->RegisterExecutor(e));
  }
  return a;
}

// A token may travel to `url` (when both are given).
Error checkTokenTarget(const std::string& option, const std::string& url, bool hasToken) {
  // With no token there is nothing to protect, and with no URL there is nowhere to send it, so
  // both cases pass without a check.
  if (!hasToken || url.empty()) return {};
  // The option name is put in front of the cause so that the user sees which flag to change.
  if (Error err = httpclient::CheckCredentialTransport(url)) return Errorf("%s: %w", option, err);
  return {};
}

// One set of fields serves the rollback command and its subcommands, though each registers only
// the flags it needs. Every command builder allocates its own instance, so a value parsed for one
// is not seen by another, and fields without a flag stay empty or false.
struct rollbackFlags {
  std::string app, executor, strategy, revision, reason;
  bool requireApproval = false;
  std::string approver, repoURL, branch, authToken, authTokenFile, argoServer, argoToken, argoApp, ns, deployment;
  std::string store, output;
};

// The flag set keeps pointers into `f`, so `f` must outlive the command's parsing and run; the
// builders ensure this by capturing the shared_ptr in the run closure.
void addStoreAndOutput(command::Command& cmd, rollbackFlags& f) {
  cmd.Flags().StringVar(&f.store, "store", "", kDefaultStore,
                        "path to the rollback SQLite store (use ':memory:' for ephemeral)");
  cmd.Flags().StringVar(&f.output, "output", "", "text", "output format: text|json");
}

// The git token settings of a new rollback: the token itself (given by
// the flag), or where to read it when the rollback runs.
errors::Result<gr::Config> gitTokenConfig(command::Command& cmd, const rollbackFlags& f, bool* hasToken) {
  gr::Config cfg;
  *hasToken = false;
  // Two explicit sources are an error rather than a silent choice. The environment variable takes
  // no part in this conflict, since it is looked at only when neither flag is given.
  if (!f.authToken.empty() && !f.authTokenFile.empty()) {
    return Error::New("--auth-token and --auth-token-file cannot both be given");
  }
  if (!f.authToken.empty()) {
    // This is the one branch that puts the token itself in the config; the others store just a
    // path or a variable name.
    cfg[std::string(gr::kAuthTokenKey)] = value::Value(f.authToken);
    *hasToken = true;
    return cfg;
  }
  if (!f.authTokenFile.empty()) {
    std::string path = f.authTokenFile;
    // The path is made absolute because the token is read when the rollback runs, which may be in
    // a later approve started from another directory. With a working directory of /work, "token"
    // is stored as "/work/token".
    if (!pathutil::IsAbs(path)) {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof(cwd))) return Errorf("--auth-token-file: %s", fsutil::ErrnoText(errno));
      path = pathutil::Join({cwd, path});
    }
    // A pipe (`<(...)`) can be read only once, and the rollback reads the
    // token when it runs: looking into it here would leave it empty then.
    struct stat st {};
    // A failed stat also enters this branch, so the read below is what deals with a path that
    // cannot be examined. Only a confirmed pipe skips the early look.
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      auto data = fsutil::ReadNamedInput(path, kMaxTokenFileBytes);
      if (!data.ok()) return Errorf("--auth-token-file: %w", data.error());
      // A file with nothing but spaces, tabs and line ends counts as empty: for "\n" the search
      // finds no other character and returns npos. The content is used just for this test and is
      // not kept.
      if (data->find_first_not_of(" \t\r\n") == std::string::npos) {
        return Errorf("--auth-token-file: %s is empty", path);
      }
    }
    cfg[std::string(gr::kAuthTokenFileKey)] = value::Value(path);
    *hasToken = true;
    return cfg;
  }
  const char* env = std::getenv(kTokenVariable);
  // A variable that is set but empty counts as not set, which leaves the config empty and hasToken
  // false.
  if (env && *env) {
    cfg[std::string(gr::kAuthTokenEnvKey)] = value::Value(kTokenVariable);
    *hasToken = true;
  }
  (void)cmd;
  return cfg;
}

// The closure holds the three option values by shared_ptr, since the flag set has raw pointers to
// them and this function's locals are gone by the time the command is parsed.
std::unique_ptr<command::Command> newVerify(const Deps& deps) {
  auto cmd = std::make_unique<command::Command>("verify <workflow-file>", "Run a GitOps verification workflow");
  cmd->long_desc =
      "Loads a YAML workflow and runs each step (HTTP / gRPC / command) via the local verification engine.";
  cmd->args = command::ExactArgs(1);
  auto parallel = std::make_shared<bool>(false);
  auto timeout = std::make_shared<std::chrono::nanoseconds>(0);
  auto output = std::make_shared<std::string>("text");
  cmd->Flags().BoolVar(parallel.get(), "parallel", "", false, "run steps in parallel (overrides workflow file)");
  cmd->Flags().DurationVar(timeout.get(), "timeout", "", std::chrono::nanoseconds(0),
                           "overall workflow timeout, e.g. 2m (overrides workflow file)");
  cmd->Flags().StringVar(output.get(), "output", "", "text", "output format: text|json");
  cmd->run = [deps, parallel, timeout, output](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(gv::Workflow wf, gv::LoadWorkflow(args[0]));
    // Changed tells a flag the user gave from one left at its default. So --parallel=false can
    // switch off a workflow file that asks for parallel steps, while leaving the flag out keeps
    // the file's setting; the timeout works the same way.
    if (c.Flags().Changed("parallel")) wf.Parallel = *parallel;
    if (c.Flags().Changed("timeout")) wf.Timeout = *timeout;
    auto http = deps.HTTPClient ? deps.HTTPClient : httpclient::NewClient({.Timeout = kHTTPClientTimeout});
    auto engine = gv::NewEngine(gv::NewDefaultRegistry(deps.CmdRunner, http, deps.HealthCheck));
    gv::WorkflowResult res = engine->Run(c.context(), wf);
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(*output));
    printReport(c.out(), res, asJSON);
    // Returned after the report is printed, so a failed run still shows every step's outcome
    // before the command ends with an error.
    if (!res.Success) return Error::New("verification failed");
    return {};
  };
  return cmd;
}

// The executor settings of a new rollback, from the flags of its kind.
errors::Result<gr::Config> executorConfig(command::Command& c, const rollbackFlags& f) {
  gr::Config config;
  // An executor name that matches none of the three branches yields an empty config and no error
  // here; the name itself goes on to the engine.
  if (f.executor == "git") {
    bool hasToken = false;
    ZELTRA_ASSIGN_OR_RETURN(config, gitTokenConfig(c, f, &hasToken));
    // A token is only ever sent over a network: a repository on this
    // host takes none, so none is checked or kept for it.
    if (gr::IsLocalRepository(f.repoURL)) {
      // Only a token key can be in the config at this point, so clearing it loses nothing else.
      // The repository and branch must be added afterwards, or they would be wiped too.
      config.clear();
    } else {
      ZELTRA_TRY(checkTokenTarget("--repo-url", f.repoURL, hasToken));
    }
    if (!f.repoURL.empty()) config["repo_url"] = value::Value(f.repoURL);
    if (!f.branch.empty()) config["branch"] = value::Value(f.branch);
  } else if (f.executor == "k8s") {
    if (!f.ns.empty()) config["namespace"] = value::Value(f.ns);
    if (!f.deployment.empty()) config["deployment"] = value::Value(f.deployment);
  } else if (f.executor == "argocd") {
    // Without --argo-app the key is left out altogether, not stored as an empty string.
    if (!f.argoApp.empty()) config["app"] = value::Value(f.argoApp);
  }
  return config;
}

std::unique_ptr<command::Command> newApprove(const Deps& deps) {
  auto cmd =
      std::make_unique<command::Command>("approve <id>", "Approve a Pending rollback and drive it to completion");
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<rollbackFlags>();
  addStoreAndOutput(*cmd, *f);
  cmd->Flags().StringVar(&f->approver, "approver", "", "", "approver identity (recorded on the rollback)");
  cmd->Flags().StringVar(&f->argoServer, "argo-server", "", "",
                         "[argocd] API server (only if the rollback uses argocd)");
  cmd->Flags().StringVar(&f->argoToken, "argo-token", "", "", "[argocd] bearer token");
  cmd->run = [deps, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(f->output));
    // Runs before assemble, so a server address that may not receive the token stops the command
    // before the store is opened.
    ZELTRA_TRY(checkTokenTarget("--argo-server", f->argoServer, !f->argoToken.empty()));
    const std::string path = storePath(f->store);
    ZELTRA_ASSIGN_OR_RETURN(Assembled a, assemble(deps, path, f->argoServer, f->argoToken));
    // The git settings are not asked for again here: they were put in the config when the rollback
    // was created. The Argo CD address and token are different, and have to be given again for an
    // argocd rollback.
    auto out = a.engine->ApproveRollback(c.context(), args[0], f->approver);
    if (out.Err) {
      // The engine's sentinel is replaced by a message naming the store path, because looking in
      // the wrong database file is an easy way to miss an ID.
      if (out.Err.Is(gr::ErrNotFound)) return Errorf("rollback %q not found in %s", args[0], path);
      return out.Err;
    }
    // Record is dereferenced only after Err has been ruled out; keep that order.
    printRecord(c.out(), *out.Record, asJSON);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newReject(const Deps& deps) {
  auto cmd = std::make_unique<command::Command>("reject <id>", "Reject a Pending rollback (terminal)");
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<rollbackFlags>();
  addStoreAndOutput(*cmd, *f);
  cmd->Flags().StringVar(&f->approver, "approver", "", "", "approver identity");
  cmd->Flags().StringVar(&f->reason, "reason", "", "", "reason for rejection");
  cmd->run = [deps, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(f->output));
    // Rejecting ends the rollback without running its executor, so no Argo CD server or token is
    // passed.
    ZELTRA_ASSIGN_OR_RETURN(Assembled a, assemble(deps, storePath(f->store), "", ""));
    auto out = a.engine->RejectRollback(c.context(), args[0], f->approver, f->reason);
    if (out.Err) return out.Err;
    printRecord(c.out(), *out.Record, asJSON);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newGet(const Deps& deps) {
  auto cmd = std::make_unique<command::Command>("get <id>", "Print a stored rollback record");
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<rollbackFlags>();
  addStoreAndOutput(*cmd, *f);
  cmd->run = [deps, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(f->output));
    ZELTRA_ASSIGN_OR_RETURN(Assembled a, assemble(deps, storePath(f->store), "", ""));
    ZELTRA_ASSIGN_OR_RETURN(std::optional<gr::Rollback> rb, a.engine->GetRollback(c.context(), args[0]));
    // A failed lookup and an absent record are separate outcomes: the first has already returned
    // through the macro, and an empty optional means the ID is not there.
    if (!rb) return Errorf("rollback %q not found", args[0]);
    printRecord(c.out(), *rb, asJSON);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newList(const Deps& deps) {
  auto cmd = std::make_unique<command::Command>("list", "List stored rollback records");
  // Extra words after "list" are accepted and ignored.
  cmd->args = command::ArbitraryArgs();
  auto f = std::make_shared<rollbackFlags>();
  addStoreAndOutput(*cmd, *f);
  cmd->run = [deps, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(f->output));
    ZELTRA_ASSIGN_OR_RETURN(Assembled a, assemble(deps, storePath(f->store), "", ""));
    ZELTRA_ASSIGN_OR_RETURN(std::vector<gr::Rollback> all, a.engine->ListRollbacks(c.context()));
    printList(c.out(), all, asJSON);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newRollback(const Deps& deps) {
  auto cmd = std::make_unique<command::Command>("rollback", "Trigger a GitOps rollback");
  cmd->long_desc =
      "With --app, executes a rollback against the local engine; subcommands manage the lifecycle "
      "(approve / reject / get / list).";
  cmd->args = command::NoArgs();
  auto f = std::make_shared<rollbackFlags>();
  addStoreAndOutput(*cmd, *f);
  auto& fl = cmd->Flags();
  fl.StringVar(&f->app, "app", "", "", "application name");
  fl.StringVar(&f->executor, "executor", "", "git", "rollback executor: git|argocd|k8s");
  fl.StringVar(&f->strategy, "strategy", "", "previous", "rollback strategy: previous|specific|last-known-good");
  fl.StringVar(&f->revision, "revision", "", "", "explicit target revision (strategy=specific)");
  fl.StringVar(&f->reason, "reason", "", "", "operator-supplied audit reason");
  fl.BoolVar(&f->requireApproval, "require-approval", "", false,
             "create the rollback at Pending and wait for `rollback approve`");
  fl.StringVar(&f->repoURL, "repo-url", "", "", "[git] repository URL");
  fl.StringVar(&f->branch, "branch", "", "main", "[git] branch");
  fl.StringVar(&f->authToken, "auth-token", "", "", "[git] HTTP token for push");
  fl.StringVar(&f->authTokenFile, "auth-token-file", "", "",
               "[git] file holding the HTTP token for push (read again when an approved rollback runs; "
               "else $ZELTRA_GITOPS_TOKEN)");
  fl.StringVar(&f->argoServer, "argo-server", "", "", "[argocd] API server base URL");
  fl.StringVar(&f->argoToken, "argo-token", "", "", "[argocd] bearer token");
  fl.StringVar(&f->argoApp, "argo-app", "", "", "[argocd] application name (defaults to --app)");
  fl.StringVar(&f->ns, "namespace", "", "default", "[k8s] namespace");
  fl.StringVar(&f->deployment, "deployment", "", "", "[k8s] deployment name");
  cmd->run = [deps, f](command::Command& c, const command::Args&) -> Error {
    // The command also has subcommands, so a bare `rollback` can end up here; the message points
    // to both uses.
    if (f->app.empty()) return Error::New("--app is required (or use a `rollback <subcommand>`)");
    if (!gr::Valid(f->strategy)) {
      return Errorf("unknown --strategy %q (want previous|specific|last-known-good)", f->strategy);
    }
    // Checked before anything runs: a mistyped format must not follow a
    // rollback that already happened.
    ZELTRA_ASSIGN_OR_RETURN(bool asJSON, wantJSON(f->output));
    // The warning goes to the error stream, so JSON on standard output stays parseable. It does
    // not stop the rollback.
    if (!f->authToken.empty()) {
      c.err() << "warning: --auth-token is visible to other users of this host and is kept in the rollback "
                 "store; prefer --auth-token-file or ZELTRA_GITOPS_TOKEN\n";
    }
    // Flag and token-file errors surface here, before the store is opened and before any record is
    // made.
    ZELTRA_ASSIGN_OR_RETURN(gr::Config config, executorConfig(c, *f));
    ZELTRA_TRY(checkTokenTarget("--argo-server", f->argoServer, !f->argoToken.empty()));
    const std::string path = storePath(f->store);
    ZELTRA_ASSIGN_OR_RETURN(Assembled a, assemble(deps, path, f->argoServer, f->argoToken));
    auto out = a.engine->Execute(c.context(), f->executor, config, f->app, f->strategy, f->revision, f->reason,
                                 f->requireApproval);
    // Err covers a call that could not be carried out. A rollback that ran and ended as failed
    // comes back as a record with that state, is printed below, and the command still succeeds.
    if (out.Err) return out.Err;
    printRecord(c.out(), *out.Record, asJSON);
    return {};
  };
  cmd->AddCommand(newApprove(deps));
  cmd->AddCommand(newReject(deps));
  cmd->AddCommand(newGet(deps));
  cmd->AddCommand(newList(deps));
  return cmd;
}

}  // namespace

// HTTPClient, HealthCheck and K8sClient stay empty. newVerify fills in an HTTP client itself,
// while the k8s executor is registered with a null client.
Deps DefaultDeps() {
  Deps d;
  d.CmdRunner = std::make_shared<gv::ExecCommandRunner>();
  d.GitClient = std::make_shared<gr::gitexec::Client>();
  // A factory rather than a ready client, because the server address and token are known only once
  // the flags are parsed.
  d.NewArgoClient = [](const std::string& baseURL, const std::string& token) -> std::shared_ptr<gr::ArgoClient> {
    auto c = std::make_shared<gr::argoexec::Client>();
    c->BaseURL = baseURL;
    c->Token = token;
    return c;
  };
  return d;
}

// Each run closure copies Deps, so the returned tree does not depend on the argument's lifetime;
// the collaborators behind its shared pointers are shared by all the commands.
std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto root = NewPluginRoot({.Name = "zeltra-gitops",
                             .Short = "GitOps verification + rollback CLI",
                             .Silence = Silence::ErrorsAndUsage});
  root->AddCommand(newVerify(deps));
  root->AddCommand(newRollback(deps));
  return root;
}

}  // namespace zeltra::cli::gitops
