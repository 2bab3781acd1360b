// The end-to-end flow against the in-process registry of the tests, which
// speaks the registry protocol over versions held in memory.
#include "internal/cli/module/e2e_flow.h"
#include "tests/moduleregistry/moduleregistry.h"

namespace zeltra::cli::module {
namespace {

TEST(EndToEnd, InProcessRegistry) {
  testing::ModuleRegistry reg;
  ASSERT_TRUE(reg.Start());
  e2e::RunFlow({reg.URL(), [&](const std::string& name, const std::string& version, const std::string& zip) {
                  ASSERT_TRUE(reg.Tamper(name, version, zip));
                }});
}

// The publish token goes out as a bearer header, and only when set.
TEST(EndToEnd, PublishToken) {
  testing::ModuleRegistry reg;
  ASSERT_TRUE(reg.Start());
  testsupport::TempDir tmp;
  const std::vector<std::string> env = {"HOME=" + tmp.path()};
  ASSERT_EQ(testsupport::RunProgram("zeltra-module", {"init", "acme/t"}, {.env = env, .dir = tmp.path()}).code, 0);
  ASSERT_EQ(
      testsupport::RunProgram("zeltra-module", {"build", "t", "-o", "t.zip"}, {.env = env, .dir = tmp.path()}).code, 0);
  auto r = testsupport::RunProgram("zeltra-module", {"publish", "t.zip", "--registry", reg.URL()},
                                   {.env = env, .dir = tmp.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(reg.LastPublishAuthorization(), "");
  tmp.WriteFile("t/manifest.yaml", "name: acme/t\nversion: 0.2.0\ntype: starlark\nentrypoint: main.star\n");
  ASSERT_EQ(
      testsupport::RunProgram("zeltra-module", {"build", "t", "-o", "t2.zip"}, {.env = env, .dir = tmp.path()}).code,
      0);
  std::vector<std::string> with_token = env;
  with_token.push_back("ZELTRA_REGISTRY_TOKEN=tok-123");
  r = testsupport::RunProgram("zeltra-module", {"publish", "t2.zip", "--registry", reg.URL()},
                              {.env = with_token, .dir = tmp.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(reg.LastPublishAuthorization(), "Bearer tok-123");
}

}  // namespace
}  // namespace zeltra::cli::module
