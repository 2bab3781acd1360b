#include "pkg/glob/glob.h"

#include <gtest/gtest.h>

namespace zeltra::glob {
namespace {

TEST(Glob, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"prod-*", "prod-db/1", true},  // no separators: * crosses "/"
      {"prod-*", "prod-", true},
      {"prod-*", "staging-prod-1", false},  // the whole text must match
      {"*.example.com", "a.b.example.com", true},
      {"web-?", "web-1", true},
      {"web-?", "web-10", false},
      {"web-?", "web-é", true},  // one code point, not one byte
      {"?", "\n", true},
      {"*", "", true},
      {"a**b", "a/x/y/b", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[a-]", "-", true},  // a hyphen before "]" is literal
      {"[\\]]", "]", true},
      {"{api,web}-*", "web-3", true},
      {"{api,web}-*", "db-3", false},
      {"{a,{b,c}d}", "cd", true},
      {"{a,}x", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a.b", "axb", false},  // regular-expression characters are literal
      {"(a|b)+", "(a|b)+", true},
      {"a,b}", "a,b}", true},  // outside braces "," and "}" are literal
      {"x^$", "x^$", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error().Message();
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, SeparatorKeepsWildcardsInOneSegment) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/data/*", "/data/a", true},
      {"/data/*", "/data/a/b", false},
      {"/data/**", "/data/a/b.txt", true},
      {"/data/**", "/data/", true},
      {"/data/**", "/data", false},
      {"/data/secret/*", "/data/secret/x", true},
      {"/data/?", "/data/a", true},
      {"/data/?", "/data//", false},
      {"/data/[!a]", "/data/b", true},
      {"/data/[!a]", "/data//", false},  // a complemented class stays in the segment
      {"/data/[/]x", "/data//x", true},  // a class that names the separator takes it
      {"/a/**/z", "/a/b/c/z", true},
      {"/{etc,var}/*.conf", "/var/x.conf", true},
      {"/{etc,var}/*.conf", "/var/d/x.conf", false},
      {"app/*", "app/db", true},
      {"app/*", "app/db/main", false},
  };
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern, {.separator = '/'});
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error().Message();
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Without a separator the same pattern crosses segments.
  auto any = Glob::Compile("/data/*");
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->Match("/data/a/b"));
}

TEST(Glob, RefusedPatterns) {
  struct Case {
    std::string pattern;
    const char* error;
  };
  const Case cases[] = {
      {"[abc", "unclosed character class"},
      {"[]", "empty character class"},
      {"[z-a]", "invalid character range z-a"},
      {"{a,b", "unclosed alternatives"},
      {"abc\\", "trailing backslash"},
      {"[a\\", "trailing backslash"},
      {std::string(40, '{') + "a" + std::string(40, '}'), "alternatives nested too deeply"},
  };
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_FALSE(g.ok()) << c.pattern;
    EXPECT_EQ(g.error().Message(), c.error) << c.pattern;
  }
}

TEST(Glob, LinearOnHostilePatterns) {
  // A backtracking matcher takes exponential time here; the translation
  // into a regular expression does not.
  auto g = Glob::Compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->Match(std::string(5000, 'a')));
  EXPECT_EQ(g->pattern(), "*a*a*a*a*a*a*a*a*a*a*a*a*b");
}

}  // namespace
}  // namespace zeltra::glob
