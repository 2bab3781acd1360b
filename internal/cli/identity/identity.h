// zeltra-identity: the operator's command line for the control plane's
// identity provider through IdentityService (join tokens, the certificate
// authority, the provider's health), and `ca encrypt`, which seals the
// private keys of a CA storage directory on the local disk.
#pragma once

#include <functional>
#include <memory>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/identity.grpc.pb.h"

namespace zeltra::cli::identity {

// The generated client interface.
using Client = zeltrane::core::v1::IdentityService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  identity::Dial Dial;
  // The current time (uptime, remaining lifetimes, `token list
  // --unexpired`); the system clock without one.
  std::function<timeutil::Time()> Now;
};

// The root command "zeltra-identity": token, ca, status.
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

}  // namespace zeltra::cli::identity
