// The fixture the tests of the cluster programs share: a test control
// plane and a program run in-process against it.
#pragma once

#include "internal/cli/cluster/cluster.h"
#include "internal/cli/cpclient/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::cluster::testing {

using cpclient::testing::TS;

class ClusterTest : public cpclient::testing::ProgramTest {
 protected:
  // Run: zeltra-cluster with `args` and --server of the test control plane.
  std::unique_ptr<command::Command> NewProgram() override { return NewClusterCommand(); }
  // zeltra-cluster-backup likewise.
  cpclient::testing::RunResult RunBackup(std::vector<std::string> args) {
    return RunProgram(NewBackupCommand(), std::move(args));
  }
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::cluster::testing
