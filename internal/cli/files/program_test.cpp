// zeltra-files as a user runs it: against a real nats-server and the fake
// file service running as processes of their own.
#include "tests/support/program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "internal/files/messages.h"
#include "pkg/digest/digest.h"
#include "tests/support/child_process.h"
#include "tests/support/nats_server.h"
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

  testsupport::ProgramResult Files(std::vector<std::string> args, const std::string& program = "zeltra-files") {
    return RunProgram(program, std::move(args), {.env = {"ZELTRA_NATS_URL=" + server_.URL()}, .dir = tmp_.path()});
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

}  // namespace
}  // namespace zeltra
