// The module registry's HTTP server: a Handler's routes served on one listening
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
#include <memory>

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

// httpserver::Server serving the handler's routes: Listen, Port, Start
// and Shutdown as there.
class Server : public httpserver::Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions opts = {});
};

}  // namespace zeltra::module::registry::server
