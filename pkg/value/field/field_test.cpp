#include "pkg/value/field/field.h"

#include <gtest/gtest.h>

#include <functional>

namespace zeltra::value::field {
namespace {

using namespace std::chrono_literals;

const Error kBadSetting = Error::New("thing: invalid setting");

Map Fields() {
  return Map{
      {"s", Value("text")},
      {"empty", Value("")},
      {"i", Value(int64_t(42))},
      {"f", Value(200.9)},
      {"neg", Value(-3.7)},
      {"huge", Value(1e300)},
      {"u", Value::MakeUint(uint64_t(1) << 63)},
      {"b", Value(true)},
      {"nil", Value()},
      {"list", Value(List{Value("a"), Value("b")})},
      {"badlist", Value(List{Value("a"), Value(int64_t(1))})},
      {"map", Value(Map{{"k", Value("v")}})},
      {"badmap", Value(Map{{"X-A", Value(int64_t(1))}})},
      {"dur", Value("1m30s")},
      {"baddur", Value("soon")},
  };
}

// Every refusal of every reader, in both wordings.
TEST(Reader, RefusalsInBothWordings) {
  const Map m = Fields();
  const Reader setting(m, Wording::Setting(kBadSetting));
  const Reader param(m, Wording::Param());
  using Read = std::function<Error(const Reader&)>;
  struct Case {
    Read read;
    std::string setting_text;  // after "thing: invalid setting: "
    std::string param_text;
  } cases[] = {
      {[](const Reader& r) { return r.String("nope").error(); }, "\"nope\" is required", "nope is required"},
      {[](const Reader& r) { return r.String("i").error(); }, "\"i\" must be a string, got int",
       "i: expected string, got int"},
      {[](const Reader& r) { return r.String("nil").error(); }, "\"nil\" must be a string, got <nil>",
       "nil: expected string, got <nil>"},
      {[](const Reader& r) { return r.NonEmptyString("empty").error(); }, "\"empty\" must not be empty",
       "empty: empty"},
      {[](const Reader& r) { return r.OptString("b").error(); }, "\"b\" must be a string, got bool",
       "b: expected string, got bool"},
      {[](const Reader& r) { return r.OptBool("s").error(); }, "\"s\" must be a bool, got string",
       "s: expected bool, got string"},
      {[](const Reader& r) { return r.OptInteger("s").error(); }, "\"s\" must be an integer, got string",
       "s: expected integer, got string"},
      {[](const Reader& r) { return r.OptInteger("u").error(); }, "\"u\" must be an integer, got uint64",
       "u: expected integer, got uint64"},
      {[](const Reader& r) { return r.OptInteger("huge").error(); }, "\"huge\" must be an integer, got float64",
       "huge: expected integer, got float64"},
      {[](const Reader& r) { return r.OptStringList("s").error(); }, "\"s\" must be a list",
       "s: expected list, got string"},
      {[](const Reader& r) { return r.OptStringList("badlist").error(); }, "\"badlist\"[1] must be a string, got int",
       "badlist[1]: expected string, got int"},
      {[](const Reader& r) { return r.OptStringMap("list").error(); }, "\"list\" must be a map",
       "list: expected map, got []interface {}"},
      {[](const Reader& r) { return r.OptStringMap("badmap").error(); },
       "\"badmap\"[\"X-A\"] must be a string, got int", "badmap[\"X-A\"]: expected string, got int"},
      {[](const Reader& r) { return r.OptDuration("baddur").error(); },
       "\"baddur\" is not a valid duration: time: invalid duration \"soon\"",
       "baddur: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    Error s = c.read(setting);
    EXPECT_EQ(s.Message(), "thing: invalid setting: " + c.setting_text);
    EXPECT_TRUE(s.Is(kBadSetting)) << s.Message();
    Error p = c.read(param);
    EXPECT_EQ(p.Message(), c.param_text);
    EXPECT_FALSE(p.Is(kBadSetting)) << p.Message();
  }
}

TEST(Reader, ValuesTakenAndAbsentKeys) {
  const Map m = Fields();
  const Reader r(m, Wording::Setting(kBadSetting));
  EXPECT_EQ(*r.String("s"), "text");
  EXPECT_EQ(*r.String("empty"), "");
  EXPECT_EQ(*r.NonEmptyString("s"), "text");
  EXPECT_EQ(**r.OptString("s"), "text");
  EXPECT_EQ(**r.OptBool("b"), true);
  EXPECT_EQ(**r.OptStringList("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(**r.OptStringMap("map"), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(**r.OptDuration("dur"), 90s);
  // Integers: whole numbers, and decimals truncated toward zero.
  struct {
    const char* key;
    int64_t want;
  } ints[] = {{"i", 42}, {"f", 200}, {"neg", -3}};
  for (const auto& c : ints) EXPECT_EQ(**r.OptInteger(c.key), c.want) << c.key;

  EXPECT_FALSE(r.OptString("nope")->has_value());
  EXPECT_FALSE(r.OptBool("nope")->has_value());
  EXPECT_FALSE(r.OptInteger("nope")->has_value());
  EXPECT_FALSE(r.OptStringList("nope")->has_value());
  EXPECT_FALSE(r.OptStringMap("nope")->has_value());
  // A duration that is not a text, or is empty, counts as absent.
  for (const char* key : {"nope", "i", "empty"}) EXPECT_FALSE(r.OptDuration(key)->has_value()) << key;

  EXPECT_EQ(r.Find("s")->as_string(), "text");
  EXPECT_EQ(r.Find("nope"), nullptr);
  EXPECT_EQ(r.TextOr("s", "def"), "text");
  EXPECT_EQ(r.TextOr("i", "def"), "def");
  EXPECT_EQ(r.TextOr("nope", "def"), "def");
  EXPECT_TRUE(r.BoolOr("b", false));
  EXPECT_TRUE(r.BoolOr("s", true));
  EXPECT_FALSE(r.BoolOr("nope", false));
}

TEST(Reader, OptParseWrapsTheParsersError) {
  const Map m = Fields();
  const Error odd = Error::New("not even");
  auto even = [&](const Value& v) -> Result<int64_t> {
    if (!v.is_int() || v.as_int() % 2 != 0) return odd;
    return v.as_int();
  };
  const Reader param(m, Wording::Param());
  EXPECT_EQ(**param.OptParse<int64_t>("i", "even number", even), 42);
  EXPECT_FALSE(param.OptParse<int64_t>("nope", "even number", even)->has_value());
  Error e = param.OptParse<int64_t>("s", "even number", even).error();
  EXPECT_EQ(e.Message(), "s: not even");
  EXPECT_TRUE(e.Is(odd));

  const Reader setting(m, Wording::Setting(kBadSetting));
  e = setting.OptParse<int64_t>("s", "even number", even).error();
  EXPECT_EQ(e.Message(), "thing: invalid setting: \"s\" is not a valid even number: not even");
  EXPECT_TRUE(e.Is(kBadSetting));
}

}  // namespace
}  // namespace zeltra::value::field
