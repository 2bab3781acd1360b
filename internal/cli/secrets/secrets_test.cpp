/*
 * Tests get, put, delete and list from the command line to the wire and back, plus the bearer key
 * on the whole command tree, with the program run in-process against the test control plane `cp`.
 * Most tests set a reply, run a command, and compare the printed text and the request received.
 * Several are tables of cases run in a loop over one reply, so the latest request is taken with
 * back(). RefusedBeforeAnyCall works the other way round: it sets no reply and ends by checking
 * that no request arrived.
 */
#include "internal/cli/secrets/secrets.h"

#include "internal/cli/secrets/secrets_testing.h"

namespace zeltra::cli::secrets {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::SecretsTest;
using testing::TS;

// Labels and data go in against key order, so output in the order a, z and a, b shows that the
// commands sort. updated_at is left unset to bring out the dash.
v1::GetSecretResponse Secret() {
  v1::GetSecretResponse r;
  auto* m = r.mutable_metadata();
  m->set_path("app/db");
  m->set_version("3");
  (*m->mutable_labels())["z"] = "1";
  (*m->mutable_labels())["a"] = "2";
  *m->mutable_created_at() = TS("2025-03-01T14:05:09.5Z");
  *m->mutable_expires_at() = TS("2026-01-01T00:00:00Z");  // shown only in JSON
  (*r.mutable_data())["b"] = "pw2";
  (*r.mutable_data())["a"] = "pw1";
  return r;
}

// The half second of created_at is cut off, and expires_at has no row.
const char kGetTable[] =
    "FIELD       VALUE\n"
    "path        app/db\n"
    "version     3\n"
    "labels      a=2,z=1\n"
    "created_at  2025-03-01T14:05:09Z\n"
    "updated_at  \u2014\n";

// Each entry carries the flags its command insists on, or it would be refused before the call:
// verify, for one, needs both a message and a signature. A new command that calls the server
// belongs in this list.
TEST_F(SecretsTest, BearerKeyOnEveryCommand) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"get", "p"}, "SecretsService/GetSecret"},
      {{"put", "p", "--data", "k=v"}, "SecretsService/WriteSecret"},
      {{"delete", "p"}, "SecretsService/DeleteSecret"},
      {{"list"}, "SecretsService/ListSecrets"},
      {{"leases", "list"}, "SecretsService/ListLeases"},
      {{"leases", "get", "l"}, "SecretsService/GetLease"},
      {{"leases", "renew", "l"}, "SecretsService/RenewLease"},
      {{"leases", "revoke", "l"}, "SecretsService/RevokeLease"},
      {{"transit", "encrypt", "k", "--plaintext", "x"}, "SecretsService/Encrypt"},
      {{"transit", "decrypt", "k", "--ciphertext", "c"}, "SecretsService/Decrypt"},
      {{"transit", "sign", "k", "--message", "m"}, "SecretsService/Sign"},
      {{"transit", "verify", "k", "--message", "m", "--signature", "s"}, "SecretsService/Verify"},
  };
  ExpectKeysSent(commands, {{"k", std::nullopt, "Bearer k"}, {"", std::nullopt, ""}});
}

TEST_F(SecretsTest, GetMasksUnlessAsked) {
  // This one reply serves all the runs of the test, in both forms, masked and clear.
  cp->Respond("SecretsService/GetSecret", Secret());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The hint about --show-cleartext belongs to the masked form only. The blank line before DATA is
  // there in both.
  const Case cases[] = {
      {{"get", "app/db"},
       std::string(kGetTable) + "\nDATA\na=***\nb=***\n\n(use --show-cleartext to print data values)\n"},
      {{"get", "app/db", "--show-cleartext"}, std::string(kGetTable) + "\nDATA\na=pw1\nb=pw2\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.want);
  }

  // JSON masks the same way: a secret is never shown unasked.
  auto masked = Run({"get", "app/db", "-o", "json"});
  ASSERT_FALSE(masked.err) << masked.err.Message();
  // Looks for the value anywhere in the output, not just under "data"; the next check then makes
  // sure the keys are still there with the mask in place.
  EXPECT_EQ(masked.out.find("pw1"), std::string::npos) << masked.out;
  EXPECT_NE(masked.out.find("\"data\": {\n    \"a\": \"***\",\n    \"b\": \"***\"\n  }"), std::string::npos)
      << masked.out;
  // JSON carries the whole reply, including fields the table leaves out.
  EXPECT_NE(masked.out.find("\"expiresAt\": \"2026-01-01T00:00:00Z\""), std::string::npos);
  auto clear = Run({"get", "app/db", "-o", "json", "--show-cleartext"});
  EXPECT_NE(clear.out.find("\"data\": {\n    \"a\": \"pw1\",\n    \"b\": \"pw2\"\n  }"), std::string::npos)
      << clear.out;
}

TEST_F(SecretsTest, GetRequestAndSparseAnswers) {
  // With a path alone, the version and labels rows disappear while both times stay as dashes.
  v1::GetSecretResponse bare;
  bare.mutable_metadata()->set_path("app/x");
  cp->Respond("SecretsService/GetSecret", bare);
  auto r = Run({"get", "app/x", "--api-key", "k"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "FIELD       VALUE\n"
            "path        app/x\n"
            "created_at  \u2014\n"
            "updated_at  \u2014\n");
  // --refresh sends exactly what a run without it sends.
  ASSERT_FALSE(Run({"get", "app/x", "--version", "7", "--refresh"}).err);
  ASSERT_FALSE(Run({"get", "app/x", "--version", "7"}).err);
  auto calls = cp->Calls("SecretsService/GetSecret");
  // In order: the plain run, the one with --refresh, and the same command without it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(calls[0].Request<v1::GetSecretRequest>().version(), "");
  // Comparing the serialised bytes catches a difference in any field, including one added to the
  // request later.
  EXPECT_EQ(calls[1].Request<v1::GetSecretRequest>().SerializeAsString(),
            calls[2].Request<v1::GetSecretRequest>().SerializeAsString());
  EXPECT_EQ(calls[1].Request<v1::GetSecretRequest>().version(), "7");

  cp->Reset();
  // Data without metadata counts as no secret, and --show-cleartext does not change that.
  v1::GetSecretResponse data_only;
  (*data_only.mutable_data())["a"] = "pw";
  cp->Respond("SecretsService/GetSecret", data_only);
  EXPECT_EQ(Run({"get", "app/x", "--show-cleartext"}).out, "no secret returned\n");
}

TEST_F(SecretsTest, PutRequest) {
  v1::WriteSecretResponse resp;
  resp.mutable_metadata()->set_path("app/db");
  resp.mutable_metadata()->set_version("4");
  *resp.mutable_metadata()->mutable_updated_at() = TS("2025-03-01T14:05:09Z");
  cp->Respond("SecretsService/WriteSecret", resp);
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> data, labels;
    int ttl;
  };
  // The first case splits "pass=a=b,empty=" at the comma, then each part at its first '=', giving
  // pass → "a=b" and empty → "". The second shows the last duplicate winning, the third that CSV
  // quotes protect a comma. The ttl cases cut 1500ms to 1 and 999ms to 0, and let a negative
  // duration through.
  const Case cases[] = {
      {{"--data", "user=app", "--data", "pass=a=b,empty="}, {{"user", "app"}, {"pass", "a=b"}, {"empty", ""}}, {}, 0},
      {{"--data", "k=1", "--data", "k=2", "--label", "env=prod,tier=db"},
       {{"k", "2"}},
       {{"env", "prod"}, {"tier", "db"}},
       0},
      {{"--data", "\"csv=a,b\"", "--ttl", "1500ms"}, {{"csv", "a,b"}}, {}, 1},
      {{"--data", "k=v", "--ttl", "999ms"}, {{"k", "v"}}, {}, 0},
      {{"--data", "k=v", "--ttl", "-90s"}, {{"k", "v"}}, {}, -90},
      {{"--data", ""}, {}, {}, 0},  // given, but no entries
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"put", "app/db"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Run(args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out,
              "FIELD       VALUE\n"
              "path        app/db\n"
              "version     4\n"
              "updated_at  2025-03-01T14:05:09Z\n");
    // Requests pile up over the loop, so the last one belongs to this case.
    auto req = cp->Requests<v1::WriteSecretRequest>("SecretsService/WriteSecret").back();
    EXPECT_EQ(req.path(), "app/db");
    using Map = std::map<std::string, std::string>;
    // Copied into std::map so that the comparison does not depend on the order of the protobuf
    // map. On failure extra[1], the first --data value, names the case.
    EXPECT_EQ(Map(req.data().begin(), req.data().end()), c.data) << c.extra[1];
    EXPECT_EQ(Map(req.labels().begin(), req.labels().end()), c.labels);
    EXPECT_EQ(req.ttl_seconds(), c.ttl) << c.extra.back();
  }

  cp->Reset();
  cp->Respond("SecretsService/WriteSecret", v1::WriteSecretResponse());
  EXPECT_EQ(Run({"put", "p", "--data", "k=v"}).out, "secret written\n");
  // No version in this reply, so its row is missing. created_at would not be shown for put even if
  // it were set.
  v1::WriteSecretResponse labelled;
  labelled.mutable_metadata()->set_path("p");
  (*labelled.mutable_metadata()->mutable_labels())["b"] = "2";
  (*labelled.mutable_metadata()->mutable_labels())["a"] = "1";
  cp->Reset();
  cp->Respond("SecretsService/WriteSecret", labelled);
  EXPECT_EQ(Run({"put", "p", "--data", "k=v"}).out,
            "FIELD       VALUE\n"
            "path        p\n"
            "labels      a=1,b=2\n"
            "updated_at  \u2014\n");
}

TEST_F(SecretsTest, RefusedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The refusals come from different places: the entry parsers, the duration conversion, the check
  // of --output and the argument count. The exact wording is compared, so a changed message must
  // be changed here too.
  const Case cases[] = {
      // The entry is not quoted: it may be the secret itself.
      {{"put", "p", "--data", "k=v", "--data", "hunter2"},
       "invalid --data entry #2 (want key=value; the entry is not shown)"},
      {{"put", "p", "--data", "=hunter2"}, "invalid --data entry #1 (want key=value; the entry is not shown)"},
      {{"put", "p", "--data", "k=v", "--label", "env"}, "invalid --data / --label entry \"env\" (want key=value)"},
      {{"put", "p", "--data", "k=v", "--ttl", "600000h"}, "--ttl 600000h0m0s does not fit in 32-bit seconds"},
      {{"get", "p", "-o", "yaml"}, "secrets: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"list", "-o", "jsonlines"}, "secrets: invalid --output \"jsonlines\" (want \"table\" or \"json\")"},
      {{"get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"delete"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0];
    // Checked for every case, so the value cannot slip into a message by another route.
    EXPECT_EQ(r.err.Message().find("hunter2"), std::string::npos);
  }
  // The command library words this error, so only the quoted flag name is looked for.
  auto missing = Run({"put", "p"});
  EXPECT_NE(missing.err.Message().find("\"data\""), std::string::npos) << missing.err.Message();
  // One check at the end is enough: nothing was reset, so a call from any run above would still be
  // recorded.
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(SecretsTest, CallFailuresWriteNothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get", "p"}, "GetSecret"},
      {{"put", "p", "--data", "k=v"}, "WriteSecret"},
      {{"delete", "p"}, "DeleteSecret"},
      {{"list"}, "ListSecrets"},
  };
  for (const auto& [args, method] : cases) {
    // `method` serves twice: in the path of the reply and as the prefix expected in the error.
    cp->Respond("SecretsService/" + method, Reply::Error(apiv1::Code::kPermissionDenied, "denied"));
    auto r = Run(args);
    EXPECT_EQ(r.err.Message(), method + ": rpc error: code = PermissionDenied desc = denied");
    // Output starts only after the call has succeeded, so a script never reads a partial result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SecretsTest, DeleteAndList) {
  cp->Respond("SecretsService/DeleteSecret", v1::DeleteSecretResponse());
  // Without the C++ escapes, the expected line is: deleted "app/\"db\"".
  EXPECT_EQ(Run({"delete", "app/\"db\""}).out, "deleted \"app/\\\"db\\\"\"\n");
  EXPECT_EQ(Run({"delete", "app/db", "-o", "json"}).out, "{}\n");
  // The last request is that of the JSON run, whose path has no quotes.
  auto del = cp->Requests<v1::DeleteSecretRequest>("SecretsService/DeleteSecret").back();
  EXPECT_EQ(del.path(), "app/db");
  EXPECT_EQ(del.version(), "");

  v1::ListSecretsResponse resp;
  auto* a = resp.add_secrets();
  a->set_path("app/db");
  a->set_version("3");
  (*a->mutable_labels())["z"] = "1";
  (*a->mutable_labels())["a"] = "2";
  *a->mutable_updated_at() = TS("2025-03-01T14:05:09Z");
  // This path has 7 characters but 9 bytes in UTF-8. Padding by bytes would shift the columns
  // after it.
  resp.add_secrets()->set_path("app/\u00e9t\u00e9");
  // The quote inside the token checks that the hint escapes it.
  resp.set_next_page_token("n\"2");
  // Not in the table; the JSON run below finds it.
  resp.set_total_count(9);
  cp->Respond("SecretsService/ListSecrets", resp);
  auto r = Run({"list", "--prefix", "app/", "--page-size", "2", "--page-token", "n1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // Columns count characters: "été" and "—" are as wide as they look.
  EXPECT_EQ(r.out,
            "PATH     VERSION  LABELS   UPDATED\n"
            "app/db   3        a=2,z=1  2025-03-01T14:05:09Z\n"
            "app/\u00e9t\u00e9  \u2014        \u2014        \u2014\n"
            "\n"
            "--page-token \"n\\\"2\" to fetch the next page\n");
  auto req = cp->Requests<v1::ListSecretsRequest>("SecretsService/ListSecrets").back();
  EXPECT_EQ(req.path_prefix(), "app/");
  EXPECT_EQ(req.page_size(), 2);
  EXPECT_EQ(req.page_token(), "n1");
  EXPECT_NE(Run({"list", "-o", "json"}).out.find("\"totalCount\": 9"), std::string::npos);

  cp->Reset();
  v1::ListSecretsResponse empty;
  // A token alone does not bring out the next-page hint when the page has no entries.
  empty.set_next_page_token("t");
  cp->Respond("SecretsService/ListSecrets", empty);
  EXPECT_EQ(Run({"list"}).out, "no secrets\n");
}

}  // namespace
}  // namespace zeltra::cli::secrets
