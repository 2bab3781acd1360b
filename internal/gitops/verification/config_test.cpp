/*
 * Checks the typed config readers against one shared sample map, covering values they accept,
 * values they reject and the exact error texts. Cfg supplies the map, and Msg confirms that an
 * error wraps ErrInvalidStepConfig before handing back its text for comparison. The tests group
 * the readers into required text, integers, collections and lenient optional settings.
 */
#include "internal/gitops/verification/config.h"

#include <gtest/gtest.h>

#include "internal/gitops/verification/verification.h"

namespace zeltra::gitops::verification {
namespace {

// The keys "url" and "absent" are not in this map, and the tests rely on that for their
// missing-key cases.
value::Map Cfg() {
  return value::Map{
      {"s", value::Value("text")},
      {"i", value::Value(int64_t(42))},
      {"f", value::Value(200.9)},
      {"neg", value::Value(-3.7)},
      {"huge", value::Value(1e300)},
      {"u", value::Value::MakeUint(uint64_t(1) << 63)},
      {"b", value::Value(true)},
      {"nil", value::Value()},
      {"list", value::Value(value::List{value::Value("a"), value::Value("b")})},
      {"badlist", value::Value(value::List{value::Value("a"), value::Value(int64_t(1))})},
      {"map", value::Value(value::Map{{"k", value::Value("v")}})},
      {"badmap", value::Value(value::Map{{"X-A", value::Value(int64_t(1))}})},
  };
}

std::string Msg(const Error& e) {
  EXPECT_TRUE(e.Is(ErrInvalidStepConfig)) << e.Message();
  return e.Message();
}

TEST(StepConfig, RequiredText) {
  value::Map c = Cfg();
  EXPECT_EQ(*cfgString(c, "s"), "text");
  EXPECT_EQ(Msg(cfgString(c, "url").error()), "verification: invalid step config: \"url\" is required");
  EXPECT_EQ(Msg(cfgString(c, "i").error()), "verification: invalid step config: \"i\" must be a string, got int");
  // A null that is present differs from a missing key: it gets the wrong-kind message, not "is
  // required".
  EXPECT_EQ(Msg(cfgString(c, "nil").error()), "verification: invalid step config: \"nil\" must be a string, got <nil>");
}

TEST(StepConfig, Integers) {
  value::Map c = Cfg();
  struct Case {
    std::string key;
    int64_t want;
  };
  // Fractions are cut toward zero, so 200.9 gives 200 and -3.7 gives -3, not -4. The default 7
  // matches none of the stored numbers, so only the absent key can produce it.
  for (const Case& k : {Case{"i", 42}, Case{"f", 200}, Case{"neg", -3}, Case{"absent", 7}}) {
    auto r = cfgIntOpt(c, k.key, 7);
    ASSERT_TRUE(r.ok()) << k.key;
    EXPECT_EQ(*r, k.want) << k.key;
  }
  EXPECT_EQ(Msg(cfgIntOpt(c, "s", 0).error()), "verification: invalid step config: \"s\" must be an integer, got string");
  // The value is 2^63, one more than the largest int64_t, so it must be refused rather than wrap
  // to a negative number.
  EXPECT_EQ(Msg(cfgIntOpt(c, "u", 0).error()), "verification: invalid step config: \"u\" must be an integer, got uint64");
  EXPECT_EQ(Msg(cfgIntOpt(c, "huge", 0).error()),
            "verification: invalid step config: \"huge\" must be an integer, got float64");
}

TEST(StepConfig, ListsAndMaps) {
  value::Map c = Cfg();
  EXPECT_EQ(*cfgStringSlice(c, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cfgStringSlice(c, "absent")->empty());
  EXPECT_EQ(Msg(cfgStringSlice(c, "s").error()), "verification: invalid step config: \"s\" must be a list");
  // Indexes count from zero: the text at 0 is accepted and the integer at 1 is the one named.
  EXPECT_EQ(Msg(cfgStringSlice(c, "badlist").error()),
            "verification: invalid step config: \"badlist\"[1] must be a string, got int");
  auto m = cfgStringMap(c, "map");
  ASSERT_TRUE(m.ok());
  // Must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((**m).at("k"), "v");
  EXPECT_FALSE(cfgStringMap(c, "absent")->has_value());
  EXPECT_EQ(Msg(cfgStringMap(c, "list").error()), "verification: invalid step config: \"list\" must be a map");
  EXPECT_EQ(Msg(cfgStringMap(c, "badmap").error()),
            "verification: invalid step config: \"badmap\"[\"X-A\"] must be a string, got int");
}

TEST(StepConfig, OptionalValuesOfAnotherKindCountAsAbsent) {
  value::Map c = Cfg();
  EXPECT_EQ(cfgOptString(c, "s"), "text");
  // The integer 42 is not converted to text; it gives the same empty result as a missing key.
  EXPECT_EQ(cfgOptString(c, "i"), "");
  EXPECT_EQ(cfgOptString(c, "absent"), "");
  EXPECT_TRUE(cfgOptBool(c, "b"));
  EXPECT_FALSE(cfgOptBool(c, "s"));
  EXPECT_FALSE(cfgOptBool(c, "absent"));
}

}  // namespace
}  // namespace zeltra::gitops::verification
