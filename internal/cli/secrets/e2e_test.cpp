// zeltra-secrets as a user runs it, against a control plane started by the
// test.
#include <gtest/gtest.h>

#include "tests/controlplane/controlplane.h"
#include "tests/support/program.h"
#include "zeltrane/core/v1/secrets.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;

// Runs the built programs against a server inside the test. The get command is tried both through
// zeltractl and through zeltra-secrets.
TEST(SecretsE2E, VersionAndGet) {
  auto v = testsupport::RunProgram("zeltra-secrets", {"--version"});
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out.rfind("zeltra-secrets ", 0), 0u) << v.out;

  auto s = testcontrolplane::Server::Start();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& cp = *s;
  v1::GetSecretResponse resp;
  // created_at is left unset on purpose, so the table below must show a dash for it, while
  // 1740837909 seconds must appear as 2025-03-01T14:05:09Z.
  resp.mutable_metadata()->set_path("app/db");
  resp.mutable_metadata()->mutable_updated_at()->set_seconds(1740837909);
  (*resp.mutable_data())["password"] = "hunter2";
  cp->Respond("SecretsService/GetSecret", resp);

  auto r = testsupport::RunProgram("zeltractl", {"secrets", "get", "app/db", "--server", cp->address()},
                                   {.env = {"ZELTRA_API_KEY=k"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "FIELD       VALUE\n"
            "path        app/db\n"
            "created_at  \u2014\n"
            "updated_at  2025-03-01T14:05:09Z\n"
            "\n"
            "DATA\n"
            "password=***\n"
            "\n"
            "(use --show-cleartext to print data values)\n");
  // Read before the second program runs, so the count covers the zeltractl call alone. The key
  // from its environment must arrive as a bearer token.
  auto calls = cp->Calls("SecretsService/GetSecret");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(calls[0].Request<v1::GetSecretRequest>().path(), "app/db");

  auto json = testsupport::RunProgram("zeltra-secrets", {"get", "app/db", "-o", "json", "--server", cp->address()});
  EXPECT_EQ(json.code, 0) << json.err;
  // Masking applies to JSON output as well: without --show-cleartext the value must not appear.
  EXPECT_EQ(json.out.find("hunter2"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace zeltra
