// A client of the standard gRPC health-checking protocol
// (grpc.health.v1.Health). This header pulls in no gRPC headers.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::grpchealth {

// Opens a connection to `target` (a gRPC target such as "host:port"),
// calls Check for `service` (empty: the server as a whole) under `ctx`,
// closes the connection and answers the serving status name: "UNKNOWN",
// "SERVING", "NOT_SERVING" or "SERVICE_UNKNOWN". With `tls` the connection
// uses TLS 1.2 or later, verified against the system's trust roots for the
// target's host name. A failed call is its status error ("rpc error: code
// = Unavailable desc = ..."), or the context's when it ended the call.
Result<std::string> Check(const context::Context& ctx, const std::string& target, const std::string& service,
                          bool tls);

}  // namespace zeltra::grpchealth
