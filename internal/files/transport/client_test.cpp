#include "internal/files/transport/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/files/codec.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/ids/ids.h"
#include "pkg/natsconn/memory.h"
#include "tests/filesvc/service.h"
#include "tests/support/nats_server.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

namespace zeltra::files::transport {
namespace {

using namespace std::chrono_literals;
using testfilesvc::Behaviour;

// A file of `n` bytes that differs in every chunk and every position.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

const std::string k25MiB = pattern(5 * ChunkSize / 2);

// The client's limit where a test expects every answer to come: far beyond
// what an answer takes on a loaded machine, so only a fault runs it out.
constexpr auto kAnswerWait = 60s;
// The limit where a test expects a wait to run out after some messages
// have come: long enough that those messages are in before it ends, even
// on a loaded machine.
constexpr auto kLossWait = 2s;

// Client and fake service on the in-process broker or on a real
// nats-server with a raised max_payload; a spy counts chunk messages.
// Markers tell the spy when it has caught up: a connection's messages
// reach a subscriber in the order they were published.
class Transfer : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      broker_ = std::make_unique<natsconn::MemoryBroker>();
    } else {
      if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
      server_ =
          std::make_unique<testsupport::NatsServer>(testsupport::NatsServer::Options{.max_payload = int64_t{4} << 20});
      Error err = server_->Start();
      ASSERT_FALSE(err) << err.Message();
    }
    clientConn_ = Dial();
    serviceConn_ = Dial();
    spyConn_ = Dial();
    auto spy = spyConn_->Subscribe("zeltra.default.files.chunk.>", [this](const natsconn::Message& m) {
      std::lock_guard<std::mutex> lock(spyMu_);
      if (m.subject == kMarker) {
        ++markers_;
        spyCv_.notify_all();
      } else {
        ++chunks_;
      }
    });
    ASSERT_TRUE(spy.ok());
    spy_ = std::move(*spy);
    ASSERT_FALSE(spyConn_->Flush(5s));
    subjects_ = std::make_unique<SchemeSubjects>(*nats::SubjectBuilder::New("default"));
  }

  void TearDown() override {
    if (service_) service_->Stop();
  }

  std::unique_ptr<natsconn::Conn> Dial() {
    if (broker_) return broker_->Connect();
    auto c = natsconn::Connect(server_->URL());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(*c);
  }

  // (Re)starts the fake service with `b`, keeping its files.
  void Serve(Behaviour b = {}) {
    if (service_) service_->Stop();
    service_ = std::make_unique<testfilesvc::Service>(serviceConn_.get(), "default", dir_.path(), b);
    Error err = service_->Start();
    ASSERT_FALSE(err) << err.Message();
  }

  std::unique_ptr<Client> NewTestClient(std::vector<Option> opts = {}, std::chrono::nanoseconds timeout = kAnswerWait) {
    auto c = NewClient(clientConn_.get(), subjects_.get(), std::move(opts));
    EXPECT_TRUE(c.ok());
    (*c)->Timeout = timeout;
    return std::move(*c);
  }

  // Puts `data` at `path` through a well-behaved service.
  void Seed(const std::string& path, const std::string& data) {
    Serve();
    auto md = NewTestClient()->Put(ctx_, data, FileMetadata{.Path = path});
    ASSERT_TRUE(md.ok()) << md.error().Message();
  }

  // Chunk messages seen so far: every one that the client and the service
  // published before the call.
  int ChunksSeen() {
    std::unique_lock<std::mutex> lock(spyMu_);
    const int want = markers_ + 2;
    lock.unlock();
    for (natsconn::Conn* c : {clientConn_.get(), serviceConn_.get()}) {
      EXPECT_FALSE(c->Publish(kMarker, ""));
      EXPECT_FALSE(c->Flush(5s));
    }
    lock.lock();
    EXPECT_TRUE(spyCv_.wait_for(lock, kAnswerWait, [&] { return markers_ >= want; })) << "the spy fell behind";
    return chunks_;
  }

  context::Context ctx_;
  testsupport::TempDir dir_;
  std::unique_ptr<natsconn::MemoryBroker> broker_;
  std::unique_ptr<testsupport::NatsServer> server_;
  std::unique_ptr<natsconn::Conn> clientConn_, serviceConn_, spyConn_;
  std::unique_ptr<natsconn::Subscription> spy_;
  static constexpr std::string_view kMarker = "zeltra.default.files.chunk.marker";
  std::mutex spyMu_;
  std::condition_variable spyCv_;
  int chunks_ = 0;
  int markers_ = 0;
  std::unique_ptr<SchemeSubjects> subjects_;
  std::unique_ptr<testfilesvc::Service> service_;
};

TEST_P(Transfer, RoundTripsPutGetListStatDelete) {
  Serve();
  auto client = NewTestClient();
  const std::pair<std::string, std::string> files[] = {
      {"configs/app.yaml", "port: 8080\n"}, {"configs/big.bin", k25MiB}, {"empty", ""}};
  for (const auto& [path, data] : files) {
    auto md = client->Put(ctx_, data, FileMetadata{.Path = path, .ContentType = "text/plain", .Tags = {{"k", "v"}}});
    ASSERT_TRUE(md.ok()) << path << ": " << md.error().Message();
    EXPECT_EQ(md->Path, path);
    EXPECT_EQ(md->Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(md->Hash, HashOf(data));
    EXPECT_EQ(md->Version, 1);
    EXPECT_EQ(md->Tags, (std::map<std::string, std::string>{{"k", "v"}}));
  }
  for (const auto& [path, data] : files) {
    auto got = client->Get(ctx_, path, 0);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().Message();
    EXPECT_TRUE(got->Data == data) << path;
    EXPECT_EQ(got->Metadata.Hash, HashOf(data));
  }
  // A second put makes a new version.
  auto again = client->Put(ctx_, "port: 9090\n", FileMetadata{.Path = "configs/app.yaml"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Version, 2);

  auto list = client->List(ctx_, "configs/");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].Path, "configs/app.yaml");
  EXPECT_EQ((**list)[1].Path, "configs/big.bin");

  auto st = client->Stat(ctx_, "configs/big.bin");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, static_cast<int64_t>(k25MiB.size()));

  ASSERT_FALSE(client->Delete(ctx_, "configs/big.bin"));
  EXPECT_EQ(client->Stat(ctx_, "configs/big.bin").error().Message(), "stat: \"configs/big.bin\" not found");
  EXPECT_EQ(client->Delete(ctx_, "configs/big.bin").Message(), "file not found: configs/big.bin");
  // A list that finds nothing sends no list at all.
  auto none = client->List(ctx_, "nothing/");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(Transfer, GetCopesWithOrderAndDuplicatesAndRefusesBadChunks) {
  Seed("f.bin", k25MiB);  // three chunks
  struct Case {
    std::string name;
    Behaviour b;
    std::string err;  // empty: the file comes back whole
    bool resumable = false;
  };
  std::vector<Case> cases = {
      {"out of order", {.reverse_order = true}, ""},
      {"duplicates", {.duplicate_chunks = true}, ""},
      {"duplicates out of order", {.duplicate_chunks = true, .reverse_order = true}, ""},
      {"missing chunk", {.drop_last_chunk_gets = 1}, "chunk timeout after 2s (got 2 of 3 expected)", true},
      {"bad chunk hash", {.bad_chunk_hash = true}, "chunk 0 invalid: chunk.hash: does not match SHA-256(data)"},
      {"bad file hash",
       {.bad_file_hash = true},
       "assembled body hash mismatch: want " + HashOf("something else") + ", got " + HashOf(k25MiB)},
      {"another file", {.chunk_file_id = "g.bin"}, "chunk file_id mismatch: want \"f.bin\", got \"g.bin\""},
      {"chunks disagree on total", {.chunk_total_delta = 1}, "chunk total mismatch: want 3, got 4"},
      {"total too large",
       {.total_delta = 1000},
       "get: service announced 1003 chunks for a file of 2621440 bytes (at most 3)"},
      {"total too small, last chunk first", {.total_delta = -1, .reverse_order = true}, "chunk index 2 outside [0,2)"},
      {"total too small",
       {.total_delta = -1},
       "assembled body hash mismatch: want " + HashOf(k25MiB) + ", got " + HashOf(k25MiB.substr(0, 2 * ChunkSize))},
      {"total zero", {.total_delta = -3}, "get: from_chunk 0 >= total 0"},
      {"service error", {.error_text = "storage offline: disk full"}, "storage offline: disk full"},
      {"no metadata", {.omit_metadata = true}, "get: response missing metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.b);
    auto got = NewTestClient({}, c.resumable ? kLossWait : kAnswerWait)->Get(ctx_, "f.bin", 0);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(got->Data == k25MiB);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(IsResumable(got.error()), c.resumable);
  }
}

TEST_P(Transfer, GetFromALaterChunk) {
  Seed("f.bin", k25MiB);
  auto client = NewTestClient();
  auto tail = client->Get(ctx_, "f.bin", 2);
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_TRUE(tail->Data == k25MiB.substr(2 * ChunkSize));
  // No whole-file check on a part: a wrong file hash does not matter here.
  Serve({.bad_file_hash = true});
  EXPECT_TRUE(client->Get(ctx_, "f.bin", 1).ok());
  EXPECT_EQ(client->Get(ctx_, "f.bin", 3).error().Message(), "get: from_chunk 3 >= total 3");
  EXPECT_EQ(client->Get(ctx_, "f.bin", -1).error().Message(), "get: from_chunk must be >= 0, got -1");
}

TEST_P(Transfer, PutRefusesBeforeSendingAndChecksTheStoredFile) {
  struct Case {
    std::string name;
    Behaviour b;
    FileMetadata md;
    std::string err;
    int chunks;  // chunk messages that went out
  };
  const std::string sent = HashOf(k25MiB);
  const std::string other = HashOf("other");
  const Case cases[] = {
      {"ready asks for more",
       {.ready_total_delta = 1},
       {.Path = "p"},
       "put: service asked for 4 chunks, the file has 3",
       0},
      {"ready asks for fewer",
       {.ready_total_delta = -1},
       {.Path = "p"},
       "put: service asked for 2 chunks, the file has 3",
       0},
      {"not ready", {.ready_status = "accepted"}, {.Path = "p"}, "put: expected ready, got \"accepted\"", 0},
      {"service error", {.error_text = "quota exceeded"}, {.Path = "p"}, "quota exceeded", 0},
      {"bad path", {}, {.Path = "dir/../x"}, "metadata.path: must not contain '..' segments", 0},
      {"bad hash given",
       {},
       {.Path = "p", .Hash = "x"},
       "metadata.hash: must be lowercase hex SHA-256 (64 chars), got \"x\"",
       0},
      {"stored hash differs",
       {.stored_hash = other},
       {.Path = "p"},
       "put: stored file differs from the upload: size 2621440 hash " + other + ", sent size 2621440 hash " + sent,
       3},
      {"no final metadata", {.omit_metadata = true}, {.Path = "p"}, "put: final response missing metadata", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.b);
    const int before = ChunksSeen();
    auto md = NewTestClient()->Put(ctx_, k25MiB, c.md);
    ASSERT_FALSE(md.ok());
    EXPECT_EQ(md.error().Message(), c.err);
    EXPECT_EQ(ChunksSeen() - before, c.chunks);
  }
}

TEST_P(Transfer, EmptyFileTravelsAsOneEmptyChunk) {
  Serve();
  const int before = ChunksSeen();
  auto md = NewTestClient()->Put(ctx_, "", FileMetadata{.Path = "empty"});
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->Hash, HashOf(""));
  EXPECT_EQ(ChunksSeen() - before, 1);
  EXPECT_EQ(service_->CompletedPuts(), 1);
}

TEST_P(Transfer, HeadersCarryIdsAndThePrincipal) {
  struct Case {
    std::string name;
    std::vector<Option> opts;
    std::optional<std::string> id, role;
  };
  std::vector<Case> cases;
  cases.push_back({"no principal", {}, std::nullopt, std::nullopt});
  cases.push_back({"role only", {WithPrincipal({.Role = api::auth::Role::Operator})}, std::nullopt, "operator"});
  cases.push_back({"id, no role", {WithPrincipal({.ID = "alice"})}, "alice", "none"});
  cases.push_back({"both", {WithPrincipal({.ID = "bob", .Role = api::auth::Role::Admin})}, "bob", "admin"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    auto client = NewTestClient(std::move(c.opts));
    ASSERT_TRUE(client->Put(ctx_, "y", FileMetadata{.Path = "a"}).ok());
    ASSERT_TRUE(client->Get(ctx_, "a", 0).ok());
    ASSERT_TRUE(client->List(ctx_, "").ok());
    ASSERT_FALSE(client->Delete(ctx_, "a"));
    auto seen = service_->Requests();
    ASSERT_EQ(seen.size(), 4u);
    const char* ops[] = {"put", "get", "list", "delete"};
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& s = seen[i];
      natsconn::Message m{.headers = &s.headers};
      EXPECT_EQ(s.subject, std::string("zeltra.default.files.request.") + ops[i]);
      const std::string* rid = m.Header(kHeaderRequestID);
      ASSERT_NE(rid, nullptr);
      EXPECT_TRUE(ids::IsUUID(*rid));
      const std::string* tid = m.Header(kHeaderTransferID);
      if (i < 2) {
        ASSERT_NE(tid, nullptr) << ops[i];
        EXPECT_EQ(*tid, *rid);
      } else {
        EXPECT_EQ(tid, nullptr) << ops[i];
      }
      const std::string* pid = m.Header(kHeaderPrincipalID);
      const std::string* role = m.Header(kHeaderPrincipalRole);
      EXPECT_EQ(pid ? std::optional<std::string>(*pid) : std::nullopt, c.id);
      EXPECT_EQ(role ? std::optional<std::string>(*role) : std::nullopt, c.role);
      EXPECT_EQ(s.headers.size(), 1u + (tid != nullptr) + (pid != nullptr) + (role != nullptr));
    }
  }
}

TEST_P(Transfer, WaitsEndByTimeOrContext) {
  // No service at all: nothing answers.
  auto client = NewTestClient({}, 1500ms);
  auto r = client->List(ctx_, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "response timeout after 1.5s");
  EXPECT_TRUE(IsResumable(r.error()));

  auto [ctx, cancel] = context::WithCancel(ctx_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto g = NewTestClient({}, 30s)->Get(ctx, "a", 0);
  canceller.join();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "context canceled");
  EXPECT_FALSE(IsResumable(g.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_P(Transfer, UndecodableResponseBecomesItsError) {
  auto sub = serviceConn_->Subscribe("zeltra.default.files.request.*", [this](const natsconn::Message& m) {
    (void)serviceConn_->Publish("zeltra.default.files.response." + *m.Header(kHeaderRequestID), "{not json");
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(serviceConn_->Flush(5s));
  auto r = NewTestClient()->Delete(ctx_, "a");
  EXPECT_EQ(r.Message(), "unmarshal response: invalid character 'n' looking for beginning of object key string");
}

// An upload whose reads are noted, and which fails where a test says.
// Reads come from several threads.
class NotedSource final : public UploadSource {
 public:
  explicit NotedSource(std::string data) : data_(std::move(data)), hash_(HashOf(data_)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  const std::string& Hash() const override { return hash_; }
  Error ReadAt(int64_t offset, std::span<char> buf) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reads_.emplace_back(offset, buf.size());
    }
    if (offset == failing_offset) return Error::New("read f: input/output error");
    std::copy_n(data_.data() + offset, buf.size(), buf.data());
    return {};
  }
  Error CheckUnchanged() const override {
    return changed ? Error::New("read f: file changed while it was read") : Error();
  }
  // The reads so far, by offset.
  std::vector<std::pair<int64_t, size_t>> Reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = reads_;
    std::sort(r.begin(), r.end());
    return r;
  }

  int64_t failing_offset = -1;
  bool changed = false;

 private:
  std::string data_;
  std::string hash_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<int64_t, size_t>> reads_;
};

// A put reads each chunk's bytes once, a few chunks ahead of the one going
// out, so it holds a few chunks whatever the size of the file; a chunk
// that cannot be read ends it with the chunks before it sent.
TEST_P(Transfer, PutReadsEachChunkOnceAsItGoesOut) {
  const std::vector<std::pair<int64_t, size_t>> all = {
      {0, ChunkSize}, {ChunkSize, ChunkSize}, {2 * ChunkSize, ChunkSize / 2}};
  struct Case {
    std::string name;
    int64_t failing_offset;
    bool changed;
    std::string err;  // empty: stored
    size_t reads;     // chunks that must have been read
    int chunks;       // chunk messages that went out
  };
  const Case cases[] = {
      {"whole file", -1, false, "", 3, 3},
      {"a read fails", ChunkSize, false, "read f: input/output error", 2, 1},
      {"the first read fails", 0, false, "read f: input/output error", 1, 0},
      {"changed while it was sent", -1, true, "read f: file changed while it was read", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    NotedSource source(k25MiB);
    source.failing_offset = c.failing_offset;
    source.changed = c.changed;
    const int before = ChunksSeen();
    auto md = NewTestClient()->Put(ctx_, source, FileMetadata{.Path = "p"});
    // Each read once; the chunks after a failing one may have been read
    // ahead of it.
    const auto reads = source.Reads();
    ASSERT_GE(reads.size(), c.reads);
    ASSERT_LE(reads.size(), all.size());
    EXPECT_TRUE(std::equal(reads.begin(), reads.end(), all.begin()));
    EXPECT_EQ(ChunksSeen() - before, c.chunks);
    if (c.err.empty()) {
      ASSERT_TRUE(md.ok()) << md.error().Message();
      EXPECT_EQ(md->Hash, HashOf(k25MiB));
      EXPECT_TRUE(NewTestClient()->Get(ctx_, "p", 0)->Data == k25MiB);
    } else {
      ASSERT_FALSE(md.ok());
      EXPECT_EQ(md.error().Message(), c.err);
    }
  }
}

// A get hands the file on chunk by chunk in file order, whatever order the
// chunks come in; early ones wait in a temporary file, not in memory.
TEST_P(Transfer, GetHandsChunksOnInFileOrder) {
  Seed("f.bin", k25MiB);
  testsupport::TempDir spool;
  const std::string missing = spool.Join("missing");
  struct Case {
    std::string name;
    Behaviour b;
    std::string tmpdir;     // $TMPDIR for the get
    std::string failWrite;  // the sink's error on the second chunk
    std::string err;        // empty: the file comes whole
  };
  const Case cases[] = {
      {"in order", {}, spool.path(), "", ""},
      {"last first", {.reverse_order = true}, spool.path(), "", ""},
      {"twice each, last first", {.duplicate_chunks = true, .reverse_order = true}, spool.path(), "", ""},
      // In order nothing is set aside, so no temporary file is needed.
      {"in order, no temporary directory", {}, missing, "", ""},
      {"last first, no temporary directory",
       {.reverse_order = true},
       missing,
       "",
       "get: set aside chunk 2: open " + missing + ": no such file or directory"},
      {"the sink fails", {}, spool.path(), "write d: no space left on device", "write d: no space left on device"},
      {"the sink fails, last first",
       {.reverse_order = true},
       spool.path(),
       "write d: no space left on device",
       "write d: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.b);
    testsupport::ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    std::vector<std::string> pieces;
    auto md = NewTestClient()->Get(ctx_, "f.bin", 0, [&](std::string_view part) {
      pieces.emplace_back(part);
      if (pieces.size() == 2 && !c.failWrite.empty()) return Error::New(c.failWrite);
      return Error();
    });
    if (!c.err.empty()) {
      ASSERT_FALSE(md.ok());
      EXPECT_EQ(md.error().Message(), c.err);
      EXPECT_FALSE(IsResumable(md.error()));
      continue;
    }
    ASSERT_TRUE(md.ok()) << md.error().Message();
    EXPECT_EQ(md->Hash, HashOf(k25MiB));
    ASSERT_EQ(pieces.size(), 3u);
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i] == k25MiB.substr(i * ChunkSize, ChunkSize)) << i;
    }
  }
  EXPECT_EQ(spool.List(), std::vector<std::string>{});  // nothing left behind
}

// A connection that notes every message its subscribers have taken, so a
// test can act once a message has arrived instead of guessing how long that
// takes.
class WatchedConn : public natsconn::Conn {
 public:
  explicit WatchedConn(natsconn::Conn* inner) : inner_(inner) {}

  Error Publish(std::string_view subject, std::string_view data, const natsconn::Headers& headers) override {
    return inner_->Publish(subject, data, headers);
  }
  Result<std::unique_ptr<natsconn::Subscription>> Subscribe(std::string_view subject, natsconn::Handler handler,
                                                            const natsconn::SubscribeOptions& options) override {
    return inner_->Subscribe(
        subject,
        [this, handler = std::move(handler)](const natsconn::Message& m) {
          handler(m);
          std::lock_guard<std::mutex> lock(mu_);
          taken_.emplace_back(m.subject);
          cv_.notify_all();
        },
        options);
  }
  Error Flush(std::chrono::milliseconds timeout) override { return inner_->Flush(timeout); }
  int64_t MaxPayload() const override { return inner_->MaxPayload(); }
  std::string ConnectedURL() const override { return inner_->ConnectedURL(); }
  void Close() override { inner_->Close(); }

  // Waits until a message on a subject starting with `prefix` has been
  // taken by its handler, or until Abandon.
  void WaitTaken(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      return abandoned_ ||
             std::any_of(taken_.begin(), taken_.end(), [&](const auto& s) { return s.starts_with(prefix); });
    });
  }
  void Abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }

 private:
  natsconn::Conn* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> taken_;
  bool abandoned_ = false;
};

// Only a real server can be stopped.
class ServerTransfer : public Transfer {};

TEST_P(ServerTransfer, StoppedMidTransferEndsInAResumableTimeout) {
  Seed("f.bin", k25MiB);
  // The service holds chunk 1 until the server is gone; the server is
  // stopped once the client has the announcement and chunk 0. Shared, as
  // the service's sending thread may outlive this body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gone = std::make_shared<Gate>();
  Serve({.before_chunk = [gone](int64_t index) {
    if (index == 0) return;
    std::unique_lock<std::mutex> lock(gone->mu);
    gone->cv.wait(lock, [&] { return gone->open; });
  }});
  WatchedConn watched(clientConn_.get());
  auto made = NewClient(&watched, subjects_.get());
  ASSERT_TRUE(made.ok());
  auto client = std::move(*made);
  client->Timeout = kLossWait;
  std::thread stopper([&] {
    watched.WaitTaken("zeltra.default.files.chunk.");
    server_->Stop();
    std::lock_guard<std::mutex> lock(gone->mu);
    gone->open = true;
    gone->cv.notify_all();
  });
  auto got = client->Get(ctx_, "f.bin", 0);
  watched.Abandon();  // a get that ended early must not leave the stopper waiting
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsResumable(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "chunk timeout after 2s (got 1 of 3 expected)");
}

INSTANTIATE_TEST_SUITE_P(Conn, Transfer, testing::Values("memory", "nats"), [](const auto& i) { return i.param; });
INSTANTIATE_TEST_SUITE_P(Conn, ServerTransfer, testing::Values("nats"), [](const auto& i) { return i.param; });

TEST(Client, NewClientNeedsAConnectionAndSubjects) {
  natsconn::MemoryBroker broker;
  auto conn = broker.Connect();
  SchemeSubjects subjects(*nats::SubjectBuilder::New("default"));
  EXPECT_EQ(NewClient(nullptr, &subjects).error().Message(), "transport: nats conn must not be nil");
  EXPECT_EQ(NewClient(conn.get(), nullptr).error().Message(), "transport: subjects must not be nil");
  auto c = NewClient(conn.get(), &subjects);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->EffectiveTimeout(), std::chrono::seconds(60));  // zero means the default
  (*c)->Timeout = 250ms;
  EXPECT_EQ((*c)->EffectiveTimeout(), 250ms);
}

TEST(Client, EveryOperationRemovesItsSubscriptions) {
  natsconn::MemoryBroker broker;
  auto clientConn = broker.Connect();
  auto serviceConn = broker.Connect();
  testsupport::TempDir dir;
  testfilesvc::Service svc(serviceConn.get(), "default", dir.path(), {.drop_last_chunk_gets = 1});
  ASSERT_FALSE(svc.Start());
  SchemeSubjects subjects(*nats::SubjectBuilder::New("default"));
  auto client = std::move(*NewClient(clientConn.get(), &subjects));
  client->Timeout = 200ms;
  context::Context ctx;
  const int base = broker.LiveSubscriptions();
  ASSERT_TRUE(client->Put(ctx, "x", FileMetadata{.Path = "a"}).ok());
  const int afterPut = broker.LiveSubscriptions();  // the service keeps its put's subscription
  EXPECT_EQ(afterPut, base + 1);
  EXPECT_FALSE(client->Get(ctx, "a", 0).ok());  // chunk time-out
  EXPECT_TRUE(client->Get(ctx, "a", 0).ok());
  EXPECT_FALSE(client->Get(ctx, "missing", 0).ok());
  EXPECT_TRUE(client->List(ctx, "").ok());
  EXPECT_TRUE(client->Stat(ctx, "a").ok());
  EXPECT_FALSE(client->Delete(ctx, "a"));
  EXPECT_EQ(broker.LiveSubscriptions(), afterPut);
}

TEST(Client, StatNeedsTheExactPath) {
  natsconn::MemoryBroker broker;
  auto clientConn = broker.Connect();
  auto serviceConn = broker.Connect();
  testsupport::TempDir dir;
  testfilesvc::Service svc(serviceConn.get(), "default", dir.path());
  ASSERT_FALSE(svc.Start());
  SchemeSubjects subjects(*nats::SubjectBuilder::New("default"));
  auto client = std::move(*NewClient(clientConn.get(), &subjects));
  context::Context ctx;
  ASSERT_TRUE(client->Put(ctx, "1", FileMetadata{.Path = "a/b.txt"}).ok());
  ASSERT_TRUE(client->Put(ctx, "2", FileMetadata{.Path = "a/b/c"}).ok());
  auto st = client->Stat(ctx, "a/b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "stat: \"a/b\" not found");
  EXPECT_EQ(client->Stat(ctx, "a/b/c")->Size, 1);
}

TEST(OpenUpload, FilesAndPipesAreHashedAndReadAgain) {
  testsupport::TempDir tmp;
  const std::string file = tmp.WriteFile("in.bin", k25MiB);
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {file, fifo}) {
    SCOPED_TRACE(path);
    std::thread writer;
    if (path == fifo) {
      writer = std::thread([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fsutil::WriteAll(fd, k25MiB, fifo));
        ::close(fd);
      });
    }
    auto source = OpenUpload(path);
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(source.ok()) << source.error().Message();
    EXPECT_EQ((*source)->Size(), static_cast<int64_t>(k25MiB.size()));
    EXPECT_EQ((*source)->Hash(), HashOf(k25MiB));
    std::string chunk(ChunkSize, '\0');
    ASSERT_FALSE((*source)->ReadAt(ChunkSize, std::span<char>(chunk)));
    EXPECT_TRUE(chunk == k25MiB.substr(ChunkSize, ChunkSize));
    EXPECT_FALSE((*source)->CheckUnchanged());
  }
  struct Failure {
    std::string path;
    int64_t limit;
    std::string err;
  };
  const Failure failures[] = {
      // A device is no input (one such as /dev/zero would never end).
      {"/dev/zero", 3 * ChunkSize, "open /dev/zero: not a regular file or pipe"},
      {file, 2 * ChunkSize + 1, "file exceeds the 2097153-byte limit"},
      {tmp.Join("missing"), kMaxFileSize, "open " + tmp.Join("missing") + ": no such file or directory"},
  };
  for (const auto& f : failures) {
    auto source = OpenUpload(f.path, f.limit);
    ASSERT_FALSE(source.ok()) << f.path;
    EXPECT_EQ(source.error().Message(), f.err);
  }
}

// A connection whose messages the test hands to the subscribers itself,
// on its own thread, and which notes what is published.
class HandConn final : public natsconn::Conn {
 public:
  Error Publish(std::string_view subject, std::string_view data, const natsconn::Headers& headers) override {
    std::lock_guard<std::mutex> lock(mu_);
    published_.push_back({std::string(subject), std::string(data), headers});
    cv_.notify_all();
    return {};
  }
  Result<std::unique_ptr<natsconn::Subscription>> Subscribe(std::string_view subject, natsconn::Handler handler,
                                                            const natsconn::SubscribeOptions&) override {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[std::string(subject)] = std::move(handler);
    return std::unique_ptr<natsconn::Subscription>(std::make_unique<Sub>());
  }
  Error Flush(std::chrono::milliseconds) override { return {}; }
  int64_t MaxPayload() const override { return int64_t{1} << 30; }
  std::string ConnectedURL() const override { return "hand://"; }
  void Close() override {}

  // The request identifier of the first request published on `subject`.
  std::string WaitRequest(const std::string& subject) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string id;
    cv_.wait(lock, [&] {
      for (const auto& p : published_) {
        if (p.subject != subject) continue;
        natsconn::Message m{.headers = &p.headers};
        id = *m.Header(kHeaderRequestID);
        return true;
      }
      return false;
    });
    return id;
  }
  // Hands `data` to the subscriber of `subject` on the calling thread.
  void Deliver(const std::string& subject, std::string_view data) {
    natsconn::Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = handlers_.at(subject);
    }
    natsconn::Headers none;
    h(natsconn::Message{.subject = subject, .data = data, .headers = &none});
  }

 private:
  struct Sub final : natsconn::Subscription {
    void Unsubscribe() override {}
  };
  struct Published {
    std::string subject, data;
    natsconn::Headers headers;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;
  std::map<std::string, natsconn::Handler> handlers_;
};

// This process's address space limited to what it uses now and `room`
// more, for as long as it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(int64_t room) {
    ::getrlimit(RLIMIT_AS, &old_);
    int64_t kib = 0;
    std::istringstream status(testsupport::ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) kib = std::stoll(line.substr(7));
    }
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(kib * 1024 + room);
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &now), 0);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &old_); }

 private:
  rlimit old_{};
};

// A message that cannot be taken for want of memory ends the transfer with
// that said, at once: the delivery thread is not thrown at (which would end
// the process), and the caller does not wait out its time limit for a
// message that will not come.
TEST(Client, RunningOutOfMemoryForAMessageEndsTheTransferWithThatError) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an RLIMIT_AS";
  SchemeSubjects subjects(*nats::SubjectBuilder::New("default"));
  // More than the largest allocation malloc ever serves from memory it
  // already has (32 MiB), so decoding it must ask for more.
  const std::string huge(size_t{48} << 20, 'A');
  const std::string data = "xyz";
  const FileMetadata md{.Path = "f", .Size = 3, .Hash = HashOf(data)};
  struct Case {
    std::string name;
    bool answered;  // the response comes before the huge message
    std::string err;
  };
  const Case cases[] = {
      {"a response", false, "out of memory receiving a response"},
      {"a chunk", true, "out of memory receiving a chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandConn conn;
    auto client = std::move(*NewClient(&conn, &subjects));
    client->Timeout = kAnswerWait;
    Result<FileMetadata> got = Error::New("not run");
    std::thread getter(
        [&] { got = client->Get(context::Context(), "f", 0, [](std::string_view) { return Error(); }); });
    const std::string id = conn.WaitRequest("zeltra.default.files.request.get");
    std::string subject = subjects.FilesResponse(id);
    std::string message = "{\"status\":\"" + huge + "\"}";
    if (c.answered) {
      conn.Deliver(subject, EncodeResponse(FileResponse{.Status = "ok", .Metadata = md, .Total = 1}));
      subject = subjects.FilesChunk(id);
      message = "{\"id\":\"" + id + "\",\"file_id\":\"f\",\"index\":0,\"total\":1,\"data\":\"" + huge + "\"}";
    }
    {
      // In force until the get has ended: the message may be taken as it
      // came and decoded later, on another thread.
      AddressSpaceLimit limit(int64_t{16} << 20);
      EXPECT_NO_THROW(conn.Deliver(subject, message));
      getter.join();
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_FALSE(IsResumable(got.error()));
  }
}

TEST(MaxPayload, DefaultServerIsRefusedWithTheSettingNamed) {
  if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NatsServer plain;
  ASSERT_FALSE(plain.Start());
  auto conn = natsconn::Connect(plain.URL());
  ASSERT_TRUE(conn.ok());
  Error err = CheckMaxPayload(**conn);
  EXPECT_EQ(err.Message(), "nats server allows messages of at most 1048576 bytes (max_payload), file chunks need " +
                               std::to_string(LargestChunkMessage()) +
                               ": raise max_payload in the nats-server configuration (for example max_payload: 2MB)");
  // What the message recommends is enough.
  testsupport::NatsServer raised({.max_payload = 2 << 20});
  ASSERT_FALSE(raised.Start());
  auto ok = natsconn::Connect(raised.URL());
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(CheckMaxPayload(**ok));
}

}  // namespace
}  // namespace zeltra::files::transport
