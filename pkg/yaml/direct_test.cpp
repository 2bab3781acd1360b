// DecodeValue reads most texts straight into values and leaves the rest to
// the node tree. Both ways must give the same value, and the same error.
#include <gtest/gtest.h>

#include <string>

#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode_state.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {
namespace {

Result<value::Value> ThroughTree(std::string_view text) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return ToValue(*doc);
}

std::string Show(const Result<value::Value>& r) {
  return r.ok() ? "value " + textfmt::FormatValue(*r) : "error " + r.error().Message();
}

TEST(YamlDirect, CleanDocumentsReadStraightAgreeWithTheTree) {
  const char* docs[] = {
      "",
      "# only a comment\n",
      "plain text\n",
      "a: 1\nb: [x, 'y', \"z\", ~, true, 0x1f, 1.5e3, .inf, 2001-12-14]\nc: {d: null}\n",
      "big: 18446744073709551615\nneg: -9223372036854775808\nunderscore: 1_000\n",
      "tags: [!!str 12, !!float 3, !!binary aGVsbG8=, !custom text, !!timestamp 2001-01-01, !!merge x]\n",
      "quoted: '<<'\nblock: |\n  line\n  two\nfolded: >\n  one\n  two\n",
      "base: &b {x: 1, y: 2}\nuse: *b\nlist: [*b, *b]\n",
      "base: &b {x: 1, y: 2}\nm: {<<: *b, y: 3, z: 4}\n",
      "a: &a {k: 1}\nb: &b {k: 2, j: 2}\nm: {<<: [*a, *b], own: 0}\n",
      "m: {<<: {k: inline, n: {<<: {deep: 1}}}, k: written}\n",
      "m: {<<: [], k: 1}\n",
      "m: {<<: [{a: 1}, {a: 2, b: 2}]}\n",
      "s: &s scalar\nk: {*s : value}\nv: *s\n",
      "k: {&k key: v}\nagain: *k\n",
      "bin: {!!binary aGk=: v}\n",
      "merge: &m {<<: &inner {x: 1}}\nuse: *m\ninner: *inner\n",
      "re: &a 1\nre2: &a 2\nlast: *a\n",
      "? explicit\n: value\n",
      "- [a, {b: c}]\n- {d: [e]}\n",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    value::Value direct;
    ASSERT_TRUE(detail::DecodeDirect(d, &direct));
    auto tree = ThroughTree(d);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(direct, *tree) << textfmt::FormatValue(direct) << " vs " << textfmt::FormatValue(*tree);
    EXPECT_EQ(Show(DecodeValue(d)), Show(tree));
  }
}

TEST(YamlDirect, AnythingElseIsLeftToTheTreeForTheExactError) {
  const char* docs[] = {
      "a: [1\n",                        // syntax error
      "a: 1\na: 2\n",                   // duplicate key
      "[a]: 1\n",                       // collection as a key
      "a: *nope\n",                     // unknown anchor
      "a: &x [1, *x]\n",                // anchor inside itself
      "m: {<<: 1}\n",                   // merge of a scalar
      "m: {<<: [{a: 1}, 2]}\n",         // merge of a list holding a scalar
      "a: &s [1]\nm: {<<: *s}\n",       // merge of an alias to a list
      "a: !!int abc\n",                 // tag that cannot hold its text
      "a: !!binary ***\n",              // invalid base64
      "a: 1\n---\nb: [\n",              // only the first document counts: a value
      "a: &k [x]\nb: {*k : v}\n",       // alias to a list as a key
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    auto tree = ThroughTree(d);
    value::Value direct;
    if (detail::DecodeDirect(d, &direct)) {
      ASSERT_TRUE(tree.ok()) << tree.error().Message();
      EXPECT_EQ(direct, *tree);
    } else {
      EXPECT_FALSE(tree.ok()) << "read straight, the tree accepts it";
    }
    EXPECT_EQ(Show(DecodeValue(d)), Show(tree));
  }
}

// The alias budget counts nodes in the tree decoder's order (merge sources
// after their mapping's written pairs): the verdict must not depend on the
// way the text is read.
TEST(YamlDirect, AliasBudgetGivesTheSameVerdict) {
  for (int width : {2, 4, 6, 9}) {
    for (int layers : {3, 5, 7}) {
      for (int fill : {0, 200, 1500}) {
        std::string d = "m: &m {k: v}\nl0: &l0 [";
        for (int i = 0; i < width; ++i) d += (i ? ", x" : "x");
        d += "]\n";
        for (int l = 1; l < layers; ++l) {
          d += "l" + std::to_string(l) + ": &l" + std::to_string(l) + " [";
          for (int i = 0; i < width; ++i) d += (i ? ", *l" : "*l") + std::to_string(l - 1);
          d += "]\n";
        }
        d += "fill:\n";
        for (int i = 0; i < fill; ++i) d += "  - {a: 1, <<: [*m, {q: *l" + std::to_string(i % layers) + "}]}\n";
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(layers) + "+" + std::to_string(fill));
        auto tree = ThroughTree(d);
        value::Value direct;
        bool straight = detail::DecodeDirect(d, &direct);
        EXPECT_EQ(straight, tree.ok()) << Show(tree);
        EXPECT_EQ(Show(DecodeValue(d)), Show(tree));
      }
    }
  }
}

// A short text that recurs in a long list is made once and shared by its
// items (a value each, not a text box each); equal texts stay equal.
TEST(YamlDirect, RecurringShortTextsAreShared) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += i % 2 ? "b, " : "'a', ";
  text += "a rather long text kept as bytes, a rather long text kept as bytes]\n";
  auto v = DecodeValue(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const value::List& l = v->as_list();
  ASSERT_EQ(l.size(), 2002u);
  EXPECT_EQ(l[0], value::Value("a"));
  EXPECT_EQ(l[1], value::Value("b"));
  EXPECT_EQ(l[1998].as_string_view().data(), l[1996].as_string_view().data());
  EXPECT_EQ(l[1999].as_string_view().data(), l[1997].as_string_view().data());
  EXPECT_EQ(l[2000], l[2001]);
}

}  // namespace
}  // namespace zeltra::yaml
