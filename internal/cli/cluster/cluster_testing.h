// The fixture the tests of the cluster programs share: a test control
// plane and a program run in-process against it.
#pragma once

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "internal/cli/cluster/cluster.h"
#include "internal/cli/cpclient/testing.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::cluster::testing {

inline google::protobuf::Timestamp TS(const char* rfc3339) {
  google::protobuf::Timestamp ts;
  EXPECT_TRUE(google::protobuf::util::TimeUtil::FromString(rfc3339, &ts));
  return ts;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("ZELTRA_API_KEY");
    auto s = testcontrolplane::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cp = std::move(*s);
  }
  // zeltra-cluster with `args` and --server of the test control plane.
  cpclient::testing::RunResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", cp->address()});
    return cpclient::testing::Run(NewClusterCommand(), std::move(args));
  }
  // zeltra-cluster-backup likewise.
  cpclient::testing::RunResult RunBackup(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", cp->address()});
    return cpclient::testing::Run(NewBackupCommand(), std::move(args));
  }
  testsupport::ScopedEnv env;
  std::unique_ptr<testcontrolplane::Server> cp;
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::cluster::testing
