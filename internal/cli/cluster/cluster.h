// zeltra-cluster and zeltra-cluster-backup: the operator's command lines
// for the control plane's server cluster through ClusterService. The first
// inspects and steers membership and leadership; the second is the
// disaster-recovery tool for cluster snapshots. Both carry `backup` and
// `restore`; only the second lists and verifies snapshot files, locally.
#pragma once

#include <memory>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "zeltrane/core/v1/cluster.grpc.pb.h"

namespace zeltra::cli::cluster {

// The generated client interface.
using Client = zeltrane::core::v1::ClusterService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  cluster::Dial Dial;
};

// The root command "zeltra-cluster": status, members, leader, add, remove,
// transfer-leader, rebalance, backup, restore.
std::unique_ptr<command::Command> NewClusterCommand(Deps deps = {});

// The root command "zeltra-cluster-backup": backup, restore, list, verify.
std::unique_ptr<command::Command> NewBackupCommand(Deps deps = {});

}  // namespace zeltra::cli::cluster
