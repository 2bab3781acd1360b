/*
 * Builds the audit command tree, whose subcommands turn flags into PolicyService requests and
 * print the replies as a table, plain text, JSON or an export stream. NewCommand makes one
 * constant Program, and each subcommand's run closure shares it and keeps its own flag struct
 * alive. Each run checks its flags and fixes its time window before the first call, so bad input
 * costs no request. The log command fetches a single page, report and stats share RunReport, and
 * export follows cursors until the server names no further page, committing a file only after the
 * last entry.
 */
#include "internal/cli/audit/audit.h"

#include <optional>
#include <ostream>

#include "internal/audit/export.h"
#include "internal/cli/cpclient/inputs.h"
#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/cpclient/remote.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/api/v1/convert.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::audit {

namespace v1 = zeltrane::core::v1;
namespace vocab = ::zeltra::audit;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

constexpr char kPrefix[] = "audit";

struct Program {
  cpclient::Remote<Client> remote;
  std::function<timeutil::Time()> now;

  // NewCommand fills in the system clock when the caller gives none, so now can be called here
  // without a check.
  timeutil::Time Now() const { return now().UTC(); }
};

// Presence is passed separately because an unset protobuf message field reads as a default
// Timestamp, which would otherwise print as a date in 1970. An absent time prints as "-".
std::string FmtTS(bool present, const google::protobuf::Timestamp& ts) {
  return cpclient::FormatTimestamp(present, ts, cpclient::kDashWhenAbsent);
}

// Every window here also takes a day count ("7d").
Result<cpclient::TimeWindow> ParseWindow(const std::string& since, const std::string& until,
                                         const timeutil::Time& now) {
  // Relative values count back from now: with now at 2025-03-10 12:00, "7d" gives 2025-03-03 12:00
  // and "-1h" gives 13:00, an hour ahead.
  return cpclient::ParseTimeWindow(since, until, now, cpclient::TimeForms::TimestampDurationOrDays);
}

// ---- log ----

struct LogFlags {
  // The filter part serves both log and export. Export registers no flags for limit and cursor and
  // does not read them.
  std::string policy_id, user, resource_type, action, min_severity, since, until, cursor;
  // The same 50 is passed as the default of --limit in NewLog, so the two have to change together.
  int32_t limit = 50;
};

// The flags keep pointers into f, so f must outlive the command. Callers ensure this by capturing
// its shared_ptr in the run closure.
void AddFilterFlags(command::Command& cmd, LogFlags* f, const char* since_help) {
  auto& fl = cmd.Flags();
  fl.StringVar(&f->policy_id, "policy-id", "", "", "filter by policy ID");
  fl.StringVar(&f->user, "user", "", "", "filter by user");
  fl.StringVar(&f->resource_type, "resource-type", "", "", "filter by resource type");
  fl.StringVar(&f->action, "action", "", "", "filter by action");
  fl.StringVar(&f->min_severity, "min-severity", "", "", "minimum severity (low|medium|high|critical)");
  fl.StringVar(&f->since, "since", "", "", since_help);
  fl.StringVar(&f->until, "until", "", "", "window end (RFC3339)");
}

// Fills in only the filter and the window; paging is left to the caller, as log sets limit and
// cursor while export sets a new cursor for each page. Texts are sent as typed, so an unknown
// severity is not refused here.
v1::GetAuditLogRequest LogRequest(const LogFlags& f, const cpclient::TimeWindow& w) {
  v1::GetAuditLogRequest req;
  req.set_policy_id(f.policy_id);
  req.set_user(f.user);
  req.set_resource_type(f.resource_type);
  req.set_action(f.action);
  req.set_min_severity(f.min_severity);
  cpclient::SetTimeWindow(w, &req);
  return req;
}

Error RenderLog(std::ostream& out, const v1::GetAuditLogResponse& resp) {
  table::Table t({"TIME", "POLICY", "ALLOWED", "SEVERITY", "USER", "ACTION", "RESOURCE"});
  for (const v1::AuditEntry& e : resp.entries()) {
    t.AddRow({FmtTS(e.has_timestamp(), e.timestamp()), e.policy_id(), e.allowed() ? "true" : "false", e.severity(),
              e.user(), e.action(), e.resource_type()});
  }
  ZELTRA_TRY(cpclient::WriteTable(out, t));
  // An empty cursor marks the last page. Otherwise the printed value can be handed to --cursor to
  // fetch the page that follows.
  if (!resp.next_cursor().empty())
    ZELTRA_TRY(cpclient::WriteText(out, Sprintf("next cursor: %s\n", resp.next_cursor())));
  return {};
}

std::unique_ptr<command::Command> NewLog(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("log", "Paginated audit-log query");
  // Shared ownership is needed because the flags write through raw pointers and the closure reads
  // the values later, after this function has returned.
  auto f = std::make_shared<LogFlags>();
  AddFilterFlags(*cmd, f.get(), "window start (RFC3339, 1h/5m, or 7d)");
  cmd->Flags().Int32Var(&f->limit, "limit", "", 50, "page size");
  cmd->Flags().StringVar(&f->cursor, "cursor", "", "", "pagination cursor from a prior page's next_cursor");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    // An unknown -o value is refused here, before the window is parsed or the server is called.
    ZELTRA_TRY(p->remote.CheckOutput());
    // The clock is read once for both ends, so relative --since and --until values are measured
    // from the same instant.
    ZELTRA_ASSIGN_OR_RETURN(cpclient::TimeWindow w, ParseWindow(f->since, f->until, p->Now()));
    v1::GetAuditLogRequest req = LogRequest(*f, w);
    req.set_limit(f->limit);
    req.set_cursor(f->cursor);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetAuditLog", &Client::GetAuditLog, req));
    // JSON carries the whole response, next cursor included, so the extra cursor line is needed
    // only for the table.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return RenderLog(c.out(), resp);
  };
  return cmd;
}

// ---- report and stats ----

struct ReportFlags {
  // Shared by report and stats. Stats binds only since and until, so its framework and bucket stay
  // empty and its top_n stays 0.
  std::string framework, since, until, bucket;
  int32_t top_n = 0;
};

// Prints the headline block first, then, unless headline_only is set, the top-violations table and
// the trend lines. Empty sections are left out entirely, headings included.
Error RenderReport(std::ostream& out, const v1::GetComplianceReportResponse& r, bool headline_only) {
  std::string text;
  text += Sprintf("period:      %s .. %s\n", FmtTS(r.has_period_start(), r.period_start()),
                  FmtTS(r.has_period_end(), r.period_end()));
  text += Sprintf("evaluations: %d (compliant %d / non-compliant %d)\n", r.total_evaluations(),
                  r.compliant_evaluations(), r.non_compliant_evaluations());
  text += Sprintf("rate:        %.4f\n", r.compliance_rate());
  if (!r.violations_by_severity().empty()) {
    text += "by-severity: ";
    // The fixed key list gives a stable order, since protobuf maps iterate in no defined order.
    // Keys outside the list are not printed: {critical:2, low:9, bogus:1} becomes "low=9
    // critical=2 ".
    for (const char* key : {"low", "medium", "high", "critical"}) {
      auto it = r.violations_by_severity().find(key);
      if (it != r.violations_by_severity().end()) text += Sprintf("%s=%d ", key, it->second);
    }
    text += "\n";
  }
  ZELTRA_TRY(cpclient::WriteText(out, text));
  // Stats ends here; what follows belongs to report alone.
  if (headline_only) return {};
  if (!r.top_violations().empty()) {
    table::Table t({"TOP POLICY", "DENIALS"});
    for (const v1::ViolationCount& v : r.top_violations()) t.AddRow({v.policy_id(), std::to_string(v.count())});
    ZELTRA_TRY(cpclient::WriteTable(out, t));
  }
  std::string trend;
  for (const v1::TrendPoint& tp : r.trend()) {
    trend += Sprintf("trend %s..%s  rate=%.4f (%d evals)\n", FmtTS(tp.has_start(), tp.start()),
                     FmtTS(tp.has_end(), tp.end()), tp.compliance_rate(), tp.total_evaluations());
  }
  if (!trend.empty()) ZELTRA_TRY(cpclient::WriteText(out, trend));
  return {};
}

// The common path of report and stats, which differ only in the flags they bind and in
// headline_only.
Error RunReport(const Program& p, command::Command& c, const ReportFlags& f, bool headline_only) {
  ZELTRA_TRY(p.remote.CheckOutput());
  ZELTRA_ASSIGN_OR_RETURN(cpclient::TimeWindow w, ParseWindow(f.since, f.until, p.Now()));
  v1::GetComplianceReportRequest req;
  cpclient::SetTimeWindow(w, &req);
  req.set_framework(f.framework);
  req.set_top_n(f.top_n);
  // Without --bucket the interval stays unset in the request. The value is a plain duration, so
  // "24h" becomes 86,400,000,000,000 ns, while "1d" is refused even though the window flags accept
  // day counts.
  if (!f.bucket.empty()) {
    auto d = duration::Parse(f.bucket);
    if (!d.ok()) return Errorf("--bucket: %w", d.error());
    req.set_bucket_interval_ns(d->count());
  }
  ZELTRA_ASSIGN_OR_RETURN(auto resp,
                          p.remote.Call(c.context(), "GetComplianceReport", &Client::GetComplianceReport, req));
  // headline_only has no effect on JSON: stats then prints the full response, trend and policy
  // stats included.
  if (p.remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
  return RenderReport(c.out(), resp, headline_only);
}

std::unique_ptr<command::Command> NewReport(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("report", "Compliance report (rate, top violations, trend)");
  auto f = std::make_shared<ReportFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->framework, "framework", "", "",
               "framework filter (cis|soc2|nist-800-53|hipaa|pci-dss|gdpr|iso-27001|custom)");
  fl.StringVar(&f->since, "since", "", "", "window start (RFC3339, 1h/5m, or 30d)");
  fl.StringVar(&f->until, "until", "", "", "window end (RFC3339, default now)");
  fl.StringVar(&f->bucket, "bucket", "", "", "trend bucket interval as a duration (e.g. 24h)");
  fl.Int32Var(&f->top_n, "top-n", "", 0, "max top-violation entries (default 10)");
  cmd->run = [p, f](command::Command& c, const command::Args&) { return RunReport(*p, c, *f, false); };
  return cmd;
}

std::unique_ptr<command::Command> NewStats(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("stats", "Headline audit counts over a window");
  auto f = std::make_shared<ReportFlags>();
  cmd->Flags().StringVar(&f->since, "since", "", "", "window start (RFC3339, 1h/5m, or 7d)");
  cmd->Flags().StringVar(&f->until, "until", "", "", "window end (RFC3339, default now)");
  cmd->run = [p, f](command::Command& c, const command::Args&) { return RunReport(*p, c, *f, true); };
  return cmd;
}

// ---- export ----

struct ExportFlags {
  // Nested so that AddFilterFlags and LogRequest work for export just as they do for log.
  LogFlags filter;
  std::string format = "jsonl";
  std::string output_file;
  std::vector<std::string> redact_keys, redact_patterns;
  bool redact_user = false;
  std::string redact_replacement;
};

constexpr char kExportLong[] =
    "Export the filtered audit log as json (one array), jsonl (one entry per line) or csv; the default is jsonl.\n"
    "The log is streamed from the server page by page, so a large audit table is never held in memory.\n"
    "\n"
    "Redaction is applied at the export boundary: --redact-key drops metadata keys, --redact-pattern replaces "
    "regular-expression matches in metadata values and in the texts of violations (message, expected, actual, "
    "remediation), --redact-user blanks the user field.\n"
    "\n"
    "With --output-file the export is written to a private file (mode 0600) that replaces the named file only "
    "when the export is complete; a pipe or a device (such as /dev/stdout) is written into as it is.\n"
    "\n"
    "The persistent -o/--output flag does not apply to export; use --format.";

// The order matters: flags, redaction rules and window are checked first, then the output file is
// created, then the server is contacted. An error on the way returns without Commit, which leaves
// an existing target file as it was.
Error RunExport(const Program& p, command::Command& c, const ExportFlags& f) {
  // Parsed before the -o check, so when both values are wrong the message is about --format.
  ZELTRA_ASSIGN_OR_RETURN(vocab::Format format, vocab::ParseFormat(f.format));
  // Only a value other than "table" is refused, so an explicit -o table passes.
  if (p.remote.globals().Output != "table") {
    return Errorf("audit: `export` uses --format, not -o/--output (got -o %q)", p.remote.globals().Output);
  }
  std::optional<vocab::RedactionConfig> redaction;
  // One redaction flag is enough to build a config, even a replacement without patterns. With none
  // of them set, the exporter receives an empty optional.
  if (!f.redact_keys.empty() || !f.redact_patterns.empty() || f.redact_user || !f.redact_replacement.empty()) {
    auto cfg = vocab::NewRedactionConfig(f.redact_keys, f.redact_patterns, f.redact_user, f.redact_replacement);
    if (!cfg.ok()) return Errorf("redaction config: %w", cfg.error());
    redaction = *std::move(cfg);
  }
  // Computed once, ahead of the loop, so that every page is asked for with the same bounds. A
  // relative window worked out anew for each page would move while the export runs.
  ZELTRA_ASSIGN_OR_RETURN(cpclient::TimeWindow w, ParseWindow(f.filter.since, f.filter.until, p.Now()));

  // A file is written beside its target and renamed over it only once the
  // export is whole: a failed dial or call leaves an earlier export intact.
  // A pipe or a device (/dev/stdout) is written into as it is.
  std::unique_ptr<fsutil::OutputFile> file;
  vocab::Sink sink = vocab::StreamSink(c.out());
  if (!f.output_file.empty()) {
    auto created = fsutil::OutputFile::Create(f.output_file, 0600);
    if (!created.ok()) return Errorf("create %s: %w", f.output_file, created.error());
    file = *std::move(created);
    // The sink borrows the file while the unique_ptr keeps ownership, because Commit is still
    // needed after the last write.
    sink = [raw = file.get()](std::string_view data) { return raw->Write(data); };
  }

  ZELTRA_ASSIGN_OR_RETURN(auto session, p.remote.Open(c.context()));
  vocab::Exporter exporter(sink, format, std::move(redaction));
  ZELTRA_TRY(exporter.Begin());
  std::string cursor;
  cpclient::PageWalk walk;
  // With three pages the cursor goes "", "p1", "p2", and the empty next_cursor of the third page
  // ends the loop. A page without entries does not end it as long as it names a successor.
  for (;;) {
    v1::GetAuditLogRequest req = LogRequest(f.filter, w);
    // No limit is set, which leaves the page size to the server.
    req.set_cursor(cursor);
    ZELTRA_ASSIGN_OR_RETURN(auto page, session.Call("GetAuditLog", &Client::GetAuditLog, req));
    for (const v1::AuditEntry& e : page.entries()) ZELTRA_TRY(exporter.WriteEntry(ProtoToAuditEntry(e)));
    if (page.next_cursor().empty()) break;
    cursor = page.next_cursor();
    // Refuses a cursor that has been seen before. Without this check, a server that repeats its
    // cursors would keep the loop running for ever.
    ZELTRA_TRY(walk.Next("GetAuditLog", cursor));
  }
  ZELTRA_TRY(exporter.End());
  // Must follow End, since Commit puts the file in place and nothing may be missing from it by
  // then.
  if (file) return file->Commit();
  return {};
}

std::unique_ptr<command::Command> NewExport(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>(
      "export", "Stream the audit log as JSON / JSONL / CSV (redaction applied on export)");
  cmd->long_desc = kExportLong;
  auto f = std::make_shared<ExportFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->format, "format", "", "jsonl", "export format: json | jsonl | csv");
  fl.StringVar(&f->output_file, "output-file", "", "", "write to this file instead of stdout");
  // Points into the shared ExportFlags, which the run closure below keeps alive.
  AddFilterFlags(*cmd, &f->filter, "window start (RFC3339, 1h/5m, or 7d)");
  fl.StringSliceVar(&f->redact_keys, "redact-key", "", {}, "metadata key to drop (repeatable)");
  // Each occurrence is one pattern: a comma belongs to the expression
  // (\d{3,4}), so this list is never split.
  fl.StringArrayVar(&f->redact_patterns, "redact-pattern", "", {},
                    "regex redacted from metadata values + violation texts (repeatable; one pattern per flag)");
  fl.BoolVar(&f->redact_user, "redact-user", "", false, "blank the user field on export");
  fl.StringVar(&f->redact_replacement, "redact-replacement", "", "",
               "replacement string for matched patterns (default ***)");
  cmd->run = [p, f](command::Command& c, const command::Args&) { return RunExport(*p, c, *f); };
  return cmd;
}

}  // namespace

// Copies plain fields and passes the enumerated texts through the vocabulary's parsers, which also
// normalise them: "OPA" becomes "opa" and "HIGH " becomes High. A refused text does not fail the
// conversion, so one odd entry cannot stop an export.
vocab::AuditEntry ProtoToAuditEntry(const v1::AuditEntry& m) {
  vocab::AuditEntry e;
  e.ID = m.id();
  // An unset timestamp leaves the zero time rather than turning into the 1970 epoch.
  if (m.has_timestamp()) e.Timestamp = apiv1::FromTimestamp(m.timestamp());
  e.PolicyID = m.policy_id();
  e.PolicyName = m.policy_name();
  e.PolicyType = vocab::ParsePolicyType(m.policy_type()).value_or(vocab::PolicyType());
  e.ResourceType = m.resource_type();
  e.Allowed = m.allowed();
  e.Duration = std::chrono::nanoseconds(m.duration_ns());
  // Each element is kept, even an empty one, so the number of violations matches what the server
  // sent.
  for (const v1::Violation& v : m.violations()) {
    e.Violations.push_back(vocab::Violation{
        .Rule = v.rule(),
        .Message = v.message(),
        .Severity = vocab::ParseSeverity(v.severity()).value_or(vocab::Severity::Unknown),
        .Path = v.path(),
        .Expected = v.expected(),
        .Actual = v.actual(),
        .Remediation = v.remediation(),
    });
  }
  e.EnforcementMode = vocab::ParseEnforcementMode(m.enforcement_mode()).value_or(vocab::EnforcementMode::Unknown);
  e.Severity = vocab::ParseSeverity(m.severity()).value_or(vocab::Severity::Unknown);
  e.User = m.user();
  e.Action = m.action();
  // Copying into an ordered map gives the keys a stable order, which the protobuf map does not
  // have.
  e.Metadata.insert(m.metadata().begin(), m.metadata().end());
  return e;
}

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto plugin = cpclient::NewPlugin<zeltrane::core::v1::PolicyService>(
      kPrefix,
      {.Name = "zeltra-audit",
       .Short = "Zeltrane Core audit-log operator CLI",
       .Long = Sprintf("Query the Zeltrane Core audit log + compliance roll-ups.\n\n"
                       "log, report, stats and export talk to the PolicyService gRPC on a running zeltra-server "
                       "(default %s). Audit-mode v1.0: policy evaluations are recorded but never block.",
                       cpclient::kDefaultServer),
       .ServerHelp = "policy-service gRPC address (host:port)",
       .OutputHelp = "output format: table | json",
       .Silence = Silence::None},
      deps.Dial);
  // Chosen once here, so Program::Now never meets an empty function.
  auto now = deps.Now ? deps.Now : [] { return timeutil::Time::Now(); };
  // Each subcommand holds a reference to this object, so the remote lives as long as a command
  // that may use it.
  auto p = std::make_shared<const Program>(Program{std::move(plugin.remote), now});
  auto root = std::move(plugin.root);
  root->AddCommand(NewLog(p));
  root->AddCommand(NewReport(p));
  root->AddCommand(NewStats(p));
  root->AddCommand(NewExport(p));
  return root;
}

}  // namespace zeltra::cli::audit
