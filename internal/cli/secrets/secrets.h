// zeltra-secrets: the operator's command line for the control plane's
// secrets domain through SecretsService: key-value secrets, the leases of
// dynamic credentials, and transit encryption, decryption, signing and
// verification under keys the server holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "zeltrane/core/v1/secrets.grpc.pb.h"

namespace zeltra::cli::secrets {

// The generated client interface (apiv1::SecretsServiceClient).
using Client = zeltrane::core::v1::SecretsService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  secrets::Dial Dial;
};

// The root command "zeltra-secrets" with get, put, delete, list, leases and
// transit.
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

// --plaintext-hex: digits in either case, white space around them ignored;
// "invalid hex byte 0x%02x" for the first other character, "odd length"
// when a digit is left without its partner.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace zeltra::cli::secrets
