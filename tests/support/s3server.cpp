/*
 * Runs an S3 server under node as a child process for tests. Available() finds node and keeps its
 * path; Start() relies on that, then checks the script, picks a port, launches the child and waits
 * until the port answers. A step that fails leaves its reason in why_, and Endpoint() means
 * something only once Start() has set port_.
 */
#include "tests/support/s3server.h"

#include <sys/stat.h>

#include <chrono>

#include "pkg/process/process.h"

namespace zeltra::testsupport {

bool S3Server::Available() {
  if (!node_.empty()) return true;
  auto node = process::LookPath("node");
  if (!node.ok()) {
    why_ = "node is not installed; the S3 test server is an npm package";
    return false;
  }
  node_ = *node;
  return true;
}

bool S3Server::Start(const std::string& dir, const std::vector<std::string>& buckets) {
  if (!Available()) return false;
  const std::string script = std::string(ZELTRA_SOURCE_DIR) + "/tests/npm/s3rver/node_modules/s3rver/bin/s3rver.js";
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) {
    why_ = script + " is missing (scripts/setup.sh installs the npm packages)";
    return false;
  }
  ::mkdir(dir.c_str(), 0700);
  port_ = FreePort();
  if (port_ == 0) {
    why_ = "no free port";
    return false;
  }
  // The server's continuation tokens are DES-encrypted, which OpenSSL 3
  // keeps in its legacy provider.
  std::vector<std::string> argv = {
      node_,    "--openssl-legacy-provider", script,    "--directory", dir, "--address", "127.0.0.1",
      "--port", std::to_string(port_),       "--silent"};
  // Buckets "a" and "b" become --configure-bucket a --configure-bucket b; an empty list adds
  // nothing.
  for (const std::string& b : buckets) {
    argv.push_back("--configure-bucket");
    argv.push_back(b);
  }
  std::string err;
  if (!child_.Start(argv, {.log_path = dir + ".log"}, &err)) {
    why_ = "start s3rver: " + err;
    return false;
  }
  if (!WaitForPort(port_, std::chrono::seconds(30))) {
    why_ = "s3rver does not listen on port " + std::to_string(port_) + " (see " + dir + ".log)";
    // The process was started and may still be running, so it must not outlive a failed Start().
    child_.Stop();
    return false;
  }
  return true;
}

void S3Server::Stop(int sig) { child_.Stop(sig, std::chrono::seconds(5)); }

std::string S3Server::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace zeltra::testsupport
