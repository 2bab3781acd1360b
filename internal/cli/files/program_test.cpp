// zeltra-files as a user runs it: against a real nats-server and the fake
// file service running as processes of their own.
#include "tests/support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "internal/files/messages.h"
#include "pkg/digest/digest.h"
#include "tests/support/child_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

namespace zeltra {
namespace {

using namespace std::chrono_literals;
using testsupport::RunProgram;

class FilesProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(server_.Start());
  }

  // Starts the fake file service with `extra` switches on `server_`.
  void StartService(std::vector<std::string> extra = {}) {
    service_ = std::make_unique<testsupport::ChildProcess>();
    const std::string ready = tmp_.Join("ready");
    std::vector<std::string> argv = {testsupport::ToolPath("fake-file-service"),
                                     "--url",
                                     server_.URL(),
                                     "--dir",
                                     tmp_.Join("store"),
                                     "--ready-file",
                                     ready};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string err;
    ASSERT_TRUE(service_->Start(argv, {.log_path = tmp_.Join("service.log")}, &err)) << err;
    for (int i = 0; i < 1000 && !tmp_.Exists("ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tmp_.Exists("ready")) << tmp_.ReadFile("service.log");
  }

  testsupport::ProgramResult Files(std::vector<std::string> args, const std::string& program = "zeltra-files",
                                   std::optional<std::string> stdin_data = {}) {
    return RunProgram(program, std::move(args),
                      {.env = {"ZELTRA_NATS_URL=" + server_.URL()}, .dir = tmp_.path(), .stdin_data = stdin_data});
  }

  struct Limited {
    testsupport::ProgramResult r;
    int64_t peak_kib = -1;  // the most memory it held
  };
  // zeltra-files with its address space limited to `limit` bytes; its
  // temporary files go below the test's directory.
  // With `endless_stdin` the program reads a pipe that /dev/zero feeds.
  Limited FilesLimited(std::vector<std::string> args, int64_t limit, bool endless_stdin = false) {
    std::vector<std::string> argv = {"--address-space",
                                     std::to_string(limit),
                                     "--peak-rss-file",
                                     tmp_.Join("peak"),
                                     "--",
                                     testsupport::ProgramPath("zeltra-files")};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(tmp_.Join("peak").c_str());
    Limited l;
    const testsupport::ProgramOptions options{.env = {"ZELTRA_NATS_URL=" + server_.URL(), "TMPDIR=" + tmp_.MakeDir("tmp")},
                                          .dir = tmp_.path()};
    if (endless_stdin) {
      argv.insert(argv.begin(), {"-c", "cat /dev/zero | exec \"$0\" \"$@\"", testsupport::ToolPath("run-limited")});
      l.r = RunProgram("/bin/sh", argv, options);
    } else {
      l.r = RunProgram(testsupport::ToolPath("run-limited"), argv, options);
    }
    const std::string peak = tmp_.ReadFile("peak");
    if (!peak.empty()) l.peak_kib = std::stoll(peak);
    return l;
  }

  testsupport::TempDir tmp_;
  testsupport::NatsServer server_{{.max_payload = 2 << 20}};
  std::unique_ptr<testsupport::ChildProcess> service_;
};

std::string bigFile(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

TEST_F(FilesProgram, RoundTripsSixtyFourMebibytesWithVerifiedHashes) {
  StartService();
  const std::string data = bigFile(size_t{64} << 20);
  const std::string hash = digest::Sha256Hex(data);
  const std::string local = tmp_.WriteFile("big.bin", data);

  auto r = Files({"put", local, "kv://backups/big.bin", "--tag", "kind=test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "uploaded " + local + " -> backups/big.bin (size=67108864 hash=" + hash + " version=1)\n");

  r = Files({"files", "list", "backups/"}, "zeltractl");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PATH             SIZE      VERSION  HASH\nbackups/big.bin  67108864  1        " +
                       hash.substr(0, 12) + "\n");

  r = Files({"stat", "backups/big.bin", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"hash\": \"" + hash + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"tags\": {\n    \"kind\": \"test\"\n  }"), std::string::npos) << r.out;

  r = Files({"get", "backups/big.bin", "copy.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "downloaded backups/big.bin -> copy.bin (size=67108864 hash=" + hash + " version=1)\n");
  EXPECT_EQ(digest::Sha256Hex(tmp_.ReadFile("copy.bin")), hash);

  r = Files({"files", "delete", "backups/big.bin"}, "zeltractl");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted backups/big.bin\n");
}

std::string sha256OfFile(const std::string& path) {
  digest::Sha256 sha;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string buf(size_t{1} << 20, '\0');
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) sha.Update(std::string_view(buf.data(), n));
  if (fd >= 0) ::close(fd);
  return sha.HexDigest();
}

// Memory for a transfer does not grow with the file: a file twice the
// size of the program's whole address space goes up and comes back.
TEST_F(FilesProgram, FilesLargerThanTheAddressSpaceMoveInBoundedMemory) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an RLIMIT_AS";
  StartService();
  constexpr int64_t kLimit = int64_t{512} << 20;
  const int64_t size = (int64_t{1} << 30) + 12345;
  // Mostly a hole, so the input costs no disk; blocks of data here and
  // there, the last one cut by the end, show each part lands in its place.
  const std::string in = tmp_.Join("big.bin");
  {
    int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const std::string block = bigFile(size_t{1} << 20);
    for (int64_t at : {int64_t{0}, size / 3 + 7, size - 1000}) {
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - at));
      ASSERT_EQ(::pwrite(fd, block.data(), n, at), static_cast<ssize_t>(n));
    }
    ::close(fd);
  }
  const std::string hash = sha256OfFile(in);

  auto put = FilesLimited({"put", in, "big/file"}, kLimit);
  ASSERT_EQ(put.r.code, 0) << put.r.err;
  EXPECT_EQ(put.r.out,
            "uploaded " + in + " -> big/file (size=" + std::to_string(size) + " hash=" + hash + " version=1)\n");
  EXPECT_GT(put.peak_kib, 0);
  EXPECT_LT(put.peak_kib, 64 << 10) << "KiB";

  auto get = FilesLimited({"get", "big/file", "copy.bin"}, kLimit);
  ASSERT_EQ(get.r.code, 0) << get.r.err;
  EXPECT_EQ(get.r.out,
            "downloaded big/file -> copy.bin (size=" + std::to_string(size) + " hash=" + hash + " version=1)\n");
  // A get may hold what its queue holds (64 chunks) on top of what it
  // works on; still a quarter of the file.
  EXPECT_GT(get.peak_kib, 0);
  EXPECT_LT(get.peak_kib, 256 << 10) << "KiB";
  EXPECT_EQ(sha256OfFile(tmp_.Join("copy.bin")), hash);
}

TEST_F(FilesProgram, PipesAreUploadedAsFilesAre) {
  StartService();
  const std::string data = bigFile(5 * files::ChunkSize / 2 + 3);
  const std::string hash = digest::Sha256Hex(data);
  auto put = Files({"put", "/dev/stdin", "from/pipe"}, "zeltra-files", data);
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(put.out, "uploaded /dev/stdin -> from/pipe (size=" + std::to_string(data.size()) + " hash=" + hash +
                         " version=1)\n");
  auto get = Files({"get", "from/pipe", "back.bin"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(tmp_.ReadFile("back.bin") == data);
}

// An input that never ends (a pipe fed from /dev/zero) stops at the
// largest file a transfer takes, with a message, in bounded memory; the
// device itself is no input and is refused unread.
TEST_F(FilesProgram, AnEndlessInputStopsAtTheLimit) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an RLIMIT_AS";
  StartService();
  auto device = Files({"put", "/dev/zero", "endless"});
  EXPECT_EQ(device.code, 1);
  EXPECT_EQ(device.err, "Error: read /dev/zero: open /dev/zero: not a regular file or pipe\nerror: read /dev/zero: "
                        "open /dev/zero: not a regular file or pipe\n");
  auto zero = FilesLimited({"put", "/dev/stdin", "endless"}, int64_t{512} << 20, /*endless_stdin=*/true);
  EXPECT_EQ(zero.r.code, 1);
  const std::string msg = "read /dev/stdin: file exceeds the 4294967296-byte limit";
  EXPECT_EQ(zero.r.err, "Error: " + msg + "\nerror: " + msg + "\n");
  EXPECT_GT(zero.peak_kib, 0);
  EXPECT_LT(zero.peak_kib, 64 << 10) << "KiB";
  EXPECT_EQ(Files({"stat", "endless"}).code, 1);            // nothing was asked of the service
  EXPECT_EQ(tmp_.List("tmp"), std::vector<std::string>{});  // the copy went with the program
}

TEST_F(FilesProgram, ZeltractlDispatchesAndVersionAnswers) {
  auto r = Files({"files", "--version"}, "zeltractl");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("zeltra-files ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ncommit: "), std::string::npos);
  r = Files({"files", "get", "only-one"}, "zeltractl");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: accepts 2 arg(s), received 1\nerror: accepts 2 arg(s), received 1\n");
}

TEST_F(FilesProgram, DefaultConfiguredServerIsRefusedAtConnect) {
  testsupport::NatsServer plain;
  ASSERT_FALSE(plain.Start());
  auto r = Files({"list", "--nats-url", plain.URL()});
  EXPECT_EQ(r.code, 1);
  const std::string msg = "nats connect " + plain.URL() +
                          ": nats server allows messages of at most 1048576 bytes (max_payload), file chunks need ";
  EXPECT_EQ(r.err.rfind("Error: " + msg, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nerror: " + msg), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("raise max_payload in the nats-server configuration (for example max_payload: 2MB)\n"),
            std::string::npos);
}

TEST_F(FilesProgram, DownloadResumesAfterChunkTimeouts) {
  StartService({"--drop-last-chunk-gets", "2"});
  const std::string data = bigFile(5 * files::ChunkSize / 2);
  ASSERT_EQ(Files({"put", tmp_.WriteFile("f", data), "f"}).code, 0);
  // Long enough that the chunks before the lost one, and the whole file on
  // the last attempt, are in before it ends, even on a loaded machine.
  auto r = Files({"get", "f", "out", "--timeout", "2s"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(tmp_.ReadFile("out") == data);
  EXPECT_NE(r.err.find("level=WARN msg=\"get: resumable error, retrying\" attempt=1 err=\"chunk timeout after 2s "
                       "(got 2 of 3 expected)\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("attempt=2 "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("attempt=3 "), std::string::npos) << r.err;
}

TEST_F(FilesProgram, ServerStoppedMidTransferLeavesTheEarlierFile) {
  StartService({"--chunk-delay-ms", "300", "--sending-file", tmp_.Join("sending")});
  ASSERT_EQ(Files({"put", tmp_.WriteFile("f", bigFile(3 * files::ChunkSize)), "f"}).code, 0);
  tmp_.WriteFile("out/dest", "earlier");
  testsupport::ChildProcess get;
  std::string err;
  ASSERT_TRUE(get.Start({testsupport::ProgramPath("zeltra-files"), "get", "f", tmp_.Join("out/dest"), "--timeout", "1s",
                         "--max-retries", "1", "--nats-url", server_.URL()},
                        {.env = testsupport::ProgramEnv(), .log_path = tmp_.Join("get.log")}, &err))
      << err;
  for (int i = 0; i < 1000 && !tmp_.Exists("sending"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tmp_.Exists("sending"));
  server_.Stop();
  EXPECT_EQ(get.Wait(), 1) << tmp_.ReadFile("get.log");
  const std::string log = tmp_.ReadFile("get.log");
  EXPECT_NE(log.find("\nerror: get: "), std::string::npos) << log;
  EXPECT_EQ(tmp_.ReadFile("out/dest"), "earlier");
  EXPECT_EQ(tmp_.List("out"), std::vector<std::string>{"dest"});
}

// An interrupted, terminated or hung-up download ends with the signal's status and
// leaves nothing half-written: the temporary file beside the destination
// is removed and the destination keeps what it had.
TEST_F(FilesProgram, SignalledDownloadRemovesItsTemporaryFile) {
  // Slow chunks, so that the download can be caught with part of the file
  // written.
  StartService({"--chunk-delay-ms", "20"});
  const int64_t size = 16 * files::ChunkSize;
  ASSERT_EQ(Files({"put", tmp_.WriteFile("f", bigFile(size)), "f"}).code, 0);
  struct Case {
    std::string name;
    int sig;
    int status;
  };
  const Case cases[] = {{"sigint", SIGINT, 130}, {"sigterm", SIGTERM, 143}, {"sighup", SIGHUP, 129}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string out = tmp_.MakeDir("out-" + tc.name);
    const std::string dest = tmp_.WriteFile("out-" + tc.name + "/dest", "earlier");
    const std::string log = tmp_.Join("get-" + tc.name + ".log");
    testsupport::ChildProcess get;
    std::string err;
    ASSERT_TRUE(get.Start(
        {testsupport::ProgramPath("zeltra-files"), "get", "f", dest, "--nats-url", server_.URL()},
        {.env = testsupport::ProgramEnv({"TMPDIR=" + tmp_.MakeDir("tmp-" + tc.name)}), .log_path = log}, &err))
        << err;
    // The temporary file beside the destination holds part of the file.
    auto caught = [&] {
      for (const std::string& name : tmp_.List("out-" + tc.name)) {
        struct stat st {};
        if (name != "dest" && ::stat((out + "/" + name).c_str(), &st) == 0 && st.st_size > 0 && st.st_size < size) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(get.FreezeWhen(caught)) << "the download ended before it could be signalled: "
                                        << testsupport::ReadFile(log);
    ASSERT_EQ(::kill(get.pid(), tc.sig), 0);
    // A program that does not end on the signal is killed after the grace
    // (status 137).
    EXPECT_EQ(get.Stop(SIGCONT, std::chrono::seconds(30)), tc.status) << testsupport::ReadFile(log);
    EXPECT_EQ(testsupport::ReadFile(log), "Error: get: context canceled\nerror: get: context canceled\n");
    EXPECT_EQ(testsupport::ReadFile(dest), "earlier");
    EXPECT_EQ(tmp_.List("out-" + tc.name), std::vector<std::string>{"dest"});
  }
}

// An upload interrupted or terminated while it reads its input ends at
// once with the signal's status, and nothing is stored.
TEST_F(FilesProgram, SignalledUploadEndsAtOnce) {
  StartService();
  struct Case {
    std::string name;
    int sig;
    int status;
  };
  const Case cases[] = {{"sigint", SIGINT, 130}, {"sigterm", SIGTERM, 143}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An input that has given some bytes and has more to come.
    const std::string fifo = tmp_.Join("in-" + tc.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "first bytes", 11), 11);
    const std::string log = tmp_.Join("put-" + tc.name + ".log");
    testsupport::ChildProcess put;
    std::string err;
    ASSERT_TRUE(put.Start(
        {testsupport::ProgramPath("zeltra-files"), "put", fifo, "p", "--nats-url", server_.URL()},
        {.env = testsupport::ProgramEnv({"TMPDIR=" + tmp_.MakeDir("tmp-" + tc.name)}), .log_path = log}, &err))
        << err;
    // Everything written so far has been read.
    auto caught = [&] {
      int pending = -1;
      return ::ioctl(writer, FIONREAD, &pending) == 0 && pending == 0;
    };
    const bool frozen = put.FreezeWhen(caught);
    ::close(writer);
    ASSERT_TRUE(frozen) << "the upload ended before it could be signalled: " << testsupport::ReadFile(log);
    ASSERT_EQ(::kill(put.pid(), tc.sig), 0);
    EXPECT_EQ(put.Stop(SIGCONT, std::chrono::seconds(30)), tc.status) << testsupport::ReadFile(log);
    EXPECT_EQ(Files({"stat", "p"}).code, 1);
  }
}

}  // namespace
}  // namespace zeltra
