/*
 * Checks the Regex wrapper, largely with tables of patterns, inputs and expected results, so a new
 * case is often just one more row. The tests cover whole-text and partial matching, the exact
 * wording of parse errors, submatches, template expansion, copies shared between threads and the
 * abort on a bad pattern. Expected values are written out in full, which makes the tables a record
 * of the edge cases that callers can see.
 */
#include "pkg/regex/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zeltra::regex {
namespace {

TEST(Regex, FullMatchIsWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // The rows that end in a newline matter most: neither $ nor whole-text matching lets "vg0\n" or
  // "abc\n" through.
  const Case cases[] = {
      {"^[A-Za-z0-9_+.-]+$", "vg0", true},
      {"^[A-Za-z0-9_+.-]+$", "vg0\n", false},
      {"[a-z]+", "abc\n", false},
      {"[a-z]+", "abc", true},
      {"[a-z]+", "abc1", false},
      {"^/dev/[A-Za-z0-9/_.+-]+$", "/dev/sda1", true},
      {"^/dev/[A-Za-z0-9/_.+-]+$", "/dev/sda1;rm", false},
      {"a|ab", "ab", true},  // whole-text anchoring also tries later alternatives
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(re->FullMatch(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, PartialMatch) {
  auto re = Regex::MustCompile(R"(\bfoo\b)");
  EXPECT_TRUE(re.PartialMatch("a foo b"));
  EXPECT_FALSE(re.PartialMatch("afoob"));
  // $ without multi-line mode is the end of the text only.
  auto end = Regex::MustCompile("abc$");
  EXPECT_FALSE(end.PartialMatch("abc\n"));
  EXPECT_TRUE(Regex::MustCompile("(?m)abc$").PartialMatch("abc\nx"));
}

TEST(Regex, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  // The part in backquotes is the text RE2 blames, so it may be shorter than the pattern or empty,
  // as for the trailing backslash.
  const Case cases[] = {
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"(?<name>x)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.want) << c.pattern;
  }
}

TEST(Regex, FindSubmatch) {
  auto re = Regex::MustCompile(R"((\w+)=(\d+)?(x)?)");
  // The optional x group takes no part in the match and comes back as "". The search stops at the
  // leftmost pair, so other=3 is not seen.
  auto m = re.FindSubmatch("-- key=12 other=3");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::vector<std::string>{"key=12", "key", "12", ""}));
  EXPECT_EQ(re.NumSubexp(), 3);
  EXPECT_FALSE(re.FindSubmatch("no pairs here").has_value());
}

TEST(Regex, ReplaceAllTemplates) {
  struct Case {
    const char* pattern;
    const char* src;
    const char* templ;
    const char* want;
  };
  // In "$1W" the name is 1W, which no group has, so the match vanishes; "${1}W" ends the name at
  // the brace. The row with 日本 shows that empty matches fall between characters, not between
  // bytes.
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", "T", "-T-T-"},
      {"a(x*)b", "-ab-axxb-", "$1", "--xx-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(?P<mid>x*)b", "-ab-axxb-", "[$mid|${mid}]", "-[|]-[xx|xx]-"},
      {"a(x*)b", "-ab-", "$$1 $ ${ ${1", "-$1 $ ${ ${1-"},
      {"a(x*)b", "-ab-", "$9$nope", "--"},
      {"key=(\\w+)", "key=abc", "[$1]", "[abc]"},
      {"a*", "baaac", "X", "XbXcX"},
      {"", "日本", "-", "-日-本-"},
      {"x", "abc", "Y", "abc"},
      {"(a)|(b)", "ab", "<$1$2>", "<a><b>"},
  };
  for (const auto& c : cases) {
    auto re = Regex::MustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAll(c.src, c.templ), c.want) << c.pattern << " / " << c.templ;
  }
  EXPECT_EQ(Regex::MustCompile("a(x*)b").ReplaceAllLiteral("-axb-", "$1"), "-$1-");
}

TEST(Regex, CopiesShareAndWorkAcrossThreads) {
  auto re = Regex::MustCompile("^[0-9]+$");
  Regex copy = re;
  EXPECT_EQ(copy.pattern(), "^[0-9]+$");
  std::vector<std::thread> ts;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of hits, so the counts need no lock, and they are read after the joins.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) hits[t] += copy.FullMatch(std::to_string(i)) ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
}

TEST(RegexDeathTest, MustCompileAbortsOnBadPattern) {
  // The second argument is itself a regular expression, hence the escaped parenthesis; it is
  // matched against what MustCompile prints to stderr before it aborts.
  EXPECT_DEATH(Regex::MustCompile("(unclosed"), "missing closing \\)");
}

}  // namespace
}  // namespace zeltra::regex
