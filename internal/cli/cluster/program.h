// What the commands of the two cluster programs share inside the package.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/cluster/cluster.h"
#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/cpclient/remote.h"

namespace zeltra::cli::cluster {

inline constexpr char kPrefix[] = "cluster";

struct Program {
  cpclient::Remote<Client> remote;
};

// A root with the persistent flags of both programs bound to a Program.
struct Root {
  std::unique_ptr<command::Command> cmd;
  std::shared_ptr<const Program> program;
};
Root NewRoot(cpclient::PluginRootOptions opts, Deps deps);

// backup.cpp: the commands both programs carry.
std::unique_ptr<command::Command> NewBackup(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewRestore(std::shared_ptr<const Program> p);

// snapshots.cpp: the local commands of zeltra-cluster-backup.
std::unique_ptr<command::Command> NewList(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewVerify(std::shared_ptr<const Program> p);

}  // namespace zeltra::cli::cluster
