// The registry's HTTP server: a Handler's routes served on one listening
// address (pkg/httpserver), with time limits on every connection, and a
// graceful shutdown.
//
//   Server srv(handler);
//   ZELTRA_TRY(srv.Listen("127.0.0.1:8181"));
//   srv.Start([](Error served) { ... });   // serving ends: nothing, or why
//   ...
//   Error err = srv.Shutdown(std::chrono::seconds(10));
//
// Request heads are read for all connections at once, and a request takes
// one of the workers only once its head has arrived, so clients that send
// slowly or sit idle between requests hold none. A request head must
// arrive within ReadTimeout (from the connection's accept, or from the
// first byte of a later request), a body within BodyTimeout with no pause
// longer than ReadTimeout; a connection idle for IdleTimeout between
// requests is closed, and so is one whose client takes no answer for
// WriteTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/module/registry/server/handler.h"

namespace zeltra::module::registry::server {

struct ServerOptions {
  std::chrono::seconds ReadTimeout{10};
  std::chrono::seconds BodyTimeout{60};
  std::chrono::seconds WriteTimeout{10};
  std::chrono::seconds IdleTimeout{5};
  // Requests served on one connection before it is closed.
  size_t MaxRequestsPerConnection = 1000;
  // Requests served at once; 0 means 128.
  size_t Workers = 0;
  // Connections open at once; beyond them clients wait in the kernel's
  // backlog. 0 means 4096.
  size_t MaxConnections = 0;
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

  // Serves on threads of its own until Shutdown; `done` is called on that
  // thread once serving has ended, with why it ended unexpectedly, or with
  // no error after a shutdown, and returns before Shutdown does. A server
  // destroyed before serving ended (after a Shutdown past its limit) never
  // calls it. Call once, after Listen.
  void Start(std::function<void(Error)> done);

  // Stops accepting connections, closes idle ones and waits for running
  // requests to finish, for at most `limit`; past it the error wraps
  // context::DeadlineExceeded and the requests still running are left to
  // finish on their own. Shutting down a server that was never started
  // succeeds at once.
  Error Shutdown(std::chrono::nanoseconds limit);

 private:
  std::unique_ptr<httpserver::Server> srv_;
};

}  // namespace zeltra::module::registry::server
