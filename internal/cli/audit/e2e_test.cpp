// zeltra-audit as a user runs it: the built program, directly and through
// zeltractl, against a control plane started by the test.
#include <gtest/gtest.h>

#include "tests/controlplane/fixture.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/policy.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;

// Runs the built zeltra-audit program and checks its exit code, stdout and stderr, so that
// argument handling, the plug-in call and the request to the server are tested together. The
// fixture supplies cp, a control plane that answers with what a test hands to Respond and records
// the calls it receives. A test sets its answer before it starts the program and looks at the
// recorded calls afterwards.
class AuditE2E : public testcontrolplane::ServerTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(AuditE2E, VersionText) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-v"}}) {
    auto r = testsupport::RunProgram("zeltra-audit", args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("zeltra-audit ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\ncommit: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nbuilt:  "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AuditE2E, ExportCSVThroughZeltractl) {
  v1::GetAuditLogResponse page;
  auto* e = page.add_entries();
  e->set_id("e1");
  // 1740837909 seconds after the epoch is 2025-03-01T14:05:09Z, the text expected in the row
  // below.
  e->mutable_timestamp()->set_seconds(1740837909);
  e->set_policy_id("no-root");
  e->set_policy_type("cel");
  e->set_allowed(true);
  e->set_duration_ns(42);
  e->set_enforcement_mode("audit");
  e->set_severity("low");
  e->set_user("alice");
  e->set_action("apply");
  (*e->mutable_metadata())["host"] = "web-1";
  cp->Respond("PolicyService/GetAuditLog", page);

  // zeltractl runs the plug-in found beside it on PATH.
  auto r = testsupport::RunProgram("zeltractl",
                                   {"audit", "export", "--format", "csv", "--server", cp->address(), "--redact-user"},
                                   {.env = {"ZELTRA_API_KEY=k"}, .dir = dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  // policy_name and resource_type were left unset, so their cells are empty; user was set, but
  // --redact-user blanks it. The metadata cell is JSON inside CSV quoting, so its own quotes are
  // doubled.
  EXPECT_EQ(r.out,
            "id,timestamp,policy_id,policy_name,policy_type,resource_type,allowed,duration_ns,enforcement_mode,"
            "severity,user,action,violations_count,metadata\n"
            "e1,2025-03-01T14:05:09Z,no-root,,cel,,true,42,audit,low,,apply,0,\"{\"\"host\"\":\"\"web-1\"\"}\"\n");
  EXPECT_EQ(r.err, "");
  auto calls = cp->Calls("PolicyService/GetAuditLog");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
}

TEST_F(AuditE2E, FailingRunShowsTheParserReportThenTheErrorLine) {
  auto r = testsupport::RunProgram("zeltra-audit", {"log", "-o", "yaml", "--server", cp->address()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg = "audit: invalid --output \"yaml\" (want \"table\" or \"json\")";
  EXPECT_EQ(r.err.rfind("Error: " + msg + "\nUsage:\n  zeltra-audit log [flags]\n", 0), 0u) << r.err;
  // The 8 is "error: " (7 characters) plus the newline, so this compares exactly the end of
  // stderr.
  EXPECT_EQ(r.err.substr(r.err.size() - msg.size() - 8), "error: " + msg + "\n") << r.err;
  // The format is refused before a request is sent.
  EXPECT_TRUE(cp->Calls().empty());
}

}  // namespace
}  // namespace zeltra
