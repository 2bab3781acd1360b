/*
 * Runs the audit commands against a test control plane and checks both sides: the text, JSON or
 * file that comes out, and the requests and headers that the server received. A test usually
 * programs replies on cp, calls Run with command-line arguments, then compares output and recorded
 * calls. The clock is fixed at kNow, which makes relative windows exact. Export tests also look at
 * the directory afterwards, because a finished or failed export must leave no temporary file
 * behind. The last test calls ProtoToAuditEntry directly, without a server.
 */
#include "internal/cli/audit/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "internal/cli/cpclient/testing.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::audit {
namespace {

namespace v1 = zeltrane::core::v1;
namespace vocab = ::zeltra::audit;
using cpclient::testing::RunResult;
using cpclient::testing::TS;
using testcontrolplane::Reply;

// Expected windows are worked out from this instant: "7d" is 2025-03-03 12:00 and "1h" is 11:00 on
// the same day.
const timeutil::Time kNow = timeutil::Time::Date(2025, 3, 10, 12, 0, 0);

// A denied entry whose values show each conversion. The capitals in "OPA" must come out as "opa"
// in exports, and the 750 ms print as no fraction in the table, ".750" in protocol JSON and ".75"
// in exports. Policy name, violations and metadata stay empty.
v1::AuditEntry Entry(const std::string& id) {
  v1::AuditEntry e;
  e.set_id(id);
  *e.mutable_timestamp() = TS("2025-03-01T14:05:09.750Z");
  e.set_policy_id("no-root");
  e.set_policy_type("OPA");
  e.set_resource_type("file");
  e.set_allowed(false);
  e.set_duration_ns(1500);
  e.set_enforcement_mode("enforce");
  e.set_severity("high");
  e.set_user("alice");
  e.set_action("apply");
  return e;
}

class AuditTest : public cpclient::testing::ProgramTest {
 protected:
  std::unique_ptr<command::Command> NewProgram() override {
    // Only the clock is replaced. Dial stays empty, so these tests go through the default channel.
    return NewCommand({.Now = [] { return kNow; }});
  }
  testsupport::TempDir tmp;
};

// Pairs a full entry with a nearly empty one, so the table has to show "-" for a missing time and
// keep its columns aligned over blank cells.
TEST_F(AuditTest, LogTableAndRequest) {
  v1::GetAuditLogResponse resp;
  *resp.add_entries() = Entry("e1");
  v1::AuditEntry* bare = resp.add_entries();
  bare->set_id("e2");
  bare->set_allowed(true);
  bare->set_severity("urgent");  // shown as the server sent it
  bare->set_action("login");
  resp.set_next_cursor("c2");
  cp->Respond("PolicyService/GetAuditLog", resp);

  // No window, limit or cursor is given, so the request checks below also cover the defaults.
  RunResult r = Run({"log", "--api-key", "k", "--user", "alice", "--min-severity", "HIGH"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "TIME                  POLICY   ALLOWED  SEVERITY  USER   ACTION  RESOURCE\n"
            "2025-03-01T14:05:09Z  no-root  false    high      alice  apply   file\n"
            "-                              true     urgent           login   \n"
            "next cursor: c2\n");
  auto calls = cp->Calls("PolicyService/GetAuditLog");
  ASSERT_EQ(calls.size(), 1u);
  // The --api-key value travels as a bearer token in the authorization header.
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::GetAuditLogRequest>();
  EXPECT_EQ(req.limit(), 50);
  EXPECT_EQ(req.user(), "alice");
  EXPECT_EQ(req.min_severity(), "HIGH");  // the server interprets it
  // Checks presence, not value: a side of the window that was not given must be absent, not sent
  // as a zero time.
  EXPECT_FALSE(req.has_since());
  EXPECT_FALSE(req.has_until());
  EXPECT_EQ(req.cursor(), "");
}

TEST_F(AuditTest, LogJSONAndLastPage) {
  v1::GetAuditLogResponse resp;
  *resp.add_entries() = Entry("e1");
  cp->Respond("PolicyService/GetAuditLog", resp);
  RunResult table = Run({"log", "--cursor", "c1", "--limit", "2"});
  ASSERT_FALSE(table.err) << table.err.Message();
  // This reply has no next_cursor, so the table must end without the cursor line.
  EXPECT_EQ(table.out.find("next cursor"), std::string::npos);
  auto req = cp->Requests<v1::GetAuditLogRequest>("PolicyService/GetAuditLog").back();
  EXPECT_EQ(req.cursor(), "c1");
  EXPECT_EQ(req.limit(), 2);

  resp.set_next_cursor("c9");
  // Clears the earlier reply so that the JSON run is answered with the page that carries a cursor.
  cp->Reset();
  cp->Respond("PolicyService/GetAuditLog", resp);
  RunResult json = Run({"log", "-o", "json"});
  ASSERT_FALSE(json.err) << json.err.Message();
  // The text follows protobuf's JSON mapping: 64-bit integers are quoted, and "allowed" is missing
  // because false is the default value. The cursor is part of the object here rather than a line
  // after it.
  EXPECT_EQ(json.out, R"({
  "entries": [
    {
      "id": "e1",
      "timestamp": "2025-03-01T14:05:09.750Z",
      "policyId": "no-root",
      "policyType": "OPA",
      "resourceType": "file",
      "durationNs": "1500",
      "enforcementMode": "enforce",
      "severity": "high",
      "user": "alice",
      "action": "apply"
    }
  ],
  "nextCursor": "c9"
}
)");
}

TEST_F(AuditTest, TimeFlags) {
  cp->Respond("PolicyService/GetAuditLog", v1::GetAuditLogResponse());
  struct Case {
    std::vector<std::string> args;
    // An empty optional means that this side must be absent from the request.
    std::optional<timeutil::Time> since, until;
  };
  // "0d" is kNow itself, and a negative duration lands after it. Midnight on 1 March at +01:00 is
  // 23:00 UTC on 28 February, and "--until=30m" is 11:30 on the day of kNow.
  const Case cases[] = {
      {{"--since=0d"}, kNow, std::nullopt},
      {{"--since=-1h"}, kNow.Add(std::chrono::hours(1)), std::nullopt},
      {{"--until=2d"}, std::nullopt, kNow.Add(std::chrono::hours(-48))},
      {{"--since=2025-03-01T00:00:00+01:00", "--until=30m"},
       timeutil::Time::Date(2025, 2, 28, 23, 0, 0),
       kNow.Add(std::chrono::minutes(-30))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_FALSE(r.err) << r.err.Message();
    // The server keeps the requests of all cases, so the newest one belongs to this case.
    auto req = cp->Requests<v1::GetAuditLogRequest>("PolicyService/GetAuditLog").back();
    // Presence is asserted first, because an unset timestamp would still read as 0 seconds.
    ASSERT_EQ(req.has_since(), c.since.has_value()) << c.args[0];
    ASSERT_EQ(req.has_until(), c.until.has_value()) << c.args[0];
    if (c.since) {
      EXPECT_EQ(req.since().seconds(), c.since->Unix()) << c.args[0];
    }
    if (c.until) {
      EXPECT_EQ(req.until().seconds(), c.until->Unix()) << c.args[0];
    }
  }
}

// Each case must fail on its flags alone, with the exact message, no output and no request.
TEST_F(AuditTest, RefusedBeforeAnyCall) {
  const std::string forms = "(want RFC3339, a duration like 1h/5m, or a day count like 7d)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Day counts must be whole, so "1.5d" is refused, and --bucket takes no days at all. Output
  // names are case-sensitive, hence the "JSON" case. With both -o and --format unsuitable, the
  // format is reported, since RunExport parses it first.
  const Case cases[] = {
      {{"log", "--since=1.5d"}, "--since: invalid time \"1.5d\" " + forms},
      {{"log", "--since=7x"}, "--since: invalid time \"7x\" " + forms},
      {{"stats", "--until=soon"}, "--until: invalid time \"soon\" " + forms},
      {{"log", "-o", "yaml"}, "audit: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"log", "-o", "JSON"}, "audit: invalid --output \"JSON\" (want \"table\" or \"json\")"},
      {{"report", "--bucket=1d"}, "--bucket: time: unknown unit \"d\" in duration \"1d\""},
      {{"export", "-o", "json"}, "audit: `export` uses --format, not -o/--output (got -o \"json\")"},
      {{"export", "-o", "json", "--format", "yaml"}, "audit: invalid export format \"yaml\" (want json | jsonl | csv)"},
      {{"export", "--redact-pattern", "(x"},
       "redaction config: audit: redaction pattern[0] \"(x\": error parsing regexp: missing closing ): `(x`"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, which covers all the cases together.
  EXPECT_TRUE(cp->Calls().empty());
  // Uses the free Run function with its own command, so that the empty --server is what the
  // program gets.
  RunResult no_server = cpclient::testing::Run(NewCommand(), {"log", "--server", ""});
  EXPECT_EQ(no_server.err.Message(), "audit: --server is required");
}

// Report and stats share one method, while export makes its calls through a session of its own.
// Listing all four commands covers both ways of sending the key.
TEST_F(AuditTest, BearerKeyOnEveryCommand) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"log"}, "PolicyService/GetAuditLog"},
      {{"report"}, "PolicyService/GetComplianceReport"},
      {{"stats"}, "PolicyService/GetComplianceReport"},
      {{"export"}, "PolicyService/GetAuditLog"},
  };
  ExpectKeysSent(commands);
}

// The error text begins with the method name, so an operator can tell which call failed. Nothing
// is printed, because rendering starts only after a successful reply.
TEST_F(AuditTest, CallFailureNamesTheMethod) {
  cp->Respond("PolicyService/GetAuditLog", Reply::Error(apiv1::Code::kPermissionDenied, "key refused"));
  RunResult r = Run({"log"});
  EXPECT_EQ(r.err.Message(), "GetAuditLog: rpc error: code = PermissionDenied desc = key refused");
  EXPECT_EQ(r.out, "");
  cp->Respond("PolicyService/GetComplianceReport", Reply::Error(apiv1::Code::kUnavailable, "down"));
  EXPECT_EQ(Run({"stats"}).err.Message(), "GetComplianceReport: rpc error: code = Unavailable desc = down");
}

// Sets the rate to 0.87654 although 105 of 120 would be 0.875, so a report that computed the rate
// itself would not match. The half second in period_end must vanish from the text, and the "bogus"
// severity must not be printed.
v1::GetComplianceReportResponse Report() {
  v1::GetComplianceReportResponse r;
  *r.mutable_period_start() = TS("2025-03-03T00:00:00Z");
  *r.mutable_period_end() = TS("2025-03-10T12:00:00.5Z");
  r.set_compliance_rate(0.87654);
  r.set_total_evaluations(120);
  r.set_compliant_evaluations(105);
  r.set_non_compliant_evaluations(15);
  // The text output does not show policy stats; they are here for the JSON test.
  auto* ps = r.add_policy_stats();
  ps->set_policy_id("no-root");
  ps->set_evaluations(10);
  (*r.mutable_violations_by_severity())["critical"] = 2;
  (*r.mutable_violations_by_severity())["low"] = 9;
  (*r.mutable_violations_by_severity())["bogus"] = 1;
  auto* tv = r.add_top_violations();
  tv->set_policy_id("no-root");
  tv->set_count(12);
  tv = r.add_top_violations();
  tv->set_policy_id("tls-everywhere");
  tv->set_count(3);
  auto* tp = r.add_trend();
  *tp->mutable_start() = TS("2025-03-03T00:00:00Z");
  *tp->mutable_end() = TS("2025-03-04T00:00:00Z");
  tp->set_total_evaluations(20);
  tp->set_compliance_rate(0.9);
  // Both ends print as "-", giving "trend -..-".
  tp = r.add_trend();  // a point without times
  tp->set_total_evaluations(0);
  return r;
}

// Renders one and the same reply through report and stats, then an empty reply through report.
TEST_F(AuditTest, ReportAndStatsText) {
  cp->Respond("PolicyService/GetComplianceReport", Report());
  RunResult report = Run({"report", "--framework", "cis", "--bucket", "24h", "--top-n", "5", "--since", "7d"});
  ASSERT_FALSE(report.err) << report.err.Message();
  // 0.87654 prints as 0.8765 with four decimals. Severities appear in the fixed order low to
  // critical, each followed by a space, which explains the blank before the line end.
  EXPECT_EQ(report.out,
            "period:      2025-03-03T00:00:00Z .. 2025-03-10T12:00:00Z\n"
            "evaluations: 120 (compliant 105 / non-compliant 15)\n"
            "rate:        0.8765\n"
            "by-severity: low=9 critical=2 \n"
            "TOP POLICY      DENIALS\n"
            "no-root         12\n"
            "tls-everywhere  3\n"
            "trend 2025-03-03T00:00:00Z..2025-03-04T00:00:00Z  rate=0.9000 (20 evals)\n"
            "trend -..-  rate=0.0000 (0 evals)\n");
  auto req = cp->Requests<v1::GetComplianceReportRequest>("PolicyService/GetComplianceReport").back();
  EXPECT_EQ(req.framework(), "cis");
  // 24h is 86,400,000,000,000 ns, too large for 32 bits, so the product starts from an int64_t.
  EXPECT_EQ(req.bucket_interval_ns(), int64_t{24} * 3600 * 1000000000);
  EXPECT_EQ(req.top_n(), 5);
  EXPECT_EQ(req.since().seconds(), kNow.Add(std::chrono::hours(-7 * 24)).Unix());
  EXPECT_FALSE(req.has_until());

  // The same reply gives the same first four lines, and the table and trend must be gone.
  RunResult stats = Run({"stats"});
  ASSERT_FALSE(stats.err) << stats.err.Message();
  EXPECT_EQ(stats.out,
            "period:      2025-03-03T00:00:00Z .. 2025-03-10T12:00:00Z\n"
            "evaluations: 120 (compliant 105 / non-compliant 15)\n"
            "rate:        0.8765\n"
            "by-severity: low=9 critical=2 \n");
  req = cp->Requests<v1::GetComplianceReportRequest>("PolicyService/GetComplianceReport").back();
  // Stats has no --top-n or --framework flag, so the request carries their empty values.
  EXPECT_EQ(req.top_n(), 0);
  EXPECT_EQ(req.framework(), "");

  // An empty report: no by-severity line, no table, no trend; absent
  // periods print "-".
  cp->Reset();
  cp->Respond("PolicyService/GetComplianceReport", v1::GetComplianceReportResponse());
  RunResult empty = Run({"report"});
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_EQ(empty.out,
            "period:      - .. -\n"
            "evaluations: 0 (compliant 0 / non-compliant 0)\n"
            "rate:        0.0000\n");
}

// The headline cut applies to text only, so the JSON of stats must still contain the policy stats
// and the trend.
TEST_F(AuditTest, StatsJSONShowsTheWholeResponse) {
  cp->Respond("PolicyService/GetComplianceReport", Report());
  RunResult r = Run({"stats", "-o", "json"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("\"policyStats\": ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"trend\": ["), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, 2), "{\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

// Three pages of two entries, each page naming the next.
void ProgramPages(testcontrolplane::Server& cp) {
  // The handler derives each page from the cursor alone: "" gives e0 and e1 and names "p1", "p1"
  // gives e2 and e3 and names "p2", and "p2" gives e4 and e5 with no successor.
  cp.Handle("PolicyService/GetAuditLog", [](const testcontrolplane::Call& call) {
    auto req = call.Request<v1::GetAuditLogRequest>();
    // Reads one digit after the "p", so this scheme works for page numbers 0 to 9 only.
    int page = req.cursor().empty() ? 0 : req.cursor()[1] - '0';
    v1::GetAuditLogResponse resp;
    for (int i = 0; i < 2; ++i) *resp.add_entries() = Entry("e" + std::to_string(page * 2 + i));
    if (page < 2) resp.set_next_cursor("p" + std::to_string(page + 1));
    return Reply().Send(resp);
  });
}

// Checks that three pages join into a single JSON array and that each page is requested with the
// same filter.
TEST_F(AuditTest, ExportPagesThroughTheWholeLog) {
  ProgramPages(*cp);
  RunResult r = Run({"export", "--format", "json", "--user", "alice", "--since", "1h", "--api-key", "k"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.out.front(), '[');
  ASSERT_EQ(r.out.substr(r.out.size() - 2), "]\n");
  // The only newline is the final character, so no page boundary shows in the output.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  for (int i = 0; i < 6; ++i) EXPECT_NE(r.out.find("\"id\":\"e" + std::to_string(i) + "\""), std::string::npos);
  // The policy type travels in capitals and is exported in its known form.
  EXPECT_NE(r.out.find("\"policy_type\":\"opa\""), std::string::npos);

  auto calls = cp->Calls("PolicyService/GetAuditLog");
  ASSERT_EQ(calls.size(), 3u);
  const char* cursors[] = {"", "p1", "p2"};
  // User, window and key must be repeated with every cursor. The equal since values show that the
  // window is not worked out again per page.
  for (size_t i = 0; i < 3; ++i) {
    auto req = calls[i].Request<v1::GetAuditLogRequest>();
    EXPECT_EQ(req.cursor(), cursors[i]);
    EXPECT_EQ(req.limit(), 0);  // the server chooses the page size
    EXPECT_EQ(req.user(), "alice");
    EXPECT_EQ(req.since().seconds(), kNow.Add(std::chrono::hours(-1)).Unix());
    EXPECT_EQ(calls[i].Header("authorization"), "Bearer k");
  }
}

TEST_F(AuditTest, ExportCSVToAFileReplacesItWhole) {
  ProgramPages(*cp);
  // Starts with mode 0644 and other content, so that both the replacement and the new mode can be
  // seen.
  std::string path = tmp.WriteFile("audit.csv", "earlier export\n", 0644);
  // The format name is accepted in capitals, unlike the values of -o.
  RunResult r = Run({"export", "--format", "CSV", "--output-file", path});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "");
  std::string csv = tmp.ReadFile("audit.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "id,timestamp,policy_id,policy_name,policy_type,resource_type,allowed,duration_ns,enforcement_mode,"
            "severity,user,action,violations_count,metadata");
  // The last entry of the last page. The empty field after "no-root" is the policy name, 0 is the
  // number of violations and {} is the empty metadata.
  EXPECT_NE(csv.find("\ne5,2025-03-01T14:05:09.75Z,no-root,,opa,file,false,1500,enforce,high,alice,apply,0,{}\n"),
            std::string::npos)
      << csv;
  // One header and six entries make seven lines; a header repeated per page would raise the count.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is the 0600 that export asks for, not the 0644 of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Also shows that no temporary file stays beside the target.
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"audit.csv"});
}

// Goes through four failures: a later page fails, the server cannot be reached, cursors repeat,
// and the directory does not exist. In the first three an earlier export is present and must
// survive unchanged.
TEST_F(AuditTest, FailedExportLeavesTheEarlierFile) {
  std::string path = tmp.WriteFile("audit.jsonl", "earlier export\n", 0644);
  // The second page fails after the first was written.
  v1::GetAuditLogResponse first;
  *first.add_entries() = Entry("e0");
  first.set_next_cursor("p1");
  // Replies are served in the order given: the first call gets the page, the second gets the
  // error.
  cp->Respond("PolicyService/GetAuditLog", first);
  cp->Respond("PolicyService/GetAuditLog", Reply::Error(apiv1::Code::kInternal, "store failed"));
  RunResult r = Run({"export", "--output-file", path});
  EXPECT_EQ(r.err.Message(), "GetAuditLog: rpc error: code = Internal desc = store failed");
  EXPECT_EQ(tmp.ReadFile("audit.jsonl"), "earlier export\n");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"audit.jsonl"});

  // No server at all.
  RunResult unreachable = cpclient::testing::Run(NewCommand({.Now = [] { return kNow; }}),
                                                 {"export", "--output-file", path, "--server", "127.0.0.1:1"});
  // rfind with position 0 tests for a prefix, as the rest of the message depends on the system.
  // The GetAuditLog prefix shows that the connection failure surfaces at the first call.
  EXPECT_EQ(unreachable.err.Message().rfind("GetAuditLog: rpc error: code = Unavailable", 0), 0u)
      << unreachable.err.Message();
  EXPECT_EQ(tmp.ReadFile("audit.jsonl"), "earlier export\n");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"audit.jsonl"});

  // Cursors that come round again (p1, p2, p1) would page for ever: the
  // export stops with an error and the earlier file stays.
  cp->Reset();
  for (const char* next : {"p1", "p2", "p1"}) {
    v1::GetAuditLogResponse page;
    *page.add_entries() = Entry("e0");
    page.set_next_cursor(next);
    cp->Respond("PolicyService/GetAuditLog", page);
  }
  // The cursors run "", "p1", "p2", and the third page names "p1" again, so the export stops there
  // instead of asking for that page twice.
  RunResult cycle = Run({"export", "--output-file", path});
  EXPECT_EQ(cycle.err.Message(), "GetAuditLog: the server sent page token \"p1\" again");
  EXPECT_EQ(tmp.ReadFile("audit.jsonl"), "earlier export\n");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"audit.jsonl"});

  // Fails while the output file is being created, before the server is contacted. Only the start
  // of the message is compared, since the reason comes from the system.
  RunResult no_dir = Run({"export", "--output-file", tmp.Join("missing/out.jsonl")});
  EXPECT_EQ(no_dir.err.Message().rfind("create " + tmp.Join("missing/out.jsonl") + ": open ", 0), 0u)
      << no_dir.err.Message();
}

// What stands at the path and cannot be replaced without harm (a pipe, a
// device such as /dev/null, a link to one such as /dev/stdout) gets the
// export written into it, and stays what it was.
TEST_F(AuditTest, ExportIntoAPipeOrDeviceWritesThrough) {
  ProgramPages(*cp);
  std::string fifo = tmp.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open before the export starts, so its open of the
  // pipe does not wait; six short lines fit in the pipe's buffer.
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Without this reader, opening the pipe for writing would block and the test would hang.
  ASSERT_GE(rfd, 0);
  RunResult r = Run({"export", "--output-file", fifo});
  // The pipe is drained only after Run has returned. The loop ends when read gives 0 at the end of
  // the data or a negative value on an error.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(rfd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(rfd);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Six entries in the default jsonl format make six lines, with no header.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 6) << got;
  EXPECT_EQ(got.rfind("{\"id\":\"e0\"", 0), 0u) << got;

  std::string dev = tmp.Join("null");
  // Device 1,3 is the null device on Linux. Creating a node needs the privilege for it, and
  // without that the test stops here.
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  std::string link = tmp.Join("stdout");
  ASSERT_EQ(::symlink(dev.c_str(), link.c_str()), 0);
  // The path is a link to a device, so the export has to follow it and must not put a regular file
  // in place of the link.
  RunResult to_link = Run({"export", "--format", "csv", "--output-file", link});
  ASSERT_FALSE(to_link.err) << to_link.err.Message();
  struct stat st;
  // lstat looks at the name itself; stat would follow the link and could not show that the link is
  // still there.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Just the three names made above remain, so writing through left no temporary file.
  EXPECT_EQ(tmp.List(), (std::vector<std::string>{"null", "pipe", "stdout"}));
}

// Applies all four redaction flags to one entry with metadata and a violation.
TEST_F(AuditTest, ExportRedacts) {
  v1::GetAuditLogResponse resp;
  v1::AuditEntry e = Entry("e1");
  (*e.mutable_metadata())["card"] = "4111 1111 1111";
  (*e.mutable_metadata())["token"] = "secret";
  auto* v = e.add_violations();
  v->set_rule("no-card");
  v->set_message("card 4111 seen");
  // The capitals and the trailing space must be normalised to "high" by the conversion.
  v->set_severity("HIGH ");
  v->set_actual("4111");
  *resp.add_entries() = e;
  cp->Respond("PolicyService/GetAuditLog", resp);
  // The pattern contains a comma on purpose: split there, it would no longer be one valid
  // expression.
  RunResult r = Run({"export", "--redact-key", "token", "--redact-pattern", "\\d{3,4}", "--redact-user",
                     "--redact-replacement", "#"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // "4111 1111 1111" holds three matches and becomes "# # #". The token key and the user are gone,
  // and so are the violation's empty fields, such as path and expected.
  EXPECT_EQ(r.out, R"({"id":"e1","timestamp":"2025-03-01T14:05:09.75Z","policy_id":"no-root","policy_type":"opa",)"
                   R"("resource_type":"file","allowed":false,"duration":1500,"violations":[{"rule":"no-card",)"
                   R"("message":"card # seen","severity":"high","actual":"#"}],"enforcement_mode":"enforce",)"
                   R"("severity":"high","action":"apply","metadata":{"card":"# # #"}})"
                   "\n");
}

// Covers normalised, refused and missing values in a direct conversion.
TEST(ProtoToAuditEntry, Conversion) {
  v1::AuditEntry m = Entry("e1");
  m.set_policy_name("No root");
  m.set_severity("HIGH ");
  m.set_enforcement_mode("block");  // refused: unknown
  (*m.mutable_metadata())["k"] = "v";
  auto* v = m.add_violations();
  v->set_rule("r");
  v->set_severity("urgent");
  // Must still give a second element in the result, equal to a default Violation.
  m.add_violations();  // an empty element
  vocab::AuditEntry e = ProtoToAuditEntry(m);
  EXPECT_EQ(e.ID, "e1");
  // The last argument is in nanoseconds, so 750000000 stands for the .750 seconds of the entry.
  EXPECT_EQ(e.Timestamp, timeutil::Time::Date(2025, 3, 1, 14, 5, 9, 750000000));
  EXPECT_EQ(e.PolicyName, "No root");
  EXPECT_EQ(e.PolicyType, vocab::kPolicyTypeOPA);
  EXPECT_EQ(e.Severity, vocab::Severity::High);
  EXPECT_EQ(e.EnforcementMode, vocab::EnforcementMode::Unknown);
  EXPECT_EQ(e.Duration.count(), 1500);
  ASSERT_EQ(e.Violations.size(), 2u);
  EXPECT_EQ(e.Violations[0].Severity, vocab::Severity::Unknown);
  // Holds because an empty severity text is refused and falls back to Unknown, as in a default
  // Violation.
  EXPECT_EQ(e.Violations[1], vocab::Violation{});
  EXPECT_EQ(e.Metadata, (std::map<std::string, std::string>{{"k", "v"}}));

  // An unrecognised policy type gives an empty type rather than an error.
  v1::AuditEntry unknown_type;
  unknown_type.set_policy_type("rego");
  EXPECT_TRUE(ProtoToAuditEntry(unknown_type).PolicyType.empty());
  // A missing timestamp must stay the zero time, not become 1970.
  EXPECT_TRUE(ProtoToAuditEntry(v1::AuditEntry()).Timestamp.IsZero());
}

}  // namespace
}  // namespace zeltra::cli::audit
