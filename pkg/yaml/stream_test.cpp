// The stream reader must read what it reads exactly as the node tree and
// its decoder do, and stop at anything else.
#include "pkg/yaml/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::yaml {
namespace {

using Item = StreamReader::Item;

// A document whose content is a mapping of scalar keys, as the tree sees
// it: "key@line:column=<value>" per pair, the value as ToValue decodes it.
std::vector<std::string> ThroughTree(std::string_view text) {
  auto doc = Parse(text);
  if (!doc.ok()) return {"error"};
  const Node* root = doc->Content();
  if (!root || !root->IsMapping()) return {"not a mapping"};
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const Node& k = root->children[i];
    const Node& v = root->children[i + 1];
    auto value = ToValue(v);
    if (!value.ok()) return {"error"};
    out.push_back(k.value + "@" + std::to_string(v.line) + ":" + std::to_string(v.column) + "=" +
                  textfmt::FormatValue(*value));
  }
  return out;
}

// The same through the stream reader, each value read whole; {"stopped"}
// when it stops anywhere.
std::vector<std::string> ThroughStream(std::string_view text) {
  StreamReader r(text);
  if (r.Next() != Item::MappingStart) return {"stopped"};
  std::vector<std::string> out;
  for (Item item = r.Next(); item != Item::CollectionEnd; item = r.Next()) {
    if (item != Item::Scalar) return {"stopped"};
    std::string key(r.text());
    Item v = r.Next();
    value::Value value;
    if (v == Item::Scalar) {
      auto decoded = DecodeValue(r.text());  // plain scalars of these fixtures only
      if (!decoded.ok()) return {"stopped"};
      value = *decoded;
    } else if (v != Item::MappingStart && v != Item::SequenceStart) {
      return {"stopped"};
    }
    const int line = r.line(), column = r.column();
    if (v != Item::Scalar && !r.ReadValue(&value)) return {"stopped"};
    out.push_back(key + "@" + std::to_string(line) + ":" + std::to_string(column) + "=" + textfmt::FormatValue(value));
  }
  if (!r.Finish()) return {"stopped"};
  return out;
}

TEST(YamlStream, ReadsValuesAsTheTreeDecodesThem) {
  const char* docs[] = {
      "a: [1, two, '3', ~, true, 1.5]\nb: {x: {y: [z]}}\n",
      "b: {k: 1}\na: [x]\nb: {k: 2}\n",  // document order, repeated keys kept
      "m: {<<: {k: inline}, k: written, j: 1}\n",
      "m: {x: &v [1, 2], y: *v}\n",  // an alias inside the value it names
      "t: {s: !!str 12, f: !!float 3, b: !!binary aGVsbG8=, c: !custom text}\n",
      "long: ["
      "a rather long text that a std::string keeps on the heap, a, a, b, a]\n",
      "deep: [[[[[[[[[[1]]]]]]]]]]\n",
      "empty: {}\nnone: []\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    std::vector<std::string> tree = ThroughTree(doc);
    ASSERT_NE(tree, std::vector<std::string>{"error"});
    EXPECT_EQ(ThroughStream(doc), tree);
  }
}

// Wherever the reading could differ from the tree's, or the tree reports an
// error, the reader stops and leaves the document to the tree.
TEST(YamlStream, StopsWhereOnlyTheTreeCanSettleTheDocument) {
  const char* docs[] = {
      "base: &b {x: 1}\nuse: *b\n",  // an alias to another value
      "a: {k: 1, k: 2}\n",           // a duplicate key: a decoding problem
      "a: {[k]: 1}\n",               // a collection as a key
      "a: {n: !!int abc}\n",         // a tag that cannot hold its text
      "a: {x: 1}\nb: [\n",           // a syntax error after the values read
      "a: {m: {<<: *nowhere}}\n",    // an unknown anchor
      "a: {x: 1}\n? [k]\n: v\n",     // a collection as a key of the walked mapping
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(ThroughStream(doc), std::vector<std::string>{"stopped"});
  }
}

TEST(YamlStream, NodesAndTheEndOfTheDocument) {
  const char* text = "meta:\n  name: &n web\n  list: [1, 2]\nrest: x\n---\nignored: [\n";
  StreamReader r(text);
  ASSERT_EQ(r.Next(), Item::MappingStart);
  ASSERT_EQ(r.Next(), Item::Scalar);
  EXPECT_EQ(r.text(), "meta");
  ASSERT_EQ(r.Next(), Item::MappingStart);
  EXPECT_EQ(r.line(), 2);
  EXPECT_EQ(r.column(), 3);
  Node meta;
  ASSERT_TRUE(r.ReadNode(&meta));
  auto tree = Parse(text);
  ASSERT_TRUE(tree.ok());
  const Node& want = *tree->Content()->Find("meta");
  ASSERT_EQ(meta.children.size(), want.children.size());
  for (size_t i = 0; i < want.children.size(); ++i) {
    EXPECT_EQ(meta.children[i].value, want.children[i].value);
    EXPECT_EQ(meta.children[i].line, want.children[i].line);
    EXPECT_EQ(meta.children[i].tag, want.children[i].tag);
  }
  EXPECT_EQ(textfmt::FormatValue(*ToValue(meta)), textfmt::FormatValue(*ToValue(want)));
  ASSERT_EQ(r.Next(), Item::Scalar);
  EXPECT_EQ(r.text(), "rest");
  ASSERT_EQ(r.Next(), Item::Scalar);
  EXPECT_EQ(r.text(), "x");
  EXPECT_EQ(r.Next(), Item::CollectionEnd);
  // Only the first document is read, as Parse reads it.
  EXPECT_TRUE(r.Finish());

  StreamReader none("# nothing\n");
  EXPECT_EQ(none.Next(), Item::DocumentEnd);
  StreamReader alias("a: &x 1\nb: *x\n");
  ASSERT_EQ(alias.Next(), Item::MappingStart);
  ASSERT_EQ(alias.Next(), Item::Scalar);
  ASSERT_EQ(alias.Next(), Item::Scalar);
  ASSERT_EQ(alias.Next(), Item::Scalar);
  EXPECT_EQ(alias.Next(), Item::Stopped) << "an alias stops the reader";
  EXPECT_EQ(alias.Next(), Item::Stopped) << "and it stays stopped";
  EXPECT_FALSE(alias.Finish());
}

}  // namespace
}  // namespace zeltra::yaml
