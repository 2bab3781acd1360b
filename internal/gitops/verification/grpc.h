// The "grpc" verifier: asks a server through the standard gRPC
// health-checking protocol whether it (or one of its services) is serving.
//
// Config: target (required), service (empty: the server as a whole), tls.
// Data: "serving_status".
#pragma once

#include <functional>
#include <string>

#include "internal/gitops/verification/verification.h"

namespace zeltra::gitops::verification {

// Asks `target` about `service` and answers the serving status name
// ("UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN") or an error.
using HealthChecker = std::function<errors::Result<std::string>(const context::Context& ctx, const std::string& target,
                                                                const std::string& service, bool tls)>;

// The standard probe: one connection per call (TLS 1.2 or later with the
// system's trust roots when asked), closed afterwards.
errors::Result<std::string> defaultHealthCheck(const context::Context& ctx, const std::string& target,
                                               const std::string& service, bool tls);

class GRPCVerifier final : public Verifier {
 public:
  // None: defaultHealthCheck.
  HealthChecker Check;

  std::string Type() const override { return "grpc"; }
  verification::Result Verify(const context::Context& ctx, const Step& step) override;
};

}  // namespace zeltra::gitops::verification
