#include "pkg/value/map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/value/value.h"

namespace zeltra::value {
namespace {

using Model = std::map<std::string, std::int64_t>;

// Every view of the map (forward, backward, lookups, bounds) agrees with
// std::map holding the same entries.
void ExpectSame(const Map& m, const Model& want, const std::vector<std::string>& probes) {
  ASSERT_EQ(m.size(), want.size());
  ASSERT_EQ(m.empty(), want.empty());
  auto w = want.begin();
  for (const auto& [k, v] : m) {
    ASSERT_NE(w, want.end());
    ASSERT_EQ(k, w->first);
    ASSERT_EQ(v.as_int(), w->second);
    ++w;
  }
  auto rw = want.rbegin();
  for (auto it = m.rbegin(); it != m.rend(); ++it, ++rw) ASSERT_EQ(it->first, rw->first);
  for (const std::string& p : probes) {
    ASSERT_EQ(m.contains(p), want.count(p) == 1) << p;
    auto lb = m.lower_bound(p);
    auto wlb = want.lower_bound(p);
    if (wlb == want.end()) {
      ASSERT_TRUE(lb == m.end()) << p;
    } else {
      ASSERT_TRUE(lb != m.end()) << p;
      ASSERT_EQ(lb->first, wlb->first) << p;
    }
    auto ub = m.upper_bound(p);
    auto wub = want.upper_bound(p);
    ASSERT_EQ(ub == m.end(), wub == want.end()) << p;
    if (wub != want.end()) ASSERT_EQ(ub->first, wub->first) << p;
  }
}

std::string Key(std::mt19937& rng, int space) {
  // Keys of mixed lengths, some past the short-string size, with shared
  // prefixes so that order is decided late in the key.
  int n = static_cast<int>(rng() % space);
  std::string k = "k" + std::to_string(n);
  if (n % 3 == 0) k = "a-rather-long-shared-prefix/" + k;
  return k;
}

struct RandomCase {
  const char* name;
  int ops;
  int key_space;  // small: many repeats and erases of present keys
  int erase_percent;
};

class MapRandomOps : public testing::TestWithParam<RandomCase> {};

TEST_P(MapRandomOps, AgreesWithStdMap) {
  const RandomCase& c = GetParam();
  std::mt19937 rng(12345);
  Map m;
  Model want;
  std::vector<std::string> probes = {"", "a", "k", "k5", "zzz", "a-rather-long-shared-prefix/"};
  for (int i = 0; i < c.ops; ++i) {
    std::string k = Key(rng, c.key_space);
    const int op = static_cast<int>(rng() % 100);
    if (op < c.erase_percent) {
      ASSERT_EQ(m.erase(k), want.erase(k)) << k;
    } else if (op < c.erase_percent + 10) {
      auto it = m.find(k);
      if (it != m.end()) {
        auto next = m.erase(it);
        auto wnext = want.erase(want.find(k));
        ASSERT_EQ(next == m.end(), wnext == want.end());
        if (wnext != want.end()) ASSERT_EQ(next->first, wnext->first);
      }
    } else if (op < c.erase_percent + 40) {
      auto [it, added] = m.try_emplace(k, Value(static_cast<long long>(i)));
      auto [wit, wadded] = want.try_emplace(k, i);
      ASSERT_EQ(added, wadded);
      ASSERT_EQ(it->first, k);
      ASSERT_EQ(it->second.as_int(), wit->second);
    } else if (op < c.erase_percent + 55) {
      // A hint: the right place (from lower_bound), or any place.
      auto hint = op % 2 == 0 ? m.lower_bound(k) : (op % 4 == 1 ? m.begin() : m.end());
      auto it = m.emplace_hint(hint, k, Value(static_cast<long long>(i)));
      want.emplace(k, i);
      ASSERT_EQ(it->first, k);
      ASSERT_EQ(it->second.as_int(), want[k]);
    } else {
      m[k] = Value(static_cast<long long>(i));
      want[k] = i;
    }
    if (i % 97 == 0) probes.push_back(k);
    if (i % 1000 == 999) ExpectSame(m, want, probes);
  }
  ExpectSame(m, want, probes);

  // Copies are deep and equal; the original changes alone.
  Map copy = m;
  EXPECT_TRUE(copy == m);
  if (!want.empty()) {
    m.erase(want.begin()->first);
    EXPECT_FALSE(copy == m);
    ExpectSame(copy, want, probes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MapRandomOps,
                         testing::Values(RandomCase{"few_keys_churn", 5000, 40, 30},
                                         RandomCase{"many_keys_growing", 30000, 20000, 5},
                                         RandomCase{"many_keys_shrinking", 30000, 5000, 45},
                                         RandomCase{"inserts_only", 20000, 1000000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys arriving in order, in reverse order, and each alternately at the
// front and back: the leaves split and fill differently, the order and
// lookups stay right.
TEST(Map, BuildOrders) {
  const int n = 3000;
  std::vector<std::vector<int>> orders(3);
  for (int i = 0; i < n; ++i) {
    orders[0].push_back(i);
    orders[1].push_back(n - 1 - i);
    orders[2].push_back(i % 2 == 0 ? i / 2 : n - 1 - i / 2);
  }
  for (const auto& order : orders) {
    Map m;
    Model want;
    for (int i : order) {
      char key[16];
      std::snprintf(key, sizeof key, "key%06d", i);
      m.emplace(key, Value(i));
      want.emplace(key, i);
    }
    ExpectSame(m, want, {"key000000", "key001500", "key002999", "key003000", "a", "z"});
  }
}

TEST(Map, EraseRangeAndIteratorLoop) {
  Map m;
  for (int i = 0; i < 500; ++i) m[std::string("k") + std::to_string(1000 + i)] = i;
  // Range: [k1100, k1400) goes, what follows is returned.
  auto next = m.erase(m.find("k1100"), m.find("k1400"));
  ASSERT_TRUE(next != m.end());
  EXPECT_EQ(next->first, "k1400");
  EXPECT_EQ(m.size(), 200u);
  // The erase-while-iterating idiom: erase returns the next entry.
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.as_int() % 2 == 0) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(m.size(), 100u);
  for (const auto& [k, v] : m) EXPECT_EQ(v.as_int() % 2, 1) << k;
  EXPECT_EQ(m.erase(m.begin(), m.end()), m.end());
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
}

TEST(Map, InsertFormsAndMerge) {
  Map m{{"b", Value(2)}, {"a", Value(1)}, {"b", Value(99)}};
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("b"), Value(2));  // the first of a repeated key stays, as std::map
  EXPECT_FALSE(m.insert({"a", Value(5)}).second);
  EXPECT_TRUE(m.insert_or_assign("a", Value(5)).first->second == Value(5));
  EXPECT_TRUE(m.emplace("c", Value(3)).second);
  EXPECT_EQ(m.count("c"), 1u);

  Map other{{"a", Value(-1)}, {"d", Value(4)}};
  m.merge(other);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("a"), Value(5));
  ASSERT_EQ(other.size(), 1u);  // the key m already had stays behind
  EXPECT_EQ(other.begin()->first, "a");

  const Map& cm = m;
  auto [lo, hi] = cm.equal_range("c");
  ASSERT_TRUE(lo != cm.end());
  EXPECT_EQ(lo->first, "c");
  EXPECT_EQ(hi->first, "d");
  Map::const_iterator ci = m.begin();  // iterator converts to const_iterator
  EXPECT_TRUE(ci == m.begin());
}

TEST(Map, ValueTakenFromTheSameMapSurvivesTheInsert) {
  // The new entry goes in the middle of a full leaf, which grows (or
  // splits) and moves the entry the value is read from.
  for (int n : {4, 64, 200}) {
    Map m;
    for (int i = 0; i < n; ++i) m["k" + std::to_string(1000 + i)] = Value("value " + std::to_string(i) + " long enough");
    const Value want = m.at("k1001");
    m.try_emplace("k1000x", m.at("k1001"));
    m.insert_or_assign("k1000y", m.at("k1001"));
    EXPECT_EQ(m.at("k1000x"), want) << n;
    EXPECT_EQ(m.at("k1000y"), want) << n;
    EXPECT_EQ(m.size(), static_cast<size_t>(n + 2));
  }
}

TEST(Map, MovedFromIsEmptyAndReusable) {
  Map a;
  for (int i = 0; i < 200; ++i) a[std::to_string(i)] = i;
  Map b = std::move(a);
  EXPECT_EQ(b.size(), 200u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): documented state
  a["x"] = 1;
  EXPECT_EQ(a.size(), 1u);
  b = a;
  EXPECT_TRUE(b == a);
  b.clear();
  EXPECT_TRUE(b.empty());
}

TEST(Map, ReservedButEmpty) {
  for (size_t n : {1u, 7u, 500u}) {
    Map m;
    m.reserve(n);
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_FALSE(m.contains("a"));
    EXPECT_TRUE(m.lower_bound("a") == m.end());
    EXPECT_EQ(m.erase("a"), 0u);
    Map copy = m;
    EXPECT_TRUE(copy == m);
    copy["b"] = 2;  // the copy of an unused reserve takes entries too
    copy["a"] = 1;
    EXPECT_EQ(copy.begin()->first, "a");
    EXPECT_EQ(copy.size(), 2u);
    for (int i = 0; i < 100; ++i) m[std::to_string(100 + i)] = i;  // in order, then past the reserve
    m["0"] = -1;                                                   // in front
    ASSERT_EQ(m.size(), 101u);
    EXPECT_EQ(m.begin()->first, "0");
    EXPECT_EQ(m.rbegin()->first, "199");
  }
}

// Members given to FromMembers: keys by number (some long, with a shared
// prefix, so that order is decided late), in the order listed.
struct MembersCase {
  const char* name;
  std::vector<int> keys;
};

std::vector<int> Run(int from, int to) {  // [from, to), descending when to < from
  std::vector<int> r;
  for (int i = from; i != to; i += from < to ? 1 : -1) r.push_back(i);
  return r;
}

std::vector<int> Joined(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

std::string MemberKey(int i) {
  char key[48];
  std::snprintf(key, sizeof key, i % 5 == 0 ? "a-rather-long-shared-prefix/%04d" : "k%04d", i);
  return key;
}

class MapFromMembers : public testing::TestWithParam<MembersCase> {};

// The same map as inserting the members in turn with insert_or_assign: the
// same keys in the same order, a repeated key with its LAST value, every
// value moved from; and the map it makes takes further changes.
TEST_P(MapFromMembers, SameAsInsertingInTurn) {
  const MembersCase& c = GetParam();
  std::vector<std::string> keys;
  std::vector<Value> values;
  Map inserted;
  Model want;
  for (size_t i = 0; i < c.keys.size(); ++i) {
    keys.push_back(MemberKey(c.keys[i]));
    values.emplace_back(static_cast<long long>(i));  // the member's position tells which one was kept
    inserted.insert_or_assign(keys.back(), Value(static_cast<long long>(i)));
    want[keys.back()] = static_cast<std::int64_t>(i);
  }
  Map m = Map::FromMembers(
      keys.size(), [&](size_t i) -> const std::string& { return keys[i]; },
      [&](size_t i) -> Value& { return values[i]; });
  std::vector<std::string> probes = {"", "a", "k", "zzz", MemberKey(0), MemberKey(63), MemberKey(64), MemberKey(65)};
  ExpectSame(m, want, probes);
  EXPECT_TRUE(m == inserted);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(values[i].is_null()) << "value " << i << " not taken";

  // Changes anywhere: in front, in the middle, past the end, erases.
  for (int k : {-1, 30, 64, 100, 1000}) {
    m[MemberKey(k) + "+"] = k;
    want[MemberKey(k) + "+"] = k;
  }
  for (int k : {0, 1, 64, 130}) {
    EXPECT_EQ(m.erase(MemberKey(k)), want.erase(MemberKey(k))) << k;
  }
  ExpectSame(m, want, probes);
  Map copy = m;
  EXPECT_TRUE(copy == m);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapFromMembers,
    testing::Values(MembersCase{"empty", {}}, MembersCase{"one", {7}},
                    MembersCase{"two_out_of_order", {9, 3}},
                    MembersCase{"leaf_less_one_sorted", Run(0, 63)}, MembersCase{"leaf_sorted", Run(0, 64)},
                    MembersCase{"leaf_and_one_sorted", Run(0, 65)}, MembersCase{"leaves_sorted", Run(0, 200)},
                    MembersCase{"leaf_reversed", Run(64, 0)}, MembersCase{"leaves_reversed", Run(300, 0)},
                    MembersCase{"last_out_of_place", Joined({Run(1, 65), {0}})},
                    MembersCase{"repeat_first_pair", Joined({{0, 0}, Run(1, 10)})},
                    MembersCase{"repeat_in_middle", Joined({Run(0, 5), {4}, Run(5, 10)})},
                    MembersCase{"repeat_last_pair", Joined({Run(0, 10), {9}})},
                    MembersCase{"repeat_apart", Joined({Run(0, 10), {3}})},
                    MembersCase{"all_the_same", {5, 5, 5, 5}},
                    MembersCase{"repeats_across_leaves", Joined({Run(0, 100), Run(0, 100), Run(100, 0)})},
                    MembersCase{"leaf_and_one_with_a_repeat", Joined({Run(0, 64), {0}})},
                    MembersCase{"leaf_from_more_with_repeats", Joined({Run(0, 60), Run(55, 59)})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeltra::value
