/*
 * Checks age encryption together with the backup writer and the restore manager. EncryptedArtifact
 * makes a real artifact in memory through NewEncryptingWriter; the tests read it back through
 * NewDecryptingReader and hand the plain stream to Restore. Failures are provoked at both stages:
 * while wrapping, where the age header is read, and later while Restore consumes the payload. The
 * last test loads recipients and identities from files.
 */
#include "internal/backup/age/age.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/backup/restore.h"
#include "internal/backup/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::backup::age {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sink is static because the logger writes to it after this function has returned. At level
// Error, the info line that CreateBackup logs is dropped.
std::shared_ptr<logging::Logger> Quiet() {
  static std::ostringstream sink;
  return std::make_shared<logging::Logger>(logging::NewTextHandler(sink, {logging::Level::Error, nullptr}));
}

// An artifact with one configuration file, encrypted to `recipients`.
std::string EncryptedArtifact(const ::zeltra::age::Recipients& recipients) {
  auto collector = std::make_shared<testing::FakeCollector>();
  collector->files = {{"server.yaml", "password_file: /etc/zeltra/pw\n"}};
  auto mgr = NewBackupManager({WithConfig(collector), WithLogger(Quiet())});
  byteio::StringWriter out;
  Encrypter enc;
  enc.Recipients = recipients;
  auto w = NewEncryptingWriter(&out, &enc);
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE((*mgr)->CreateBackup(context::Context(), w->get()).ok());
  // Close finishes the age stream and has to come before out.str(), since CreateBackup leaves the
  // writer open. A false Error means success.
  EXPECT_FALSE((*w)->Close());
  return out.str();
}

// Runs the same round trip for both key types, each time with an artifact encrypted to that one
// identity's recipient.
TEST(AgeSeam, EncryptedArtifactsShowNothingAndRestoreWithAnyIdentity) {
  auto x = ::zeltra::age::X25519Identity::Generate();
  auto pq = ::zeltra::age::HybridIdentity::Generate();
  ASSERT_TRUE(x.ok() && pq.ok());
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::shared_ptr<const ::zeltra::age::Identity>>>{
           {"x25519", *x}, {"hybrid", *pq}}) {
    SCOPED_TRACE(name);
    const std::string art = EncryptedArtifact({id->ToRecipient()});
    // The age header is plain text, so its version line is visible, while the tar entry name and
    // the configuration text must not be.
    EXPECT_THAT(art, HasSubstr("age-encryption.org/v1"));
    EXPECT_THAT(art, Not(HasSubstr("manifest.json")));
    EXPECT_THAT(art, Not(HasSubstr("password_file")));

    Decrypter dec;
    dec.Identities = {id};
    byteio::StringReader src(art);
    auto plain = NewDecryptingReader(&src, &dec);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    // Declared before the manager because the recorder keeps a pointer to it.
    std::vector<std::string> calls;
    auto mgr = NewRestoreManager(
        {WithRestoreLogger(Quiet()), WithConfigRestore(std::make_shared<testing::Recorder>("config", &calls))});
    auto m = (*mgr)->Restore(context::Context(), plain->get(), {false, SelectAll()});
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // One call is expected, recorded as component, file name and body: the entry path's
    // components/config/ prefix is gone and the content is back unchanged.
    EXPECT_EQ(calls, std::vector<std::string>{"config:server.yaml=password_file: /etc/zeltra/pw\n"});
  }
}

TEST(AgeSeam, FailuresAtTheSeams) {
  auto mine = ::zeltra::age::X25519Identity::Generate();
  auto other = ::zeltra::age::X25519Identity::Generate();
  ASSERT_TRUE(mine.ok() && other.ok());
  const std::string art = EncryptedArtifact({(*mine)->ToRecipient()});
  const std::string plain_tar = testing::TarOf({{"manifest.json", testing::ManifestWith({})}});
  struct Case {
    std::string name, input;
    ::zeltra::age::Identities ids;
    std::string want_prefix;
  };
  // The expected prefixes show both layers: "backup: wrap decrypter: " comes from
  // NewDecryptingReader, the rest from the age seam.
  const Case cases[] = {
      {"wrong_identity", art, {*other}, "backup: wrap decrypter: age: decrypt: "},
      {"plain_artifact_with_identity", plain_tar, {*mine}, "backup: wrap decrypter: age: decrypt: "},
      {"no_identities", art, {}, "backup: wrap decrypter: age: Decrypter has no identities"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Decrypter dec;
    dec.Identities = tc.ids;
    byteio::StringReader src(tc.input);
    auto r = NewDecryptingReader(&src, &dec);
    // The failure comes from wrapping itself, before a restore has begun.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(tc.want_prefix));
  }
  // Read without an identity, the encrypted artifact fails as an archive.
  auto mgr = NewRestoreManager({WithRestoreLogger(Quiet())});
  byteio::StringReader src(art);
  auto m = (*mgr)->Restore(context::Context(), &src, {});
  ASSERT_FALSE(m.ok());
  // The tar reader meets the age header where it expects an archive entry, so the error arises at
  // the first step to an entry.
  EXPECT_THAT(m.error().Message(), ::testing::StartsWith("backup: read artifact: tar next: "));

  // A truncated encrypted artifact is refused even though the archive
  // inside could be complete: the end of the age stream is checked too.
  Decrypter dec;
  dec.Identities = {*mine};
  // Cutting 20 bytes removes the 16-byte tag that ends the last sealed chunk, and some of its
  // ciphertext, but leaves the header whole. Wrapping therefore succeeds, and the error appears
  // only when Restore reads the payload.
  byteio::StringReader cut(art.substr(0, art.size() - 20));
  auto r = NewDecryptingReader(&cut, &dec);
  ASSERT_TRUE(r.ok());
  auto m2 = (*mgr)->Restore(context::Context(), r->get(), {});
  ASSERT_FALSE(m2.ok());
  // Is looks through the messages wrapped around the error, so the cause must stay in the chain
  // and not be flattened to text.
  EXPECT_TRUE(m2.error().Is(::zeltra::age::ErrPayload)) << m2.error().Message();

  byteio::StringWriter out;
  Encrypter none;
  // An encrypter without recipients is refused on wrapping, so the caller gets no writer at all.
  auto w = NewEncryptingWriter(&out, &none);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "backup: wrap encrypter: age: Encrypter has no recipients");
}

TEST(AgeSeam, KeyFiles) {
  testsupport::TempDir tmp;
  auto id = ::zeltra::age::X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  // The comment and the blank line are skipped, so the file counts as one recipient.
  const std::string rpath = tmp.WriteFile("r.txt", "# backups\n\n" + (*id)->ToRecipient()->String() + "\n");
  const std::string ipath =
      tmp.WriteFile("key.txt", ::zeltra::age::IdentityFileText(**id, std::chrono::system_clock::now()), 0600);
  // Holds no key of either kind, so it serves for both loaders' empty-file errors.
  const std::string comments = tmp.WriteFile("c.txt", "# nothing\n\n");
  auto rs = LoadRecipientsFile(rpath);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  EXPECT_EQ(rs->size(), 1u);
  auto is = LoadIdentityFile(ipath);
  ASSERT_TRUE(is.ok()) << is.error().Message();
  EXPECT_EQ(is->size(), 1u);
  EXPECT_EQ(LoadRecipientsFile(tmp.Join("missing")).error().Message(),
            "age: recipients file not found: " + tmp.Join("missing"));
  EXPECT_THAT(LoadRecipientsFile(comments).error().Message(), HasSubstr("no recipients found"));
  EXPECT_THAT(LoadIdentityFile(comments).error().Message(), HasSubstr("no identities found"));
}

}  // namespace
}  // namespace zeltra::backup::age
