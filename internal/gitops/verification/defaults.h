// The verifier table the command line runs workflows with.
#pragma once

#include <memory>

#include "internal/gitops/verification/command.h"
#include "internal/gitops/verification/grpc.h"
#include "internal/gitops/verification/verification.h"

namespace zeltra::httpclient {
class Client;
}

namespace zeltra::gitops::verification {

// Registers the verifiers in order, stopping at the first error.
Error RegisterAll(Registry& reg, const std::vector<std::shared_ptr<Verifier>>& verifiers);

// A verifier table holding, in this order, an HTTPVerifier with `httpClient`, a
// GRPCVerifier with `healthCheck` and a CommandVerifier with `runner`.
std::shared_ptr<Registry> NewDefaultRegistry(std::shared_ptr<CommandRunner> runner,
                                             std::shared_ptr<httpclient::Client> httpClient,
                                             HealthChecker healthCheck);

}  // namespace zeltra::gitops::verification
