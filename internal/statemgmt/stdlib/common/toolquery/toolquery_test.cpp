/*
 * Runs Ask against small shell scripts and checks the line between an answer and an error. Passing
 * a null runner makes the tests go through the default one, so real processes are started.
 */
#include "internal/statemgmt/stdlib/common/toolquery/toolquery.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_tools.h"

namespace zeltra::statemgmt::stdlib::common::toolquery {
namespace {

TEST(ToolQuery, OnlyExitZeroAndOneAreAnswers) {
  testsupport::FakeTools tools;
  struct Case {
    std::string script;
    bool ok;
    bool answer;
    std::string error;  // with <bin> standing for the tool path
  };
  // Row two prints text and is still a plain "no". Row three writes padded text to stderr, which
  // shows that stderr is captured and trimmed. Row four kills its own shell, giving -1 and an
  // empty output after the colon.
  const std::vector<Case> cases = {
      {"exit 0", true, true, ""},
      {"echo no such rule; exit 1", true, false, ""},
      {"echo '  lock held  ' >&2; exit 4", false, false, "<bin> -C INPUT -j ACCEPT: exit 4: lock held"},
      {"kill -9 $$", false, false, "<bin> -C INPUT -j ACCEPT: exit -1: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string bin = tools.AddTool("tool" + std::to_string(n++), c.script);
    auto r = Ask(context::Context::Background(), nullptr, bin, {"-C", "INPUT", "-j", "ACCEPT"});
    ASSERT_EQ(r.ok(), c.ok) << c.script;
    if (c.ok) {
      EXPECT_EQ(*r, c.answer) << c.script;
      continue;
    }
    std::string want = c.error;
    want.replace(want.find("<bin>"), 5, bin);
    EXPECT_EQ(r.error().Message(), want) << c.script;
  }
}

TEST(ToolQuery, ToolThatCannotRunIsAnErrorNotANo) {
  testsupport::FakeTools tools;
  std::string bin = tools.dir() + "/absent-tool";
  auto r = Ask(context::Context::Background(), nullptr, bin, {"--query-service=ssh"});
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 makes this a prefix test; the cause after it is left open.
  EXPECT_EQ(r.error().Message().rfind(bin + " --query-service=ssh: ", 0), 0u) << r.error().Message();
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::toolquery
