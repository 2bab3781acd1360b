/*
 * Runs the text helpers over tables of inputs and expected results, one test for each function or
 * group of related ones. The loops use EXPECT, so one bad row does not hide the rows after it, and
 * most print the input on failure. Characters outside ASCII are written as UTF-8 byte escapes,
 * which makes it plain which bytes a function may cut. Expected views point into string literals
 * and so stay valid for the whole test.
 */
#include "pkg/strutil/strutil.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace zeltra::strutil {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

TEST(Strutil, Trimming) {
  struct Case {
    std::string_view in, cutset, trim, left, right;
  };
  // The cut set is a set of bytes and not a prefix or suffix: "ab-ba" with "ab" loses "ab" on the
  // left and "ba" on the right. In the last row the tab is not in the set, so trimming from the
  // left stops there.
  const Case cases[] = {
      {"", "x", "", "", ""},
      {"xxx", "x", "", "", ""},
      {"xaxbx", "x", "axb", "axbx", "xaxb"},
      {"\"quoted\"", "\"", "quoted", "quoted\"", "\"quoted"},
      {"ab-ba", "ab", "-", "-ba", "ab-"},
      {"keep", "", "keep", "keep", "keep"},
      {" \t mixed \r\n", " \r\n", "\t mixed", "\t mixed \r\n", " \t mixed"},
  };
  for (const Case& c : cases) {
    // Three expectations share each row; the trace adds the input and cut set to whichever of them
    // fails.
    SCOPED_TRACE(std::string(c.in) + " / " + std::string(c.cutset));
    EXPECT_EQ(Trim(c.in, c.cutset), c.trim);
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right);
  }
}

TEST(Strutil, TrimSpace) {
  // The literal is split before the a because a hex escape swallows all hex digits that follow:
  // "\xa0a" would be read as one escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\va\f", "a"},
      {"x", "x"},
      {"\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(Strutil, TrimPrefix) {
  struct Case {
    std::string_view s, prefix, want;
  };
  // The match is case-sensitive and needs the whole prefix: "ZELT" is shorter than "ZELTRA_" and
  // comes back unchanged.
  const Case cases[] = {
      {"ZELTRA_LOG", "ZELTRA_", "LOG"}, {"ZELTRA_", "ZELTRA_", ""}, {"zeltra_LOG", "ZELTRA_", "zeltra_LOG"},
      {"ZELT", "ZELTRA_", "ZELT"},      {"abc", "", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimPrefix(c.s, c.prefix), c.want) << c.s;
}

TEST(Strutil, Fields) {
  const std::pair<std::string_view, Views> cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  tcp   22/tcp\tssh \n", {"tcp", "22/tcp", "ssh"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"\xc2\xa0" "a", {"\xc2\xa0" "a"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fields(in), want) << in;
}

TEST(Strutil, Split) {
  struct Case {
    std::string_view s, sep;
    Views want;
  };
  // Separators at either end give empty pieces there, and an empty separator gives the text back
  // whole.
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",a,", ",", {"", "a", ""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"no separator", "", {"no separator"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
}

TEST(Strutil, SplitLines) {
  // Only line feeds at the end are dropped; one at the start yields an empty first line. Carriage
  // returns are kept.
  const std::pair<std::string_view, Strings> cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo\n\n\n", {"one", "two"}},
      {"\none\n\ntwo", {"", "one", "", "two"}},
      {"crlf\r\n", {"crlf\r"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitLines(in), want) << in;
}

TEST(Strutil, Joining) {
  struct Case {
    Strings parts;
    std::string_view sep;
    std::string want;
  };
  const Case cases[] = {
      {{}, ",", ""}, {{"a"}, ",", "a"}, {{"a", "", "b"}, ", ", "a, , b"}, {{"", ""}, "-", "-"}, {{"x", "y"}, "", "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.parts, c.sep), c.want);
    // The same parts as views, to hold the second overload to the same results. They point into
    // c.parts, which outlives them.
    Views views(c.parts.begin(), c.parts.end());
    EXPECT_EQ(Join(views, c.sep), c.want);
  }
  // No lines give "", while one empty line gives "\n", so the two stay distinguishable.
  const std::pair<Strings, std::string> lines[] = {
      {{}, ""}, {{""}, "\n"}, {{"a", "b"}, "a\nb\n"}, {{"a", ""}, "a\n\n"},
  };
  for (const auto& [in, want] : lines) EXPECT_EQ(JoinLines(in), want);
  const Strings words = {"options", "ssh-ed25519", "AAAA", "a", "comment"};
  EXPECT_EQ(Join(std::span(words).first(1), " "), "options");
  EXPECT_EQ(Join(std::span(words).subspan(3), " "), "a comment");
  // An offset equal to the size, 5, is still valid and gives an empty span; a larger one would be
  // undefined behaviour.
  EXPECT_EQ(Join(std::span(words).subspan(5), " "), "");
}

TEST(Strutil, JoinKeyValues) {
  EXPECT_EQ(JoinKeyValues(std::map<std::string, std::string>(), "-"), "-");
  EXPECT_EQ(JoinKeyValues(std::map<std::string, std::string>{{"role", "web"}, {"env", "prod"}}, "-"),
            "env=prod,role=web");
  const std::unordered_map<std::string, std::string> unordered = {{"b", ""}, {"a", "x=y"}, {"c", "1"}};
  // The map's iteration order is unspecified, so this passes reliably only because entries are
  // sorted. The '=' inside the value is not escaped.
  EXPECT_EQ(JoinKeyValues(unordered, ""), "a=x=y,b=,c=1");
  // A braced list cannot be deduced as a map type, so this calls the vector overload directly.
  // Equal keys are both kept and ordered by value.
  EXPECT_EQ(JoinKeyValues({{"k", "2"}, {"k", "1"}}, ""), "k=1,k=2");
}

TEST(Strutil, CaseMapping) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // The third row holds the bytes just outside A-Z and a-z, which catch a range check that is off
  // by one.
  const Case cases[] = {
      {"", "", ""},
      {"MiXeD 09_-", "mixed 09_-", "MIXED 09_-"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of the letters stay
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // only ASCII letters change
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  struct Fold {
    std::string_view a, b;
    bool want;
  };
  // '[' and '{' differ in the same single bit, 0x20, as an upper and lower case letter do, so
  // comparing with that bit masked out would wrongly call them equal.
  const Fold folds[] = {
      {"", "", true},        {"Content-Type", "content-TYPE", true}, {"abc", "abd", false},
      {"abc", "ab", false},  {"\xc3\x89", "\xc3\xa9", false},        {"[", "{", false},
  };
  for (const Fold& f : folds) EXPECT_EQ(EqualFold(f.a, f.b), f.want) << f.a << " " << f.b;
}

TEST(Strutil, UnicodeWhiteSpace) {
  // Two of these take two bytes in UTF-8 and two take three, so both widths are tried at the ends
  // of a text. As named strings they can be joined to letters without an escape running on into
  // them.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", thin = "\xe2\x80\x89", nel = "\xc2\x85";
  struct Case {
    // Owns its text because some rows are built by concatenation; the fields checked below are
    // views into it.
    std::string in;
    std::string_view trimmed;
    Views fields;
  };
  const Case cases[] = {
      {"", "", {}},
      {nbsp + ideographic, "", {}},
      {nbsp + "id=1" + thin + "AND" + ideographic + "role=web" + nel, "id=1\xe2\x80\x89" "AND\xe3\x80\x80role=web",
       {"id=1", "AND", "role=web"}},
      {" \t x \n", "x", {"x"}},
      // Malformed bytes are never white space, even a lone continuation
      // byte or a cut-off space character at either end.
      {"\x80 a \xa0", "\x80 a \xa0", {"\x80", "a", "\xa0"}},
      {"\xe3\x80 a", "\xe3\x80 a", {"\xe3\x80", "a"}},
      {"a\xc2", "a\xc2", {"a\xc2"}},
      {"\xef\xbf\xbd x", "\xef\xbf\xbd x", {"\xef\xbf\xbd", "x"}},  // a real U+FFFD is a letter here
  };
  // Both functions run on each row, so they must agree on what counts as white space.
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpaceUnicode(c.in), c.trimmed) << c.in;
    EXPECT_EQ(FieldsUnicode(c.in), c.fields) << c.in;
  }
}

}  // namespace
}  // namespace zeltra::strutil
