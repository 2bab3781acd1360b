/*
 * Builds the exec command group and turns each subcommand's flags and arguments into control plane
 * RPCs. run, async and script meet in runDispatch, which checks the flags, opens a session, sends
 * one BatchExecuteCommand request and reads the reply stream through the function Receiver
 * returns. status, list, cancel and output make a single unary call and pass the reply to a
 * renderer or print one line. The run closures hold copies of one Group and so share the same
 * GroupGlobals, whose Output is read when a command runs, after its flags are parsed.
 */
#include "internal/cli/exec/exec.h"

#include <cctype>
#include <limits>
#include <ostream>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/exec/render.h"
#include "internal/cli/exec/target.h"
#include "pkg/api/v1/convert.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::cli::exec {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

constexpr char kPrefix[] = "exec";

// Copied by value into the run closures, which outlive the setup callback where the Group itself
// is a local. The shared_ptr keeps the globals alive and common to all copies.
struct Group {
  std::shared_ptr<GroupGlobals> globals;
  cpclient::Remote<Client> remote;
};

// With quote set, each word passes through ShellQuote before it is joined, so the words rm and "my
// file" give rm 'my file'. Without it the words are joined by single spaces just as they are.
std::string Joined(const std::string& command, const std::vector<std::string>& args, bool quote) {
  std::string out = quote ? ShellQuote(command) : command;
  for (const auto& a : args) out += " " + (quote ? ShellQuote(a) : a);
  return out;
}

// Case and surrounding whitespace are ignored, so " Partial" selects PARTIAL, while the error
// quotes the text as it was typed. An empty string is an error here too, so the list command makes
// this call only when --status is set.
Result<v1::BatchJobStatus> parseStatusFilter(const std::string& text) {
  std::string s = strutil::ToLower(strutil::TrimSpaceUnicode(text));
  if (s == "pending") return v1::BATCH_JOB_STATUS_PENDING;
  if (s == "running") return v1::BATCH_JOB_STATUS_RUNNING;
  if (s == "completed") return v1::BATCH_JOB_STATUS_COMPLETED;
  if (s == "failed") return v1::BATCH_JOB_STATUS_FAILED;
  if (s == "partial") return v1::BATCH_JOB_STATUS_PARTIAL;
  if (s == "cancelled") return v1::BATCH_JOB_STATUS_CANCELLED;
  return Errorf("exec list: unknown --status %q", text);
}

// The stream as a receive function. gRPC reports a call that never got
// going (server unreachable, refused) on the first receive; that failure is
// the call's own ("exec: BatchExecuteCommand: ..."), later ones are receive
// errors of the renderers, as is an interrupt at any point.
Result<RecvFunc> Receiver(apiv1::ServerStream<v1::BatchExecuteCommandResponse>& stream, const context::Context& ctx) {
  // The first message is read here, before any renderer runs, and buffered. It and the pending
  // flag sit behind shared pointers so that copies of the returned function agree on whether the
  // message was already handed out.
  auto first = std::make_shared<v1::BatchExecuteCommandResponse>();
  Result<bool> got = stream.Recv(first.get());
  // The interrupt has to be tested first: a cancelled context also fails the first receive, and
  // the next line would report it as a call that never started.
  if (!got.ok() && ctx.Done()) return Errorf("exec: stream recv: %w", got.error());
  if (!got.ok()) return Errorf("exec: BatchExecuteCommand: %w", got.error());
  // A stream that ends cleanly before its first message is no error at this point. The buffer is
  // dropped, and the returned function reports the end when it is first called.
  if (!*got) first.reset();
  auto pending = std::make_shared<bool>(true);
  // The first call replays the buffered message and later calls read from the stream. stream is
  // captured by reference, so the function must not outlive it; runDispatch keeps both in one
  // scope.
  return RecvFunc([&stream, first, pending](v1::BatchExecuteCommandResponse* out) -> Result<bool> {
    if (*pending) {
      *pending = false;
      if (!first) return false;
      *out = *first;
      return true;
    }
    return stream.Recv(out);
  });
}

// Target, env and timeout are checked before a session is opened, so a bad flag costs no
// connection. Once the request is sent, the reply is consumed in one of three ways: a dry run
// renders the preview, async stops at the first batch ID, and otherwise the renderer follows the
// stream and the final status decides the result. script is only passed on to WrapShell.
Error runDispatch(command::Command& c, const Group& g, const DispatchFlags& f, const std::string& command,
                  const std::vector<std::string>& args, bool async, bool script) {
  ZELTRA_ASSIGN_OR_RETURN(auto target, ParseTarget(f.Target));
  // A blank --target parses to no value rather than to an error, which is why it needs this check
  // of its own.
  if (!target) return Error::New("exec: --target is required");
  ZELTRA_ASSIGN_OR_RETURN(auto env, envMap(f.Env));
  // timeout_seconds is int32 on the wire: refuse what it cannot hold.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.CommandTimeout).count();
  // The cast drops fractions, so 1.9s is sent as 1. As an example of the limit, 700000h is
  // 2,520,000,000 seconds, more than the 2,147,483,647 an int32 holds, and is refused instead of
  // wrapping to a negative number.
  if (secs > std::numeric_limits<int32_t>::max() || secs < std::numeric_limits<int32_t>::min()) {
    return Errorf("exec: --command-timeout %s out of range (at most %d seconds)",
                  duration::Format(f.CommandTimeout), std::numeric_limits<int32_t>::max());
  }

  ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
  // The stream and Receiver must be given this same context, because Receiver asks it whether a
  // failed receive was an interrupt.
  const context::Context& ctx = session.context();

  v1::BatchExecuteCommandRequest req;
  *req.mutable_target() = std::move(*target);
  std::string cmd_sent = command;
  std::vector<std::string> args_sent = args;
  // Without --shell the command and its arguments go out as separate words, with no quoting or
  // joining.
  if (!f.Shell.empty()) std::tie(cmd_sent, args_sent) = WrapShell(f.Shell, command, args, script);
  req.set_command(cmd_sent);
  for (auto& a : args_sent) req.add_args(a);
  if (env) req.mutable_env()->insert(env->begin(), env->end());
  req.set_working_dir(f.WorkingDir);
  req.set_user(f.User);
  req.set_timeout_seconds(static_cast<int32_t>(secs));
  req.set_concurrency(f.Concurrency);
  req.set_continue_on_failure(f.ContinueOnFailure);
  req.set_dry_run(f.DryRun);

  auto stream = apiv1::OpenServerStream<Client>(ctx, session.client(), &Client::BatchExecuteCommand, req);
  ZELTRA_ASSIGN_OR_RETURN(RecvFunc recv, Receiver(*stream, ctx));
  // Tested before async, so a dry run prints the matched agents for both commands and does not
  // stop at a batch ID.
  if (f.DryRun) return RenderPreviewStream(c.out(), recv, g.globals->Output);
  if (async) {
    // Other events and empty IDs are skipped until a usable batch ID arrives, and the rest of the
    // stream is left unread. If the stream ends first there is nothing to print, so that end is
    // turned into an error.
    for (;;) {
      v1::BatchExecuteCommandResponse msg;
      Result<bool> got = recv(&msg);
      if (!got.ok()) return Errorf("exec: async recv: %w", got.error());
      if (!*got) return Errorf("exec: async recv: %w", cpclient::ErrEOF);
      if (msg.event_case() == v1::BatchExecuteCommandResponse::kBatchJobId && !msg.batch_job_id().empty()) {
        return cpclient::WriteText(c.out(), msg.batch_job_id() + "\n");
      }
    }
  }
  // The final status is looked at after Render has returned without error, because terminal() and
  // batch_id() come from the messages it consumed. This order also puts the report on the output
  // before a failed batch is returned as an error.
  BatchStreamRenderer renderer(c.out(), g.globals->Output);
  ZELTRA_TRY(renderer.Render(recv));
  // A batch that did not succeed everywhere must not look like success to
  // a script or pipeline that runs zeltractl.
  if (const v1::BatchTerminal* t = renderer.terminal()) {
    switch (t->status()) {
      case v1::BATCH_JOB_STATUS_FAILED:
      case v1::BATCH_JOB_STATUS_PARTIAL:
      case v1::BATCH_JOB_STATUS_CANCELLED:
        return Errorf("exec: batch %s ended %s", renderer.batch_id(), BatchStatusName(t->status()));
      default:
        break;
    }
  }
  return {};
}

// Serves run and async, which differ in their texts and the async switch. The flags live behind a
// shared_ptr held by the closure, since parsing writes into them after this function has returned.
std::unique_ptr<command::Command> NewDispatchCommand(const Group& g, const char* use, const char* short_desc,
                                                     bool async) {
  auto cmd = std::make_unique<command::Command>(use, short_desc);
  cmd->args = command::MinimumNArgs(1);
  auto f = std::make_shared<DispatchFlags>();
  bindDispatchFlags(*cmd, f.get());
  cmd->run = [g, f, async](command::Command& c, const command::Args& args) -> Error {
    // Checked ahead of everything else, so an unknown format fails before a command has been sent
    // to any agent.
    ZELTRA_TRY(CheckFormat(g.globals->Output));
    // MinimumNArgs(1) guarantees that args[0] exists. For "run -- uptime -p" the command is uptime
    // and the arguments are {"-p"}.
    return runDispatch(c, g, *f, args[0], std::vector<std::string>(args.begin() + 1, args.end()), async, false);
  };
  return cmd;
}

// The file's whole text travels as the command, with no arguments. With bash it becomes bash -c
// <body>, and the body stays unquoted because script is true; quoting would make the shell take
// the entire file for a single word.
std::unique_ptr<command::Command> NewScriptCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("script <file>",
                                                "Read a script file and dispatch its contents to agents");
  cmd->long_desc =
      "Loads <file> as a single shell script and dispatches it to agents matching --target. Implicitly uses "
      "--shell bash unless --shell is set otherwise. Stream output is rendered like `exec run`.";
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<DispatchFlags>();
  bindDispatchFlags(*cmd, f.get());
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(CheckFormat(g.globals->Output));
    auto content = fsutil::ReadNamedInput(args[0]);
    if (!content.ok()) return Errorf("exec script: read %s: %w", args[0], content.error());
    // Zero bytes count as empty here; a file holding just a newline goes on to be dispatched.
    if (content->empty()) return Errorf("exec script: %s is empty", args[0]);
    // The bash default is set on a copy, so the flags bound to the command keep what was parsed.
    // It cannot be the flag's own default, because bindDispatchFlags gives run, async and script
    // the same empty one.
    DispatchFlags run = *f;
    if (run.Shell.empty()) run.Shell = "bash";
    return runDispatch(c, g, run, *content, {}, false, true);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewStatusCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("status <batch-id>", "Show the current state of a batch job");
  cmd->args = command::ExactArgs(1);
  cmd->run = [g](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(CheckFormat(g.globals->Output));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::GetBatchJobRequest req;
    req.set_batch_job_id(args[0]);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::GetBatchJob, req);
    if (!resp.ok()) return Errorf("exec status: %w", resp.error());
    // A reply with no batch is passed on as null. resp->batch() would return an empty message
    // instead, and the renderer could not tell it from a real batch; with null it answers "exec:
    // no batch".
    return RenderBatchJob(c.out(), resp->has_batch() ? &resp->batch() : nullptr, g.globals->Output);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewListCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("list", "List batch jobs");
  struct Flags {
    std::string status;
    std::chrono::nanoseconds since{0};
    int limit = 50, offset = 0;
  };
  auto f = std::make_shared<Flags>();
  cmd->Flags().StringVar(&f->status, "status", "", "", "filter: pending | running | completed | failed | partial | cancelled");
  cmd->Flags().DurationVar(&f->since, "since", "", std::chrono::nanoseconds(0),
                           "only batches created within this duration (e.g. 24h)");
  cmd->Flags().IntVar(&f->limit, "limit", "", 50, "max rows to return");
  cmd->Flags().IntVar(&f->offset, "offset", "", 0, "skip the first N rows");
  cmd->run = [g, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(CheckFormat(g.globals->Output));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::ListBatchJobsRequest req;
    req.set_limit(f->limit);
    req.set_offset(f->offset);
    // An empty --status leaves the field unset in the request.
    if (!f->status.empty()) {
      ZELTRA_ASSIGN_OR_RETURN(v1::BatchJobStatus st, parseStatusFilter(f->status));
      req.set_status(st);
    }
    // --since is an age and the request wants a point in time, so it is subtracted from the
    // current time: 24h asks for batches from one day ago onward. Zero, the default, and negative
    // values send no bound.
    if (f->since.count() > 0) apiv1::ToTimestamp(timeutil::Time::Now().Add(-f->since), req.mutable_since());
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::ListBatchJobs, req);
    if (!resp.ok()) return Errorf("exec list: %w", resp.error());
    std::vector<v1::BatchJob> batches(resp->batches().begin(), resp->batches().end());
    return RenderBatchList(c.out(), batches, g.globals->Output);
  };
  return cmd;
}

// Unlike its neighbours it does not call CheckFormat, because the answer is one fixed line of text
// whatever --output says.
std::unique_ptr<command::Command> NewCancelCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("cancel <batch-id>", "Cancel an in-flight batch job");
  cmd->args = command::ExactArgs(1);
  cmd->run = [g](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::CancelBatchJobRequest req;
    req.set_batch_job_id(args[0]);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::CancelBatchJob, req);
    if (!resp.ok()) return Errorf("exec cancel: %w", resp.error());
    // The ID shown is the argument as typed. Nothing is read from the reply, so this line means
    // just that the call returned without error.
    return cpclient::WriteText(c.out(), Sprintf("cancelled: %s\n", args[0]));
  };
  return cmd;
}

// With --agent a single result is fetched, without it the results of the whole batch are listed;
// both routes end in RenderAgentResults with the same stream choices.
std::unique_ptr<command::Command> NewOutputCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("output <batch-id>", "Show captured stdout/stderr for a batch job");
  cmd->long_desc =
      "Renders per-agent output. Default: human-readable framed sections (\"=== agent <id> stdout ===\"). With "
      "--raw and a single agent, writes raw bytes to stdout (pipe-friendly).";
  cmd->args = command::ExactArgs(1);
  struct Flags {
    std::string agent;
    bool stderr_ = false, all = false, raw = false;
  };
  auto f = std::make_shared<Flags>();
  cmd->Flags().StringVar(&f->agent, "agent", "", "", "only show output for this agent ID");
  cmd->Flags().BoolVar(&f->stderr_, "stderr", "", false, "show stderr instead of stdout");
  cmd->Flags().BoolVar(&f->all, "all", "", false, "show both stdout and stderr (framed only)");
  cmd->Flags().BoolVar(&f->raw, "raw", "", false, "write raw bytes to stdout (single-agent only; pipe-friendly)");
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(CheckFormat(g.globals->Output));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    // No flags shows stdout, --stderr shows stderr alone, and --all shows both whether or not
    // --stderr is given.
    bool show_stdout = !f->stderr_ || f->all;
    bool show_stderr = f->stderr_ || f->all;
    // Raw output has no headings, so two streams would run together with nothing to tell them
    // apart. The flags alone decide this, so it is refused before either RPC.
    if (f->raw && show_stdout && show_stderr) {
      return Error::New("exec output: --raw is incompatible with both streams (use --stderr or omit --all)");
    }
    if (!f->agent.empty()) {
      v1::GetBatchAgentResultRequest req;
      req.set_batch_job_id(args[0]);
      req.set_agent_id(f->agent);
      auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::GetBatchAgentResult, req);
      if (!resp.ok()) return Errorf("exec output: %w", resp.error());
      // A missing result becomes a null entry in a list of one, which keeps it distinct from a
      // result whose fields are all empty.
      std::vector<const v1::BatchAgentResult*> results{resp->has_result() ? &resp->result() : nullptr};
      return RenderAgentResults(c.out(), results, show_stdout, show_stderr, f->raw, g.globals->Output);
    }
    v1::ListBatchAgentResultsRequest req;
    req.set_batch_job_id(args[0]);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::ListBatchAgentResults, req);
    if (!resp.ok()) return Errorf("exec output: %w", resp.error());
    // The number of agents is known only from the reply, so this check has to follow the call. A
    // batch with a single result passes without --agent.
    if (f->raw && resp->results_size() > 1) {
      return Errorf("exec output: --raw requires a single agent (got %d); pass --agent <id>", resp->results_size());
    }
    // Holds pointers into resp, which must stay alive until the render call has returned.
    std::vector<const v1::BatchAgentResult*> results;
    for (const auto& r : resp->results()) results.push_back(&r);
    return RenderAgentResults(c.out(), results, show_stdout, show_stderr, f->raw, g.globals->Output);
  };
  return cmd;
}

}  // namespace

// The flag set writes through these pointers when it parses, so f must live as long as the
// command. The defaults here repeat the initial values in DispatchFlags; change both together.
void bindDispatchFlags(command::Command& cmd, DispatchFlags* f) {
  auto& fl = cmd.Flags();
  fl.StringVar(&f->Target, "target", "", "",
               "target expression: id:<id>[,...] | hostname:<glob> | <label>:<value> [AND ...]");
  fl.IntVar(&f->Concurrency, "concurrency", "", 10, "max in-flight agents (server default if 0)");
  fl.DurationVar(&f->CommandTimeout, "command-timeout", "", std::chrono::minutes(5), "per-agent command timeout");
  fl.BoolVar(&f->ContinueOnFailure, "continue-on-failure", "", false,
             "keep dispatching after an agent fails (server-side honor: v1.x)");
  fl.StringVar(&f->Shell, "shell", "", "",
               "shell to wrap the command (bash | sh | powershell | cmd); empty = direct exec");
  fl.StringVar(&f->WorkingDir, "working-dir", "", "", "working directory on the agent");
  fl.StringVar(&f->User, "user", "", "", "user to run as on the agent (Linux uid switch)");
  // One --env may hold several entries: A=1,B=2 is split at the comma, and further --env flags add
  // to the list.
  fl.StringSliceVar(&f->Env, "env", "", {}, "K=V env var (repeatable)");
  fl.StringVar(&f->JobID, "job-id", "", "", "override the generated batch job ID (must be unique)");
  fl.BoolVar(&f->DryRun, "dry-run", "", false, "resolve target and print matched agents without dispatching");
}

// Splits at the first '=', so "B= x=y " gives the key B and the value " x=y ", and "C=" gives an
// empty value. The first bad entry ends the work with an error, so a partly filled map is never
// returned.
Result<std::optional<std::map<std::string, std::string>>> envMap(const std::vector<std::string>& entries) {
  std::optional<std::map<std::string, std::string>> out;
  if (entries.empty()) return out;
  out.emplace();
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) return Errorf("exec: --env %q: missing '='", e);
    std::string key(strutil::TrimSpaceUnicode(std::string_view(e).substr(0, eq)));
    if (key.empty()) return Errorf("exec: --env %q: empty key", e);
    // Keys are compared after trimming, so "A=1" and " A =2" clash. Without this check the later
    // entry would silently replace the earlier one.
    if (out->count(key)) return Errorf("exec: --env %q: duplicate key", key);
    (*out)[key] = e.substr(eq + 1);
  }
  return out;
}

std::string ShellQuote(const std::string& word) {
  // An empty word would vanish when the shell splits the line, so it is written as a pair of
  // quotes to remain an argument.
  if (word.empty()) return "''";
  bool safe = true;
  // isalnum is undefined for negative values, which the bytes of non-ASCII text can be where char
  // is signed; hence the unsigned char.
  for (unsigned char c : word) {
    if (!(std::isalnum(c) || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
          c == '/' || c == '_' || c == '-')) {
      safe = false;
      break;
    }
  }
  if (safe) return word;
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote is
    // added and the string is opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::pair<std::string, std::vector<std::string>> WrapShell(const std::string& shell, const std::string& command,
                                                           const std::vector<std::string>& args, bool script) {
  if (shell == "sh" || shell == "bash") {
    // The whole line becomes one argument after -c, as in {"bash", {"-c", "rm 'my file'"}}.
    return {shell, {"-c", script ? Joined(command, args, false) : Joined(command, args, true)}};
  }
  if (shell == "cmd") return {"cmd", {"/c", Joined(command, args, false)}};
  // Either spelling is accepted, but the program sent to the agent is powershell for both.
  if (shell == "powershell" || shell == "pwsh") {
    return {"powershell", {"-NoProfile", "-Command", Joined(command, args, false)}};
  }
  // Names are matched exactly, so "Bash" or "zsh" ends up here and the words go out unwrapped.
  return {command, args};
}

std::unique_ptr<command::Command> NewCommand(Dial dial) {
  // Replaced before the lambda below copies dial, so the copy inside the group is the one that
  // gets used.
  if (!dial) dial = cpclient::DefaultDial<v1::ControlPlaneService>(kPrefix);
  auto group = NewExecGroup([dial](command::Command& grp, const std::shared_ptr<GroupGlobals>& globals) {
    Group g{globals, cpclient::Remote<Client>(kPrefix, globals, dial, cpclient::DialContext::WithKey)};
    grp.AddCommand(NewDispatchCommand(g, "run <command> [args...]", "Dispatch a command to agents and stream results",
                                      false));
    grp.AddCommand(NewDispatchCommand(g, "async <command> [args...]",
                                      "Dispatch a command and return the batch job ID without streaming", true));
    grp.AddCommand(NewScriptCommand(g));
    grp.AddCommand(NewStatusCommand(g));
    grp.AddCommand(NewListCommand(g));
    grp.AddCommand(NewCancelCommand(g));
    grp.AddCommand(NewOutputCommand(g));
  });
  group->long_desc =
      "Streaming command dispatch backed by the control plane's BatchExecuteCommand RPC. Targets are AND'd label / "
      "hostname-glob selectors today; full expression-string targeting (os: / arch: / OR / NOT / glob-on-id) lands "
      "in v1.x with a proto extension.";
  return group;
}

}  // namespace zeltra::cli::exec
