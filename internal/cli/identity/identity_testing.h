// The fixture the tests of zeltra-identity share: a test control plane, a
// fixed clock and the program run in-process against both.
#pragma once

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/identity/identity.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::identity::testing {

using cpclient::testing::TS;

// The time the commands see: 2025-03-01T12:00:00Z.
inline timeutil::Time Now() { return timeutil::Time::Date(2025, 3, 1, 12, 0, 0); }

class IdentityTest : public cpclient::testing::ProgramTest {
 protected:
  // Run: zeltra-identity with `args` and --server of the test control plane.
  std::unique_ptr<command::Command> NewProgram() override { return NewCommand({.Now = Now}); }
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::identity::testing
