// An HTTP/1.1 server for programs that serve a few routes themselves:
// request heads are read for every connection by one event loop, and a
// request goes to one of a fixed number of workers only once its head is
// complete, so clients that are slow to send, or idle between requests,
// hold no worker. The worker runs the handler, which reads the body (if it
// wants it) and answers.
//
//   httpserver::Server srv([](const Request& req, Body& body, Response& res) {
//     res.SetHeader("Content-Type", "text/plain");
//     (void)res.Send(200, "hello\n");
//   });
//   ZELTRA_TRY(srv.Listen("127.0.0.1:8080"));
//   srv.Start([](Error served) { ... });   // serving ends: nothing, or why
//   ...
//   Error err = srv.Shutdown(std::chrono::seconds(10));
//
// Time limits: a request's head must arrive within HeaderTimeout of the
// connection's accept (first request) or of its first byte (later ones); a
// connection may wait IdleTimeout for its next request; a body must arrive
// within BodyTimeout of the moment the handler starts reading it, with no
// pause longer than ReadTimeout; an answer is abandoned when the client
// takes none of it for WriteTimeout. A connection past a limit is closed.
//
// The workers hold SIGPIPE blocked: a write to a connection the client has
// closed (or to a pipe whose reader has gone) fails with EPIPE instead of
// ending the process.
//
// Connections stay open for request after request unless the client or
// the handler says otherwise. An answer closes the connection ("Connection:
// close") when a request body was not read to its end before the answer
// began: whatever the client sends after such an answer is thrown away
// unread, never taken for another request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"

namespace zeltra::httpserver {

// "httpserver: request body timed out": the body did not arrive in time.
inline const Error ErrBodyTimeout = Error::New("httpserver: request body timed out");
// "httpserver: request body ended early": the client closed the connection
// before the body was complete.
inline const Error ErrBodyTruncated = Error::New("httpserver: request body ended early");
// "httpserver: malformed chunked body".
inline const Error ErrBadChunk = Error::New("httpserver: malformed chunked body");
// "httpserver: answer timed out": the client took none of the answer for
// WriteTimeout.
inline const Error ErrWriteTimeout = Error::New("httpserver: answer timed out");

struct Request {
  std::string Method;
  // The request target as sent.
  std::string Target;
  // The target's path with its percent-escapes decoded (an escape that is
  // not two hexadecimal digits stays as it is); an absolute target
  // ("http://host/p") gives its path.
  std::string Path;
  // What follows "?" in the target, as sent.
  std::string Query;
  // 0 for HTTP/1.0, 1 for HTTP/1.1.
  int MinorVersion = 1;
  // Header fields in the order sent, names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The client's numeric address and port.
  std::string RemoteAddr;
  int RemotePort = 0;
  // The body's declared length: 0 without a body, -1 for a chunked one.
  int64_t ContentLength = 0;

  // The first value of a header field (names compared without case), ""
  // when there is none.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  bool HasBody() const { return ContentLength != 0; }
};

class Exchange;

// The request body, read on demand. A client that asked to be told before
// it sends the body ("Expect: 100-continue") is told at the first Read; a
// handler that answers without reading sends nothing of the kind.
class Body final : public byteio::Reader {
 public:
  // Up to buf.size() bytes of the body; 0 once it is over. Errors:
  // ErrBodyTimeout, ErrBodyTruncated, ErrBadChunk, ErrWriteTimeout (the
  // interim answer could not be sent), or the socket's error.
  Result<size_t> Read(std::span<char> buf) override;
  // Whether the whole body has been read (true for a request without one).
  bool Complete() const;

 private:
  friend class Exchange;
  explicit Body(Exchange& ex) : ex_(ex) {}
  Exchange& ex_;
};

// The answer to one request. Content-Length, Connection and Date are the
// server's own fields; the handler sets the others before the answer
// begins. A HEAD request gets the head of the answer without its body.
class Response {
 public:
  // Replaces every value of the field by this one. "Connection: close"
  // closes the connection after this answer, as CloseAfter does.
  void SetHeader(std::string_view name, std::string_view value);
  // Closes the connection once this answer is sent.
  void CloseAfter();

  // The whole answer at once.
  Error Send(int status, std::string_view body);
  // An answer whose `length` bytes of body follow through Write, in as
  // many parts as wanted (a file sent piece by piece, for instance).
  // Errors: ErrWriteTimeout or the socket's error; after one the
  // connection is closed.
  Error Begin(int status, int64_t length);
  // More of the body begun by Begin. Writing beyond its length fails with
  // "httpserver: answer longer than its Content-Length".
  Error Write(std::string_view data);
  // The whole answer at once, its body the `length` bytes of the open file
  // `fd` (a regular file) from `offset`, which the kernel hands to the
  // socket without copying them through the process (sendfile); the
  // file's offset is not moved, and the descriptor stays the caller's.
  // Errors: those of Begin and Write, "httpserver: file ended early" for a
  // file shorter than that, "httpserver: sendfile: <reason>"; after one the
  // connection is closed.
  Error SendFile(int status, int fd, int64_t offset, int64_t length);
  // Whether the answer has begun.
  bool Started() const;

 private:
  friend class Exchange;
  explicit Response(Exchange& ex) : ex_(ex) {}
  Exchange& ex_;
};

// Runs on a worker thread, one request at a time per connection. An answer
// the handler did not begin becomes 500.
using Handler = std::function<void(const Request& req, Body& body, Response& res)>;

struct Options {
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(10)};
  // The largest request head (request line and fields); beyond it the
  // answer is 431.
  size_t MaxHeaderBytes = 64 * 1024;
  // Requests served on one connection before it is closed; 0 means 1.
  size_t MaxRequestsPerConnection = 1000;
  // Requests handled at once; 0 means 128.
  size_t Workers = 0;
  // Connections open at once; beyond it, further clients wait in the
  // kernel's backlog. 0 means 4096.
  size_t MaxConnections = 0;
};

class Server {
 public:
  explicit Server(Handler handler, Options opts = {});
  // Shuts down (waiting as long as it takes) unless Shutdown ran.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr`: "host:port", "[v6 address]:port", or ":port" for every
  // interface (IPv6 and IPv4 where the host has IPv6, else IPv4); port 0
  // takes a free port. Errors: "listen tcp <addr>: <reason>", such as
  // "listen tcp 127.0.0.1:8181: bind: address already in use".
  Error Listen(std::string_view addr);
  // The bound port, 0 before Listen.
  int Port() const;

  // Serves on threads of its own until Shutdown; `done` is called on the
  // serving thread once serving has ended, with why it ended unexpectedly,
  // or with no error after a shutdown, and returns before Shutdown does. A
  // server destroyed before serving ended (after a Shutdown past its limit)
  // never calls it. Call once, after Listen.
  void Start(std::function<void(Error)> done);

  // Stops accepting connections, closes idle ones and waits for requests
  // under way to finish, for at most `limit`; past it the error wraps
  // context::DeadlineExceeded and the requests still running are left to
  // finish on their own. Shutting down a server that was never started
  // succeeds at once.
  Error Shutdown(std::chrono::nanoseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zeltra::httpserver
