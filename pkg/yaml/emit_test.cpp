/*
 * Pins down the text that Emit writes for Value trees and EmitNode for Node trees, then mostly
 * reads that text back to check that nothing was lost. Values come out with their map keys sorted,
 * while nodes keep the order, styles, tags and anchors they hold. The return path is DecodeValue
 * for values, and Parse followed by ToValue for nodes. Expected strings are compared byte for
 * byte, so a change to spacing, quoting or the default indent of four shows up here at once. Each
 * test builds its own input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::value {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of Value itself. Without it a failed comparison would not print the value through FormatValue.
inline void PrintTo(const Value& v, std::ostream* os) { *os << textfmt::FormatValue(v); }
}  // namespace zeltra::value

namespace zeltra::yaml {
namespace {

using value::List;
using value::Map;
using value::Value;

TEST(YamlEmit, BlockLayoutWithFourSpaces) {
  Value v(Map{
      {"a", Value(1)},
      {"b", Value(Map{{"c", Value(List{Value(1), Value(2)})}})},
      {"d", Value(List{Value(Map{{"x", Value(1)}, {"y", Value("two")}}),
                       Value(Map{{"z", Value(List{Value("deep")})}})})},
      {"e", Value::MakeList()},
      {"f", Value::MakeMap()},
      {"g", Value("multi\nline")},
      {"h", Value()},
      {"i", Value(1.5)},
      {"j", Value(false)},
      {"k", Value(List{Value(List{Value(1), Value(2)}), Value(List{Value(3)})})},
  });
  // The key y is quoted because YAML 1.1 reads a bare y as a boolean. Inside a list item the map
  // continues two columns after the dash, at column 6, yet the list under z goes to column 8, the
  // next multiple of four, and not to column 10.
  EXPECT_EQ(Emit(v),
            "a: 1\n"
            "b:\n"
            "    c:\n"
            "        - 1\n"
            "        - 2\n"
            "d:\n"
            "    - x: 1\n"
            "      \"y\": two\n"
            "    - z:\n"
            "        - deep\n"
            "e: []\n"
            "f: {}\n"
            "g: |-\n"
            "    multi\n"
            "    line\n"
            "h: null\n"
            "i: 1.5\n"
            "j: false\n"
            "k:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - - 3\n");
}

TEST(YamlEmit, TwoSpaceIndentAsReportMapsUse) {
  Value v(Map{
      {"agents", Value(List{Value(Map{{"agent_id", Value("a1")}, {"status", Value("completed")}})})},
      {"batch_id", Value("b-1")},
      {"args", Value::MakeList()},
      {"nested", Value(Map{{"deeper", Value(Map{{"x", Value("y\n")}})}})},
  });
  EmitOptions two;
  two.indent = 2;
  // Keys are sorted, so args comes before batch_id although it was added after it. The string
  // under x ends in a newline and takes a plain | header; without that newline it would need |- to
  // read back the same.
  EXPECT_EQ(Emit(v, two),
            "agents:\n"
            "  - agent_id: a1\n"
            "    status: completed\n"
            "args: []\n"
            "batch_id: b-1\n"
            "nested:\n"
            "  deeper:\n"
            "    x: |\n"
            "      y\n");
}

TEST(YamlEmit, LockFileLayout) {
  Value lock(Map{
      {"schema_version", Value(1)},
      {"modules", Value(Map{{"acme/web", Value(Map{{"version", Value("1.2.0")},
                                                   {"hash", Value("sha256:abc")}})}})},
  });
  // Neither string needs quotes: the colon in sha256:abc has no space after it, and 1.2.0 has two
  // dots, so it cannot be read as a number.
  EXPECT_EQ(Emit(lock),
            "modules:\n"
            "    acme/web:\n"
            "        hash: sha256:abc\n"
            "        version: 1.2.0\n"
            "schema_version: 1\n");
}

// A mapping assembled from value nodes keeps the order it was built in.
TEST(YamlEmit, NodesOfValuesInAnOrderOfTheirOwn) {
  Node m(NodeKind::Mapping);
  m.tag = std::string(kMapTag);
  m.style = Style::Block;
  // A vector of pairs holds the chosen order, which a Map would replace with its sorted one. The
  // inner Map is still sorted, so a/y is expected ahead of b/x.
  for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
           {"schema_version", Value(1)},
           {"modules", Value(Map{{"b/x", Value("1.0")}, {"a/y", Value(List{Value("z")})}})},
           {"after", Value("true")}}) {
    // A mapping node stores keys and values alternately in one child list, so the key must be
    // pushed right before its value.
    m.children.push_back(NodeOf(Value(k)));
    m.children.push_back(NodeOf(v));
  }
  Node doc(NodeKind::Document);
  doc.children.push_back(std::move(m));
  // The strings 1.0 and true keep their type only through the double quotes; bare, they would read
  // back as a float and a boolean.
  EXPECT_EQ(EmitNode(doc),
            "schema_version: 1\n"
            "modules:\n"
            "    a/y:\n"
            "        - z\n"
            "    b/x: \"1.0\"\n"
            "after: \"true\"\n");
}

TEST(YamlEmit, TopLevelScalarsAndEmptyCollections) {
  EXPECT_EQ(Emit(Value()), "null\n");
  EXPECT_EQ(Emit(Value("hello")), "hello\n");
  EXPECT_EQ(Emit(Value("4")), "\"4\"\n");
  EXPECT_EQ(Emit(Value(42)), "42\n");
  EXPECT_EQ(Emit(Value::MakeList()), "[]\n");
  EXPECT_EQ(Emit(Value::MakeMap()), "{}\n");
  // A multi-line string at the top level is still indented one step, and |- records that b has no
  // newline after it.
  EXPECT_EQ(Emit(Value("a\nb")), "|-\n    a\n    b\n");
}

TEST(YamlEmit, QuotingOfStrings) {
  // Double quotes mark text that would otherwise read as another type, such as 4, yes or 1:20, and
  // text that needs escapes, such as a tab. Single quotes mark text that would clash with YAML
  // syntax, such as a colon or # set off by a space. Inside single quotes a quote is doubled, so
  // 'quoted' becomes '''quoted'''.
  const struct {
    std::string text;
    std::string want;  // the emitted value after "v: "
  } cases[] = {
      {"plain words", "plain words"},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"4", "\"4\""},
      {"0x10", "\"0x10\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"1:20", "\"1:20\""},
      {"<<", "\"<<\""},
      {"2001-12-14", "\"2001-12-14\""},
      {": ", "': '"},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"#c", "'#c'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"*ref", "'*ref'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {" leading", "' leading'"},
      {"trailing ", "'trailing '"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"crlf\r\n", "\"crlf\\r\\n\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\"\\U0001F600\""},
      {"---", "'---'"},
      {"back\\slash", "back\\slash"},
      {"{x}", "'{x}'"},
      {"[x]", "'[x]'"},
      {"-", "'-'"},
      {"-x", "-x"},
      {"?", "'?'"},
      {"@at", "'@at'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = Emit(Value(Map{{"v", Value(c.text)}}));
    EXPECT_EQ(out, "v: " + c.want + "\n");
    // Matching the expected text is not enough: the output must also decode to the same string,
    // which catches a wrong expectation in the table.
    auto back = DecodeValue(out);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back->find("v"), Value(c.text));
  }
}

TEST(YamlEmit, KeysAreQuotedLikeValues) {
  Value v(Map{{"true", Value(1)}, {"", Value(2)}, {"a: b", Value(3)}, {"plain", Value(4)}});
  // An empty key has to be written as "" and sorts first; the others follow in byte order.
  EXPECT_EQ(Emit(v), "\"\": 2\n'a: b': 3\nplain: 4\n\"true\": 1\n");
}

TEST(YamlEmit, FloatsAndNumbers) {
  Value v(Map{{"big", Value(1e6)}, {"small", Value(2.5e-5)}, {"inf", Value(std::numeric_limits<double>::infinity())},
              {"neg", Value(-std::numeric_limits<double>::infinity())}, {"nan", Value(std::nan(""))},
              {"whole", Value(3.0)}, {"u", Value::MakeUint(18446744073709551615ULL)}, {"i", Value(-7)}});
  // Whole floats lose their fraction, so 3.0 is written as 3. The value under u is the largest
  // unsigned 64-bit integer, which must not pass through a double or a signed type on its way out.
  EXPECT_EQ(Emit(v),
            "big: 1e+06\n"
            "i: -7\n"
            "inf: .inf\n"
            "nan: .nan\n"
            "neg: -.inf\n"
            "small: 2.5e-05\n"
            "u: 18446744073709551615\n"
            "whole: 3\n");
}

TEST(YamlEmit, RoundTripsValues) {
  std::string long_key(200, 'k');
  std::string binary_long;
  // Cycles through the bytes 0x80 to 0xBF. These are UTF-8 continuation bytes with no lead byte
  // before them, so the string is invalid UTF-8 throughout.
  for (int i = 0; i < 100; ++i) binary_long += static_cast<char>(0x80 + (i % 64));
  // Gathers text that block scalars and quoting easily damage: leading spaces or breaks, extra
  // trailing newlines, a space before a break, a byte order mark and invalid UTF-8. The explicit
  // length 3 keeps the zero byte, where a plain C string would end after a.
  Value v(Map{
      {"text", Value("hello")},
      {"multi", Value("line one\nline two\n")},
      {"keep", Value("a\n\nb\n\n")},
      {"lead_space", Value("  indented\nnext")},
      {"lead_break", Value("\nafter")},
      {"space_before_break", Value("a \nb")},
      {"only_break", Value("\n")},
      {"nested", Value(List{Value(Map{{"k", Value(" x\ny")}}), Value("- item\nmore")})},
      {"nul", Value(std::string("a\0b", 3))},
      {"bom", Value("\xEF\xBB\xBFtext")},
      {"binary", Value("\xff\xfe")},
      {"binary_long", Value(binary_long)},
      {"\xff key", Value(1)},
      {long_key, Value("long key")},
      {"multi\nline key", Value("x")},
      {"float", Value(0.1)},
      {"neg", Value(-12)},
      {"list", Value(List{Value(), Value(true), Value(""), Value(List{}), Value(Map{})})},
  });
  for (int indent : {2, 4}) {
    SCOPED_TRACE(indent);
    EmitOptions opts;
    opts.indent = indent;
    std::string out = Emit(v, opts);
    auto back = DecodeValue(out);
    ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << out;
    EXPECT_EQ(*back, v) << out;
  }
}

// Random values built from the characters that matter to quoting: every
// one must read back unchanged at both indents.
TEST(YamlEmit, RandomValuesRoundTrip) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated. Changing the
  // pieces or the order of the draws changes all later values.
  std::mt19937 rng(20261217);
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "1", "9", " ", "  ", "\n", "\t", ":", ": ", "-", "- ", "#", " #", "?", ",", "[", "]", "{",
      "}", "&", "*", "!", "|", ">", "'", "\"", "%", "@", "`", "\\", "~", ".", "e", "x", "0x", "_", "+", "true",
      "null", "yes", "---", "...", "<<", "\xc3\xa9", "\xe2\x80\xa8", "\r", "\x7f", "\x01", "\xff", "2001-01-01",
      "\xc2\x85", "\xef\xbb\xbf", std::string(1, '\0'), "\xf0\x9f\x98\x80", "\xc2\xa0", std::string(70, 'k'),
      "0o7", "-.inf", "1e3", "1_0", "08", "=", "\\n"};
  auto random_text = [&]() {
    std::string s;
    // Joins zero to five pieces, so the empty string turns up both as a value and as a key.
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // A std::function is used because the lambda has to call itself by name.
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    // Past depth 3 only the five scalar cases can be drawn, so lists and maps start at depths 0 to
    // 3 and the recursion ends by depth 4.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return Value();
      case 1: return Value(rng() % 2 == 0);
      // Shifts the 32-bit draw to the range -2147483648 to 2147483647, so negative numbers appear
      // too.
      case 2: return Value(static_cast<long long>(rng()) - (1LL << 31));
      // The added half keeps the result from being whole: a draw of 3 gives 3.5 / 8 = 0.4375. A
      // whole float would come back as an integer and break the comparison. Results are odd
      // multiples of 1/16, which a double holds exactly.
      case 3: return Value((static_cast<double>(rng() % 100000) + 0.5) / 8.0);
      case 4: return Value(random_text());
      case 5: {
        List l;
        int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) l.push_back(random_value(depth + 1));
        return Value(std::move(l));
      }
      default: {
        Map m;
        int n = static_cast<int>(rng() % 4);
        // Equal random keys overwrite each other, so the map may end up with fewer than n entries.
        // The right side of the assignment is evaluated first, so the value is drawn before its
        // key.
        for (int i = 0; i < n; ++i) m[random_text()] = random_value(depth + 1);
        return Value(std::move(m));
      }
    }
  };
  for (int round = 0; round < 5000; ++round) {
    Value v = random_value(0);
    for (int indent : {2, 4}) {
      EmitOptions opts;
      opts.indent = indent;
      std::string out = Emit(v, opts);
      auto back = DecodeValue(out);
      // ASSERT ends the test at the first bad value, and the message carries the emitted text
      // needed to study it.
      ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << out;
      ASSERT_EQ(*back, v) << out;
    }
  }
}

TEST(YamlEmit, WholeFloatsReadBackAsIntegers) {
  auto back = DecodeValue(Emit(Value(Map{{"cpu", Value(2.0)}})));
  ASSERT_TRUE(back.ok());
  // The text for 2.0 is just 2, which resolves to an integer, so the float type is not kept across
  // a round trip.
  EXPECT_EQ(*back->find("cpu"), Value(2));
}

TEST(YamlEmitNode, KeepsStylesTagsAnchorsAndAliases) {
  const char* text =
      "base: &b\n"
      "  port: 80\n"
      "copy: *b\n"
      "flow: [1, 'two', {k: v}]\n"
      "quoted: \"4\"\n"
      "single: 'x'\n"
      "tagged: !!str 12\n"
      "custom: !secret vault/path\n"
      "lit: |\n"
      "  a\n"
      "  b\n"
      "empty:\n"
      "when: 2001-12-14\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::string out = EmitNode(*doc);
  // Only the indentation changes, from two to four. The empty value stays empty instead of
  // becoming null, and each scalar keeps its own quotes.
  EXPECT_EQ(out,
            "base: &b\n"
            "    port: 80\n"
            "copy: *b\n"
            "flow: [1, 'two', {k: v}]\n"
            "quoted: \"4\"\n"
            "single: 'x'\n"
            "tagged: !!str 12\n"
            "custom: !secret vault/path\n"
            "lit: |\n"
            "    a\n"
            "    b\n"
            "empty:\n"
            "when: 2001-12-14\n");
  auto again = Parse(out);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto a = ToValue(*doc);
  auto b = ToValue(*again);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Looks at the node tree, since the values compared above do not show whether copy is still an
  // alias or a repeated mapping.
  EXPECT_EQ(again->Content()->Find("copy")->kind, NodeKind::Alias);
}

TEST(YamlEmitNode, SequenceItemsWithAnchorsAndComplexKeys) {
  const char* text =
      "- &m\n"
      "  a: 1\n"
      "- *m\n"
      "- ? [x, y]\n"
      "  : pair\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::string out = EmitNode(*doc);
  // Item contents line up right after the dash, at column 2, even with the default indent of four.
  // The key [x, y] is a collection and keeps its explicit ? form.
  EXPECT_EQ(out,
            "- &m\n"
            "  a: 1\n"
            "- *m\n"
            "- ? [x, y]\n"
            "  : pair\n");
  EXPECT_TRUE(Parse(out).ok());
}

TEST(YamlEmitNode, EmptyNullsKeepTheirMeaning) {
  // An empty value stays empty in a block mapping but is spelled null in a flow mapping. An empty
  // key that carries an anchor moves to the explicit ? form. The ~ is kept as written.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a:\n", "a:\n"},
      {"{a: }\n", "{a: null}\n"},
      {"[a, ~]\n", "[a, ~]\n"},
      {"&k : v\n", "? &k\n: v\n"},
      {"{? : v}\n", "{? : v}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    std::string out = EmitNode(*doc);
    EXPECT_EQ(out, c.want);
    auto again = Parse(out);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto a = ToValue(*doc);
    auto b = ToValue(*again);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
}

TEST(YamlEmitNode, TagsShowWhenTheTextAloneWouldReadDifferently) {
  Node seq(NodeKind::Sequence);
  seq.tag = "!!seq";
  auto add = [&](std::string tag, std::string value, Style style) {
    Node n(NodeKind::Scalar);
    n.tag = std::move(tag);
    n.value = std::move(value);
    n.style = style;
    seq.children.push_back(std::move(n));
  };
  add("!!int", "4", Style::DoubleQuoted);
  add("!!int", "abc", Style::Plain);
  add("!!str", "12", Style::Plain);
  add("!!int", "12", Style::Plain);
  add("!!str", "text", Style::SingleQuoted);
  // A tag is written when the scalar's form would resolve to another type: a quoted 4 reads as a
  // string, and abc is no integer. The string 12 gets quotes instead of a tag, and the last two
  // already read as their tags say.
  EXPECT_EQ(EmitNode(seq), "- !!int \"4\"\n- !!int abc\n- \"12\"\n- 12\n- 'text'\n");
}

TEST(YamlEmit, DeepValuesDoNotExhaustTheStack) {
  Value v;
  // Each turn wraps the value in one more list, leaving 5000 lists around a null. Emitting,
  // decoding and comparing must all cope with that depth.
  for (int i = 0; i < 5000; ++i) v = Value(List{v});
  std::string out = Emit(v, EmitOptions{2});
  auto back = DecodeValue(out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace zeltra::yaml
