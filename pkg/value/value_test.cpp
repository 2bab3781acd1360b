#include "pkg/value/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Map keys sort as std::string's own comparison sorts them: bytes as
// unsigned, a prefix first, long keys (compared in bulk) alike.
TEST(Value, MapKeyOrderIsStringOrder) {
  const std::string long_a(40, 'k');
  std::vector<std::string> keys = {"",          "a",           "ab",           "a\x7f",         "a\x80",
                                   "\xff",      "\xc3\xa9",   "Z",            long_a,          long_a + "a",
                                   long_a + "\x90", long_a.substr(0, 16), long_a.substr(0, 15) + "\x01",
                                   std::string("a\0b", 3), std::string("a\0", 2)};
  Map m;
  for (const auto& k : keys) m[k] = Value(true);
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& [k, v] : m) got.push_back(k);
  EXPECT_EQ(got, want);
  for (const auto& k : keys) EXPECT_NE(m.find(std::string_view(k)), m.end()) << k;
  EXPECT_EQ(m.find(std::string_view("aa")), m.end());
  EXPECT_EQ(m.find(long_a + "b"), m.end());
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

// A document shaped like a listing: records with texts (short and long,
// so both inline and allocated), numbers and a nested map.
Value Listing(int n) {
  Value items = Value::MakeList();
  for (int i = 0; i < n; ++i) {
    Value rec;
    rec.set("id", "agent-" + std::to_string(i));
    rec.set("host", "host-" + std::to_string(i) + ".a-rather-long-domain.example.org");
    rec.set("n", i);
    Value labels;
    labels.set("zone", "eu-" + std::to_string(i % 3));
    rec.set("labels", labels);
    items.push_back(rec);
  }
  return items;
}

TEST(BulkAllocation, ValuesBehaveAsAnyOther) {
  const Value want = Listing(2000);
  Value bulk;
  {
    BulkAllocation scope;
    bulk = Listing(2000);
  }
  EXPECT_EQ(bulk, want);

  // Shared, then changed: the change unshares; the original stays.
  Value copy = bulk;
  copy.mutable_list()[7].set("n", -1);
  copy.mutable_list()[7].mutable_map().erase("host");
  EXPECT_EQ(bulk, want);
  EXPECT_EQ(copy.as_list()[7].find("n")->as_int(), -1);
  EXPECT_EQ(copy.as_list()[7].find("host"), nullptr);

  // Changed in place after the scope: new entries come from the heap and
  // live beside the block ones in one map.
  Map& rec = bulk.mutable_list()[3].mutable_map();
  for (int k = 0; k < 100; ++k) rec["extra-" + std::to_string(k)] = k;
  rec.erase("id");
  EXPECT_EQ(rec.size(), 103u);
  EXPECT_EQ(rec.at("extra-42"), Value(42));
  Map moved = std::move(rec);
  Map other;
  other.swap(moved);
  other.merge(Map{{"zz", Value(true)}});
  EXPECT_EQ(other.size(), 104u);
}

TEST(BulkAllocation, KeptPiecesOutliveTheirDocument) {
  std::vector<Value> kept;
  {
    Value doc;
    {
      BulkAllocation scope;
      doc = Listing(5000);
    }
    for (size_t i = 0; i < doc.as_list().size(); i += 977) {
      kept.push_back(*doc.as_list()[i].find("host"));
      kept.push_back(*doc.as_list()[i].find("labels"));
    }
  }
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[2].as_string(), "host-977.a-rather-long-domain.example.org");
  EXPECT_EQ(kept[3].find("zone")->as_string(), "eu-2");
}

TEST(BulkAllocation, FreedOnOtherThreads) {
  // Each thread builds documents in bulk and hands them to the next one,
  // which frees them while its own are being built.
  constexpr int kThreads = 4;
  std::vector<Value> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      BulkAllocation scope;
      made[t] = Listing(3000 + t);
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      Value v = std::move(made[(t + 1) % kThreads]);
      EXPECT_EQ(v.size(), static_cast<size_t>(3000 + (t + 1) % kThreads));
      BulkAllocation scope;
      Value mine = Listing(100);
      v = Value();
      EXPECT_EQ(mine.size(), 100u);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(BulkAllocation, TextsOfEveryLengthReadAlike) {
  // Around the length where a text stops fitting inside a std::string,
  // and past what a block holds: made in bulk or not, they read and
  // compare the same.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 1000u, 5000u}) {
    std::string text(n, 'x');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    Value bulk;
    {
      BulkAllocation scope;
      bulk = Value(std::string_view(text));
    }
    const Value heap{std::string(text)};
    EXPECT_EQ(bulk.as_string_view(), text) << n;
    EXPECT_EQ(bulk.size(), n);
    EXPECT_EQ(bulk, heap) << n;
    EXPECT_EQ(Truthy(bulk), n != 0);
    EXPECT_EQ(bulk.as_string(), text) << n;
    EXPECT_EQ(&bulk.as_string(), &bulk.as_string()) << n;  // made once, then the same
    EXPECT_EQ(bulk, heap) << n;
  }
}

TEST(BulkAllocation, TextAskedForOnManyThreadsAtOnceIsMadeOnce) {
  for (int round = 0; round < 20; ++round) {
    Value doc;
    {
      BulkAllocation scope;
      doc = Value(std::string_view("a text longer than a std::string holds inside"));
    }
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const Value mine = doc;  // shared box, as values handed to workers are
        seen[t] = &mine.as_string();
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string* s : seen) {
      EXPECT_EQ(s, seen[0]);
      EXPECT_EQ(*s, "a text longer than a std::string holds inside");
    }
  }
}

// Lists of every length around the distance at which freeing looks
// ahead, members of every kind, some of them held elsewhere too: freeing
// the list frees only what it alone held; the rest reads as before.
TEST(Value, FreeingAListLeavesSharedMembersWhole) {
  auto member = [](int i) {
    Value m;
    switch (i % 6) {
      case 0: m = Value(static_cast<long long>(i)); break;
      case 1: m = Value("member text number " + std::to_string(i) + " past the short size"); break;
      case 2: m = Value("s" + std::to_string(i)); break;
      case 3: m.set("k", Value("value of a map member " + std::to_string(i))); break;
      case 4: m.push_back(Value("s" + std::to_string(i))); break;
      default: break;  // null
    }
    return m;
  };
  for (int n : {0, 1, 7, 8, 9, 17, 1000}) {
    for (bool bulk : {false, true}) {
      std::vector<std::pair<int, Value>> kept;
      {
        Value list = Value::MakeList();
        {
          std::optional<BulkAllocation> scope;
          if (bulk) scope.emplace();
          for (int i = 0; i < n; ++i) {
            list.push_back(member(i));
            if (i % 3 != 2) kept.emplace_back(i, list.as_list().back());
          }
        }
        ASSERT_EQ(list.size(), static_cast<size_t>(n));
      }
      for (const auto& [i, v] : kept) EXPECT_EQ(v, member(i)) << n << (bulk ? " in bulk, member " : ", member ") << i;
    }
  }
}

TEST(Value, DeepNestingFreesWithoutDeepRecursion) {
  // Far deeper than a call stack could hold one frame chain per level.
  Value v;
  for (int i = 0; i < 1000000; ++i) {
    Value outer;
    if (i % 2 == 0) {
      outer.push_back(std::move(v));
    } else {
      outer.set("k", std::move(v));
    }
    v = std::move(outer);
  }
  v = Value();
  EXPECT_TRUE(v.is_null());
}

}  // namespace
}  // namespace zeltra::value
