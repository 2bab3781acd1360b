// `zeltractl agent`: list, quarantine, unquarantine and verify the agents
// registered with the control plane, through ControlPlaneService.
#pragma once

#include <memory>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "zeltrane/core/v1/controlplane.grpc.pb.h"

namespace zeltra::cli::agent {

// The generated client interface (apiv1::ControlPlaneServiceClient).
using Client = zeltrane::core::v1::ControlPlaneService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

// The group command; without a dial, a plaintext gRPC channel to --server.
std::unique_ptr<command::Command> NewCommand(Dial dial = nullptr);

}  // namespace zeltra::cli::agent
