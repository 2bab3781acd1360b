#include "internal/cli/exec/target.h"

#include <gtest/gtest.h>

namespace zeltra::cli::exec {
namespace {

using StrMap = std::map<std::string, std::string>;

const std::string kSentinel =
    "exec: target expression not yet supported in v0.1 proto (use AND of id / hostname / label clauses)";

struct Want {
  std::vector<std::string> ids;
  StrMap labels;
  std::string hostname;
};

TEST(ParseTarget, ValidExpressions) {
  struct Case {
    std::string expr;
    Want want;
  } cases[] = {
      {"env:prod and role:web", {{}, {{"env", "prod"}, {"role", "web"}}, ""}},
      {"env:prod AND role:web", {{}, {{"env", "prod"}, {"role", "web"}}, ""}},
      {"env:prod And role:web", {{}, {{"env", "prod"}, {"role", "web"}}, ""}},
      {"id: a, b ,c", {{"a", "b", "c"}, {}, ""}},
      {"id:a AND id:a,b", {{"a", "a", "b"}, {}, ""}},
      {"id:,", {{}, {}, ""}},
      {"hostname:web-*", {{}, {}, "web-*"}},
      {"a:b:c", {{}, {{"a", "b:c"}}, ""}},
      {"ID:abc", {{}, {{"ID", "abc"}}, ""}},
      {"OS:linux", {{}, {{"OS", "linux"}}, ""}},
      {"env:north", {{}, {{"env", "north"}}, ""}},
      {"labels.env:prod AND hostname:db?", {{}, {{"env", "prod"}}, "db?"}},
      // Unicode white space separates words and is trimmed like a blank.
      {"\u00a0env:prod\u2003AND\u3000role:web\u2028", {{}, {{"env", "prod"}, {"role", "web"}}, ""}},
      {"id:\u2009a\u00a0", {{"a"}, {}, ""}},
      // A value keeps its inner words, re-joined with single blanks.
      {"desc:two \t words", {{}, {{"desc", "two words"}}, ""}},
  };
  for (const auto& c : cases) {
    auto r = ParseTarget(c.expr);
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().Message();
    ASSERT_TRUE(r->has_value()) << c.expr;
    const auto& t = **r;
    EXPECT_EQ(std::vector<std::string>(t.agent_ids().begin(), t.agent_ids().end()), c.want.ids) << c.expr;
    EXPECT_EQ(StrMap(t.labels().begin(), t.labels().end()), c.want.labels) << c.expr;
    EXPECT_EQ(t.hostname_pattern(), c.want.hostname) << c.expr;
  }
}

TEST(ParseTarget, BlankGivesNoTarget) {
  for (const char* expr : {"", "   ", "\t\n", "\u00a0\u3000"}) {
    auto r = ParseTarget(expr);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << expr;
  }
}

TEST(ParseTarget, InvalidExpressions) {
  struct Case {
    std::string expr;
    std::string err;
    bool sentinel;
  } cases[] = {
      {"env=prod", "exec: target clause \"env=prod\": missing ':'", false},
      {"env:", "exec: target clause \"env:\": empty field or value", false},
      {":prod", "exec: target clause \":prod\": empty field or value", false},
      {"env:\u00a0", "exec: target clause \"env:\": empty field or value", false},
      {"labels.:x", "exec: target clause \"labels.:x\": empty field or value", false},
      {"id:web-*", kSentinel + ": id:<glob>", true},
      {"id:a,[b]", kSentinel + ": id:<glob>", true},
      {"hostname:web-* AND hostname:db-*", "exec: target hostname clause appears twice", false},
      {"labels.env:prod AND env:dev", "exec: label \"env\" appears twice in target", false},
      {"os:linux", kSentinel + ": os: (built-in field not in v0.1 proto Target)", true},
      {"env:prod AND status:up", kSentinel + ": status: (built-in field not in v0.1 proto Target)", true},
      {"env: or", kSentinel + ": OR / NOT", true},
      {"env:prod OR role:web", kSentinel + ": OR / NOT", true},
      {"NOT env:prod", kSentinel + ": OR / NOT", true},
      {"env=bad OR x", kSentinel + ": OR / NOT", true},
      {"(env:prod)", kSentinel + ": parens", true},
      {"env:a(b) OR c", kSentinel + ": parens", true},
      {"AND env:prod", "exec: target starts with AND", false},
      {"env:prod AND", "exec: target ends with AND", false},
      {"env:prod AND AND role:web", "exec: consecutive AND in target", false},
      {"env:prod\u2003and\u00a0and role:web", "exec: consecutive AND in target", false},
  };
  for (const auto& c : cases) {
    auto r = ParseTarget(c.expr);
    ASSERT_FALSE(r.ok()) << c.expr;
    EXPECT_EQ(r.error().Message(), c.err) << c.expr;
    EXPECT_EQ(r.error().Is(ErrUnsupportedTarget), c.sentinel) << c.expr;
  }
}

}  // namespace
}  // namespace zeltra::cli::exec
