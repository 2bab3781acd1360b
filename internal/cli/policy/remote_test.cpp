/*
 * Runs the policy commands against a scripted control plane and compares their exact output and
 * requests. A test first sets the reply for a method with cp->Respond, then runs a command line,
 * then reads back what was sent through cp->Requests or cp->Calls. Replies and recorded requests
 * stay until cp->Reset, so a test that looks at index 0 after a second run must reset in between.
 * The clock is fixed, which makes relative time bounds predictable.
 */
#include <gtest/gtest.h>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/policy/policy.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::policy {
namespace {

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using cpclient::testing::TS;
using testcontrolplane::Reply;

// Every relative bound counts back from this UTC noon: 30d is 2025-02-08 12:00 and 2h is 10:00 the
// same day.
const timeutil::Time kNow = timeutil::Time::Date(2025, 3, 10, 12, 0, 0);

class RemoteTest : public cpclient::testing::ProgramTest {
 protected:
  std::unique_ptr<command::Command> NewProgram() override {
    // The injected clock replaces the real one, so a bound like "1d" can be compared to the
    // second.
    return NewCommand({.Now = [] { return kNow; }});
  }
};

// An empty page is not an error: the header and the total line are still printed, with the missing
// token shown as "".
TEST_F(RemoteTest, ListEmptyPages) {
  cp->Respond("PolicyService/ListPolicies", v1::ListPoliciesResponse());
  cp->Respond("PolicyService/ListPolicySets", v1::ListPolicySetsResponse());
  RunResult policies = Run({"list"});
  ASSERT_FALSE(policies.err) << policies.err.Message();
  EXPECT_EQ(policies.out, "ID  NAME  TYPE  CATEGORY  SEVERITY  MODE  ENABLED\ntotal: 0  next: \"\"\n");
  // The two stray words show that list tolerates positional arguments.
  RunResult sets = Run({"list", "--policy-sets", "extra", "args"});
  ASSERT_FALSE(sets.err) << sets.err.Message();
  EXPECT_EQ(sets.out, "ID  NAME  POLICIES  ENABLED\ntotal: 0  next: \"\"\n");
  // Checks the values sent when neither paging flag is given.
  auto req = cp->Requests<v1::ListPoliciesRequest>("PolicyService/ListPolicies").at(0);
  EXPECT_EQ(req.page_size(), 50);
  EXPECT_EQ(req.page_token(), "");
}

TEST_F(RemoteTest, ListTablesAndJSON) {
  v1::ListPoliciesResponse resp;
  v1::Policy* p = resp.add_policies();
  p->set_id("no-root");
  p->set_name("No root execution");
  p->set_type("builtin");
  p->set_category("security");
  p->set_severity("high");
  p->set_enforcement_mode("audit");
  p->set_enabled(true);
  p->set_code("{}");
  // Only the ID is set. The table must show blanks for the empty strings but "false" for the flag,
  // while the JSON form leaves all default values out.
  v1::Policy* q = resp.add_policies();
  q->set_id("x");
  // Larger than the two policies in the page, so the test would notice a total counted from the
  // rows.
  resp.set_total_count(7);
  resp.set_next_page_token("t2");
  cp->Respond("PolicyService/ListPolicies", resp);

  // The scripted reply does not depend on the paging flags; that they reach the server is checked
  // on the request below.
  RunResult table = Run({"list", "--page-size", "2", "--page-token", "t1"});
  ASSERT_FALSE(table.err) << table.err.Message();
  EXPECT_EQ(table.out,
            "ID       NAME               TYPE     CATEGORY  SEVERITY  MODE   ENABLED\n"
            "no-root  No root execution  builtin  security  high      audit  true\n"
            "x                                                               false\n"
            "total: 7  next: \"t2\"\n");
  auto req = cp->Requests<v1::ListPoliciesRequest>("PolicyService/ListPolicies").at(0);
  EXPECT_EQ(req.page_size(), 2);
  EXPECT_EQ(req.page_token(), "t1");

  // The reply set above serves this second run too. The JSON form carries what the table omits,
  // such as "code", and uses protobuf's camelCase names.
  RunResult js = Run({"list", "-o", "json"});
  ASSERT_FALSE(js.err) << js.err.Message();
  EXPECT_EQ(js.out, R"({
  "policies": [
    {
      "id": "no-root",
      "name": "No root execution",
      "type": "builtin",
      "category": "security",
      "severity": "high",
      "enforcementMode": "audit",
      "code": "{}",
      "enabled": true
    },
    {
      "id": "x"
    }
  ],
  "nextPageToken": "t2",
  "totalCount": 7
}
)");

  // Two policy IDs must come out as the count 2 in the POLICIES column.
  v1::ListPolicySetsResponse sets;
  v1::PolicySet* s = sets.add_policy_sets();
  s->set_id("baseline");
  s->set_name("Baseline");
  s->add_policy_ids("a");
  s->add_policy_ids("b");
  s->set_enabled(false);
  sets.set_total_count(1);
  cp->Respond("PolicyService/ListPolicySets", sets);
  RunResult st = Run({"list", "--policy-sets"});
  ASSERT_FALSE(st.err) << st.err.Message();
  EXPECT_EQ(st.out,
            "ID        NAME      POLICIES  ENABLED\n"
            "baseline  Baseline  2         false\n"
            "total: 1  next: \"\"\n");
}

// The first run gives no -o and the second asks for json; both print the whole response, wrapper
// key included.
TEST_F(RemoteTest, ShowIsAlwaysJSON) {
  v1::GetPolicyResponse pr;
  pr.mutable_policy()->set_id("p1");
  pr.mutable_policy()->add_tags("pci");
  cp->Respond("PolicyService/GetPolicy", pr);
  v1::GetPolicySetResponse sr;
  sr.mutable_policy_set()->set_id("s1");
  cp->Respond("PolicyService/GetPolicySet", sr);

  RunResult p = Run({"show", "p1"});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.out, "{\n  \"policy\": {\n    \"id\": \"p1\",\n    \"tags\": [\n      \"pci\"\n    ]\n  }\n}\n");
  EXPECT_EQ(cp->Requests<v1::GetPolicyRequest>("PolicyService/GetPolicy").at(0).id(), "p1");
  RunResult s = Run({"show", "--policy-set", "s1", "-o", "json"});
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.out, "{\n  \"policySet\": {\n    \"id\": \"s1\"\n  }\n}\n");

  // The argument count is checked before the command runs, so this fails without a request.
  RunResult two = Run({"show", "a", "b"});
  EXPECT_EQ(two.err.Message(), "accepts 1 arg(s), received 2");
}

// A report whose parts can be told apart in the output. The period end has a half second, which
// the text form drops. The rate 0.87654 is not 105/120 (0.875), so printing a recomputed rate
// would fail the test.
v1::GetComplianceReportResponse Report() {
  v1::GetComplianceReportResponse r;
  *r.mutable_period_start() = TS("2025-03-03T00:00:00Z");
  *r.mutable_period_end() = TS("2025-03-10T12:00:00.5Z");
  r.set_compliance_rate(0.87654);
  r.set_total_evaluations(120);
  r.set_compliant_evaluations(105);
  r.set_non_compliant_evaluations(15);
  // The text form has no place for these statistics; only the JSON run looks for them.
  r.add_policy_stats()->set_policy_id("no-root");
  auto* tv = r.add_top_violations();
  tv->set_policy_id("no-root");
  tv->set_count(12);
  tv = r.add_top_violations();
  tv->set_policy_id("tls-everywhere");
  tv->set_count(3);
  return r;
}

TEST_F(RemoteTest, ComplianceTextAndRequest) {
  cp->Respond("PolicyService/GetComplianceReport", Report());
  // The window asked for, 8 February to 9 March, differs from the period in the reply. The printed
  // period must be the server's, not the flags'.
  RunResult r =
      Run({"compliance", "--since", "30d", "--until", "1d", "--framework", "cis", "--bucket", "24h", "--top-n", "5"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "period:        2025-03-03T00:00:00Z .. 2025-03-10T12:00:00Z\n"
            "evaluations:   120 (compliant 105 / non-compliant 15)\n"
            "rate:          0.8765\n"
            "TOP POLICY      DENIALS\n"
            "no-root         12\n"
            "tls-everywhere  3\n");
  auto req = cp->Requests<v1::GetComplianceReportRequest>("PolicyService/GetComplianceReport").at(0);
  EXPECT_EQ(req.since().seconds(), kNow.Add(-std::chrono::hours(24 * 30)).Unix());
  EXPECT_EQ(req.until().seconds(), kNow.Add(-std::chrono::hours(24)).Unix());
  EXPECT_EQ(req.framework(), "cis");
  // The LL suffix makes the product 64-bit; 86400000000000 would overflow a 32-bit int.
  EXPECT_EQ(req.bucket_interval_ns(), 24LL * 3600 * 1000000000);
  EXPECT_EQ(req.top_n(), 5);

  // Without a window or top list: bounds left out, absent times as "-".
  cp->Reset();
  cp->Respond("PolicyService/GetComplianceReport", v1::GetComplianceReportResponse());
  RunResult bare = Run({"compliance"});
  ASSERT_FALSE(bare.err) << bare.err.Message();
  // No "TOP POLICY" header appears, because the table is skipped when there are no violations.
  EXPECT_EQ(bare.out,
            "period:        - .. -\n"
            "evaluations:   0 (compliant 0 / non-compliant 0)\n"
            "rate:          0.0000\n");
  // Index 0 is the bare run's request because the Reset above dropped the earlier one.
  auto breq = cp->Requests<v1::GetComplianceReportRequest>("PolicyService/GetComplianceReport").at(0);
  EXPECT_FALSE(breq.has_since());
  EXPECT_FALSE(breq.has_until());
  EXPECT_EQ(breq.bucket_interval_ns(), 0);

  cp->Reset();
  cp->Respond("PolicyService/GetComplianceReport", Report());
  RunResult js = Run({"compliance", "-o", "json"});
  ASSERT_FALSE(js.err) << js.err.Message();
  // Looks for fragments only: one field the text form leaves out, and the rate with its full
  // digits instead of four decimals.
  EXPECT_NE(js.out.find("\"policyStats\": ["), std::string::npos) << js.out;
  EXPECT_NE(js.out.find("\"complianceRate\": 0.87654"), std::string::npos) << js.out;
}

// Each case must fail on the client with its exact message, print nothing and send nothing.
TEST_F(RemoteTest, RefusedBeforeAnyCall) {
  const std::string forms = "(want RFC3339, a duration like 1h/5m, or a day count like 7d)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows cover a date without a time, a word, a day count given to --bucket, a negative day
  // count, an unknown format and a format in the wrong case. The last one uses show, which checks
  // -o even though it prints JSON anyway.
  const Case cases[] = {
      {{"compliance", "--since", "2025-01-01"}, "--since: invalid time \"2025-01-01\" " + forms},
      {{"compliance", "--until", "soon"}, "--until: invalid time \"soon\" " + forms},
      {{"compliance", "--bucket", "1d"}, "--bucket: time: unknown unit \"d\" in duration \"1d\""},
      {{"violations", "--since", "-3d"}, "--since: invalid time \"-3d\" " + forms},
      {{"list", "-o", "yaml"}, "policy: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"show", "p1", "-o", "JSON"}, "policy: invalid --output \"JSON\" (want \"table\" or \"json\")"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, since no reset happens between the cases: a call by any of them
  // would still be recorded.
  EXPECT_TRUE(cp->Calls().empty());
  // Goes through the free Run with a command of its own instead of the fixture's Run, and sets the
  // server to the empty string.
  RunResult no_server = cpclient::testing::Run(NewCommand(), {"list", "--server", ""});
  EXPECT_EQ(no_server.err.Message(), "policy: --server is required");
}

// Entries differ only in policy and severity. The time has a fraction of .750 so that the table
// test can tell cutting from rounding.
v1::AuditEntry Denied(const char* policy, const char* severity) {
  v1::AuditEntry e;
  *e.mutable_timestamp() = TS("2025-03-01T14:05:09.750Z");
  e.set_policy_id(policy);
  e.set_severity(severity);
  e.set_user("alice");
  e.set_action("apply");
  e.set_resource_type("file");
  return e;
}

TEST_F(RemoteTest, ViolationsSeverityFilter) {
  v1::ListViolationsResponse resp;
  *resp.add_entries() = Denied("a", "medium");
  *resp.add_entries() = Denied("b", "critical");
  *resp.add_entries() = Denied("c", "");
  *resp.add_entries() = Denied("d", "high");
  *resp.add_entries() = Denied("e", "HIGH");
  *resp.add_entries() = Denied("f", "low");
  // Index 5 is "f", the "low" entry. A missing time must not affect whether an entry is kept.
  resp.mutable_entries(5)->clear_timestamp();
  resp.set_next_cursor("c2");
  cp->Respond("PolicyService/ListViolations", resp);

  struct Case {
    const char* severity;
    std::string kept;  // policy IDs in order
  };
  // "high" keeps b (rank 4) and d (rank 3). Entry e is dropped because "HIGH" in upper case has
  // rank 0. "low" drops c and e, the two entries without a rank, and keeps the rest.
  const Case cases[] = {
      {"high", "bd"}, {"critical", "b"},    {"low", "abdf"}, {"HIGH", "abcdef"},  // not a rank name: nothing is dropped
      {"", "abcdef"}, {"urgent", "abcdef"},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"violations", "--severity", c.severity, "-o", "json"});
    ASSERT_FALSE(r.err) << r.err.Message();
    // Collects the IDs found in the JSON text. It probes them in a fixed alphabetical order, so it
    // shows which entries remain, not the order they were printed in.
    std::string kept;
    for (char id : std::string("abcdef")) {
      if (r.out.find(std::string("\"policyId\": \"") + id + "\"") != std::string::npos) kept += id;
    }
    EXPECT_EQ(kept, c.kept) << c.severity;
    // The cursor must survive even when the filter has removed most of the page.
    EXPECT_NE(r.out.find("\"nextCursor\": \"c2\""), std::string::npos) << c.severity;
  }
  auto req = cp->Requests<v1::ListViolationsRequest>("PolicyService/ListViolations").at(0);
  EXPECT_EQ(req.limit(), 50);
  EXPECT_FALSE(req.has_since());
}

TEST_F(RemoteTest, ViolationsTableAndRequest) {
  v1::ListViolationsResponse resp;
  *resp.add_entries() = Denied("no-root", "high");
  // Only the policy ID is set: the time must show as "-" and the other cells as blanks, which
  // leaves trailing spaces on that row.
  v1::AuditEntry bare;
  bare.set_policy_id("x");
  *resp.add_entries() = bare;
  resp.set_next_cursor("c9");
  cp->Respond("PolicyService/ListViolations", resp);
  RunResult r = Run({"violations", "--policy-id", "no-root", "--resource-type", "file", "--user", "alice", "--since",
                     "2025-03-01T00:00:00+01:00", "--until", "2h", "--limit", "10", "--cursor", "c1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // 14:05:09.750 is printed as 14:05:09, cut and not rounded up to 10.
  EXPECT_EQ(r.out,
            "TIME                  POLICY   SEVERITY  USER   ACTION  RESOURCE\n"
            "2025-03-01T14:05:09Z  no-root  high      alice  apply   file\n"
            "-                     x                                 \n"
            "next cursor: c9\n");
  auto req = cp->Requests<v1::ListViolationsRequest>("PolicyService/ListViolations").at(0);
  EXPECT_EQ(req.policy_id(), "no-root");
  EXPECT_EQ(req.resource_type(), "file");
  EXPECT_EQ(req.user(), "alice");
  EXPECT_EQ(req.limit(), 10);
  EXPECT_EQ(req.cursor(), "c1");
  // Midnight at offset +01:00 is 23:00 UTC on the day before, 28 February.
  EXPECT_EQ(req.since().seconds(), timeutil::Time::Date(2025, 2, 28, 23, 0, 0).Unix());
  EXPECT_EQ(req.until().seconds(), kNow.Add(-std::chrono::hours(2)).Unix());
}

// Lists each command line with the method it must call, both forms of list and show included. The
// flag after the ID shows that show accepts either order.
TEST_F(RemoteTest, BearerKeyOnEveryCommand) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"list"}, "PolicyService/ListPolicies"},
      {{"list", "--policy-sets"}, "PolicyService/ListPolicySets"},
      {{"show", "p"}, "PolicyService/GetPolicy"},
      {{"show", "s", "--policy-set"}, "PolicyService/GetPolicySet"},
      {{"compliance"}, "PolicyService/GetComplianceReport"},
      {{"violations"}, "PolicyService/ListViolations"},
  };
  ExpectKeysSent(commands);
}

TEST_F(RemoteTest, CallFailureNamesTheMethod) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"list"}, "ListPolicies"},
      {{"list", "--policy-sets"}, "ListPolicySets"},
      {{"show", "p"}, "GetPolicy"},
      {{"show", "s", "--policy-set"}, "GetPolicySet"},
      {{"compliance"}, "GetComplianceReport"},
      {{"violations"}, "ListViolations"},
  };
  for (const auto& [args, method] : commands) {
    cp->Reset();
    // Only the method under test gets an error reply, after a reset. The message must begin with
    // the bare method name, without the service.
    cp->Respond("PolicyService/" + method, Reply::Error(apiv1::Code::kPermissionDenied, "key refused"));
    RunResult r = Run(args);
    EXPECT_EQ(r.err.Message(), method + ": rpc error: code = PermissionDenied desc = key refused");
    // A failed call must leave no partial output, such as a table header.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zeltra::cli::policy
