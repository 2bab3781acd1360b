// The command tree of zeltra-gitops: `verify` runs a verification workflow;
// `rollback` creates a rollback and its subcommands approve, reject, get
// and list records of the rollback store. Everything runs in this process;
// the collaborators that reach outside (HTTP, gRPC health, commands, git,
// Argo CD, Kubernetes) come in through Deps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/gitops/rollback/executors.h"
#include "internal/gitops/verification/command.h"
#include "internal/gitops/verification/grpc.h"
#include "pkg/command/command.h"

namespace zeltra::httpclient {
class Client;
}

namespace zeltra::cli::gitops {

namespace gv = ::zeltra::gitops::verification;
namespace gr = ::zeltra::gitops::rollback;

// The store used when --store is empty.
inline constexpr const char* kDefaultStore = "./.zeltra-gitops.db";
// Where a git token comes from when no option gives one.
inline constexpr const char* kTokenVariable = "ZELTRA_GITOPS_TOKEN";

struct Deps {
  // For the HTTP verifier; none: a client with a 30 s time-out per request.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // For the command verifier.
  std::shared_ptr<gv::CommandRunner> CmdRunner;
  // For the gRPC verifier; none: the standard probe.
  gv::HealthChecker HealthCheck;
  std::shared_ptr<gr::GitClient> GitClient;
  // Makes an Argo CD client from a base URL and a token; none: no client.
  std::function<std::shared_ptr<gr::ArgoClient>(const std::string& baseURL, const std::string& token)> NewArgoClient;
  std::shared_ptr<gr::K8sRolloutClient> K8sClient;
};

// The program's own wiring: the process runner, the libgit2 client with
// default author, the Argo CD REST client, no Kubernetes client.
Deps DefaultDeps();

// The root command "zeltra-gitops"; the parser prints neither errors nor
// usage itself.
std::unique_ptr<command::Command> NewCommand(Deps deps);

}  // namespace zeltra::cli::gitops
