/*
 * Runs the `ca` subcommands info, rotate-signing, export and encrypt against a control plane with
 * scripted replies, and compares output and error text exactly or by telling fragments. SetUp
 * gives each test a fresh CA directory whose signing certificate serves both as the reply to
 * ExportCA and as input for sealing. Expected validity dates come from the openssl command, so
 * they do not depend on the code under test. Replies must be registered before Run, and the loops
 * call Reset between cases so that one case's replies and recorded calls do not reach the next.
 * The encrypt tests work on the local files.
 */
#include <sys/stat.h>

#include <ctime>

#include "internal/cli/identity/identity.h"
#include "internal/cli/identity/identity_testing.h"
#include "internal/identity/sealed.h"
#include "internal/identity/testing/testca.h"
#include "zeltrane/core/v1/identity.pb.h"

namespace zeltra::cli::identity {
namespace {

namespace v1 = zeltrane::core::v1;
namespace idt = ::zeltra::identity::testing;
using testcontrolplane::Reply;
using testing::IdentityTest;
using testing::TS;

// A certificate's validity as openssl itself reports it: Unix seconds.
std::pair<int64_t, int64_t> OpenSSLDates(const std::string& dir, const std::string& cert) {
  // openssl prints one `notBefore=...` and one `notAfter=...` line, which the lambda below finds
  // by key in any order.
  auto out = idt::OpenSSLOutput(dir, {"x509", "-in", cert, "-noout", "-startdate", "-enddate"});
  EXPECT_TRUE(out.ok());
  auto parse = [&](const std::string& key) -> int64_t {
    size_t at = out->find(key + "=");
    // Zero stands for a label that is missing or a date that does not parse; SetUp stops the test
    // when notBefore comes back as zero.
    if (at == std::string::npos) return 0;
    struct tm tm {};
    // The pointer skips the key and its "=", so parsing starts at the month name. Text after GMT,
    // here the line break, is left unread.
    if (!strptime(out->c_str() + at + key.size() + 1, "%b %d %H:%M:%S %Y GMT", &tm)) return 0;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone and the
    // expected dates would differ from machine to machine.
    return timegm(&tm);
  };
  return {parse("notBefore"), parse("notAfter")};
}

// Writes the seconds in the form the info table uses: 0 gives "1970-01-01T00:00:00Z". Those 20
// characters and the final NUL fit well within the buffer.
std::string RFC3339(int64_t unix) {
  char buf[32];
  time_t t = unix;
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Holds what the tests share: the CA directory, the signing certificate's PEM text, and its
// validity in Unix seconds as openssl reads it.
class CATest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    ca = tmp.MakeDir("ca", 0700);
    // MakeCADir returns an error that tests true on failure, hence ASSERT_FALSE. The second
    // algorithm is the signing CA's, which is where "RSA-2048" in the expected tables comes from.
    ASSERT_FALSE(idt::MakeCADir(ca, idt::KeyAlg::EC, idt::KeyAlg::RSA));
    signing_pem = tmp.ReadFile("ca/signing-cert.pem");
    std::tie(not_before, not_after) = OpenSSLDates(ca, "signing-cert.pem");
    // Without this check a failed date parse would surface later as a puzzling difference in a
    // whole table.
    ASSERT_NE(not_before, 0);
  }
  // Wraps text as an ExportCA reply without checking it, so tests can also send a private key,
  // JSON or an empty string in the pem field.
  v1::ExportCAResponse Exported(const std::string& pem) {
    v1::ExportCAResponse r;
    r.set_pem(pem);
    return r;
  }
  std::string ca, signing_pem;
  int64_t not_before = 0, not_after = 0;
};

// The root rows and the kid must come from GetCAInfo, while the signing rows must come from
// parsing the PEM that ExportCA returns. The two sources disagree about the signing subject on
// purpose, so reading the wrong one fails the comparison.
TEST_F(CATest, InfoTable) {
  v1::GetCAInfoResponse info;
  info.set_trust_domain("zeltra.test");
  info.set_jwt_kid("kid-7");
  v1::CACertInfo* root = info.mutable_root();
  root->set_subject("CN=Zeltra Root CA,O=Zeltrane");
  root->set_serial("c0ffee");
  root->set_key_type("ECDSA-P-256");
  *root->mutable_not_before() = TS("2025-01-01T00:00:00Z");
  *root->mutable_not_after() = TS("2035-01-01T00:00:00Z");
  // What the server says of the signing CA is not what is shown.
  info.mutable_signing()->set_subject("CN=stale");
  cp->Respond("IdentityService/GetCAInfo", info);
  cp->Respond("IdentityService/ExportCA", Exported(signing_pem));
  auto r = Run({"ca", "info"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The first column is as wide as "Signing not-before", 18 characters, plus a gap of two. Blank
  // separator rows are padded too, which is why they hold 20 spaces.
  EXPECT_EQ(r.out,
            "FIELD               VALUE\n"
            "TrustDomain         zeltra.test\n"
            "JWT kid             kid-7\n"
            "                    \n"
            "Root subject        CN=Zeltra Root CA,O=Zeltrane\n"
            "Root serial         c0ffee\n"
            "Root key type       ECDSA-P-256\n"
            "Root not-before     2025-01-01T00:00:00Z\n"
            "Root not-after      2035-01-01T00:00:00Z\n"
            "                    \n"
            "Signing subject     CN=signing CA,O=Zeltrane\n"
            "Signing serial      2a\n"
            "Signing key type    RSA-2048\n"
            "Signing not-before  " +
                RFC3339(not_before) +
                "\n"
                "Signing not-after   " +
                RFC3339(not_after) + "\n");
  // The request is checked as well as the output, since the scripted reply would be the same
  // whichever certificate was asked for.
  auto export_req = cp->Requests<v1::ExportCARequest>("IdentityService/ExportCA");
  ASSERT_EQ(export_req.size(), 1u);
  EXPECT_EQ(export_req[0].what(), v1::ExportCARequest::WHAT_SIGNING);
  // Both calls on one connection.
  EXPECT_EQ(cp->Calls().size(), 2u);
}

// With no root in the reply, the table keeps the subject, serial and key type rows empty but drops
// both root date rows, and JSON writes the root as null. The signing part is complete in both
// forms because it comes from the exported certificate.
TEST_F(CATest, InfoWithoutRootAndAsJSON) {
  cp->Respond("IdentityService/GetCAInfo", v1::GetCAInfoResponse());
  cp->Respond("IdentityService/ExportCA", Exported(signing_pem));
  auto r = Run({"ca", "info"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "FIELD               VALUE\n"
            "TrustDomain         \n"
            "JWT kid             \n"
            "                    \n"
            "Root subject        \n"
            "Root serial         \n"
            "Root key type       \n"
            "                    \n"
            "Signing subject     CN=signing CA,O=Zeltrane\n"
            "Signing serial      2a\n"
            "Signing key type    RSA-2048\n"
            "Signing not-before  " +
                RFC3339(not_before) +
                "\n"
                "Signing not-after   " +
                RFC3339(not_after) + "\n");

  // The replies registered above also serve this second run. The JSON has snake_case keys and
  // writes times as objects with seconds, unlike the RFC 3339 text of the table.
  auto json = Run({"ca", "info", "-o", "json"});
  ASSERT_FALSE(json.err) << json.err.Message();
  EXPECT_EQ(json.out,
            "{\n"
            "  \"trust_domain\": \"\",\n"
            "  \"root\": null,\n"
            "  \"signing\": {\n"
            "    \"subject\": \"CN=signing CA,O=Zeltrane\",\n"
            "    \"serial\": \"2a\",\n"
            "    \"not_before\": {\n"
            "      \"seconds\": " +
                std::to_string(not_before) +
                "\n"
                "    },\n"
                "    \"not_after\": {\n"
                "      \"seconds\": " +
                std::to_string(not_after) +
                "\n"
                "    },\n"
                "    \"key_type\": \"RSA-2048\"\n"
                "  },\n"
                "  \"jwt_kid\": \"\"\n"
                "}\n");

  // A root with an empty serial and a zero-valued time: keys left out, an
  // empty object for the time.
  v1::GetCAInfoResponse info;
  info.set_jwt_kid("k");
  info.mutable_root()->set_subject("CN=r");
  // Calling the mutable accessor is enough to make the field present, though its value stays zero.
  // That is the difference between an empty object and a missing key in the JSON.
  info.mutable_root()->mutable_not_before();
  info.mutable_root()->mutable_not_after()->set_nanos(5);
  cp->Reset();
  cp->Respond("IdentityService/GetCAInfo", info);
  cp->Respond("IdentityService/ExportCA", Exported(signing_pem));
  json = Run({"ca", "info", "-o", "json"});
  ASSERT_FALSE(json.err) << json.err.Message();
  const std::string root_part =
      "  \"root\": {\n"
      "    \"subject\": \"CN=r\",\n"
      "    \"not_before\": {},\n"
      "    \"not_after\": {\n"
      "      \"nanos\": 5\n"
      "    }\n"
      "  },\n";
  // Only the root fragment is compared, with the whole output printed on failure. Since the
  // fragment is contiguous, a serial or key_type key inside the root object would break the match.
  EXPECT_NE(json.out.find(root_part), std::string::npos) << json.out;
}

// GetCAInfo succeeds in each case, so the error arises from the second call or from parsing its
// PEM. The third case has valid PEM framing and base64, but the decoded bytes are no certificate,
// which separates a PEM failure from an X.509 one.
TEST_F(CATest, InfoRefusesWhatIsNotACertificate) {
  const std::string key_pem = tmp.ReadFile("ca/signing-key.pem");
  const std::pair<Reply, std::string> cases[] = {
      {Reply().Send(Exported("")), "parse signing cert: expected CERTIFICATE PEM block, got <nil>"},
      // A key exported by mistake is named by its type; its bytes stay out
      // of the message.
      {Reply().Send(Exported(key_pem)),
       "parse signing cert: expected CERTIFICATE PEM block, got \"PRIVATE KEY\" block"},
      {Reply().Send(Exported("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")),
       "parse signing cert: parse: x509: malformed certificate"},
      {Reply::Error(apiv1::Code::kUnavailable, "down"), "ExportCA SIGNING: rpc error: code = Unavailable desc = down"},
  };
  for (const auto& [reply, err] : cases) {
    cp->Reset();
    cp->Respond("IdentityService/GetCAInfo", v1::GetCAInfoResponse());
    cp->Respond("IdentityService/ExportCA", reply);
    auto r = Run({"ca", "info"});
    ASSERT_TRUE(r.err) << err;
    EXPECT_EQ(r.err.Message(), err);
    // Empty output shows that the command does not print the GetCAInfo half before it knows that
    // the signing certificate can be read.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CATest, RotateAndExport) {
  v1::RotateSigningCAResponse rotated;
  rotated.set_new_jwt_kid("kid-8");
  rotated.mutable_new_signing()->set_subject("CN=signing CA 2");
  // A bundle export carries JSON text in the same pem field. Plain output passes it through as it
  // is, while `-o json` has to escape its quotes.
  const std::string jwks = "{\"keys\":[{\"kty\":\"EC\",\"kid\":\"kid-8\"}]}";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    // Held through the protobuf base class so that one table can mix replies of different message
    // types.
    std::shared_ptr<google::protobuf::Message> resp;
    int what;  // ExportCA's `what`, 0 for other calls
    std::string out;
  };
  const Case cases[] = {
      {{"ca", "rotate-signing"},
       "RotateSigningCA",
       std::make_shared<v1::RotateSigningCAResponse>(rotated),
       0,
       "signing CA rotated\nnew JWT kid: kid-8\n"},
      {{"ca", "rotate-signing", "-o", "json"},
       "RotateSigningCA",
       std::make_shared<v1::RotateSigningCAResponse>(rotated),
       0,
       "{\n  \"newSigning\": {\n    \"subject\": \"CN=signing CA 2\"\n  },\n  \"newJwtKid\": \"kid-8\"\n}\n"},
      {{"ca", "export"}, "ExportCA", std::make_shared<v1::ExportCAResponse>(Exported(signing_pem)), 1, signing_pem},
      {{"ca", "export", "--what", "signing"},
       "ExportCA",
       std::make_shared<v1::ExportCAResponse>(Exported("pem-bytes")),
       2,
       "pem-bytes"},
      {{"ca", "export", "--what", "bundle"},
       "ExportCA",
       std::make_shared<v1::ExportCAResponse>(Exported(jwks)),
       3,
       jwks},
      {{"ca", "export", "--what", "bundle", "-o", "json"},
       "ExportCA",
       std::make_shared<v1::ExportCAResponse>(Exported(jwks)),
       3,
       "{\n  \"pem\": \"{\\\"keys\\\":[{\\\"kty\\\":\\\"EC\\\",\\\"kid\\\":\\\"kid-8\\\"}]}\",\n  \"what\": "
       "\"bundle\"\n}\n"},
  };
  // Plain export must print the reply byte for byte: "pem-bytes" comes out with no line break
  // added. The first export case passes no --what and still expects 1, which pins root as the
  // default.
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("IdentityService/" + c.method, *c.resp);
    auto r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
    if (c.what != 0) {
      EXPECT_EQ(cp->Requests<v1::ExportCARequest>("IdentityService/ExportCA").at(0).what(), c.what);
    }
  }
  // The value is matched by case, so "Root" is refused although "root" is allowed. Reset clears
  // the calls of the last case, so the empty list proves that the refusal comes before any
  // request.
  cp->Reset();
  auto r = Run({"ca", "export", "--what", "Root"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "identity: --what \"Root\" must be one of root | signing | bundle");
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(CATest, EncryptSealsTheDirectory) {
  // 64 hex digits make a 32-byte key. The test resolves the same source itself to learn the
  // fingerprint that the command should print.
  const std::string hex(64, 'a');
  env.Set("MK", hex);
  const std::string fingerprint = (*masterkey::Resolve("env:MK")).Fingerprint();
  // Read before the run, because encrypt replaces the file in place and the size check below needs
  // the original length.
  const std::string root_key = tmp.ReadFile("ca/root-key.pem");
  // -o is not looked at: the same two lines in any form.
  auto r = Run({"ca", "encrypt", "--storage-path", ca, "--key", "env:MK", "-o", "json"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "encrypted 2 CA key pair(s) under " + ca + " (key fingerprint " + fingerprint +
                       "): [root signing]\n"
                       "set identity.encryption_key to this same source in the server config to load it.\n");
  EXPECT_EQ(r.err_text, "");
  EXPECT_TRUE(cp->Calls().empty());
  const std::string sealed = tmp.ReadFile("ca/root-key.pem");
  // The sealed file is longer than the PEM text by a fixed overhead, whatever the key's size, so
  // the text is neither compressed nor padded.
  EXPECT_EQ(sealed.size(), root_key.size() + ::zeltra::identity::kSealedKeyOverhead);
  // The length 17 is spelled out because the prefix contains NUL bytes: 13 letters and dashes,
  // three NULs and one more byte. Built from a plain C string, it would end after the 13th
  // character and check less.
  EXPECT_EQ(sealed.rfind(std::string("ZELTRA-CA-KEY\0\0\0\x01", 17), 0), 0u);

  // A second run names the sealed key file and changes nothing.
  r = Run({"ca", "encrypt", "--storage-path", ca, "--key", "env:MK"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "identity: invalid CA storage: root-key.pem is already encrypted");
  // The sealed bytes must be identical, since sealing the result a second time would leave a file
  // that one opening does not turn back into a PEM key.
  EXPECT_EQ(tmp.ReadFile("ca/root-key.pem"), sealed);
}

// Removing both signing files leaves a directory with only a root pair, which encrypt accepts and
// reports as one pair.
TEST_F(CATest, EncryptInlineKeyWarnsAndRefusalsComeFirst) {
  ::unlink((ca + "/signing-key.pem").c_str());
  ::unlink((ca + "/signing-cert.pem").c_str());
  auto r = Run({"ca", "encrypt", "--storage-path", ca, "--key", "inline:" + std::string(64, 'b')});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("encrypted 1 CA key pair(s) under " + ca), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): [root]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err_text,
            "warning: --key inline: puts the master key in the process list and shell history; prefer env:VAR or "
            "file:/path\n");
  // The warning must name the habit without repeating the key itself.
  EXPECT_EQ(r.err_text.find(std::string(64, 'b')), std::string::npos);

  const std::string missing = tmp.Join("no-such-ca");
  // The directory does not exist in these cases, so an error about the key or a flag shows which
  // check runs first. Messages are compared whole, which also proves that "secretmaterial" is not
  // echoed back.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ca", "encrypt", "--storage-path", missing, "--key", ""},
       "resolve key: masterkey: invalid master key: master key source is required"},
      {{"ca", "encrypt", "--storage-path", missing, "--key", "secretmaterial"},
       "resolve key: masterkey: invalid master key: master key source has no scheme (expected env:, file:, or "
       "inline:)"},
      {{"ca", "encrypt", "--key", "env:MK"}, "required flag(s) \"storage-path\" not set"},
      {{"ca", "encrypt", "--storage-path", missing}, "required flag(s) \"key\" not set"},
  };
  for (const auto& [args, err] : cases) {
    auto res = Run(args);
    ASSERT_TRUE(res.err) << err;
    EXPECT_EQ(res.err.Message(), err);
    EXPECT_EQ(res.out, "");
  }
  // The key is resolved before the directory is looked at.
  EXPECT_FALSE(tmp.Exists("no-such-ca"));
}

}  // namespace
}  // namespace zeltra::cli::identity
