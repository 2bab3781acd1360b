// zeltra-identity as a user runs it: sealing a CA directory made by the
// openssl command, and the remote commands through zeltractl against a
// control plane started by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/identity/sealed.h"
#include "internal/identity/testing/testca.h"
#include "internal/masterkey/masterkey.h"
#include "pkg/pem/pem.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/identity.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;

// Returns the decoded bytes of a PEM block, or an empty string when the text does not decode.
// Comparing these rather than the text ignores differences in line breaks or framing.
std::string Der(const std::string& text) {
  auto b = pem::Decode(text);
  return b ? b->bytes : "";
}

// The name must open the output and the commit must start a line of its own; the version and
// commit values are left unchecked because they change from build to build.
TEST(IdentityE2E, VersionText) {
  auto r = testsupport::RunProgram("zeltra-identity", {"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("zeltra-identity ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ncommit: "), std::string::npos) << r.out;
}

// Seals a directory with an Ed25519 root and an EC signing key, then opens the sealed files with
// the library to show that the program's output can be read back. The key material, file modes and
// certificate are all compared with the state before the run.
TEST(IdentityE2E, EncryptSealsAnOpenSSLMadeCA) {
  testsupport::TempDir tmp;
  const std::string ca = tmp.MakeDir("ca", 0700);
  ASSERT_FALSE(identity::testing::MakeCADir(ca, identity::testing::KeyAlg::Ed25519, identity::testing::KeyAlg::EC));
  const std::string root_key = tmp.ReadFile("ca/root-key.pem");
  const std::string signing_key = tmp.ReadFile("ca/signing-key.pem");
  const std::string root_cert = tmp.ReadFile("ca/root-cert.pem");
  const std::string key_b64 = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

  auto r = testsupport::RunProgram("zeltra-identity", {"ca", "encrypt", "--storage-path", ca, "--key", "env:MK"},
                                   {.env = {"MK=" + key_b64}});
  ASSERT_EQ(r.code, 0) << r.err;
  // The program gets the key through env: and the test through inline:, with the same text, so
  // both sources must resolve to the same key for the fingerprint and the opening below to match.
  auto key = masterkey::Resolve("inline:" + key_b64);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(r.out, "encrypted 2 CA key pair(s) under " + ca + " (key fingerprint " + key->Fingerprint() +
                       "): [root signing]\n"
                       "set identity.encryption_key to this same source in the server config to load it.\n");
  EXPECT_EQ(r.err, "");
  for (const auto& [file, original] : {std::pair<std::string, std::string>{"root-key.pem", root_key},
                                       std::pair<std::string, std::string>{"signing-key.pem", signing_key}}) {
    const std::string sealed = tmp.ReadFile("ca/" + file);
    // Opening the file proves more than a changed content would: the key that was written can be
    // recovered with this master key.
    auto pem_text = identity::OpenCAKey(sealed, *key, file);
    ASSERT_TRUE(pem_text.ok()) << pem_text.error().Message();
    EXPECT_EQ(Der(*pem_text), Der(original)) << file;
    struct stat st {};
    ASSERT_EQ(::stat((ca + "/" + file).c_str(), &st), 0);
    // The mask keeps only the permission bits. The rewritten file must stay readable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // Certificates are public, so sealing touches the keys only.
  EXPECT_EQ(tmp.ReadFile("ca/root-cert.pem"), root_cert);

  // Through zeltractl, a second run is refused: the parser's report, the
  // usage text, then the error line.
  auto again = testsupport::RunProgram(
      "zeltractl", {"identity", "ca", "encrypt", "--storage-path", ca, "--key", "env:MK"}, {.env = {"MK=" + key_b64}});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  const std::string msg = "identity: invalid CA storage: root-key.pem is already encrypted";
  // The report starts with a capital "Error:" and the closing line with a small "error:". The two
  // are checked at opposite ends of stderr, with the usage text found between them.
  EXPECT_EQ(again.err.rfind("Error: " + msg + "\n", 0), 0u) << again.err;
  EXPECT_NE(again.err.find("Usage:\n  zeltra-identity ca encrypt [flags]"), std::string::npos) << again.err;
  const std::string last = "error: " + msg + "\n";
  // Must be fatal: with a shorter stderr the subtraction below would wrap around to a huge offset
  // and substr would throw instead of reporting a failed check.
  ASSERT_GE(again.err.size(), last.size());
  EXPECT_EQ(again.err.substr(again.err.size() - last.size()), last);
}

// The files of a CA directory are read only when they are regular files: a
// FIFO in the place of one once held the migration in open(2) for good.
// Nothing is changed. The time limit only keeps a regression from hanging
// the suite.
TEST(IdentityE2E, EncryptRefusesFifosInsteadOfWaiting) {
  const std::string key_hex(64, 'a');
  // Tries a key and a certificate, because the two are read on different paths, as the "open" and
  // "read" wording in the expected errors shows.
  for (const char* file : {"root-key.pem", "root-cert.pem"}) {
    testsupport::TempDir tmp;
    const std::string ca = tmp.MakeDir("ca", 0700);
    ASSERT_FALSE(identity::testing::MakeCADir(ca, identity::testing::KeyAlg::EC, identity::testing::KeyAlg::EC));
    // Kept to prove that a refusal over the root files leaves the other pair unsealed.
    const std::string signing_key = tmp.ReadFile("ca/signing-key.pem");
    const std::string path = ca + "/" + file;
    // The regular file has to go first, as mkfifo fails on a path that already exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = testsupport::RunProgram("zeltra-identity",
                                     {"ca", "encrypt", "--storage-path", ca, "--key", "env:MK"},
                                     {.env = {"MK=" + key_hex}, .time_limit = std::chrono::seconds(30)});
    // A run that exceeds the time limit is ended by a signal, while a proper refusal exits by
    // itself with code 1.
    EXPECT_EQ(r.signal, 0) << file << ": still waiting on the FIFO";
    EXPECT_EQ(r.code, 1) << file;
    EXPECT_EQ(r.out, "");
    const std::string how = std::string(file) == "root-key.pem" ? "open " : "read ";
    // Only the end of stderr is compared, since the parser's report and the usage text come before
    // it.
    EXPECT_TRUE(r.err.ends_with("\nerror: identity: invalid CA storage: " + how + file + ": open " + path +
                                ": not a regular file\n"))
        << r.err;
    EXPECT_EQ(tmp.ReadFile("ca/signing-key.pem"), signing_key) << file;
  }
}

// Covers the path from zeltractl through the identity program to a real server address. An empty
// list must give a readable line and exit code 0 instead of an empty table.
TEST(IdentityE2E, TokenListThroughZeltractl) {
  auto s = testcontrolplane::Server::Start();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& cp = *s;
  cp->Respond("IdentityService/ListJoinTokens", v1::ListJoinTokensResponse());
  auto r = testsupport::RunProgram("zeltractl", {"identity", "token", "list", "--server", cp->address()},
                                   {.env = {"ZELTRA_API_KEY=k"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no join tokens\n");
  auto calls = cp->Calls("IdentityService/ListJoinTokens");
  ASSERT_EQ(calls.size(), 1u);
  // The API key reaches the program only through its environment, so the header shows that
  // zeltractl passes it on and that it is sent as a bearer token.
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
}

}  // namespace
}  // namespace zeltra
