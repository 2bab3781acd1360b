/*
 * Turns four subcommands into single PolicyService calls and prints the replies. Each builder ties
 * its flags to a heap value that the run closure shares, so what the parser stores is what the
 * matching Run function reads. A Run function checks the output choice, parses any times or
 * durations, sends one request and writes JSON or text, returning at the first error. A bad flag
 * therefore fails before any call is made. No function loops over pages: the next token or cursor
 * is handed to the user to pass back in.
 */
#include "internal/cli/policy/remote.h"

#include <optional>

#include "internal/cli/cpclient/inputs.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/api/v1/convert.h"
#include "pkg/duration/duration.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::policy {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Presence comes in separately because reading an unset protobuf message field yields a default
// value, which would print as the 1970 epoch. An absent time prints as "-".
std::string FmtTS(bool present, const google::protobuf::Timestamp& ts) {
  return cpclient::FormatTimestamp(present, ts, cpclient::kDashWhenAbsent);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Every window here also takes a day count ("7d").
Result<cpclient::TimeWindow> ParseWindow(const std::string& since, const std::string& until,
                                         const timeutil::Time& now) {
  // Both bounds are resolved against the same `now`, so since "30d" with until "1d" spans exactly
  // 29 days.
  return cpclient::ParseTimeWindow(since, until, now, cpclient::TimeForms::TimestampDurationOrDays);
}

// `total` is the server's count, not the number of rows printed: a page of 2 rows may end with
// total: 7. %q quotes the token, so an empty one stays visible as "".
Error WriteTotal(std::ostream& out, int32_t total, const std::string& next) {
  return cpclient::WriteText(out, Sprintf("total: %d  next: %q\n", total, next));
}

// ---- list ----

struct ListFlags {
  bool policy_sets = false;
  // NewListCommand repeats this 50 as the flag's default; change both together.
  int32_t page_size = 50;
  std::string page_token;
};

Error RunList(const Remote& r, command::Command& c, const ListFlags& f) {
  ZELTRA_TRY(r.remote.CheckOutput());
  // The two listings have different request and response types, so each branch runs through to its
  // own return. The page size and token mean the same in both.
  if (f.policy_sets) {
    v1::ListPolicySetsRequest req;
    req.set_page_size(f.page_size);
    req.set_page_token(f.page_token);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, r.remote.Call(c.context(), "ListPolicySets", &Client::ListPolicySets, req));
    // The JSON form is the whole response, token and total included. It returns before the total
    // line, which would make the output invalid JSON.
    if (r.remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    table::Table t({"ID", "NAME", "POLICIES", "ENABLED"});
    for (const v1::PolicySet& s : resp.policy_sets()) {
      // The table shows only how many policies a set holds; their IDs appear in the JSON form.
      t.AddRow({s.id(), s.name(), std::to_string(s.policy_ids_size()), Bool(s.enabled())});
    }
    ZELTRA_TRY(cpclient::WriteTable(c.out(), t));
    return WriteTotal(c.out(), resp.total_count(), resp.next_page_token());
  }
  v1::ListPoliciesRequest req;
  req.set_page_size(f.page_size);
  req.set_page_token(f.page_token);
  ZELTRA_ASSIGN_OR_RETURN(auto resp, r.remote.Call(c.context(), "ListPolicies", &Client::ListPolicies, req));
  if (r.remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
  table::Table t({"ID", "NAME", "TYPE", "CATEGORY", "SEVERITY", "MODE", "ENABLED"});
  for (const v1::Policy& p : resp.policies()) {
    t.AddRow({p.id(), p.name(), p.type(), p.category(), p.severity(), p.enforcement_mode(), Bool(p.enabled())});
  }
  ZELTRA_TRY(cpclient::WriteTable(c.out(), t));
  return WriteTotal(c.out(), resp.total_count(), resp.next_page_token());
}

// ---- show ----

Error RunShow(const Remote& r, command::Command& c, const std::string& id, bool policy_set) {
  // Still needed although the output is JSON either way: an invalid -o value is refused here
  // instead of being ignored.
  ZELTRA_TRY(r.remote.CheckOutput());
  // One record reads best whole: JSON whatever -o says.
  if (policy_set) {
    v1::GetPolicySetRequest req;
    req.set_id(id);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, r.remote.Call(c.context(), "GetPolicySet", &Client::GetPolicySet, req));
    return cpclient::WriteProtoJSON(c.out(), resp);
  }
  v1::GetPolicyRequest req;
  req.set_id(id);
  ZELTRA_ASSIGN_OR_RETURN(auto resp, r.remote.Call(c.context(), "GetPolicy", &Client::GetPolicy, req));
  // The response is written with its wrapper, so the record sits under a "policy" key ("policySet"
  // in the branch above).
  return cpclient::WriteProtoJSON(c.out(), resp);
}

// ---- compliance ----

struct ComplianceFlags {
  std::string framework, since, until, bucket;
  int32_t top_n = 0;
};

Error RunCompliance(const Remote& r, command::Command& c, const ComplianceFlags& f) {
  ZELTRA_TRY(r.remote.CheckOutput());
  // The clock is read once per run, here, and an invalid bound returns before the request is
  // built.
  ZELTRA_ASSIGN_OR_RETURN(cpclient::TimeWindow w, ParseWindow(f.since, f.until, r.now().UTC()));
  v1::GetComplianceReportRequest req;
  // Days are no unit here: --bucket 1d is refused.
  if (!f.bucket.empty()) {
    auto d = duration::Parse(f.bucket);
    if (!d.ok()) return Errorf("--bucket: %w", d.error());
    // The interval travels as nanoseconds: 24h becomes 86400000000000. Without --bucket the field
    // keeps its protobuf default of 0.
    req.set_bucket_interval_ns(d->count());
  }
  // A bound the user did not give stays unset in the request, so has_since() and has_until() can
  // be false.
  cpclient::SetTimeWindow(w, &req);
  req.set_framework(f.framework);
  // Sent as given: without --top-n the request carries 0, and the 10 named in the flag's help is
  // not filled in here.
  req.set_top_n(f.top_n);
  ZELTRA_ASSIGN_OR_RETURN(auto resp,
                          r.remote.Call(c.context(), "GetComplianceReport", &Client::GetComplianceReport, req));
  if (r.remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
  std::string text;
  text += Sprintf("period:        %s .. %s\n", FmtTS(resp.has_period_start(), resp.period_start()),
                  FmtTS(resp.has_period_end(), resp.period_end()));
  text += Sprintf("evaluations:   %d (compliant %d / non-compliant %d)\n", resp.total_evaluations(),
                  resp.compliant_evaluations(), resp.non_compliant_evaluations());
  // The rate is the server's figure, printed as a fraction with four decimals (0.87654 gives
  // 0.8765). It is not recomputed from the counts above.
  text += Sprintf("rate:          %.4f\n", resp.compliance_rate());
  ZELTRA_TRY(cpclient::WriteText(c.out(), text));
  // With no violations the text ends here, without a table header. RunList differs: it prints its
  // header even for an empty page.
  if (resp.top_violations().empty()) return {};
  table::Table t({"TOP POLICY", "DENIALS"});
  for (const v1::ViolationCount& v : resp.top_violations()) t.AddRow({v.policy_id(), std::to_string(v.count())});
  return cpclient::WriteTable(c.out(), t);
}

// ---- violations ----

struct ViolationsFlags {
  std::string policy_id, resource_type, user, severity, since, until, cursor;
  int32_t limit = 50;
};

// "low" 1 .. "critical" 4; 0 for anything else, upper case included.
int Rank(const std::string& s) {
  // The order is the ranking: the index plus one is the rank, which leaves 0 free to mean "no
  // rank". A new name also needs the loop bound raised.
  static const char* kNames[] = {"low", "medium", "high", "critical"};
  for (int i = 0; i < 4; ++i) {
    if (s == kNames[i]) return i + 1;
  }
  return 0;
}

Error RunViolations(const Remote& r, command::Command& c, const ViolationsFlags& f) {
  ZELTRA_TRY(r.remote.CheckOutput());
  ZELTRA_ASSIGN_OR_RETURN(cpclient::TimeWindow w, ParseWindow(f.since, f.until, r.now().UTC()));
  v1::ListViolationsRequest req;
  req.set_policy_id(f.policy_id);
  req.set_resource_type(f.resource_type);
  req.set_user(f.user);
  req.set_limit(f.limit);
  req.set_cursor(f.cursor);
  cpclient::SetTimeWindow(w, &req);
  ZELTRA_ASSIGN_OR_RETURN(auto resp, r.remote.Call(c.context(), "ListViolations", &Client::ListViolations, req));

  // The server does not filter by severity: a page is filtered here, so it
  // may hold fewer entries than --limit while a next cursor exists.
  v1::ListViolationsResponse kept;
  // Copied whatever the filter drops, or paging would appear to end at a page without matches.
  // `kept` starts empty, so a response field not copied here is missing from the JSON output.
  kept.set_next_cursor(resp.next_cursor());
  int min = Rank(f.severity);
  for (const v1::AuditEntry& e : resp.entries()) {
    // With "high" the minimum is 3: "critical" (4) and "high" (3) stay, "medium" (2) and unranked
    // severities (0) go. A minimum of 0 keeps every entry, unranked ones included.
    if (min == 0 || Rank(e.severity()) >= min) *kept.add_entries() = e;
  }
  if (r.remote.JSON()) return cpclient::WriteProtoJSON(c.out(), kept);
  table::Table t({"TIME", "POLICY", "SEVERITY", "USER", "ACTION", "RESOURCE"});
  for (const v1::AuditEntry& e : kept.entries()) {
    t.AddRow({FmtTS(e.has_timestamp(), e.timestamp()), e.policy_id(), e.severity(), e.user(), e.action(),
              e.resource_type()});
  }
  ZELTRA_TRY(cpclient::WriteTable(c.out(), t));
  // Unlike the token in WriteTotal, the cursor is printed unquoted, and the line is left out when
  // there is no further page.
  if (!kept.next_cursor().empty())
    ZELTRA_TRY(cpclient::WriteText(c.out(), Sprintf("next cursor: %s\n", kept.next_cursor())));
  return {};
}

}  // namespace

std::unique_ptr<command::Command> NewListCommand(std::shared_ptr<const Remote> r) {
  auto cmd = std::make_unique<command::Command>("list", "List registered policies (or policy sets with --policy-sets)");
  // The flags keep raw pointers into this struct. The run closure holds a share of it, so it
  // outlives this function and stays valid while the closure exists.
  auto f = std::make_shared<ListFlags>();
  // Positional arguments are accepted and ignored.
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().BoolVar(&f->policy_sets, "policy-sets", "", false, "list policy sets instead of policies");
  cmd->Flags().Int32Var(&f->page_size, "page-size", "", 50, "page size");
  cmd->Flags().StringVar(&f->page_token, "page-token", "", "", "pagination token from a prior page");
  cmd->run = [r, f](command::Command& c, const command::Args&) { return RunList(*r, c, *f); };
  return cmd;
}

std::unique_ptr<command::Command> NewShowCommand(std::shared_ptr<const Remote> r) {
  auto cmd = std::make_unique<command::Command>("show <id>", "Show a policy (or a policy set with --policy-set) by ID");
  auto set = std::make_shared<bool>(false);
  // RunShow gets args[0] without a length check, so the closure below depends on this.
  cmd->args = command::ExactArgs(1);
  cmd->Flags().BoolVar(set.get(), "policy-set", "", false, "treat <id> as a policy-set ID");
  cmd->run = [r, set](command::Command& c, const command::Args& args) { return RunShow(*r, c, args[0], *set); };
  return cmd;
}

std::unique_ptr<command::Command> NewComplianceCommand(std::shared_ptr<const Remote> r) {
  auto cmd = std::make_unique<command::Command>("compliance", "Compliance report over an audit window");
  auto f = std::make_shared<ComplianceFlags>();
  cmd->args = command::ArbitraryArgs();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->framework, "framework", "", "",
               "framework filter (cis|soc2|nist-800-53|hipaa|pci-dss|gdpr|iso-27001|custom)");
  fl.StringVar(&f->since, "since", "", "", "window start (RFC3339, 1h/5m, or 30d)");
  fl.StringVar(&f->until, "until", "", "", "window end (RFC3339, default now)");
  // Kept as text and parsed in RunCompliance, so that a bad value is reported there with the
  // flag's name in front.
  fl.StringVar(&f->bucket, "bucket", "", "", "trend bucket interval as a duration (e.g. 24h)");
  fl.Int32Var(&f->top_n, "top-n", "", 0, "max top-violation entries (default 10)");
  cmd->run = [r, f](command::Command& c, const command::Args&) { return RunCompliance(*r, c, *f); };
  return cmd;
}

std::unique_ptr<command::Command> NewViolationsCommand(std::shared_ptr<const Remote> r) {
  auto cmd = std::make_unique<command::Command>("violations", "List denied audit entries (policy violations)");
  auto f = std::make_shared<ViolationsFlags>();
  cmd->args = command::ArbitraryArgs();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->policy_id, "policy-id", "", "", "filter by policy ID");
  fl.StringVar(&f->resource_type, "resource-type", "", "", "filter by resource type");
  fl.StringVar(&f->user, "user", "", "", "filter by user");
  // The value is not sent to the server. One outside the listed names is not refused either: Rank
  // gives it 0, which turns the filter off.
  fl.StringVar(&f->severity, "severity", "", "", "minimum severity (low|medium|high|critical)");
  fl.StringVar(&f->since, "since", "", "", "window start (RFC3339, 1h/5m, or 7d)");
  fl.StringVar(&f->until, "until", "", "", "window end (RFC3339)");
  fl.Int32Var(&f->limit, "limit", "", 50, "page size");
  fl.StringVar(&f->cursor, "cursor", "", "", "pagination cursor");
  cmd->run = [r, f](command::Command& c, const command::Args&) { return RunViolations(*r, c, *f); };
  return cmd;
}

}  // namespace zeltra::cli::policy
