#include "internal/cli/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/cli/program.h"
#include "internal/files/messages.h"
#include "internal/files/transport/client.h"
#include "pkg/natsconn/memory.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/filesvc/service.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::files {
namespace {

using namespace std::chrono_literals;
using testfilesvc::Behaviour;
using zeltra::files::ChunkSize;
using zeltra::files::HashOf;

// Counts Close calls of the connection it wraps.
class RecordingConn final : public natsconn::Conn {
 public:
  RecordingConn(std::unique_ptr<natsconn::Conn> inner, std::shared_ptr<std::atomic<int>> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  Error Publish(std::string_view s, std::string_view d, const natsconn::Headers& h) override {
    return inner_->Publish(s, d, h);
  }
  Result<std::unique_ptr<natsconn::Subscription>> Subscribe(std::string_view s, natsconn::Handler h,
                                                            const natsconn::SubscribeOptions& o) override {
    return inner_->Subscribe(s, std::move(h), o);
  }
  Error Flush(std::chrono::milliseconds t) override { return inner_->Flush(t); }
  int64_t MaxPayload() const override { return inner_->MaxPayload(); }
  std::string ConnectedURL() const override { return inner_->ConnectedURL(); }
  void Close() override {
    if (!closed_) ++*closes_;
    closed_ = true;
    inner_->Close();
  }

 private:
  std::unique_ptr<natsconn::Conn> inner_;
  std::shared_ptr<std::atomic<int>> closes_;
  bool closed_ = false;
};

struct RunResult {
  int code;
  std::string out, err;
};

class FilesCommand : public testing::Test {
 protected:
  void SetUp() override { serviceConn_ = broker_->Connect(); }
  void TearDown() override {
    if (service_) service_->Stop();
  }

  void Serve(Behaviour b = {}, const std::string& cluster = "default") {
    if (service_) service_->Stop();
    service_ = std::make_unique<testfilesvc::Service>(serviceConn_.get(), cluster, tmp_.Join("store"), b);
    ASSERT_FALSE(service_->Start());
  }

  RunResult Run(std::vector<std::string> args) {
    Deps deps;
    deps.Dial = [this](const std::string& url) -> Result<std::unique_ptr<natsconn::Conn>> {
      dialed_.push_back(url);
      if (dialError_) return dialError_;
      return std::unique_ptr<natsconn::Conn>(std::make_unique<RecordingConn>(broker_->Connect(), closes_));
    };
    deps.Getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    deps.Sleep = [this](const context::Context&, std::chrono::nanoseconds d) {
      sleeps_.push_back(d);
      return Error();
    };
    auto root = NewFilesCommand(deps);
    std::istringstream in;
    std::ostringstream out, err;
    int code = Execute(*root, std::move(args), Streams(in, out, err));
    return {code, out.str(), err.str()};
  }

  // Both lines a failing command writes.
  static std::string Failure(const std::string& msg) { return "Error: " + msg + "\nerror: " + msg + "\n"; }

  std::vector<std::string> RequestPaths() {
    std::vector<std::string> paths;
    for (const auto& s : service_->Requests()) paths.push_back(s.request.Operation + " " + s.request.Path);
    return paths;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<natsconn::MemoryBroker> broker_ = std::make_unique<natsconn::MemoryBroker>();
  std::unique_ptr<natsconn::Conn> serviceConn_;
  std::unique_ptr<testfilesvc::Service> service_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> dialed_;
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::chrono::nanoseconds> sleeps_;
  Error dialError_;
};

// --timeout for gets that are to lose their last chunk: long enough that
// the chunks before it, and every chunk of an attempt that loses nothing,
// are in before it ends, even on a loaded machine.
const std::string kLossWait = "2s";

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST_F(FilesCommand, PutListStatGetDelete) {
  Serve();
  const std::string data = bytes(3 * ChunkSize + 5);
  const std::string hash = HashOf(data);
  const std::string local = tmp_.WriteFile("app.bin", data);
  auto r = Run({"put", local, "kv://configs/app.bin", "--content-type", "application/octet-stream", "--tag",
                "a=1,b=", "--tag", "c=x=y"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "uploaded " + local + " -> configs/app.bin (size=3145733 hash=" + hash + " version=1)\n");
  auto seen = service_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].request.Metadata);
  EXPECT_EQ(seen[0].request.Metadata->Tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  EXPECT_EQ(seen[0].request.Metadata->ContentType, "application/octet-stream");
  ASSERT_EQ(Run({"put", tmp_.WriteFile("s", "tiny"), "configs/s.txt"}).code, 0);

  r = Run({"list", "configs/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "PATH             SIZE     VERSION  HASH\n"
            "configs/app.bin  3145733  1        " +
                hash.substr(0, 12) +
                "\n"
                "configs/s.txt    4        1        " +
                HashOf("tiny").substr(0, 12) + "\n");

  r = Run({"stat", "configs/app.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::regex stat(
      "PATH:          configs/app.bin\n"
      "SIZE:          3145733\n"
      "HASH:          " +
      hash +
      "\n"
      "VERSION:       1\n"
      "CONTENT-TYPE:  application/octet-stream\n"
      "CREATED:       \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+02:00\n"
      "TAG\\[a\\]:        1\n"
      "TAG\\[b\\]:        \n"
      "TAG\\[c\\]:        x=y\n");
  EXPECT_TRUE(std::regex_match(r.out, stat)) << r.out;

  r = Run({"stat", "--output", "json", "configs/s.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::regex json(
      "\\{\n"
      "  \"path\": \"configs/s.txt\",\n"
      "  \"size\": 4,\n"
      "  \"hash\": \"" +
      HashOf("tiny") +
      "\",\n"
      "  \"created_at\": \"[0-9T:.-]+\\+02:00\",\n"
      "  \"version\": 1\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(r.out, json)) << r.out;

  const std::string dest = tmp_.Join("out.bin");
  r = Run({"get", "kv://configs/app.bin", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "downloaded configs/app.bin -> " + dest + " (size=3145733 hash=" + hash + " version=1)\n");
  EXPECT_TRUE(tmp_.ReadFile("out.bin") == data);


  r = Run({"delete", "kv://configs/app.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted configs/app.bin\n");
  r = Run({"stat", "configs/app.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, Failure("stat: stat: \"configs/app.bin\" not found"));
  // Every command closed its connection.
  EXPECT_EQ(*closes_, static_cast<int>(dialed_.size()));
}

TEST_F(FilesCommand, ListOutputs) {
  Serve();
  auto r = Run({"list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PATH  SIZE  VERSION  HASH\n");  // the header even with no files
  r = Run({"list", "--output", "json"});
  EXPECT_EQ(r.out, "null\n");  // the service sent no list
  ASSERT_EQ(Run({"put", tmp_.WriteFile("f", "<&>"), "a<b"}).code, 0);
  r = Run({"list", "kv://", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::regex json("\\[\n  \\{\n    \"path\": \"a\\\\u003cb\",\n    \"size\": 3,\n    \"hash\": \"" + HashOf("<&>") +
                  "\",\n    \"created_at\": \"[^\"]+\",\n    \"version\": 1\n  \\}\n\\]\n");
  EXPECT_TRUE(std::regex_match(r.out, json)) << r.out;
  // The format is checked after the service has answered, and exactly.
  const size_t asked = service_->Requests().size();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"list", "--output", "JSON"}, {"stat", "a<b", "--output", "yaml"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, Failure("unknown output format \"" + args.back() + "\" (want table|json)"));
  }
  EXPECT_EQ(service_->Requests().size(), asked + 2);
}

// Names and labels from the service reach the terminal quoted when they
// hold control characters.
TEST_F(FilesCommand, TablesQuoteControlCharacters) {
  Serve();
  const std::string name = "a\x1b]0;x\x07b";
  ASSERT_EQ(Run({"put", tmp_.WriteFile("f", "x"), name, "--content-type", "text/\x1b[2J", "--tag", "k=\x1b[31m"}).code,
            0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"stat", name}}) {
    SCOPED_TRACE(args[0]);
    auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(textfmt::Printable(name)), std::string::npos) << r.out;
  }
}

TEST_F(FilesCommand, RemotePathsAndPrefixes) {
  Serve();
  ASSERT_EQ(Run({"put", tmp_.WriteFile("f", "x"), "configs/app.yaml"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;        // empty: success
    std::string requested;  // what the service was asked, "" for nothing
  };
  const std::string dest = tmp_.Join("d");
  const Case cases[] = {
      {{"get", "kv://configs/app.yaml", dest}, "", "get configs/app.yaml"},
      {{"get", "kv://", dest}, "remote path is required (kv:// with no path)", ""},
      {{"get", "", dest}, "remote path is required", ""},
      {{"get", "/etc/app.yaml", dest}, "remote path must not start with \"/\"", ""},
      {{"get", "kv:///etc/app.yaml", dest}, "remote path must not start with \"/\"", ""},
      // Only the lower-case scheme is dropped; the rest goes as it is.
      {{"get", "KV://a", dest}, "get: request.path: must not contain empty segments", "get KV://a"},
      {{"delete", "kv://kv://x"}, "delete: request.path: must not contain empty segments", "delete kv://x"},
      {{"list", "kv://"}, "", "list "},
      {{"list", "kv://configs/"}, "", "list configs/"},
      {{"list", "/a"}, "prefix must not start with \"/\"", ""},
      {{"stat", "kv://configs/app.yaml"}, "", "list configs/app.yaml"},
      {{"put", tmp_.WriteFile("g", "y"), "dir/../x"}, "put: metadata.path: must not contain '..' segments", ""},
      {{"put", tmp_.Join("missing"), "x"},
       "read " + tmp_.Join("missing") + ": open " + tmp_.Join("missing") + ": no such file or directory",
       ""},
      {{"put", tmp_.WriteFile("h", "z"), "x", "--tag", "=1"}, "invalid --tag \"=1\" (want key=value)", ""},
      {{"put", tmp_.WriteFile("h", "z"), "x", "--tag", "a"}, "invalid --tag \"a\" (want key=value)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Serve();
    auto r = Run(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, Failure(c.err));
    }
    auto paths = RequestPaths();
    EXPECT_EQ(paths, c.requested.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.requested});
  }
}

TEST_F(FilesCommand, ArgumentCountsAreTheParsers) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get", "a"}, "accepts 2 arg(s), received 1"},
      {{"put", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"delete"}, "accepts 1 arg(s), received 0"},
      {{"stat", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"list", "a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& [args, msg] : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, Failure(msg));  // no usage text
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(FilesCommand, PrincipalHeaders) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::optional<std::string> id, role;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt, std::nullopt},
      {{"--principal-role", "operator"}, {}, std::nullopt, "operator"},
      {{}, {{"ZELTRA_PRINCIPAL_ID", "alice"}}, "alice", "none"},
      {{"--principal-id", "bob"},
       {{"ZELTRA_PRINCIPAL_ID", "alice"}, {"ZELTRA_PRINCIPAL_ROLE", "admin"}},
       "bob",
       "admin"},
  };
  for (const auto& c : cases) {
    Serve();
    env_ = c.env;
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto seen = service_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    natsconn::Message m{.headers = &seen[0].headers};
    auto get = [&](std::string_view k) {
      const std::string* v = m.Header(k);
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    EXPECT_EQ(get(zeltra::files::transport::kHeaderPrincipalID), c.id);
    EXPECT_EQ(get(zeltra::files::transport::kHeaderPrincipalRole), c.role);
  }
  // An unknown role is found after connecting; the connection is closed
  // and nothing is asked.
  Serve();
  env_.clear();
  dialed_.clear();
  *closes_ = 0;
  auto r = Run({"list", "--principal-role", "root"});
  EXPECT_EQ(r.err, Failure("auth: unknown role \"root\""));
  EXPECT_EQ(dialed_.size(), 1u);
  EXPECT_EQ(*closes_, 1);
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(FilesCommand, ConnectionSettingsFromFlagsEnvironmentAndDefaults) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string url, cluster;
  };
  const Case cases[] = {
      {{}, {}, "nats://127.0.0.1:4222", "default"},
      {{}, {{"ZELTRA_NATS_URL", "nats://10.0.0.1:4222"}, {"ZELTRA_CLUSTER", "prod"}}, "nats://10.0.0.1:4222", "prod"},
      {{"--nats-url", "nats://h:1", "--cluster", "eu"}, {{"ZELTRA_CLUSTER", "prod"}}, "nats://h:1", "eu"},
      // A flag given empty counts as not given.
      {{"--cluster", ""}, {{"ZELTRA_CLUSTER", "prod"}}, "nats://127.0.0.1:4222", "prod"},
  };
  for (const auto& c : cases) {
    Serve({}, c.cluster);
    env_ = c.env;
    dialed_.clear();
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;  // the service of that cluster answered
    EXPECT_EQ(dialed_, std::vector<std::string>{c.url});
    ASSERT_EQ(service_->Requests().size(), 1u);
    EXPECT_EQ(service_->Requests()[0].subject, "zeltra." + c.cluster + ".files.request.list");
  }
  dialed_.clear();
  env_.clear();
  auto r = Run({"list", "--cluster", "eu.west"});
  EXPECT_EQ(r.err, Failure("nats subject builder: nats: cluster name: token \"eu.west\" contains forbidden character"));
  EXPECT_TRUE(dialed_.empty());
  dialError_ = Error::New("nats: no server available for connection");
  r = Run({"list"});
  EXPECT_EQ(r.err, Failure("nats connect nats://127.0.0.1:4222: nats: no server available for connection"));
  // Credentials in the URL are dialled with but never shown.
  env_["ZELTRA_NATS_URL"] = "nats://bob:s3cret@10.0.0.1:4222";
  r = Run({"list"});
  EXPECT_EQ(dialed_.back(), "nats://bob:s3cret@10.0.0.1:4222");
  EXPECT_EQ(r.err, Failure("nats connect nats://bob:***@10.0.0.1:4222: nats: no server available for connection"));
}

TEST_F(FilesCommand, ServerWithTheDefaultMaxPayloadIsRefused) {
  broker_ = std::make_unique<natsconn::MemoryBroker>(1048576);
  serviceConn_ = broker_->Connect();
  Serve();
  auto r = Run({"list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, Failure("nats connect nats://127.0.0.1:4222: nats server allows messages of at most 1048576 bytes "
                           "(max_payload), file chunks need " +
                           std::to_string(zeltra::files::transport::LargestChunkMessage()) +
                           ": raise max_payload in the nats-server configuration (for example max_payload: 2MB)"));
  EXPECT_EQ(*closes_, 1);
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(FilesCommand, GetRetriesOnlyLostMessages) {
  Serve();
  const std::string data = bytes(5 * ChunkSize / 2);
  ASSERT_EQ(Run({"put", tmp_.WriteFile("f", data), "f"}).code, 0);
  using ms = std::chrono::milliseconds;
  struct Case {
    std::string name;
    Behaviour b;
    std::vector<std::string> flags;
    std::string err;  // empty: success
    std::vector<ms> sleeps;
    int gets;
  };
  const std::string timeout = "chunk timeout after " + kLossWait + " (got 2 of 3 expected)";
  const Case cases[] = {
      {"two losses, third attempt", {.drop_last_chunk_gets = 2}, {}, "", {ms(100), ms(200)}, 3},
      {"losses beyond the retries", {.drop_last_chunk_gets = 9}, {}, "get: " + timeout, {ms(100), ms(200), ms(300)}, 4},
      {"one retry allowed", {.drop_last_chunk_gets = 9}, {"--max-retries", "1"}, "get: " + timeout, {ms(100)}, 2},
      {"no retries", {.drop_last_chunk_gets = 9}, {"--max-retries", "-1"}, "get: " + timeout, {}, 1},
      {"hash mismatch is final",
       {.bad_file_hash = true},
       {},
       "get: assembled body hash mismatch: want " + HashOf("something else") + ", got " + HashOf(data),
       {},
       1},
      {"service error is final", {.error_text = "gone"}, {}, "get: gone", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.b);
    sleeps_.clear();
    std::vector<std::string> args = {"get", "f", tmp_.Join("dest"), "--timeout", kLossWait};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    std::vector<std::chrono::nanoseconds> want(c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(sleeps_, want);
    EXPECT_EQ(static_cast<int>(service_->Requests().size()), c.gets);
    // One warning per retry, numbered, with the error.
    std::string warnings;
    for (size_t i = 0; i < c.sleeps.size(); ++i) {
      warnings += "level=WARN msg=\"get: resumable error, retrying\" attempt=" + std::to_string(i + 1) + " err=\"" +
                  timeout + "\"\n";
    }
    std::string got = std::regex_replace(r.err, std::regex("time=\\S+ "), "");
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(got, warnings);
      EXPECT_TRUE(tmp_.ReadFile("dest") == data);
      // The attempts that lost a chunk left nothing beside it.
      for (const auto& name : tmp_.List()) EXPECT_EQ(name.rfind(".dest", 0), std::string::npos) << name;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(got, warnings + Failure(c.err));
    }
  }
}

TEST_F(FilesCommand, LogLevelSelectsWhetherRetriesAreLogged) {
  Serve();
  ASSERT_EQ(Run({"put", tmp_.WriteFile("f", "x"), "f"}).code, 0);
  const std::pair<std::string, bool> cases[] = {{"WARN", true}, {"warn", true},   {"verbose", true}, {"Debug", true},
                                                {"info", true}, {"error", false}, {"ERROR", false}};
  for (const auto& [level, logged] : cases) {
    Serve({.drop_last_chunk_gets = 1});
    auto r = Run({"get", "f", tmp_.Join("d"), "--timeout", kLossWait, "--log-level", level});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("level=WARN") != std::string::npos, logged) << level << ": " << r.err;
  }
}

TEST_F(FilesCommand, DownloadReplacesTheDestinationOnlyWhenComplete) {
  Serve();
  ASSERT_EQ(Run({"put", tmp_.WriteFile("src", bytes(ChunkSize + 1)), "f"}).code, 0);
  const std::string dest = tmp_.WriteFile("dl/dest", "earlier content", 0640);
  Serve({.bad_chunk_hash = true});
  auto r = Run({"get", "f", dest});
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(tmp_.ReadFile("dl/dest"), "earlier content");
  EXPECT_EQ(tmp_.List("dl"), std::vector<std::string>{"dest"});  // no partial file beside it

  Serve();
  ASSERT_EQ(Run({"get", "f", dest}).code, 0);
  EXPECT_TRUE(tmp_.ReadFile("dl/dest") == bytes(ChunkSize + 1));
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode
  ASSERT_EQ(Run({"get", "f", tmp_.Join("dl/new")}).code, 0);
  ASSERT_EQ(::stat(tmp_.Join("dl/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A destination that cannot be written: the error names it.
  r = Run({"get", "f", tmp_.Join("dl")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("Error: write " + tmp_.Join("dl") + ": "), 0u) << r.err;
}

// A FIFO or a device is written to, not replaced; a link keeps pointing at
// the file it names, which takes the download.
TEST_F(FilesCommand, DownloadIntoAFifoOrThroughALink) {
  Serve();
  ASSERT_EQ(Run({"put", tmp_.WriteFile("src", "small content"), "f"}).code, 0);

  const std::string fifo = tmp_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end stays open, so the download's open for writing does not
  // wait; what it writes fits the pipe's buffer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto r = Run({"get", "f", fifo});
  EXPECT_EQ(r.code, 0) << r.err;
  char buf[64];
  ssize_t n = ::read(reader, buf, sizeof(buf));
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "small content");
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  tmp_.WriteFile("real", "earlier", 0640);
  ASSERT_EQ(::symlink("real", tmp_.Join("link").c_str()), 0);
  ASSERT_EQ(Run({"get", "f", tmp_.Join("link")}).code, 0);
  ASSERT_EQ(::lstat(tmp_.Join("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp_.ReadFile("real"), "small content");
  ASSERT_EQ(::stat(tmp_.Join("real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A pipe cannot take back what it was given: it gets the download only
// once the whole file's hash has been checked, and a full device says so.
TEST_F(FilesCommand, DownloadIntoAPipeOnlyOnceChecked) {
  Serve();
  const std::string data = bytes(5 * ChunkSize / 2);  // more than a pipe holds
  ASSERT_EQ(Run({"put", tmp_.WriteFile("src", data), "f"}).code, 0);
  const std::string fifo = tmp_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool good : {false, true}) {
    SCOPED_TRACE(good ? "checked" : "hash mismatch");
    Serve({.bad_file_hash = !good});
    std::string got;
    std::thread reader([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
    auto r = Run({"get", "f", fifo});
    if (!good) {
      // The download never opened the pipe: let the reader go.
      ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    }
    reader.join();
    if (good) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err.rfind("Error: get: assembled body hash mismatch", 0), 0u) << r.err;
      EXPECT_EQ(got, "");
    }
  }
  Serve();
  auto r = Run({"get", "f", "/dev/full"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, Failure("write /dev/full: write /dev/full: no space left on device"));
}

}  // namespace
}  // namespace zeltra::cli::files
