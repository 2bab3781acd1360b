#include "pkg/value/value.h"

#include <gtest/gtest.h>

namespace zeltra::value {
namespace {

TEST(Value, KindsFromConstructors) {
  struct Row {
    Value v;
    Kind kind;
  };
  const Row rows[] = {
      {Value(), Kind::Null},           {Value(nullptr), Kind::Null},
      {Value(true), Kind::Bool},       {Value(3), Kind::Int},
      {Value(int64_t{-4}), Kind::Int}, {Value(size_t{7}), Kind::Int},
      {Value(UINT64_MAX), Kind::Uint}, {Value::MakeUint(1), Kind::Uint},
      {Value(1.5), Kind::Float},       {Value("x"), Kind::String},
      {Value(std::string("y")), Kind::String},
      {Value(List{1, 2}), Kind::List}, {Value::MakeMap(), Kind::Map},
  };
  for (const auto& r : rows) EXPECT_EQ(r.v.kind(), r.kind) << KindName(r.kind);
}

TEST(Value, MapsKeepByteOrderAndCopyOnWrite) {
  Value m;
  m.set("b", 1);
  m.set("B", 2);
  m.set("a", 3);
  std::string keys;
  for (const auto& [k, v] : m.as_map()) keys += k;
  EXPECT_EQ(keys, "Bab");

  Value copy = m;
  copy.set("a", 9);
  EXPECT_EQ(m.find("a")->as_int(), 3);
  EXPECT_EQ(copy.find("a")->as_int(), 9);
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

TEST(Value, EqualityIsStructuralAndKindAware) {
  EXPECT_EQ(Value(List{1, "a", Map{{"k", true}}}), Value(List{1, "a", Map{{"k", true}}}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(), Value(nullptr));
}

TEST(Value, Truthiness) {
  const std::pair<Value, bool> rows[] = {
      {Value(), false},      {Value(false), false}, {Value(0), false},
      {Value(0.0), false},   {Value(""), false},    {Value(List{}), false},
      {Value::MakeMap(), false}, {Value(true), true}, {Value(-1), true},
      {Value("0"), true},    {Value(List{Value()}), true},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(Truthy(v), want);
}

TEST(Value, FindFoldIgnoresLetterCaseExactSpellingFirst) {
  Map m{{"Rule", Value("upper")}, {"rule", Value("exact")}, {"KEYS", Value(1)}, {"\u212a", Value("kelvin")}};
  struct Case {
    const char* key;
    const char* want;  // nullptr: absent; else the string value, or "1"
  };
  const Case cases[] = {
      {"rule", "exact"},                      // the exact spelling wins
      {"RULE", "upper"},                      // else the first fold match in byte order
      {"keys", "1"},        {"k", "kelvin"},  // the Kelvin sign lower-cases to k
      {"missing", nullptr},
  };
  for (const Case& c : cases) {
    const Value* v = FindFold(m, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->is_string() ? v->as_string() : "1", c.want) << c.key;
  }
}

}  // namespace
}  // namespace zeltra::value
