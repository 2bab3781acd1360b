// The fixture the tests of zeltra-identity share: a test control plane, a
// fixed clock and the program run in-process against both.
#pragma once

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/identity/identity.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::identity::testing {

inline google::protobuf::Timestamp TS(const char* rfc3339) {
  google::protobuf::Timestamp ts;
  EXPECT_TRUE(google::protobuf::util::TimeUtil::FromString(rfc3339, &ts));
  return ts;
}

// The time the commands see: 2025-03-01T12:00:00Z.
inline timeutil::Time Now() { return timeutil::Time::Date(2025, 3, 1, 12, 0, 0); }

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("ZELTRA_API_KEY");
    auto s = testcontrolplane::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cp = std::move(*s);
  }
  // zeltra-identity with `args` and --server of the test control plane.
  cpclient::testing::RunResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", cp->address()});
    return cpclient::testing::Run(NewCommand({.Now = Now}), std::move(args));
  }
  testsupport::ScopedEnv env;
  std::unique_ptr<testcontrolplane::Server> cp;
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::identity::testing
