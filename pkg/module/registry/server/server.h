// The registry's HTTP server: a Handler's routes served on one listening
// address by a bounded pool of worker threads, with time limits on every
// connection, and a graceful shutdown.
//
//   Server srv(handler);
//   ZELTRA_TRY(srv.Listen("127.0.0.1:8181"));
//   srv.Start([](Error served) { ... });   // serving ends: nothing, or why
//   ...
//   Error err = srv.Shutdown(std::chrono::seconds(10));
//
// Each worker serves one connection at a time, request after request while
// the client keeps it open; connections beyond the workers wait in a
// bounded queue, and beyond that the server stops accepting until a worker
// is free. A connection whose client sends nothing for ReadTimeout (in the
// middle of a request) or IdleTimeout (between requests) is closed, and so
// is one whose client takes no answer for WriteTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/module/registry/server/handler.h"

namespace zeltra::module::registry::server {

struct ServerOptions {
  std::chrono::seconds ReadTimeout{10};
  std::chrono::seconds WriteTimeout{10};
  std::chrono::seconds IdleTimeout{5};
  // Requests served on one connection before it is closed.
  size_t MaxRequestsPerConnection = 1000;
  // Connections served at once; 0 means 128.
  size_t Workers = 0;
  // Accepted connections waiting for a worker; 0 means 1024.
  size_t MaxQueued = 0;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions opts = {});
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

  // Serves on a thread of its own until Shutdown; `done` is called on that
  // thread once serving has ended, with why it ended unexpectedly, or with
  // no error after a shutdown, and returns before Shutdown does. A server
  // destroyed before serving ended (after a Shutdown past its limit) never
  // calls it. Call once, after Listen.
  void Start(std::function<void(Error)> done);

  // Stops accepting connections, closes idle ones and waits for running
  // requests to finish, for at most `limit`; past it the error wraps
  // context::DeadlineExceeded and the requests still running are left to
  // the end of the process. Shutting down a server that was never started
  // succeeds at once.
  Error Shutdown(std::chrono::nanoseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zeltra::module::registry::server
