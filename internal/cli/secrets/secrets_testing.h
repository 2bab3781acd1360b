// The fixture the tests of zeltra-secrets share: a test control plane and
// the program run in-process against it.
#pragma once

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/secrets/secrets.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::secrets::testing {

using cpclient::testing::TS;

class SecretsTest : public cpclient::testing::ProgramTest {
 protected:
  std::unique_ptr<command::Command> NewProgram() override { return NewCommand(); }
  testsupport::TempDir tmp;
};

}  // namespace zeltra::cli::secrets::testing
