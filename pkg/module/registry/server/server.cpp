/*
 * Turns a Handler into a running HTTP server by wrapping it in the base class's route callback and
 * translating the registry's options into that class's own.
 */
#include "pkg/module/registry/server/server.h"

namespace zeltra::module::registry::server {

namespace {

// ReadTimeout feeds two limits, the whole request head and a single pause in reading, so changing
// it moves both.
httpserver::Options serverOptions(const ServerOptions& o) {
  // A request limit of 0 becomes 1, one request per connection, while 0 in Workers or
  // MaxConnections is passed on unchanged.
  return {.HeaderTimeout = o.ReadTimeout,
          .IdleTimeout = o.IdleTimeout,
          .ReadTimeout = o.ReadTimeout,
          .BodyTimeout = o.BodyTimeout,
          .WriteTimeout = o.WriteTimeout,
          .MaxRequestsPerConnection = o.MaxRequestsPerConnection ? o.MaxRequestsPerConnection : 1,
          .Workers = o.Workers,
          .MaxConnections = o.MaxConnections};
}

}  // namespace

// The serving threads hold the handler (through the route) until they end.
Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts)
    : httpserver::Server([handler = std::move(handler)](const httpserver::Request& req, httpserver::Body& body,
                                                        httpserver::Response& res) { handler->Serve(req, body, res); },
                         serverOptions(opts)) {}

}  // namespace zeltra::module::registry::server
