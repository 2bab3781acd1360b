/*
 * Tests the restore path from artifact bytes to restorer calls, using archives built in memory.
 * Most tests are tables: each case builds or names an artifact, runs it through a manager, and
 * compares the exact error text and the calls that recording restorers put into a shared list.
 * That list shows both the order of dispatch and that a refused artifact reached no restorer.
 * Where spooling matters, a temporary directory is passed in and must be empty afterwards.
 */
#include "internal/backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/backup/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// Gives a fixed answer and counts how often it was asked, so a test can tell a skipped guard from
// one that said no.
struct Detector final : ClusterDetector {
  Result<bool> answer = false;
  int asked = 0;
  Result<bool> IsPopulated(const context::Context&) override {
    ++asked;
    return answer;
  }
};

std::shared_ptr<logging::Logger> Quiet() {
  // Static, so that the stream outlives the loggers that write to it. The Error level drops the
  // "restore complete" line, which is logged at Info.
  static std::ostringstream sink;
  return std::make_shared<logging::Logger>(logging::NewTextHandler(sink, {logging::Level::Error, nullptr}));
}

Result<Manifest> RestoreOf(const std::string& artifact, const RestoreRequest& req,
                           std::vector<RestoreOption> opts = {}) {
  // Put first, so that a logger among the caller's own options is applied later and replaces the
  // quiet one.
  opts.insert(opts.begin(), WithRestoreLogger(Quiet()));
  auto mgr = NewRestoreManager(std::move(opts));
  byteio::StringReader r(artifact);
  return (*mgr)->Restore(context::Context(), &r, req);
}

// Makes an artifact with the backup manager itself, so that the writing and reading sides are
// tested against each other.
TEST(Restore, RoundTripHandsEachComponentToItsRestorer) {
  auto collector = std::make_shared<FakeCollector>();
  // Two files become two components, which with storage and secrets makes the four expected below.
  collector->files = {{"server.yaml", "mode: server\n"}, {"agent.yaml", "id: 7\n"}};
  auto mgr =
      NewBackupManager({WithStorage(std::make_shared<FakeSource>("rows")), WithConfig(collector),
                        WithSecrets(std::make_shared<FakeSource>("keys")), WithLogger(Quiet()), WithClusterName("eu")});
  byteio::StringWriter out;
  auto made = (*mgr)->CreateBackup(context::Context(), &out);
  ASSERT_TRUE(made.ok());

  testsupport::TempDir spool;
  std::vector<std::string> calls;
  std::ostringstream log;
  // All six names are selected but only three restorers are wired. That is no error, because the
  // artifact has no jetstream, etcd or cluster component to hand over.
  auto m = RestoreOf(out.str(), {false, SelectAll()},
                     {WithStorageRestore(std::make_shared<Recorder>("storage", &calls)),
                      WithSecretsRestore(std::make_shared<Recorder>("secrets", &calls)),
                      WithConfigRestore(std::make_shared<Recorder>("config", &calls)), WithSpoolDir(spool.path()),
                      WithRestoreLogger(std::make_shared<logging::Logger>(
                          logging::NewTextHandler(log, {logging::Level::Info, nullptr})))});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The other components in manifest order, the configuration batch last.
  EXPECT_THAT(calls, ElementsAre("storage=rows", "secrets=keys", "config:server.yaml=mode: server\n",
                                 "config:agent.yaml=id: 7\n"));
  EXPECT_EQ(m->ClusterName, "eu");
  EXPECT_EQ(m->Components.size(), 4u);
  EXPECT_TRUE(spool.List().empty()) << "the spooled entries are removed";
  EXPECT_THAT(log.str(), HasSubstr("msg=\"backup: restore complete\" components=4 cluster_name=eu format_version=1"));

  // Nothing selected: checked, nothing restored, nothing spooled.
  calls.clear();
  // The spool is placed under a directory that does not exist, so making one would fail. Success
  // therefore shows that an empty selection never tries.
  auto verified = RestoreOf(
      out.str(), {},
      {WithStorageRestore(std::make_shared<Recorder>("storage", &calls)), WithSpoolDir(spool.Join("missing"))});
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  EXPECT_TRUE(calls.empty());
}

// Each damaged artifact has one thing wrong, so the message shows which check caught it.
// Everything is selected, so a restorer would be called if a check let the artifact through.
TEST(Restore, DamagedArtifactsAreRefusedBeforeAnythingIsRestored) {
  const std::string a = "alpha", b = "bravo";
  const auto ea = EntryFor("config", "components/config/a.yaml", a);
  const auto eb = EntryFor("storage", "components/storage.bin", b);
  // The same digest in capital letters: equal as a number, but not as the text that is compared.
  auto upper = ea;
  for (char& c : upper.SHA256Hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto grown = ea;
  // "alpha" has five bytes. The digest is left right, so only the size can be the cause of the
  // failure.
  grown.Size = 6;
  // Config is listed before storage, the order in which the components are checked.
  const std::string good_manifest = ManifestWith({ea, eb});
  struct Case {
    std::string name;
    std::string artifact;
    Error is;          // sentinel the error must match
    bool unwrapped;    // the sentinel itself
    std::string want;  // whole message; empty: success
  };
  // A few cases depend on small details. "alphA" keeps the length of "alpha", so the size check
  // passes and the digest must catch it. "./manifest.json" is not the manifest, since names are
  // compared as they stand. The stray directory is no regular file and passes, while the stray
  // file "junk" is refused.
  const Case cases[] = {
      {"whole", TarOf({{ea.Path, a}, {eb.Path, b}, {"manifest.json", good_manifest}}), {}, false, ""},
      {"stray_directory_is_passed_over",
       TarOf({{"components/", "", tar::kTypeDir}, {ea.Path, a}, {eb.Path, b}, {"manifest.json", good_manifest}}),
       {},
       false,
       ""},
      {"no_manifest", TarOf({{ea.Path, a}}), ErrManifestMissing, true, "backup: manifest.json missing from artifact"},
      {"manifest_behind_a_directory", TarOf({{"./manifest.json", ManifestWith({})}}), ErrManifestMissing, true,
       "backup: manifest.json missing from artifact"},
      {"format_2", TarOf({{"manifest.json", ManifestWith({}, 2)}}), ErrSchemaIncompatible, false,
       "backup: schema incompatible: artifact format 2, supported 1"},
      {"format_missing", TarOf({{"manifest.json", "{\"components\": null}"}}), ErrSchemaIncompatible, false,
       "backup: schema incompatible: artifact format 0, supported 1"},
      {"manifest_not_json",
       TarOf({{"manifest.json", "{"}}),
       {},
       false,
       "backup: parse manifest: unexpected end of JSON input"},
      {"entry_missing", TarOf({{eb.Path, b}, {"manifest.json", good_manifest}}), ErrIntegrity, false,
       "backup: integrity check failed: config entry \"components/config/a.yaml\" missing from tar"},
      {"size_mismatch", TarOf({{ea.Path, a}, {"manifest.json", ManifestWith({grown})}}), ErrIntegrity, false,
       "backup: integrity check failed: config size mismatch (tar=5 manifest=6)"},
      {"altered_body", TarOf({{ea.Path, "alphA"}, {"manifest.json", ManifestWith({ea})}}), ErrIntegrity, false,
       "backup: integrity check failed: config SHA-256 mismatch"},
      {"upper_case_digest", TarOf({{ea.Path, a}, {"manifest.json", ManifestWith({upper})}}), ErrIntegrity, false,
       "backup: integrity check failed: config SHA-256 mismatch"},
      {"stray_file", TarOf({{ea.Path, a}, {"junk", "x"}, {"manifest.json", ManifestWith({ea})}}), ErrIntegrity, false,
       "backup: integrity check failed: unexpected tar entry \"junk\""},
      {"duplicate", TarOf({{ea.Path, a}, {ea.Path, a}, {"manifest.json", ManifestWith({ea})}}), ErrIntegrity, false,
       "backup: read artifact: backup: integrity check failed: duplicate tar entry \"components/config/a.yaml\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> calls;
    auto m = RestoreOf(tc.artifact, {false, SelectAll()},
                       {WithStorageRestore(std::make_shared<Recorder>("storage", &calls)),
                        WithConfigRestore(std::make_shared<Recorder>("config", &calls))});
    // The whole artifacts end here; the checks below apply to refused ones only.
    if (tc.want.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
      continue;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), tc.want);
    // An empty Error tests false, so cases without a sentinel, such as the malformed JSON, are
    // judged by their message alone.
    if (tc.is) {
      EXPECT_TRUE(m.error().Is(tc.is));
    }
    if (tc.unwrapped) {
      // Is also accepts a sentinel wrapped in another error; this asks for the sentinel itself.
      EXPECT_EQ(m.error(), tc.is);
    }
    EXPECT_TRUE(calls.empty()) << "a refused artifact restores nothing";
  }
}

// Covers failures met while the stream is still being read, before the manifest is looked at. They
// share the "read artifact" prefix, whatever error lies beneath.
TEST(Restore, ReadingFailures) {
  const std::string body = "0123456789";
  // The empty manifest does not list "a", but the repeated name is met first and ends the reading.
  const std::string whole = TarOf({{"a", body}, {"a", body}, {"manifest.json", ManifestWith({})}});
  // Cut right after the second "a" header: the duplicate is named before
  // its (missing) body is read.
  const std::string cut_after_duplicate_header = whole.substr(0, 512 + 512 + 512);
  // An entry whose header claims more than 4 GiB, and one of exactly 4 GiB
  // (accepted by the size check, then found truncated).
  auto header_only = [](int64_t size) {
    std::string out;
    tar::Writer w(tar::testing::StringSink(&out));
    tar::Header h;
    h.name = "big";
    h.mode = 0600;
    h.size = size;
    (void)w.WriteHeader(h);
    return out;
  };
  struct Case {
    std::string name, artifact;
    Error is;
    std::string want;
  };
  // The limit is inclusive: 4294967297 bytes are refused from the header alone, while 4294967296
  // pass that test and fail only when the body turns out to be absent. The cut at 700 leaves the
  // first 512-byte header and 188 bytes of the next block, so the ten body bytes are there but
  // their padding is not complete.
  const Case cases[] = {
      {"duplicate_before_body", cut_after_duplicate_header, ErrIntegrity,
       "backup: read artifact: backup: integrity check failed: duplicate tar entry \"a\""},
      {"over_4GiB", header_only(kMaxEntrySize + 1), ErrIntegrity,
       "backup: read artifact: backup: integrity check failed: entry \"big\" exceeds 4294967296 bytes"},
      {"exactly_4GiB_then_truncated", header_only(kMaxEntrySize), tar::ErrTruncated, ""},
      {"truncated_archive", whole.substr(0, 700), tar::ErrTruncated, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Nothing is selected, so these failures arise without a spool.
    auto m = RestoreOf(tc.artifact, {});
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(tc.is)) << m.error().Message();
    EXPECT_THAT(m.error().Message(), HasSubstr("backup: read artifact: "));
    // The truncated cases leave the text open and rely on the sentinel and the prefix.
    if (!tc.want.empty()) {
      EXPECT_EQ(m.error().Message(), tc.want);
    }
  }
  // The null reader is refused before anything else is done, so no options are needed here.
  EXPECT_EQ((*NewRestoreManager())->Restore(context::Context(), nullptr, {}).error().Message(),
            "backup: Restore: reader must not be nil");
}

// One valid artifact is used for all cases; only the selection, the wiring and the jetstream
// result change.
TEST(Restore, DispatchFollowsTheSelectionAndTheWiring) {
  const auto es = EntryFor("storage", "components/storage.bin", "S");
  const auto ej = EntryFor("jetstream", "components/jetstream.tar", "J");
  // A component name that Selection does not know. It passes the integrity check as its entry
  // matches, yet no restorer is called for it, even with everything selected.
  const auto ex = EntryFor("extra", "components/extra.bin", "X");
  const auto ec1 = EntryFor("config", "components/config/sub/x.yaml", "1");
  // Lies outside the configuration prefix and ends in a slash, so the name handed over must fall
  // back to the last path element, "y.yaml".
  const auto ec2 = EntryFor("config", "elsewhere/dir/y.yaml/", "2");
  const std::string art = TarOf({{es.Path, "S"},
                                 {ej.Path, "J"},
                                 {ex.Path, "X"},
                                 {ec1.Path, "1"},
                                 {ec2.Path, "2"},
                                 {"manifest.json", ManifestWith({es, ej, ex, ec1, ec2})}});
  struct Case {
    std::string name;
    Selection sel;
    bool wire_jetstream, wire_config;
    Error jetstream_err;
    std::vector<std::string> want_calls;
    std::string want_err;
  };
  // In "unwired_restores_nothing" storage comes before jetstream and has its restorer, yet the
  // expected list is empty, because the plan fails before any step runs. In the failing-restorer
  // case the jetstream call is recorded and then returns its error, so storage stays restored and
  // the configuration is never reached. "only_config" leaves jetstream unwired without harm, since
  // it is not selected.
  const Case cases[] = {
      {"all_wired",
       SelectAll(),
       true,
       true,
       {},
       {"storage=S", "jetstream=J", "config:sub/x.yaml=1", "config:y.yaml=2"},
       ""},
      {"unwired_restores_nothing",
       SelectAll(),
       false,
       true,
       {},
       {},
       "backup: jetstream selected but no JetStreamRestore wired"},
      {"restorer_failure_keeps_earlier_ones",
       SelectAll(),
       true,
       true,
       Error::New("disk"),
       {"storage=S", "jetstream=J"},
       "backup: restore jetstream: disk"},
      {"config_unwired_restores_nothing",
       SelectAll(),
       true,
       false,
       {},
       {},
       "backup: config selected but no ConfigRestore wired"},
      {"only_config", Selection{.config = true}, false, true, {}, {"config:sub/x.yaml=1", "config:y.yaml=2"}, ""},
      {"nothing", Selection{}, false, false, {}, {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> calls;
    // Storage is wired in all cases, so its absence from the list is due to the selection or to a
    // failed plan.
    std::vector<RestoreOption> opts = {WithStorageRestore(std::make_shared<Recorder>("storage", &calls))};
    if (tc.wire_jetstream) {
      opts.push_back(WithJetStreamRestore(std::make_shared<Recorder>("jetstream", &calls, tc.jetstream_err)));
    }
    if (tc.wire_config) opts.push_back(WithConfigRestore(std::make_shared<Recorder>("config", &calls)));
    auto m = RestoreOf(art, {false, tc.sel}, opts);
    // Compared before the result is looked at, because a failed restore may still have made calls.
    EXPECT_EQ(calls, tc.want_calls);
    if (tc.want_err.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), tc.want_err);
    }
  }
}

// Hands out the artifact in small reads and cancels the restore's context
// once `after` bytes have gone.
class CancellingReader final : public byteio::Reader {
 public:
  CancellingReader(const std::string& data, size_t after, context::CancelFunc cancel)
      : r_(data), after_(after), cancel_(std::move(cancel)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The cap of 4096 bytes keeps a large buffer from taking the artifact in one read, which would
    // leave no point in the middle at which to cancel.
    auto n = r_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 4096)));
    if (n.ok()) given_ += *n;
    // The read that crosses the mark still returns its data; it is the next one that the restore
    // refuses. Later reads would cancel again, so the function must bear repeated calls.
    if (given_ >= after_) cancel_();
    return n;
  }

 private:
  byteio::StringReader r_;
  size_t after_, given_ = 0;
  context::CancelFunc cancel_;
};

// A storage restorer that records its call, then cancels the restore.
struct CancellingRestorer final : StorageRestore {
  // The recorder is given the name "storage", so its entries look like those of a plain recorder.
  CancellingRestorer(std::vector<std::string>* calls, context::CancelFunc c)
      : inner("storage", calls), cancel(std::move(c)) {}
  Recorder inner;
  context::CancelFunc cancel;
  Error Restore(const context::Context& ctx, byteio::Reader& r) override {
    // The recording comes first, so the storage step counts as done and returns its own result.
    // The cancellation is then noticed before the next step starts.
    Error e = inner.Restore(ctx, r);
    cancel();
    return e;
  }
};

TEST(Restore, CancellationStopsTheRestoreAndRemovesTheSpool) {
  // At 64 KiB the body is well past the 16 KiB mark used below, so the cancellation falls inside
  // this entry.
  const std::string big(64 << 10, 'S');
  const auto es = EntryFor("storage", "components/storage.bin", big);
  const auto ej = EntryFor("jetstream", "components/jetstream.tar", "J");
  const auto ec = EntryFor("config", "components/config/a.yaml", "a");
  const std::string art =
      TarOf({{es.Path, big}, {ej.Path, "J"}, {ec.Path, "a"}, {"manifest.json", ManifestWith({es, ej, ec})}});
  struct Case {
    std::string name;
    size_t cancel_after;  // bytes of the artifact read before the cancel
    size_t want_calls;
    std::string want_err_prefix;
  };
  // In the first case the reader cancels at 16384 bytes, after the 512-byte header but before the
  // 65536 bytes of body are through, so no restorer is called. In the second the mark is npos,
  // which the reader never reaches; the storage restorer cancels instead, leaving one call and an
  // error that names jetstream.
  const Case cases[] = {
      {"while_reading_an_entry", 16 << 10, 0, "backup: read artifact: tar body \"components/storage.bin\": "},
      {"between_restorers", std::string::npos, 1, "backup: restore jetstream: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir spool;
    std::vector<std::string> calls;
    // The reader and the storage restorer both get this cancel function, so either can stop the
    // same context.
    auto [ctx, cancel] = context::WithCancel(context::Context());
    auto storage = std::make_shared<CancellingRestorer>(&calls, cancel);
    auto mgr = NewRestoreManager({WithRestoreLogger(Quiet()), WithSpoolDir(spool.path()), WithStorageRestore(storage),
                                  WithJetStreamRestore(std::make_shared<Recorder>("jetstream", &calls)),
                                  WithConfigRestore(std::make_shared<Recorder>("config", &calls))});
    CancellingReader r(art, tc.cancel_after, cancel);
    auto m = (*mgr)->Restore(ctx, &r, {false, SelectAll()});
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(context::Canceled)) << m.error().Message();
    EXPECT_THAT(m.error().Message(), ::testing::StartsWith(tc.want_err_prefix));
    EXPECT_EQ(calls.size(), tc.want_calls);
    // The manager is still alive here, so an empty directory shows that Restore itself removed the
    // spool, not the manager's destructor.
    EXPECT_TRUE(spool.List().empty()) << "the decrypted entries are removed";
  }
}

TEST(Restore, PopulatedClusterGuard) {
  // The smallest valid artifact: a manifest with no components. It passes the earlier checks, so
  // the guard alone decides the result.
  const std::string art = TarOf({{"manifest.json", ManifestWith({})}});
  struct Case {
    std::string name;
    Result<bool> answer;
    bool force;
    Selection sel;
    int want_asked;
    std::string want_err;
  };
  // With force the detector would answer true but must not be asked at all, hence the count of 0.
  // The first case shows that an integrity check with nothing selected is still subject to the
  // guard.
  const Case cases[] = {
      {"empty_selection_still_asks", true, false, Selection{}, 1,
       "backup: target cluster is populated (pass Force=true to override)"},
      {"force_skips", true, true, SelectAll(), 0, ""},
      {"not_populated", false, false, SelectAll(), 1, ""},
      {"detector_fails", Error::New("etcd down"), false, SelectAll(), 1, "backup: detect populated: etcd down"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto det = std::make_shared<Detector>();
    det->answer = tc.answer;
    auto m = RestoreOf(art, {tc.force, tc.sel}, {WithClusterDetector(det)});
    EXPECT_EQ(det->asked, tc.want_asked);
    if (tc.want_err.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), tc.want_err);
      // Only this case ends in the populated error, which must come back as the sentinel itself.
      if (tc.name == "empty_selection_still_asks") {
        EXPECT_EQ(m.error(), ErrTargetPopulated);
      }
    }
  }
}

// Checks both ways round: a set flag is found by its name, while an unset flag and an unknown name
// both give false.
TEST(Selection, HasKnowsTheSixNames) {
  Selection s{.etcd = true, .cluster = true};
  EXPECT_TRUE(s.has("etcd"));
  EXPECT_TRUE(s.has("cluster"));
  EXPECT_FALSE(s.has("storage"));
  EXPECT_FALSE(s.has("extra"));
  for (const char* n : {"storage", "jetstream", "etcd", "config", "secrets", "cluster"})
    EXPECT_TRUE(SelectAll().has(n));
  // Names are matched with their case, so a capital letter makes the name unknown.
  EXPECT_FALSE(SelectAll().has("Config"));
}

}  // namespace
}  // namespace zeltra::backup
