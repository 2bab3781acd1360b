/*
 * Checks the path from YAML text to a Node tree (Parse) and from the tree to a Value (ToValue),
 * with DecodeValue going from text to Value in one call. Tests of positions, kinds, styles and
 * tags look at the tree, because a Value carries none of these. Tests of aliases, merge keys,
 * duplicates and map keys look at the decoded result, where those rules take effect. Error texts
 * are compared in full, line numbers included, so rewording a message or shifting a reported line
 * fails here. The limit tests build large inputs in code, some with a ParseOptions that lowers one
 * bound.
 */
#include "pkg/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::value {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Value. With it, a failed comparison prints formatted values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << textfmt::FormatValue(v); }
}  // namespace zeltra::value

namespace zeltra::yaml {
namespace {

using value::Value;

// Value of "v" in a one-key document.
Value DecodeScalar(const std::string& text) {
  // The text follows "v: " directly, so a block scalar case must bring its own line breaks and
  // indentation. The checks here are EXPECT, not ASSERT, because ASSERT returns without a value
  // and cannot be used in a function that returns one. After a failure the null Value may still
  // equal a null expectation, but the failure is already recorded.
  auto r = DecodeValue("v: " + text + "\n");
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  if (!r.ok()) return Value();
  const Value* v = r->find("v");
  EXPECT_NE(v, nullptr);
  return v ? *v : Value();
}

struct TypingCase {
  std::string text;
  std::string tag;  // tag of the parsed node
  Value want;
};

TEST(YamlTyping, CoreSchemaResolution) {
  // Several rows sit on a boundary between types. 017 and 0o17 are both octal, 1*8+7 = 15, while
  // 08 has no octal reading and becomes the float 8.0. 18446744073709551615 is the largest uint64
  // and stays an integer; 99999999999999999999 is beyond it and becomes the float 1e20. 1e400
  // overflows a double and stays a string. 2001-02-30 has the shape of a date but names no real
  // day, so it is a string too. Only the listed capitalisations of null and true count: nULL and
  // tRUE are strings.
  const TypingCase cases[] = {
      {"4", "!!int", Value(4)},
      {"\"4\"", "!!str", Value("4")},
      {"'4'", "!!str", Value("4")},
      {"-17", "!!int", Value(-17)},
      {"+5", "!!int", Value(5)},
      {"0x10", "!!int", Value(16)},
      {"0o17", "!!int", Value(15)},
      {"017", "!!int", Value(15)},
      {"0b101", "!!int", Value(5)},
      {"-0b101", "!!int", Value(-5)},
      {"1_000", "!!int", Value(1000)},
      {"9223372036854775807", "!!int", Value(9223372036854775807LL)},
      {"18446744073709551615", "!!int", Value::MakeUint(18446744073709551615ULL)},
      {"99999999999999999999", "!!float", Value(1e20)},
      {"-9223372036854775808", "!!int", Value(std::numeric_limits<int64_t>::min())},
      {"1e3", "!!float", Value(1000.0)},
      {"1.5", "!!float", Value(1.5)},
      {".5", "!!float", Value(0.5)},
      {"-.5", "!!float", Value(-0.5)},
      {"1.", "!!float", Value(1.0)},
      {"08", "!!float", Value(8.0)},
      {".inf", "!!float", Value(std::numeric_limits<double>::infinity())},
      {"-.Inf", "!!float", Value(-std::numeric_limits<double>::infinity())},
      {"+.INF", "!!float", Value(std::numeric_limits<double>::infinity())},
      {"1e400", "!!str", Value("1e400")},
      {"~", "!!null", Value()},
      {"null", "!!null", Value()},
      {"Null", "!!null", Value()},
      {"NULL", "!!null", Value()},
      {"", "!!null", Value()},
      {"nULL", "!!str", Value("nULL")},
      {"true", "!!bool", Value(true)},
      {"True", "!!bool", Value(true)},
      {"TRUE", "!!bool", Value(true)},
      {"false", "!!bool", Value(false)},
      {"tRUE", "!!str", Value("tRUE")},
      {"yes", "!!str", Value("yes")},
      {"on", "!!str", Value("on")},
      {"off", "!!str", Value("off")},
      {"n", "!!str", Value("n")},
      {"\"true\"", "!!str", Value("true")},
      {"abc", "!!str", Value("abc")},
      {"1:20", "!!str", Value("1:20")},
      {"0x", "!!str", Value("0x")},
      {"-x", "!!str", Value("-x")},
      {"<<", "!!merge", Value("<<")},
      {"2001-12-14", "!!timestamp", Value("2001-12-14")},
      {"2001-12-14T21:59:43.10Z", "!!timestamp", Value("2001-12-14T21:59:43.10Z")},
      {"2001-12-14 21:59:43.10", "!!timestamp", Value("2001-12-14 21:59:43.10")},
      {"2001-02-30", "!!str", Value("2001-02-30")},
      {"!!str 4", "!!str", Value("4")},
      {"!!int \"12\"", "!!int", Value(12)},
      {"!!float 3", "!!float", Value(3.0)},
      {"!custom text", "!custom", Value("text")},
      {"|\n  a\n  b\n", "!!str", Value("a\nb\n")},
      {">-\n  a\n  b\n", "!!str", Value("a b")},
      {"!!binary aGVsbG8=", "!!binary", Value("hello")},
  };
  for (const auto& c : cases) {
    // All rows share the checks below, so the trace is what tells which input failed.
    SCOPED_TRACE(c.text);
    auto doc = Parse("v: " + c.text + "\n");
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    const Node* v = doc->Content()->Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->tag, c.tag);
    // The text is parsed a second time here, so the tag on the node and the decoded value are
    // checked separately. A timestamp shows why both matter: its tag is !!timestamp, but its value
    // is the plain text.
    EXPECT_EQ(DecodeScalar(c.text), c.want);
  }
}

TEST(YamlTyping, NanDecodesAsFloat) {
  // A NaN is unequal to itself, so it cannot be a row in the table above, which compares with
  // equality.
  Value v = DecodeScalar(".nan");
  ASSERT_TRUE(v.is_float());
  EXPECT_TRUE(std::isnan(v.as_float()));
}

TEST(YamlTyping, ExplicitTagThatCannotHoldTheTextFails) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"a: !!bool yes\n", "yaml: line 1: cannot decode !!str `yes` as a !!bool"},
      {"\n\na: !!int 1.5\n", "yaml: line 3: cannot decode !!float `1.5` as a !!int"},
      {"a: !!binary '***'\n", "yaml: line 1: !!binary value contains invalid base64 data"},
  };
  for (const auto& c : cases) {
    auto r = DecodeValue(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(YamlParse, EmptyInputsGiveAnEmptyDocument) {
  for (std::string text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_EQ(doc->kind, NodeKind::Document);
    EXPECT_TRUE(doc->children.empty());
    EXPECT_EQ(doc->Content(), nullptr);
    auto v = DecodeValue(text);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->is_null());
  }
  // A lone document marker holds one empty (null) scalar.
  auto doc = Parse("---\n");
  // Content() is null for a document without children, as the loop above checks, so the child
  // count is asserted before the pointer is used.
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->children.size(), 1u);
  EXPECT_TRUE(doc->Content()->IsNull());
}

TEST(YamlParse, OnlyTheFirstDocumentIsRead) {
  // The third document has an unclosed bracket and would fail if it were parsed, so success shows
  // that reading stops before it. The second is well formed, and its key must be missing from the
  // result.
  auto doc = Parse("a: 1\n---\nb: 2\n--- [unclosed\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto v = ToValue(*doc);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Value(value::Map{{"a", Value(1)}}));
}

TEST(YamlParse, LinesColumnsKindsAndStyles) {
  const char* text =
      "metadata:\n"
      "  name: web\n"
      "list:\n"
      "  - 'one'\n"
      "  - {x: 1}\n"
      "text: |\n"
      "  hello\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node* root = doc->Content();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, NodeKind::Mapping);
  EXPECT_EQ(root->style, Style::Block);
  EXPECT_EQ(root->tag, "!!map");
  EXPECT_EQ(root->line, 1);
  EXPECT_EQ(root->PairCount(), 3u);

  // Keys are nodes too and stand among the mapping's children, so children[0] is the first key,
  // not the first value.
  const Node& meta_key = root->children[0];
  EXPECT_EQ(meta_key.value, "metadata");
  EXPECT_EQ(meta_key.line, 1);
  EXPECT_EQ(meta_key.column, 1);
  const Node* name = root->Find("metadata")->Find("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->line, 2);
  // Columns count from 1: two spaces and "name: " fill columns 1 to 8, so the value starts at 9.
  EXPECT_EQ(name->column, 9);
  EXPECT_EQ(name->value, "web");

  const Node* list = root->Find("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, NodeKind::Sequence);
  EXPECT_EQ(list->tag, "!!seq");
  EXPECT_EQ(list->line, 4);
  EXPECT_EQ(list->column, 3);
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_EQ(list->children[0].style, Style::SingleQuoted);
  EXPECT_EQ(list->children[0].column, 5);
  EXPECT_EQ(list->children[1].style, Style::Flow);
  EXPECT_EQ(list->children[1].line, 5);

  const Node* lit = root->Find("text");
  EXPECT_EQ(lit->style, Style::Literal);
  EXPECT_EQ(lit->value, "hello\n");
  EXPECT_EQ(lit->line, 6);
  EXPECT_EQ(root->Find("missing"), nullptr);
}

TEST(YamlParse, KindNames) {
  EXPECT_EQ(KindName(NodeKind::Document), "document");
  EXPECT_EQ(KindName(NodeKind::Sequence), "sequence");
  EXPECT_EQ(KindName(NodeKind::Mapping), "mapping");
  EXPECT_EQ(KindName(NodeKind::Scalar), "scalar");
  EXPECT_EQ(KindName(NodeKind::Alias), "alias");
}

TEST(YamlParse, SyntaxErrorTexts) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a: 1\nb: 2\nc: d: e\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"key: \"unterminated\nnext: 1\n", "yaml: line 1: found unexpected end of stream"},
      {"a: 'unterminated\n", "yaml: line 1: found unexpected end of stream"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
      {"- a\nb: 1\n", "yaml: line 2: did not find expected '-' indicator"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: &x [1, *x]\n", "yaml: line 1: anchor 'x' value contains itself"},
      {"key: \"\xff\"\n", "yaml: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(YamlParse, DuplicateKeysStayInTheTreeAndFailDecoding) {
  const char* text =
      "a: 1\n"
      "b:\n"
      "  x: 1\n"
      "  x: 2\n"
      "a: 3\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // The top level counts a, b and the second a; the repeated x belongs to the nested mapping.
  EXPECT_EQ(doc->Content()->PairCount(), 3u);
  auto v = ToValue(*doc);
  ASSERT_FALSE(v.ok());
  // Decoding does not stop at the first duplicate: both are gathered into one message, each with
  // the line of the earlier definition.
  EXPECT_EQ(v.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 4: mapping key \"x\" already defined at line 3\n"
            "  line 5: mapping key \"a\" already defined at line 1");
}

TEST(YamlAliases, AliasNodesAreKeptAndExpandedOnDecode) {
  const char* text =
      "base: &b\n"
      "  port: 80\n"
      "copy: *b\n"
      "name: &n web\n"
      "list: [*n, *n]\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node* root = doc->Content();
  const Node* copy = root->Find("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->kind, NodeKind::Alias);
  EXPECT_EQ(copy->value, "b");
  EXPECT_EQ(copy->line, 3);
  // This compares addresses: the alias points at the anchored node in the same tree and is no copy
  // of it.
  ASSERT_EQ(copy->alias, root->Find("base"));
  EXPECT_EQ(copy->Resolved().kind, NodeKind::Mapping);
  EXPECT_EQ(root->Find("base")->anchor, "b");

  auto v = ToValue(*doc);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Value port_map(value::Map{{"port", Value(80)}});
  EXPECT_EQ(*v->find("copy"), port_map);
  EXPECT_EQ(*v->find("list"), Value(value::List{Value("web"), Value("web")}));
}

TEST(YamlAliases, AnchorsMayBeRedefined) {
  // An alias takes the latest definition before it, so b sees 1 and d sees 2 although both name x.
  auto v = DecodeValue("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v->find("b"), Value(1));
  EXPECT_EQ(*v->find("d"), Value(2));
}

TEST(YamlAliases, MergeKeys) {
  // A key written in the mapping beats a merged one, so a is 10 in "one". In a list of merges the
  // earlier mapping wins, so b in "many" is 2 from base, not 3 from more. A quoted '<<' is an
  // ordinary key.
  const char* text =
      "base: &base {a: 1, b: 2}\n"
      "more: &more {b: 3, c: 4}\n"
      "one:\n"
      "  <<: *base\n"
      "  a: 10\n"
      "many:\n"
      "  <<: [*base, *more]\n"
      "  d: 5\n"
      "quoted:\n"
      "  '<<': text\n";
  auto v = DecodeValue(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v->find("one"), Value(value::Map{{"a", Value(10)}, {"b", Value(2)}}));
  EXPECT_EQ(*v->find("many"),
            Value(value::Map{{"a", Value(1)}, {"b", Value(2)}, {"c", Value(4)}, {"d", Value(5)}}));
  EXPECT_EQ(*v->find("quoted"), Value(value::Map{{"<<", Value("text")}}));

  auto bad = DecodeValue("a:\n  <<: 1\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "yaml: line 2: map merge requires map or sequence of maps as the value");
}

TEST(YamlAliases, BillionLaughsIsRefused) {
  // The list a holds 9 strings and each of b to i holds 9 aliases of the list before it, so
  // expanding i alone would give 9^9 = 387420489 strings.
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    // The character has to become a std::string first; adding a char to a literal would move a
    // pointer instead of joining text.
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? "," : "") + "*" + prev;
    text += "]\n";
    prev = c;
  }
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();  // the tree itself is small
  auto v = ToValue(*doc);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "yaml: document contains excessive aliasing");
}

TEST(YamlAliases, ModestAliasUseIsAccepted) {
  // Counterpart of the test above: many aliases are fine while each expands to little, here 2000
  // times a mapping of two pairs.
  std::string text = "base: &b {x: 1, y: 2}\nitems:\n";
  for (int i = 0; i < 2000; ++i) text += "  - *b\n";
  auto v = DecodeValue(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->find("items")->size(), 2000u);
}

TEST(YamlLimits, DeepNestingIsRefusedCleanly) {
  // The brackets balance, so depth is the only reason to refuse this text.
  std::string flow(20000, '[');
  flow += std::string(20000, ']');
  auto r = Parse(flow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: line 1: exceeded max depth of 10000");

  // Block nesting: one key per line, each indented one deeper.
  std::string block;
  for (int i = 0; i < 60; ++i) block += std::string(i, ' ') + "k:\n";
  ParseOptions opts;
  opts.max_depth = 50;
  r = Parse(block, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: line 51: exceeded max depth of 50");
}

TEST(YamlLimits, DeepFlowNestingOverALargeBodyIsRefused) {
  // 500 open brackets around 10000 entries: every entry pays for the depth.
  std::string text(500, '[');
  // Each turn adds two characters, so the body is the 20000 characters after the 500 brackets; the
  // shallow check below cuts out exactly that range.
  for (int i = 0; i < 10000; ++i) text += "1,";
  text += std::string(500, ']');
  ParseOptions opts;
  // 500 levels times 10000 entries is 5000000, five times this budget.
  opts.max_flow_work = 1'000'000;
  auto r = Parse(text, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: line 1: document nests flow collections too deeply for its size");
  // The same body shallowly nested is fine, as is the default budget.
  EXPECT_TRUE(Parse("[" + text.substr(500, 20000) + "1]", opts).ok());
  EXPECT_TRUE(Parse(text).ok());
}

TEST(YamlLimits, NestingUnderTheLimitParsesDecodesAndIsReleased) {
  std::string flow(9000, '[');
  flow += std::string(9000, ']');
  auto doc = Parse(flow);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto v = ToValue(*doc);
  ASSERT_TRUE(v.ok());
  int depth = 0;
  const Value* cur = &*v;
  // The innermost list is empty and ends the walk uncounted, so 9000 brackets give a depth of
  // 8999.
  while (cur->is_list() && cur->size() == 1) {
    cur = &cur->as_list()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 8999);

  // The outer block mapping counts as a level: with the two flow mappings that makes 3, and the
  // sequence in the second text is the fourth.
  ParseOptions shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(Parse("a: {b: {c: 1}}", shallow).ok());
  auto r = Parse("a: {b: {c: [1]}}", shallow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: line 1: exceeded max depth of 3");
}

TEST(YamlToValue, KeysAreTheirTextAndCollectionsAsKeysFail) {
  // Keys are not resolved the way values are: 0x10 stays "0x10" instead of becoming 16, and ~
  // stays "~" instead of null.
  auto v = DecodeValue("8080: a\ntrue: b\n~: c\n0x10: d\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, Value(value::Map{{"8080", Value("a")}, {"true", Value("b")}, {"~", Value("c")},
                                 {"0x10", Value("d")}}));

  auto bad = DecodeValue("ok: 1\n? [a, b]\n: x\n? {k: v}\n: y\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "yaml: unmarshal errors:\n  line 2: invalid map key: !!seq\n  line 4: invalid map key: !!map");
}

TEST(YamlToValue, NestedStructure) {
  // EMPTY has no value but must remain in the map, holding null.
  auto v = DecodeValue(
      "name: web\n"
      "replicas: 3\n"
      "ratio: 0.5\n"
      "enabled: true\n"
      "tags: [a, 'b', 3]\n"
      "env:\n"
      "  HOME: /root\n"
      "  EMPTY:\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Value want(value::Map{
      {"name", Value("web")},
      {"replicas", Value(3)},
      {"ratio", Value(0.5)},
      {"enabled", Value(true)},
      {"tags", Value(value::List{Value("a"), Value("b"), Value(3)})},
      {"env", Value(value::Map{{"HOME", Value("/root")}, {"EMPTY", Value()}})},
  });
  EXPECT_EQ(*v, want);
}

TEST(YamlToValue, ScalarAndSubtreeNodes) {
  auto doc = Parse("a:\n  b: [1, 2]\n");
  ASSERT_TRUE(doc.ok());
  // ToValue also accepts a node inside the tree, not just the document.
  auto sub = ToValue(*doc->Content()->Find("a"));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub, Value(value::Map{{"b", Value(value::List{Value(1), Value(2)})}}));
}

}  // namespace
}  // namespace zeltra::yaml
