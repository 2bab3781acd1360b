/*
 * These tests build a backup manager from fake sources, a fake collector and a fixed clock, and
 * let it write its artifact into memory. The artifact is then read back as a tar archive, and its
 * entries are compared with the manifest that CreateBackup returned and with the log text. Failure
 * cases swap in sources that return an error or a writer that fails at a chosen write, and compare
 * the whole error message. The last test covers the encrypting and decrypting wrappers when no
 * encrypter or decrypter is given.
 */
#include "internal/backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/backup/testing.h"

namespace zeltra::backup {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// 2024-03-01T10:20:30.6Z: rounds up to :31 in the entries' times.
const timeutil::Time kTakenAt = timeutil::Time::Date(2024, 3, 1, 10, 20, 30, 600000000);

// Parses the artifact from memory. A damaged archive comes back as an error, so callers check ok()
// before they index the entries.
Result<std::vector<tar::testing::Entry>> Entries(const std::string& artifact) {
  tar::Reader r(tar::testing::StringSource(artifact));
  return tar::testing::ReadAll(r);
}

// The handler writes into the caller's stream, so the tests declare the stream before the manager
// that holds the logger.
std::shared_ptr<logging::Logger> LoggerTo(std::ostringstream& out) {
  return std::make_shared<logging::Logger>(logging::NewTextHandler(out, {logging::Level::Info, nullptr}));
}

TEST(CreateBackup, EveryComponentInItsPlaceThenTheManifest) {
  auto collector = std::make_shared<FakeCollector>();
  // The second file is empty on purpose: it must still get an entry of its own, with size 0 and
  // the digest of no bytes.
  collector->files = {{"server.yaml", "mode: server\n"}, {"empty.conf", ""}};
  std::ostringstream log;
  auto mgr = NewBackupManager(
      {WithStorage(std::make_shared<FakeSource>("storage-bytes")), WithJetStream(std::make_shared<FakeSource>("js")),
       WithEtcd(std::make_shared<FakeSource>("etcd!")), WithConfig(collector),
       WithSecrets(std::make_shared<FakeSource>("s3cr3t")),
       WithClusterMetadata(std::make_shared<FakeSource>("{\"nodes\":3}")), WithClock([] { return kTakenAt; }),
       WithLogger(LoggerTo(log)), WithClusterName("prod-eu")});
  ASSERT_TRUE(mgr.ok());
  byteio::StringWriter out;
  auto m = (*mgr)->CreateBackup(context::Context(), &out);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  struct Want {
    std::string component, path, body;
  };
  // Row i is compared with both archive entry i and manifest component i, so the order of the rows
  // is part of the check. Six sources give seven rows because each collected config file is a
  // component of its own.
  const Want want[] = {
      {"storage", "components/storage.bin", "storage-bytes"},
      {"jetstream", "components/jetstream.tar", "js"},
      {"etcd", "components/etcd.snapshot", "etcd!"},
      {"config", "components/config/server.yaml", "mode: server\n"},
      {"config", "components/config/empty.conf", ""},
      {"secrets", "components/secrets.bin", "s3cr3t"},
      {"cluster", "components/cluster.snapshot", "{\"nodes\":3}"},
  };
  auto entries = Entries(out.str());
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // The extra entry is the manifest: seven components make eight entries. Both size checks are
  // ASSERTs because the loop below indexes the two lists without further checks.
  ASSERT_EQ(entries->size(), std::size(want) + 1);
  ASSERT_EQ(m->Components.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].path);
    const tar::Header& h = (*entries)[i].header;
    EXPECT_EQ(h.name, want[i].path);
    EXPECT_EQ(h.type, tar::kTypeRegular);
    EXPECT_EQ(h.mode, 0600u);
    EXPECT_EQ(h.uid, 0u);
    EXPECT_EQ(h.gid, 0u);
    EXPECT_EQ(h.uname, "");
    EXPECT_EQ(h.gname, "");
    // Entry times are whole seconds, so 10:20:30.6 is expected as 10:20:31, one more than Unix()
    // gives.
    EXPECT_EQ(h.mtime, kTakenAt.Unix() + 1);
    EXPECT_EQ((*entries)[i].content, want[i].body);
    EXPECT_EQ(m->Components[i].Name, want[i].component);
    EXPECT_EQ(m->Components[i].Path, want[i].path);
    EXPECT_EQ(m->Components[i].Size, static_cast<int64_t>(want[i].body.size()));
    EXPECT_EQ(m->Components[i].SHA256Hex, digest::Sha256Hex(want[i].body));
  }
  const auto& last = entries->back();
  EXPECT_EQ(last.header.name, "manifest.json");
  EXPECT_EQ(last.header.mode, 0600u);
  EXPECT_EQ(last.header.mtime, kTakenAt.Unix() + 1);
  // The returned manifest, encoded again, must equal the stored bytes, so the caller's copy and
  // the archived one cannot differ.
  EXPECT_EQ(last.content, EncodeManifest(*m));
  // Unlike the entry times, the manifest keeps the fraction of a second, so nothing is added here.
  EXPECT_EQ(m->TakenAt, kTakenAt);
  EXPECT_EQ(m->ClusterName, "prod-eu");
  EXPECT_THAT(log.str(), HasSubstr("msg=\"backup: artifact written\" components=7 cluster_name=prod-eu"));

  auto back = DecodeManifest(last.content);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->TakenAt, kTakenAt);
  EXPECT_EQ(back->Components.size(), 7u);
  // Storage, jetstream and etcd take indexes 0 to 2, which puts the first config file at 3.
  EXPECT_EQ(back->Components[3].Path, "components/config/server.yaml");
}

TEST(CreateBackup, ManifestText) {
  // The 120000000 nanoseconds print as ".12", without trailing zeros. The empty cluster name drops
  // its field, while the empty component list stays as null.
  Manifest m{1, timeutil::Time::Date(2024, 3, 1, 10, 20, 30, 120000000), "", {}};
  EXPECT_EQ(EncodeManifest(m),
            "{\n  \"format_version\": 1,\n  \"taken_at\": \"2024-03-01T10:20:30.12Z\",\n  \"components\": null\n}");
  m.ClusterName = "c1";
  m.TakenAt = timeutil::Time::Date(2024, 3, 1, 10, 20, 30);
  // With a whole second the fraction disappears entirely. A size of 0 is still printed, unlike an
  // empty cluster name.
  m.Components = {{"config", "components/config/a.yaml", 0, digest::Sha256Hex("")}};
  EXPECT_EQ(EncodeManifest(m),
            "{\n  \"format_version\": 1,\n  \"taken_at\": \"2024-03-01T10:20:30Z\",\n  \"cluster_name\": \"c1\",\n"
            "  \"components\": [\n    {\n      \"name\": \"config\",\n      \"path\": \"components/config/a.yaml\",\n"
            "      \"size\": 0,\n      \"sha256\": "
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n    }\n  ]\n}");
}

TEST(CreateBackup, NothingWiredGivesOnlyTheManifest) {
  std::ostringstream log;
  // The null logger comes after a real one, and the log is still expected to receive the record,
  // so passing null must not displace the logger already set.
  auto mgr = NewBackupManager({WithClock([] { return kTakenAt; }), WithLogger(LoggerTo(log)), WithLogger(nullptr)});
  byteio::StringWriter out;
  auto m = (*mgr)->CreateBackup(context::Context(), &out);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Components.empty());
  auto entries = Entries(out.str());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_THAT((*entries)[0].content, HasSubstr("\"components\": null"));
  EXPECT_THAT((*entries)[0].content, ::testing::Not(HasSubstr("cluster_name")));
  EXPECT_THAT(log.str(), HasSubstr("components=0"));
}

// Fails the n-th write.
class FailingWriter final : public byteio::Writer {
 public:
  // The count is lowered before the test: 1 reaches 0 and fails the first write, while 0 goes
  // straight to -1 and fails none. Writes after the failing one are accepted again.
  explicit FailingWriter(int n) : n_(n) {}
  Error Write(std::string_view data) override {
    if (--n_ == 0) return Error::New("disk full");
    // Only accepted bytes are recorded, so a test can tell what reached the output before a
    // failure.
    written += data;
    return {};
  }
  std::string written;

 private:
  int n_;
};

TEST(CreateBackup, TheFirstFailureEndsItAndNamesTheComponent) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string name;
    std::vector<Option> opts;
    // Counted from 1. The first write is the tar header of the first entry, which is a config file
    // in one case and the manifest in the other.
    int fail_write;  // 0: never
    std::string want;
  };
  auto collector_err = std::make_shared<FakeCollector>();
  collector_err->err = Error::New("backup: collect \"/etc/x\": open /etc/x: permission denied");
  auto two_files = std::make_shared<FakeCollector>();
  two_files->files = {{"a.yaml", "a"}, {"b.yaml", "b"}};
  const Case cases[] = {
      {"storage_fails", {WithStorage(std::make_shared<FakeSource>("", boom))}, 0, "backup: storage: boom"},
      {"secrets_fails_after_others",
       {WithEtcd(std::make_shared<FakeSource>("e")), WithSecrets(std::make_shared<FakeSource>("", boom))},
       0,
       "backup: secrets: boom"},
      {"cluster_fails", {WithClusterMetadata(std::make_shared<FakeSource>("", boom))}, 0, "backup: cluster: boom"},
      {"collector_fails",
       {WithConfig(collector_err)},
       0,
       "backup: config collect: backup: collect \"/etc/x\": open /etc/x: permission denied"},
      {"config_header_write_fails",
       {WithConfig(two_files)},
       1,
       "backup: config \"a.yaml\": tar header \"components/config/a.yaml\": disk full"},
      {"manifest_write_fails", {}, 1, "backup: tar header manifest: disk full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The table is const, so each case extends its own copy of the options with the clock.
    auto opts = tc.opts;
    opts.push_back(WithClock([] { return kTakenAt; }));
    auto mgr = NewBackupManager(opts);
    FailingWriter out(tc.fail_write);
    auto m = (*mgr)->CreateBackup(context::Context(), &out);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), tc.want);
    if (tc.fail_write == 0) {
      // A failing source leaves no partial entry: only complete entries
      // before it were written, and never the manifest.
      EXPECT_THAT(out.written, ::testing::Not(HasSubstr("manifest.json")));
      // The text before the first underscore is the component: "secrets_fails_after_others" gives
      // "secrets.", which would show up as part of "components/secrets.bin" had that header been
      // written.
      EXPECT_THAT(out.written, ::testing::Not(HasSubstr(tc.name.substr(0, tc.name.find('_')) + ".")));
    }
  }
  // A manager made without options is still usable, and a null writer comes back as an error.
  EXPECT_TRUE((*NewBackupManager())->CreateBackup(context::Context(), nullptr).error().Message() ==
              "backup: CreateBackup: writer must not be nil");
}

TEST(Seams, AbsentEncrypterAndDecrypterPassBytesThrough) {
  byteio::StringWriter dst;
  auto w = NewEncryptingWriter(&dst, nullptr);
  ASSERT_TRUE(w.ok());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE((*w)->Write("plain"));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(dst.str(), "plain");
  EXPECT_FALSE(dst.closed()) << "closing the wrapper leaves the destination open";
  byteio::StringReader src("bytes");
  auto r = NewDecryptingReader(&src, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*byteio::ReadAll(**r), "bytes");
  EXPECT_EQ(NewEncryptingWriter(nullptr, nullptr).error().Message(),
            "backup: NewEncryptingWriter: dst must not be nil");
  EXPECT_EQ(NewDecryptingReader(nullptr, nullptr).error().Message(),
            "backup: NewDecryptingReader: src must not be nil");
}

}  // namespace
}  // namespace zeltra::backup
