// An S3-compatible server for tests: the npm package s3rver (pinned in
// tests/npm/s3rver, installed by scripts/setup.sh), run by node on
// 127.0.0.1 with a free port and its data in a directory of the test's.
//
//   testsupport::S3Server s3;
//   if (!s3.Available()) GTEST_SKIP() << s3.why();
//   ASSERT_TRUE(s3.Start(tmp.Join("s3"), {"backups"})) << s3.why();
//   ... s3.Endpoint() ("127.0.0.1:<port>"), S3Server::kAccessKey ...
//
// It is stopped by its own process id, when asked or when it goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zeltra::testsupport {

class S3Server {
 public:
  // The keys the server knows (any other access key is refused).
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // False when node is not installed (the tests that need the server
  // skip); why() says so.
  bool Available();
  // Starts the server with its data in `dir` (made when missing) and the
  // buckets made at start. False, with why(), when it cannot be started
  // or does not listen within 30 seconds.
  bool Start(const std::string& dir, const std::vector<std::string>& buckets);
  // Stops it by its process id with `sig` and reaps it.
  void Stop(int sig = 9 /* SIGKILL */);

  pid_t pid() const { return child_.pid(); }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Endpoint() const;
  const std::string& why() const { return why_; }

 private:
  ChildProcess child_;
  std::string node_;
  int port_ = 0;
  std::string why_;
};

}  // namespace zeltra::testsupport
