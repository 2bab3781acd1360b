// The end-to-end flow against the real zeltra-registry, serving a storage
// directory of the test's own on a free loopback port.
#include "internal/cli/module/e2e_flow.h"
#include "tests/support/child_process.h"

namespace zeltra::cli::module {
namespace {

TEST(EndToEnd, ZeltraRegistry) {
  testsupport::TempDir tmp("zeltra-registry-e2e");
  const int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  testsupport::ChildProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({testsupport::ProgramPath("zeltra-registry"), "serve", "--addr",
                            "127.0.0.1:" + std::to_string(port), "--dir", tmp.Join("data")},
                           {.env = testsupport::ProgramEnv(), .log_path = tmp.Join("registry.log")}, &error))
      << error;
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(10))) << tmp.ReadFile("registry.log");
  e2e::RunFlow({"http://127.0.0.1:" + std::to_string(port),
                [&](const std::string& name, const std::string& version, const std::string& zip) {
                  // The storage keeps each version's package at <name>/<version>/module.zip.
                  ASSERT_TRUE(tmp.Exists("data/" + name + "/" + version + "/module.zip"));
                  tmp.WriteFile("data/" + name + "/" + version + "/module.zip", zip, 0600);
                }});
  server.Stop();
}

}  // namespace
}  // namespace zeltra::cli::module
