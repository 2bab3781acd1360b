// In-process connections for unit tests: a broker that routes published
// messages to matching subscriptions, each delivered on a thread of its
// own one message at a time, as the real client does. It keeps a log of
// what was published so tests can look at subjects and headers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/natsconn/conn.h"

namespace zeltra::natsconn {

class MemoryBroker {
 public:
  // `max_payload`: what MaxPayload reports and Publish enforces.
  explicit MemoryBroker(int64_t max_payload = int64_t{8} << 20);
  ~MemoryBroker();
  MemoryBroker(const MemoryBroker&) = delete;
  MemoryBroker& operator=(const MemoryBroker&) = delete;

  // A new connection to this broker; it must not outlive the broker.
  std::unique_ptr<Conn> Connect();

  struct Published {
    std::string subject;
    Headers headers;
    size_t size = 0;
  };
  // Every message published so far, in order (data left out).
  std::vector<Published> Log() const;
  // Subscriptions not yet removed, over all connections.
  int LiveSubscriptions() const;

 private:
  struct Sub;
  class MemConn;
  class MemSubscription;
  void Route(const std::string& subject, std::string data, const Headers& headers);

  const int64_t max_payload_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::vector<Published> log_;
};

}  // namespace zeltra::natsconn
