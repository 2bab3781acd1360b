// zeltra-policy: evaluate a policy source file in-process (eval, validate:
// an authoring and CI tool that needs no server), and query policies,
// policy sets, compliance and violations on the control plane through
// PolicyService (list, show, compliance, violations).
#pragma once

#include <functional>
#include <memory>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/policy.grpc.pb.h"

namespace zeltra::cli::policy {

// The generated client interface (apiv1::PolicyServiceClient).
using Client = zeltrane::core::v1::PolicyService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  policy::Dial Dial;
  // The current time for --since/--until, read once per run; the system
  // clock without one.
  std::function<timeutil::Time()> Now;
};

// The root command "zeltra-policy" with list, show, compliance,
// violations, eval and validate. A failing command shows the parser's
// "Error:" line and the command's usage before the program's "error:" line.
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

}  // namespace zeltra::cli::policy
