/*
 * Builds the state command group and its subcommands that call the StateService, printing replies
 * as text or JSON. NewCommand hands a Group to each builder, and the builder's run function checks
 * its input, opens a session, makes the call and formats the answer. check, drift, history and
 * show wait for a single reply. apply, rollback and drift --fix read a stream: DrainStream
 * converts its events to one type, and drainApplyStream prints them and turns the final event into
 * the command's error or success. The session must stay open until that stream has been read to
 * its end.
 */
#include "internal/cli/state/remote.h"

#include <algorithm>
#include <ostream>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/cpclient/timestamps.h"
#include "internal/cli/state/local.h"
#include "pkg/api/v1/convert.h"
#include "pkg/api/v1/enums.h"
#include "pkg/api/v1/protojson.h"
#include "pkg/duration/duration.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::state {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Used both for the default dialer and for the Remote, which keeps the two in step.
constexpr char kPrefix[] = "state";
// Unix seconds of 0001-01-01T00:00:00Z, the zero instant.
constexpr int64_t kZeroInstant = -62135596800;

// Copied by value into the run functions, so it may be a local in NewCommand. The globals sit
// behind a shared pointer, so a run function sees the Output value as it stands when the command
// runs.
struct Group {
  std::shared_ptr<GroupGlobals> globals;
  cpclient::Remote<Client> remote;
};

// Every format other than json, including one not known here, falls through to the text output.
bool IsJSON(const std::string& format) { return format == "json"; }

// The added newline separates the messages when a stream is printed one event after another.
Error writeJSON(std::ostream& out, const google::protobuf::Message& m) {
  auto text = apiv1::MarshalPlainJSON(m);
  if (!text.ok()) return Errorf("marshal json: %w", text.error());
  return cpclient::WriteText(out, *text + "\n");
}

// Protobuf enums can carry numbers this client has no name for, so the default branch covers newer
// values as well as the unspecified one. The same holds for the other name functions below.
std::string StatusName(v1::StateRunStatus s) {
  switch (s) {
    case v1::STATE_RUN_STATUS_RUNNING: return "running";
    case v1::STATE_RUN_STATUS_COMPLETED: return "completed";
    case v1::STATE_RUN_STATUS_FAILED: return "failed";
    case v1::STATE_RUN_STATUS_CANCELLED: return "cancelled";
    default: return "unknown";
  }
}

std::string ModeName(v1::StateRunMode m) {
  switch (m) {
    case v1::STATE_RUN_MODE_APPLY: return "apply";
    case v1::STATE_RUN_MODE_CHECK: return "check";
    case v1::STATE_RUN_MODE_DRIFT: return "drift";
    default: return "unknown";
  }
}

std::string SeverityName(v1::DriftSeverity s) {
  switch (s) {
    case v1::DRIFT_SEVERITY_NONE: return "none";
    case v1::DRIFT_SEVERITY_LOW: return "low";
    case v1::DRIFT_SEVERITY_MEDIUM: return "medium";
    case v1::DRIFT_SEVERITY_HIGH: return "high";
    case v1::DRIFT_SEVERITY_CRITICAL: return "critical";
    default: return "unknown";
  }
}

// Gives severities an explicit order that does not lean on their enum numbers. Unknown values rank
// 0, below none, and so end up last in the drift report.
int SeverityRank(v1::DriftSeverity s) {
  switch (s) {
    case v1::DRIFT_SEVERITY_CRITICAL: return 5;
    case v1::DRIFT_SEVERITY_HIGH: return 4;
    case v1::DRIFT_SEVERITY_MEDIUM: return 3;
    case v1::DRIFT_SEVERITY_LOW: return 2;
    case v1::DRIFT_SEVERITY_NONE: return 1;
    default: return 0;
  }
}

// Each tag is six characters wide, blanks included, so the brackets line up in a column. A new tag
// has to be padded the same way.
std::string OutcomeTag(v1::StateRunOutcome o) {
  switch (o) {
    case v1::STATE_RUN_OUTCOME_UNCHANGED: return "ok    ";
    case v1::STATE_RUN_OUTCOME_CHANGED: return "change";
    case v1::STATE_RUN_OUTCOME_NO_OP: return "no-op ";
    case v1::STATE_RUN_OUTCOME_FAILED: return "FAIL  ";
    case v1::STATE_RUN_OUTCOME_DRIFT_DETECTED: return "drift ";
    case v1::STATE_RUN_OUTCOME_SKIPPED: return "skip  ";
    default: return "?     ";
  }
}

// Derives the text from the enum name: a value named DRIFT_STATE_X would print as x. States added
// to the enum need no change here.
std::string DriftStateText(v1::DriftState s) {
  std::string name = apiv1::EnumName(s);
  const std::string_view prefix = "DRIFT_STATE_";
  if (!name.starts_with(prefix)) return name;  // a number outside the enumeration
  return strutil::ToLower(strutil::TrimPrefix(name, prefix));
}

// The first text that is not empty wins: what was applied, then what a check found, then the
// error. The error message is thus shown only when both diffs are empty.
std::string PickDetail(const v1::StateDeclarationResult& r) {
  if (!r.apply_diff().empty()) return "applied (" + r.apply_diff() + ")";
  if (!r.check_diff().empty()) return r.check_diff();
  return r.error_message();
}

// A null pointer means that the server sent no counts, which is printed differently from counts
// that are all 0.
std::string CountsSummary(const v1::StateRunAggregates* a) {
  if (a == nullptr) return "(no counts)";
  return Sprintf("T=%d C=%d U=%d F=%d S=%d D=%d", a->total(), a->changed(), a->unchanged(), a->failed(),
                 a->skipped(), a->drifted());
}

// Both a missing timestamp and the zero instant count as unset. A Timestamp with 0 seconds is 1970
// and counts as a real time.
bool Unset(const google::protobuf::Timestamp* ts) {
  return ts == nullptr || (ts->seconds() == kZeroInstant && ts->nanos() == 0);
}

Error printApplyDecl(std::ostream& out, const std::string& format, const v1::StateDeclarationResult& r) {
  if (IsJSON(format)) return writeJSON(out, r);
  // The detail comes last because its length is open. An ID longer than 32 characters is not cut
  // and only pushes it to the right.
  return cpclient::WriteText(out, Sprintf("[%s] %-32s %s\n", OutcomeTag(r.outcome()), r.decl_id(), PickDetail(r)));
}

Error printApplyTerminal(std::ostream& out, const std::string& format, const v1::StateRunTerminal& t) {
  if (IsJSON(format)) return writeJSON(out, t);
  // Missing aggregates are replaced by an empty message, so the line reads 0 for each count
  // instead of being left out.
  v1::StateRunAggregates a = t.has_aggregates() ? t.aggregates() : v1::StateRunAggregates();
  std::string text = Sprintf("done: status=%s changed=%d unchanged=%d failed=%d skipped=%d (%d declarations)\n",
                             StatusName(t.status()), a.changed(), a.unchanged(), a.failed(), a.skipped(), a.total());
  if (!t.error_message().empty()) text += Sprintf("error: %s\n", t.error_message());
  return cpclient::WriteText(out, text);
}

// One struct serves apply, check and drift. DryRun gets a flag only in apply and Fix only in
// drift; elsewhere they keep false.
struct InputFlags {
  std::string Agent, Cluster, Source;
  std::vector<std::string> Variables, Facts;
  bool DryRun = false, Fix = false;
};

// The flag set keeps pointers into f and writes through them during parsing, so f must live as
// long as the command. The builders ensure this by holding f in a shared pointer that the run
// function captures.
void registerInputFlags(command::Command& cmd, InputFlags* f) {
  auto& fl = cmd.Flags();
  fl.StringVar(&f->Agent, "agent", "", "", "target agent ID");
  fl.StringVar(&f->Cluster, "cluster", "", "", "cluster ID (optional)");
  fl.StringVar(&f->Source, "source", "", "", "logical source name for history (defaults to file basename)");
  fl.StringSliceVar(&f->Variables, "variable", "", {}, "variable override (key=value); repeatable");
  fl.StringSliceVar(&f->Facts, "fact", "", {}, "agent fact (key=value); repeatable");
}

// The state file and the key=value flags, read before any connection.
struct Input {
  InputYAML yaml;
  // Without a flag these hold no map at all, as ParseKeyValues returns it, and FillRequest then
  // leaves the request field untouched.
  std::optional<std::map<std::string, std::string>> vars, facts;
};

// Stops at the first problem, in the order file, variables, facts. The flag name is put in front
// of the parse error, since the parser does not know which flag its text came from.
Result<Input> ReadInput(const command::Args& args, const InputFlags& f) {
  Input in;
  ZELTRA_ASSIGN_OR_RETURN(in.yaml, ReadInputYAML(args));
  auto vars = ParseKeyValues(f.Variables);
  if (!vars.ok()) return Errorf("--variable: %w", vars.error());
  auto facts = ParseKeyValues(f.Facts);
  if (!facts.ok()) return Errorf("--fact: %w", facts.error());
  in.vars = std::move(*vars);
  in.facts = std::move(*facts);
  return in;
}

// Fills the fields the apply, check and drift requests share.
template <class Req>
void FillRequest(Req* req, const Input& in, const InputFlags& f) {
  // The raw text is sent, so templates and requirements are left for the server to work out.
  req->set_yaml_content(in.yaml.content);
  if (in.facts) req->mutable_facts()->insert(in.facts->begin(), in.facts->end());
  if (in.vars) req->mutable_variable_overrides()->insert(in.vars->begin(), in.vars->end());
  // A run needs a readable source in the history, so the file's base name stands in when --source
  // is empty.
  req->set_source(f.Source.empty() ? in.yaml.base_name : f.Source);
  req->set_cluster_id(f.Cluster);
  req->set_agent_id(f.Agent);
}

// Reads a stream whose events are those of ApplyState. An error before the
// first message is the call's own failure (the stream never opened), the
// rest are receive errors.
// An interrupt is a receive error wherever it falls.
template <class Resp>
Error DrainStream(const context::Context& ctx, apiv1::ServerStream<Resp>& stream, std::ostream& out,
                  const std::string& format, const std::string& call_wrap) {
  // The first message is read ahead of the loop because only here can a failure to open be told
  // from one in the middle of the run. It is kept and handed out again by recv below.
  Resp first;
  Result<bool> got = stream.Recv(&first);
  // This test has to come before the next one. Otherwise an interrupt during the first read would
  // carry the call's own prefix, such as rollback, instead of the receive prefix.
  if (!got.ok() && ctx.Done()) return Errorf("apply: stream recv: %w", got.error());
  if (!got.ok()) return Errorf("%s: %w", call_wrap, got.error());
  // At most one of these two is true: either a first message waits to be replayed, or the stream
  // ended with none.
  bool pending = *got;
  bool ended = !*got;
  // Adapts any stream to the form drainApplyStream reads. The first call returns the message
  // already held, later ones read the stream. Errors pass through unwrapped because
  // drainApplyStream adds the prefix.
  auto recv = [&](v1::ApplyStateResponse* out_msg) -> Result<bool> {
    Resp msg;
    if (pending) {
      msg = first;
      pending = false;
    } else if (ended) {
      // The stream has already reported its end, so it is not read a second time.
      return false;
    } else {
      ZELTRA_ASSIGN_OR_RETURN(bool more, stream.Recv(&msg));
      if (!more) return false;
    }
    // Rollback events carry the same members as ApplyState events.
    switch (msg.event_case()) {
      // The members are copied one by one because Resp may be a different message type than
      // ApplyStateResponse, even though the events match.
      case Resp::kRunId: out_msg->set_run_id(msg.run_id()); break;
      case Resp::kDeclResult: *out_msg->mutable_decl_result() = msg.decl_result(); break;
      case Resp::kTerminal: *out_msg->mutable_terminal() = msg.terminal(); break;
      default: break;
    }
    // An event of an unknown kind still returns true, with an empty message. Returning false would
    // end the loop before the terminal event arrived.
    return true;
  };
  return drainApplyStream(recv, out, format);
}

// Shared by apply and drift --fix. dry_run is a parameter rather than read from the flags, and
// call_wrap names the command in the error when the stream can't be opened. The client and context
// are borrowed, so the caller keeps its session alive until this returns.
Error RunApply(command::Command& c, const Group& g, const context::Context& ctx, Client& client, const Input& in,
               const InputFlags& f, bool dry_run, const std::string& call_wrap) {
  v1::ApplyStateRequest req;
  FillRequest(&req, in, f);
  req.set_dry_run(dry_run);
  auto stream = apiv1::OpenServerStream<Client>(ctx, client, &Client::ApplyState, req);
  // Returns only after the whole stream has been printed, so the result already reflects how the
  // run ended.
  return DrainStream(ctx, *stream, c.out(), g.globals->Output, call_wrap);
}

std::unique_ptr<command::Command> NewApplyCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("apply <file>", "Apply a YAML state file");
  cmd->long_desc =
      "Compiles the YAML server-side, runs Check → Apply → Test per declaration in topo order, and streams per-decl "
      "outcomes back. --dry-run routes to the server's Check path (no Apply).";
  cmd->args = command::ExactArgs(1);
  // Held by both this builder and the run function. A plain local would be gone by the time the
  // flags are parsed.
  auto f = std::make_shared<InputFlags>();
  registerInputFlags(*cmd, f.get());
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", "", false,
                       "route to server-side Check (no Apply); equivalent to `zeltractl state check`");
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    // Reading the file first means that a bad path or a malformed flag fails without contacting
    // the server.
    ZELTRA_ASSIGN_OR_RETURN(Input in, ReadInput(args, *f));
    // The session stays in scope for the whole call; the client and context passed on below belong
    // to it.
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    return RunApply(c, g, ctx, session.client(), in, *f, f->DryRun, "apply");
  };
  return cmd;
}

std::unique_ptr<command::Command> NewCheckCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("check <file>", "Compile + run Check phase only (no Apply)");
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<InputFlags>();
  registerInputFlags(*cmd, f.get());
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Input in, ReadInput(args, *f));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::CheckStateRequest req;
    FillRequest(&req, in, *f);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::CheckState, req);
    // Covers a call that failed as such. A run that was carried out but failed arrives as a normal
    // reply and is handled at the end.
    if (!resp.ok()) return Errorf("check: %w", resp.error());
    if (IsJSON(g.globals->Output)) {
      ZELTRA_TRY(writeJSON(c.out(), *resp));
    } else {
      std::string text = Sprintf("run-id: %s\n", resp->run_id());
      for (const auto& d : resp->declarations()) {
        text += Sprintf("[%s] %-32s %s\n", OutcomeTag(d.outcome()), d.decl_id(), PickDetail(d));
      }
      // As in the apply summary, missing counts are printed as 0.
      v1::StateRunAggregates a = resp->has_aggregates() ? resp->aggregates() : v1::StateRunAggregates();
      text += Sprintf("summary: status=%s total=%d drifted=%d unchanged=%d failed=%d\n", StatusName(resp->status()),
                      a.total(), a.drifted(), a.unchanged(), a.failed());
      if (!resp->error_message().empty()) text += Sprintf("error: %s\n", resp->error_message());
      ZELTRA_TRY(cpclient::WriteText(c.out(), text));
    }
    // Checked after printing, so the user sees the full report and the command still returns an
    // error. Drift alone is not an error here.
    if (resp->status() == v1::STATE_RUN_STATUS_FAILED) return Errorf("check: run %s failed", resp->run_id());
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> NewDriftCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("drift <file>",
                                                "Detect drift; with --fix, re-apply the file to remediate");
  cmd->long_desc =
      "Runs DetectDrift on the server and renders a severity-grouped report. With --fix and any drift present, "
      "re-submits the same YAML via ApplyState to remediate. The runner is idempotent so in-sync decls are cheap to "
      "re-check.";
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<InputFlags>();
  registerInputFlags(*cmd, f.get());
  cmd->Flags().BoolVar(&f->Fix, "fix", "", false, "after detection, re-apply the same YAML to remediate drift");
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Input in, ReadInput(args, *f));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::DetectDriftRequest req;
    FillRequest(&req, in, *f);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::DetectDrift, req);
    if (!resp.ok()) return Errorf("drift: %w", resp.error());
    // Points into resp, which lives until the function returns. Null keeps the difference between
    // no counts and counts of 0 for the decision about --fix below.
    const v1::StateRunAggregates* agg = resp->has_aggregates() ? &resp->aggregates() : nullptr;
    if (IsJSON(g.globals->Output)) {
      ZELTRA_TRY(writeJSON(c.out(), *resp));
    } else {
      v1::StateRunAggregates a = agg ? *agg : v1::StateRunAggregates();
      std::string text = Sprintf("run-id: %s\n", resp->run_id());
      text += Sprintf("aggregate severity: %s (drifted=%d in-sync=%d errors=%d skipped=%d)\n\n",
                      SeverityName(resp->aggregate_severity()), a.drifted(), a.unchanged(), a.failed(), a.skipped());
      // Sorting pointers leaves the reply as it is and avoids moving whole messages around.
      std::vector<const v1::DriftDeclaration*> sorted;
      for (const auto& d : resp->statuses()) sorted.push_back(&d);
      // The sort is stable, so declarations of equal severity keep the server's order: low A,
      // critical B, low C prints as B, A, C.
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* x, const auto* y) {
        return SeverityRank(x->severity()) > SeverityRank(y->severity());
      });
      for (const auto* d : sorted) {
        text += Sprintf("[%-8s] %-32s %s %s\n", SeverityName(d->severity()), d->decl_id(), DriftStateText(d->state()),
                        d->diff());
        if (!d->error_message().empty()) text += Sprintf("           error: %s\n", d->error_message());
      }
      if (!resp->error_message().empty()) text += Sprintf("\nerror: %s\n", resp->error_message());
      ZELTRA_TRY(cpclient::WriteText(c.out(), text));
    }
    // Without --fix the command succeeds even when drift was found; the report is the result.
    if (!f->Fix) return {};
    // Missing counts are treated like no drift, so nothing is applied unless the server reported
    // at least one drifted declaration.
    if (agg == nullptr || agg->drifted() <= 0) {
      return cpclient::WriteText(c.out(), "\nno drift to fix; skipping --fix\n");
    }
    ZELTRA_TRY(cpclient::WriteText(c.out(), "\n--- fix ---\n"));
    // Sends the text read at the start, so an edit to the file in the meantime has no effect. The
    // whole file is applied again, not just the drifted declarations, and dry_run is fixed to
    // false.
    return RunApply(c, g, ctx, session.client(), in, *f, false, "drift --fix");
  };
  return cmd;
}

// An empty flag is valid and gives the unspecified value. Comparison uses the folded text, while
// the error quotes what the user typed.
Result<v1::StateRunMode> parseModeFlag(const std::string& text) {
  std::string s = cpclient::FoldFilter(text);
  if (s.empty()) return v1::STATE_RUN_MODE_UNSPECIFIED;
  if (s == "apply") return v1::STATE_RUN_MODE_APPLY;
  if (s == "check") return v1::STATE_RUN_MODE_CHECK;
  if (s == "drift") return v1::STATE_RUN_MODE_DRIFT;
  return Errorf("--mode: expected apply | check | drift; got %q", text);
}

// Follows the same pattern as parseModeFlag. A new status needs a branch here, its name in the
// error text and an entry in StatusName.
Result<v1::StateRunStatus> parseStatusFlag(const std::string& text) {
  std::string s = cpclient::FoldFilter(text);
  if (s.empty()) return v1::STATE_RUN_STATUS_UNSPECIFIED;
  if (s == "running") return v1::STATE_RUN_STATUS_RUNNING;
  if (s == "completed") return v1::STATE_RUN_STATUS_COMPLETED;
  if (s == "failed") return v1::STATE_RUN_STATUS_FAILED;
  if (s == "cancelled") return v1::STATE_RUN_STATUS_CANCELLED;
  return Errorf("--status: expected running | completed | failed | cancelled; got %q", text);
}

// Fits an ID into the 16 wide column. Sizes are in bytes: 16 stays whole, while a plain ASCII ID
// of 20 becomes its first 15 characters and an ellipsis. The cut respects character boundaries, so
// a multibyte character is not split.
std::string AgentColumn(const std::string& id) {
  if (id.size() <= 16) return id;
  return cpclient::CutAtCharBoundary(id, 15) + "…";
}

std::unique_ptr<command::Command> NewHistoryCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("history", "List past state runs");
  cmd->args = command::NoArgs();
  struct Flags {
    std::string agent, mode, status, since, until;
    // The defaults are repeated in the flag registration below, and both places must be changed
    // together.
    int32_t limit = 50, offset = 0;
  };
  auto f = std::make_shared<Flags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->agent, "agent", "", "", "filter by agent ID");
  fl.StringVar(&f->mode, "mode", "", "", "filter by mode (apply | check | drift)");
  fl.StringVar(&f->status, "status", "", "", "filter by status (running | completed | failed | cancelled)");
  fl.StringVar(&f->since, "since", "", "", "lower bound: duration back from now (2h, 30m) or RFC3339 timestamp");
  fl.StringVar(&f->until, "until", "", "", "upper bound: duration back from now (2h) or RFC3339 timestamp");
  fl.Int32Var(&f->limit, "limit", "", 50, "maximum rows");
  fl.Int32Var(&f->offset, "offset", "", 0, "pagination offset");
  cmd->run = [g, f](command::Command& c, const command::Args&) -> Error {
    // All filters are checked before the session is opened, so a mistyped value fails at once.
    ZELTRA_ASSIGN_OR_RETURN(v1::StateRunMode mode, parseModeFlag(f->mode));
    ZELTRA_ASSIGN_OR_RETURN(v1::StateRunStatus status, parseStatusFlag(f->status));
    // Both bounds are measured from this single instant. With --since 2h and --until 1h the window
    // is therefore exactly one hour long.
    timeutil::Time now = timeutil::Time::Now().UTC();
    auto since = parseTimeBound(f->since, now);
    if (!since.ok()) return Errorf("--since: %w", since.error());
    auto until = parseTimeBound(f->until, now);
    if (!until.ok()) return Errorf("--until: %w", until.error());
    v1::GetStateHistoryRequest req;
    req.set_agent_id(f->agent);
    req.set_mode(mode);
    req.set_status(status);
    // The outer value is the parse result, the inner one an optional time. An empty flag leaves
    // the field unset in the request.
    if (*since) apiv1::ToTimestamp(**since, req.mutable_since());
    if (*until) apiv1::ToTimestamp(**until, req.mutable_until());
    // Limit and offset go out as typed; no range is checked on this side.
    req.set_page_size(f->limit);
    req.set_page_offset(f->offset);
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::GetStateHistory, req);
    if (!resp.ok()) return Errorf("history: %w", resp.error());
    if (IsJSON(g.globals->Output)) {
      // No runs gives null rather than an empty array, the same form the local commands use for an
      // empty list.
      if (resp->runs_size() == 0) return cpclient::WriteText(c.out(), "null\n");
      // The marshaller takes one message at a time, so the array is put together by hand. Nothing
      // is written until the last run has converted, so a failure leaves no half array on the
      // output.
      std::string text = "[";
      for (int i = 0; i < resp->runs_size(); ++i) {
        auto one = apiv1::MarshalPlainJSON(resp->runs(i));
        if (!one.ok()) return Errorf("marshal json: %w", one.error());
        if (i > 0) text += ",";
        text += *one;
      }
      return cpclient::WriteText(c.out(), text + "]\n");
    }
    if (resp->runs_size() == 0) return cpclient::WriteText(c.out(), "no state runs found\n");
    // The blanks in this header match the widths in the row format below, for example 36 for the
    // ID and two more before MODE. Change one and the other has to follow.
    std::string text =
        "RUN ID                                MODE   STATUS    AGENT            STARTED                  DURATION  "
        "COUNTS\n";
    for (const auto& r : resp->runs()) {
      // A null pointer stands for a time that was not sent; formatTimestamp then prints (none) and
      // formatDuration a dash.
      const auto* start = r.has_started_at() ? &r.started_at() : nullptr;
      const auto* end = r.has_ended_at() ? &r.ended_at() : nullptr;
      text += Sprintf("%-36s  %-5s  %-9s %-16s %-23s  %-8s  %s\n", r.id(), ModeName(r.mode()), StatusName(r.status()),
                      AgentColumn(r.agent_id()), formatTimestamp(start), formatDuration(start, end),
                      CountsSummary(r.has_aggregates() ? &r.aggregates() : nullptr));
    }
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewShowCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("show <run-id>", "Show details of a stored state run");
  cmd->args = command::ExactArgs(1);
  cmd->run = [g](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    v1::GetStateStatusRequest req;
    // ExactArgs(1) has already run, so args[0] exists. The ID is passed on unchecked for the
    // server to judge.
    req.set_run_id(args[0]);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::GetStateStatus, req);
    if (!resp.ok()) return Errorf("show: %w", resp.error());
    // JSON prints the whole reply before the test for a run, so a reply without one still comes
    // out as JSON.
    if (IsJSON(g.globals->Output)) return writeJSON(c.out(), *resp);
    if (!resp->has_run()) return cpclient::WriteText(c.out(), "no run data\n");
    const v1::StateRun& r = resp->run();
    const auto* start = r.has_started_at() ? &r.started_at() : nullptr;
    std::string text = Sprintf("Run %s\n", r.id());
    text += Sprintf("  Mode:      %s\n", ModeName(r.mode()));
    text += Sprintf("  Status:    %s\n", StatusName(r.status()));
    text += Sprintf("  Source:    %s\n", r.source());
    if (!r.cluster_id().empty()) text += Sprintf("  Cluster:   %s\n", r.cluster_id());
    if (!r.agent_id().empty()) text += Sprintf("  Agent:     %s\n", r.agent_id());
    text += Sprintf("  Started:   %s\n", formatTimestamp(start));
    // Whether a run counts as still running is decided by the missing end time, not by its status,
    // which is printed separately above.
    if (r.has_ended_at()) {
      text += Sprintf("  Ended:     %s (%s)\n", formatTimestamp(&r.ended_at()), formatDuration(start, &r.ended_at()));
    } else {
      text += "  Ended:     (still running)\n";
    }
    text += Sprintf("  Counts:    %s\n", CountsSummary(r.has_aggregates() ? &r.aggregates() : nullptr));
    if (!r.error_message().empty()) text += Sprintf("  Error:     %s\n", r.error_message());
    // The heading is left out when there are no declarations.
    if (resp->declarations_size() > 0) {
      text += "\nDeclarations:\n";
      for (const auto& d : resp->declarations()) {
        text += Sprintf("  [%s] %-32s %s\n", OutcomeTag(d.outcome()), d.decl_id(), PickDetail(d));
      }
    }
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewRollbackCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("rollback <run-id>", "Re-apply a stored run's declarations");
  cmd->long_desc =
      "Reads the original run's persisted declarations server-side, re-validates against the current Registry, and "
      "runs them through the runner. New run_id; new history row. The runner is idempotent so in-sync decls cost "
      "nothing to re-check.";
  cmd->args = command::ExactArgs(1);
  // Empty strings are sent as they are. The defaults named in the flag help are not filled in on
  // this side.
  struct Flags {
    bool dry_run = false;
    std::string source, agent, cluster;
  };
  auto f = std::make_shared<Flags>();
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->dry_run, "dry-run", "", false, "route to server-side Check (no Apply)");
  fl.StringVar(&f->source, "source", "", "", "override the rollback's source label (default: rollback-of-<run-id>)");
  fl.StringVar(&f->agent, "agent", "", "", "override target agent (default: original run's agent)");
  fl.StringVar(&f->cluster, "cluster", "", "", "override cluster ID (default: original run's cluster)");
  cmd->run = [g, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    // Text mode only, since this line would not be valid JSON between the events. It is written
    // before the call, so it appears even if the rollback then fails.
    if (!IsJSON(g.globals->Output)) ZELTRA_TRY(cpclient::WriteText(c.out(), Sprintf("rollback of: %s\n", args[0])));
    v1::RollbackStateRequest req;
    req.set_run_id(args[0]);
    req.set_dry_run(f->dry_run);
    req.set_source(f->source);
    req.set_agent_id(f->agent);
    req.set_cluster_id(f->cluster);
    auto stream = apiv1::OpenServerStream<Client>(ctx, session.client(), &Client::RollbackState, req);
    // Rollback events are printed just like those of apply. Only a failure to open the stream
    // carries the rollback prefix; later errors start with apply, as drainApplyStream words them.
    return DrainStream(ctx, *stream, c.out(), g.globals->Output, "rollback");
  };
  return cmd;
}

}  // namespace

// Prints events as they arrive until recv reports the end, then decides the result from the last
// terminal event. A write error stops the loop at once.
Error drainApplyStream(const ApplyRecv& recv, std::ostream& out, const std::string& format) {
  bool have_terminal = false;
  v1::StateRunTerminal last;
  for (;;) {
    // Must be a new message on every turn. recv leaves it empty for an unknown event, and a reused
    // one would print the previous event again.
    v1::ApplyStateResponse msg;
    Result<bool> got = recv(&msg);
    if (!got.ok()) return Errorf("apply: stream recv: %w", got.error());
    if (!*got) break;
    switch (msg.event_case()) {
      case v1::ApplyStateResponse::kRunId:
        if (IsJSON(format)) {
          // Carries the run ID alone, so the JSON line holds nothing else from the event.
          v1::ApplyStateResponse only;
          only.set_run_id(msg.run_id());
          ZELTRA_TRY(writeJSON(out, only));
        } else {
          ZELTRA_TRY(cpclient::WriteText(out, Sprintf("run-id: %s\n", msg.run_id())));
        }
        break;
      case v1::ApplyStateResponse::kDeclResult:
        ZELTRA_TRY(printApplyDecl(out, format, msg.decl_result()));
        break;
      case v1::ApplyStateResponse::kTerminal:
        // Kept for the decision after the loop. Reading goes on after a terminal event until the
        // stream closes, and a later one would replace this.
        last = msg.terminal();
        have_terminal = true;
        ZELTRA_TRY(printApplyTerminal(out, format, last));
        break;
      default:
        break;
    }
  }
  // A server that closes the stream cleanly without saying how the run
  // ended must not look like a successful apply.
  if (!have_terminal) return Error::New("apply: stream ended without a terminal event");
  // The summary is already printed by now. Failed and cancelled become errors that name the run;
  // other statuses count as success.
  if (last.status() == v1::STATE_RUN_STATUS_FAILED) return Errorf("apply: run %s failed", last.run_id());
  if (last.status() == v1::STATE_RUN_STATUS_CANCELLED) return Errorf("apply: run %s cancelled", last.run_id());
  return {};
}

// Empty text is no bound, not an error. A duration is tried first and counted back from now: at
// 12:00, 2h gives 10:00. What is not a duration must be an RFC3339 timestamp. Both come back in
// UTC.
Result<std::optional<timeutil::Time>> parseTimeBound(const std::string& text, const timeutil::Time& now) {
  if (text.empty()) return std::optional<timeutil::Time>();
  if (auto d = duration::Parse(text); d.ok()) return std::optional<timeutil::Time>(now.Add(-*d).UTC());
  if (auto t = timeutil::ParseRFC3339(text); t.ok()) return std::optional<timeutil::Time>(t->UTC());
  return Errorf("expected duration (e.g. 2h) or RFC3339 timestamp; got %q", text);
}

std::string formatTimestamp(const google::protobuf::Timestamp* ts) {
  if (Unset(ts)) return "(none)";
  timeutil::Civil f = cpclient::TimeOf(*ts).Fields();
  // Fractions of a second are dropped.
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string formatDuration(const google::protobuf::Timestamp* start, const google::protobuf::Timestamp* end) {
  // A run without an end, or with a zero start, has no length to show.
  if (Unset(start) || Unset(end)) return "—";
  std::chrono::nanoseconds d = cpclient::Between(*start, *end);
  // Anything under a second is printed in whole milliseconds, cut off rather than rounded: 999.9
  // ms gives 999ms. An end before the start also lands here, so minus five seconds gives -5000ms.
  if (d < std::chrono::seconds(1)) {
    return Sprintf("%dms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  // Cut to milliseconds first, so finer digits do not reach the formatted text: 1.2345678 seconds
  // is formatted as 1.234 seconds.
  return duration::Format(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::unique_ptr<command::Command> NewCommand(Dial dial) {
  // A caller can pass its own dial function; the default is used only when it is empty.
  if (!dial) dial = cpclient::DefaultDial<v1::StateService>(kPrefix);
  auto group = NewStateGroup([dial](command::Command& grp, const std::shared_ptr<GroupGlobals>& globals) {
    // Local to this callback. The builders copy it into their run functions, so nothing refers to
    // it afterwards.
    Group g{globals, cpclient::Remote<Client>(kPrefix, globals, dial)};
    grp.AddCommand(NewApplyCommand(g));
    grp.AddCommand(NewCheckCommand(g));
    grp.AddCommand(NewDriftCommand(g));
    // These get the globals but no Remote, so they have no connection to open.
    AddLocalCommands(grp, globals);
    grp.AddCommand(NewHistoryCommand(g));
    grp.AddCommand(NewShowCommand(g));
    grp.AddCommand(NewRollbackCommand(g));
  });
  group->long_desc =
      "Compile and apply YAML state files via the control plane's StateService. Local subcommands (compile, vars) "
      "run the engine client-side without contacting the server.";
  return group;
}

}  // namespace zeltra::cli::state
