/*
 * Runs one gRPC health probe and turns the answer into a step result. A config or probe error ends
 * the call early with its cause and no data. Once a status name arrives it is kept as data, and
 * SERVING alone counts as success, compared by exact text.
 */
#include "internal/gitops/verification/grpc.h"

#include "internal/gitops/verification/config.h"
#include "pkg/grpchealth/grpchealth.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::verification {

errors::Result<std::string> defaultHealthCheck(const context::Context& ctx, const std::string& target,
                                               const std::string& service, bool tls) {
  return grpchealth::Check(ctx, target, service, tls);
}

Result GRPCVerifier::Verify(const context::Context& ctx, const Step& step) {
  const auto start = context::Clock::now();
  auto target = cfgString(step.Config, "target");
  if (!target.ok()) return failf(start, target.error(), Sprintf("grpc: %v", target.error()));
  std::string service = cfgOptString(step.Config, "service");
  bool tls = cfgOptBool(step.Config, "tls");

  // An injected Check replaces the real probe, so the TLS flag can be tested without a server.
  auto status = Check ? Check(ctx, *target, service, tls) : defaultHealthCheck(ctx, *target, service, tls);
  if (!status.ok()) return failf(start, status.error(), Sprintf("grpc: health check failed: %v", status.error()));

  value::Map data;
  data["serving_status"] = value::Value(*status);
  // Target "h:1" with service "s" reads "h:1/s"; without a service it is just "h:1".
  std::string label = service.empty() ? *target : *target + "/" + service;
  if (*status != "SERVING") {
    Result r = failf(start, Error(), Sprintf("grpc: %s is %s, want SERVING", label, *status));
    // failf leaves Data null, so the status is attached afterwards.
    r.Data = value::Value(std::move(data));
    return r;
  }
  Result r;
  r.Success = true;
  r.Message = Sprintf("grpc: %s is SERVING", label);
  r.Data = value::Value(std::move(data));
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

}  // namespace zeltra::gitops::verification
