// An in-process health server on 127.0.0.1 for tests: answers Check with
// the status set for a service, NOT_FOUND for a service it does not know.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace grpc {
class Server;
}

namespace zeltra::grpchealth {

class TestServer {
 public:
  // "SERVING", "NOT_SERVING", "UNKNOWN" or "SERVICE_UNKNOWN".
  void SetStatus(const std::string& service, const std::string& status);
  // Starts on a free port of 127.0.0.1; false when it cannot.
  bool Start();
  void Stop();
  // "127.0.0.1:<port>".
  std::string Target() const;
  int Checks() const;

  TestServer();
  ~TestServer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::grpchealth
