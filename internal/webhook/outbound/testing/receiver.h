// A webhook receiver on a free port of 127.0.0.1 for tests and benchmarks:
// it records every request it gets and checks the X-Zeltrane-Signature of
// each against an HMAC-SHA256 it computes itself from the raw body, then
// answers as told. And a port that takes connections and never answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeltra::webhook::outbound::testing {

// What one request brought.
struct Received {
  std::string Method;
  std::string Path;
  std::string Body;
  // By lower-case name; repeated names joined with ",".
  std::map<std::string, std::string> Headers;
  // The X-Zeltrane-Signature header is "sha256=" and the hex HMAC of Body
  // under the receiver's secret (false without the header).
  bool SignatureValid = false;
  // The client's port: one per connection.
  int RemotePort = 0;

  // "" when absent.
  std::string Header(const std::string& lowerName) const;
};

struct Reply {
  int Status = 204;
  std::string Body;
  // Set as the Location header when not empty.
  std::string Location;
};

class Receiver {
 public:
  // Checks signatures against `secret`.
  explicit Receiver(std::string secret = "");
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // How to answer; by default 204 with no body. Set before Start.
  void OnRequest(std::function<Reply(const Received&)> fn);
  // Keeps only a count of the requests (for benchmarks).
  void CountOnly(bool on);
  // Listens on a free port; false when it cannot.
  bool Start();

  int Port() const;
  std::string URL(const std::string& path = "/hook") const;
  std::vector<Received> Requests() const;
  size_t Count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The X-Zeltrane-Signature value of `body` under `secret` ("sha256=" and
// the hex HMAC-SHA256), computed with OpenSSL, apart from the code under
// test.
std::string SignatureOf(const std::string& secret, const std::string& body);

// A loopback port whose connections wait in the backlog, never answered.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  // 0 when it could not be opened.
  int Port() const { return port_; }
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zeltra::webhook::outbound::testing
