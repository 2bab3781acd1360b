// The fixture the tests of zeltra-secrets share: a test control plane and
// the program run in-process against it.
#pragma once

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/secrets/secrets.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::secrets::testing {

inline google::protobuf::Timestamp TS(const char* rfc3339) {
  google::protobuf::Timestamp ts;
  EXPECT_TRUE(google::protobuf::util::TimeUtil::FromString(rfc3339, &ts));
  return ts;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("ZELTRA_API_KEY");
    auto s = testcontrolplane::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cp = std::move(*s);
  }
  cpclient::testing::RunResult Run(std::vector<std::string> args) {
    args.push_back("--server");
    args.push_back(cp->address());
    return cpclient::testing::Run(NewCommand(), std::move(args));
  }
  testsupport::ScopedEnv env;
  std::unique_ptr<testcontrolplane::Server> cp;
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::secrets::testing
