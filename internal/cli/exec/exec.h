// `zeltractl exec`: dispatch one command to the agents a target expression
// selects and follow the batch job the server makes of it (run, async,
// script), and inspect or stop batches (status, list, cancel, output).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "zeltrane/core/v1/controlplane.grpc.pb.h"

namespace zeltra::cli::exec {

using Client = zeltrane::core::v1::ControlPlaneService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

// The group command; without a dial, a plaintext gRPC channel to --server.
std::unique_ptr<command::Command> NewCommand(Dial dial = nullptr);

// Flags shared by run, async and script; each binds its own copy.
struct DispatchFlags {
  std::string Target;
  int Concurrency = 10;
  std::chrono::nanoseconds CommandTimeout = std::chrono::minutes(5);
  bool ContinueOnFailure = false;
  std::string Shell;
  std::string WorkingDir;
  std::string User;
  std::vector<std::string> Env;
  std::string JobID;
  bool DryRun = false;
};
void bindDispatchFlags(command::Command& cmd, DispatchFlags* flags);

// --env entries as a map; none for no entries. Keys trimmed, values kept.
Result<std::optional<std::map<std::string, std::string>>> envMap(const std::vector<std::string>& entries);

// One word quoted for a POSIX shell: kept as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string ShellQuote(const std::string& word);

// The command and arguments sent for --shell. For "sh" and "bash" every
// word is quoted, so the shell sees the words the operator typed; a script
// body (`script` true) is handed to the shell as it is.
std::pair<std::string, std::vector<std::string>> WrapShell(const std::string& shell, const std::string& command,
                                                           const std::vector<std::string>& args, bool script);

}  // namespace zeltra::cli::exec
