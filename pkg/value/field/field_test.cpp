/*
 * Tests the field readers against one shared map of good and bad values. The first test runs each
 * refusal through both wordings and compares whole messages, the second checks values taken,
 * absent keys and defaults, and the third covers OptParse with a parser of its own. Besides the
 * text, the tests check with Is which error a refusal wraps.
 */
#include "pkg/value/field/field.h"

#include <gtest/gtest.h>

namespace zeltra::value::field {
namespace {

using namespace std::chrono_literals;

const Error kBadSetting = Error::New("thing: invalid setting");

// Each entry serves a particular outcome: "u" is 2^63, one more than int64_t can hold, "huge" is a
// float far outside that range, and "nil" is present but null. The key "nope" must stay out of
// this map, since the tests use it as the absent one.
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

// Names the readers so that a table row can pick one. Their return types differ, so a single type
// of member pointer could not stand for them all.
enum class Read { String, NonEmptyString, OptString, OptBool, OptInteger, OptStringList, OptStringMap, OptDuration };

// The error of reading `key` with the reader `how`.
Error Refusal(const Reader& r, Read how, std::string_view key) {
  // Drops the value type of each Result and keeps only its error, which gives all the readers one
  // common return type. Meant for reads that fail.
  switch (how) {
    case Read::String: return r.String(key).error();
    case Read::NonEmptyString: return r.NonEmptyString(key).error();
    case Read::OptString: return r.OptString(key).error();
    case Read::OptBool: return r.OptBool(key).error();
    case Read::OptInteger: return r.OptInteger(key).error();
    case Read::OptStringList: return r.OptStringList(key).error();
    case Read::OptStringMap: return r.OptStringMap(key).error();
    case Read::OptDuration: return r.OptDuration(key).error();
  }
  return Error::New("unknown reader");
}

// Every refusal of every reader, in both wordings.
TEST(Reader, RefusalsInBothWordings) {
  const Map m = Fields();
  const Reader setting(m, Wording::Setting(kBadSetting));
  const Reader param(m, Wording::Param());
  struct Case {
    Read how;
    const char* key;
    // Both columns describe the same refusal. They differ in more than quoting: for a wrong
    // container the setting text leaves out the type found, while the param text gives it, as in
    // "got []interface {}".
    std::string setting_text;  // after "thing: invalid setting: "
    std::string param_text;
  } cases[] = {
      {Read::String, "nope", "\"nope\" is required", "nope is required"},
      {Read::String, "i", "\"i\" must be a string, got int", "i: expected string, got int"},
      {Read::String, "nil", "\"nil\" must be a string, got <nil>", "nil: expected string, got <nil>"},
      {Read::NonEmptyString, "empty", "\"empty\" must not be empty", "empty: empty"},
      {Read::OptString, "b", "\"b\" must be a string, got bool", "b: expected string, got bool"},
      {Read::OptBool, "s", "\"s\" must be a bool, got string", "s: expected bool, got string"},
      {Read::OptInteger, "s", "\"s\" must be an integer, got string", "s: expected integer, got string"},
      {Read::OptInteger, "u", "\"u\" must be an integer, got uint64", "u: expected integer, got uint64"},
      {Read::OptInteger, "huge", "\"huge\" must be an integer, got float64", "huge: expected integer, got float64"},
      {Read::OptStringList, "s", "\"s\" must be a list", "s: expected list, got string"},
      {Read::OptStringList, "badlist", "\"badlist\"[1] must be a string, got int",
       "badlist[1]: expected string, got int"},
      {Read::OptStringMap, "list", "\"list\" must be a map", "list: expected map, got []interface {}"},
      {Read::OptStringMap, "badmap", "\"badmap\"[\"X-A\"] must be a string, got int",
       "badmap[\"X-A\"]: expected string, got int"},
      {Read::OptDuration, "baddur", "\"baddur\" is not a valid duration: time: invalid duration \"soon\"",
       "baddur: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    Error s = Refusal(setting, c.how, c.key);
    EXPECT_EQ(s.Message(), "thing: invalid setting: " + c.setting_text);
    // A Setting refusal must still be recognisable as the sentinel, and a Param refusal must not
    // be, even though both come from the same Problem.
    EXPECT_TRUE(s.Is(kBadSetting)) << s.Message();
    Error p = Refusal(param, c.how, c.key);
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
  // The first star opens the Result and the second the optional inside it; String above has no
  // optional and needs one star.
  EXPECT_EQ(**r.OptString("s"), "text");
  EXPECT_EQ(**r.OptBool("b"), true);
  EXPECT_EQ(**r.OptStringList("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(**r.OptStringMap("map"), (std::map<std::string, std::string>{{"k", "v"}}));
  // One minute and thirty seconds make 60 + 30 = 90 seconds.
  EXPECT_EQ(**r.OptDuration("dur"), 90s);
  // Integers: whole numbers, and decimals truncated toward zero.
  struct {
    const char* key;
    int64_t want;
  } ints[] = {{"i", 42}, {"f", 200}, {"neg", -3}};
  // The negative case tells truncation from rounding down: -3.7 gives -3, where rounding down
  // would give -4.
  for (const auto& c : ints) EXPECT_EQ(**r.OptInteger(c.key), c.want) << c.key;

  // The arrow reaches through the Result to the optional, so these lines expect a successful read
  // that found nothing.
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
  // Each default is the opposite of what a mistaken read would likely give: "b" is true against a
  // default of false, and the text "s" must yield its default of true.
  EXPECT_TRUE(r.BoolOr("b", false));
  EXPECT_TRUE(r.BoolOr("s", true));
  EXPECT_FALSE(r.BoolOr("nope", false));
}

TEST(Reader, OptParseWrapsTheParsersError) {
  const Map m = Fields();
  const Error odd = Error::New("not even");
  // Fails with the same error for a value that is not an integer and for an odd one, so the text
  // "s" is enough to provoke it, while 42 passes.
  auto even = [&](const Value& v) -> Result<int64_t> {
    if (!v.is_int() || v.as_int() % 2 != 0) return odd;
    return v.as_int();
  };
  const Reader param(m, Wording::Param());
  EXPECT_EQ(**param.OptParse<int64_t>("i", "even number", even), 42);
  // The parser is not called for an absent key; the result is an empty optional.
  EXPECT_FALSE(param.OptParse<int64_t>("nope", "even number", even)->has_value());
  Error e = param.OptParse<int64_t>("s", "even number", even).error();
  EXPECT_EQ(e.Message(), "s: not even");
  // With no sentinel to wrap, the Param wording wraps the parser's own error, so a caller can
  // still test for it.
  EXPECT_TRUE(e.Is(odd));

  const Reader setting(m, Wording::Setting(kBadSetting));
  e = setting.OptParse<int64_t>("s", "even number", even).error();
  // The want text passed to OptParse goes into the Setting message as given, after "is not a
  // valid"; the Param message above leaves it out.
  EXPECT_EQ(e.Message(), "thing: invalid setting: \"s\" is not a valid even number: not even");
  EXPECT_TRUE(e.Is(kBadSetting));
}

}  // namespace
}  // namespace zeltra::value::field
