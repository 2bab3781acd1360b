// A NATS connection as the suite uses one: connect by URL, publish with or
// without headers, subscribe with a handler that the client calls on its
// own delivery thread, unsubscribe, flush with a time limit, close. No
// request-reply. The client library stays out of this header; Connect
// opens a real connection, MemoryBroker (memory.h) gives in-process ones
// for unit tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::natsconn {

// Message headers in the order they were added; a key may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A delivered message; its views are valid only during the handler call.
struct Message {
  std::string_view subject;
  std::string_view data;
  const Headers* headers = nullptr;

  // The first value of `key` (exact match), or null.
  const std::string* Header(std::string_view key) const;
};

// Called on the connection's delivery thread, one message at a time. A
// handler that throws a std::exception (memory running out) loses that
// message; the exception goes no further and delivery goes on.
using Handler = std::function<void(const Message&)>;

struct SubscribeOptions {
  // How many messages and bytes the client may hold for this subscription
  // while its handler is busy; beyond either, new messages are dropped.
  // 0 keeps the client's defaults (65536 messages, 64 MiB).
  int pending_msgs = 0;
  int64_t pending_bytes = 0;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Removes the interest. When it returns the handler is not running and is
  // never called again, also when called from the handler itself. Further
  // calls do nothing. The destructor calls it. On a real connection it
  // waits for one round trip to the server (a few seconds at most), which
  // proves the client has stopped using the subscription before its
  // resources go.
  virtual void Unsubscribe() = 0;
};

// Payload of every error of a real connection: the client's status code.
struct Status {
  int code = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Hands the message to the connection without waiting for the server.
  // Errors: "nats: maximum payload exceeded", "nats: connection closed"...
  virtual Error Publish(std::string_view subject, std::string_view data, const Headers& headers = {}) = 0;
  // `subject` may hold the wildcards "*" (one token) and ">" (the rest).
  virtual Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler,
                                                          const SubscribeOptions& options = {}) = 0;
  // Sends what is buffered and waits for the server to have processed it;
  // "nats: timeout" when `timeout` passes first.
  virtual Error Flush(std::chrono::milliseconds timeout) = 0;
  // The largest message the server accepts (its max_payload), in bytes.
  virtual int64_t MaxPayload() const = 0;
  // The URL of the server connected to.
  virtual std::string ConnectedURL() const = 0;
  // Closes the connection; later publishes fail. The destructor closes.
  virtual void Close() = 0;
};

// Connects to `url` (for example "nats://127.0.0.1:4222", or several
// separated by commas) with the client's default options: a connect
// time-out of two seconds, reconnection on a lost connection.
Result<std::unique_ptr<Conn>> Connect(std::string_view url);

// `url` for messages: the credentials of each server URL in it shown as
// "***" ("nats://bob:***@host", and "nats://***@host" for a token).
std::string RedactURL(std::string_view url);

// Whether `subject` (a concrete subject) matches `pattern`.
bool SubjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace zeltra::natsconn
