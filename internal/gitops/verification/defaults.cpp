/*
 * Builds a registry of HTTP, gRPC and command verifiers, giving each the dependency its caller
 * passed in. NewDefaultRegistry creates the three, moves the dependencies into them and hands them
 * to RegisterAll, which registers them one by one.
 */
#include "internal/gitops/verification/defaults.h"

#include <cstdio>
#include <cstdlib>

#include "internal/gitops/verification/http.h"

namespace zeltra::gitops::verification {

Error RegisterAll(Registry& reg, const std::vector<std::shared_ptr<Verifier>>& verifiers) {
  // ZELTRA_TRY returns at the first error, and verifiers registered before it are not taken out
  // again.
  for (const auto& v : verifiers) ZELTRA_TRY(reg.Register(v));
  return {};
}

std::shared_ptr<Registry> NewDefaultRegistry(std::shared_ptr<CommandRunner> runner,
                                             std::shared_ptr<httpclient::Client> httpClient,
                                             HealthChecker healthCheck) {
  auto reg = std::make_shared<Registry>();
  auto http = std::make_shared<HTTPVerifier>();
  http->Client = std::move(httpClient);
  auto grpc = std::make_shared<GRPCVerifier>();
  grpc->Check = std::move(healthCheck);
  auto command = std::make_shared<CommandVerifier>();
  command->Runner = std::move(runner);
  // Three verifiers with fixed, non-empty kinds: registering cannot fail.
  if (Error err = RegisterAll(*reg, {http, grpc, command})) {
    std::fprintf(stderr, "verification: NewDefaultRegistry: %s\n", err.Message().c_str());
    std::abort();
  }
  return reg;
}

}  // namespace zeltra::gitops::verification
