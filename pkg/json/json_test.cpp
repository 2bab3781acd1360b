/*
 * Pins down the exact output of the JSON encoder, the token Writer and the decoder, comparing
 * whole texts, value kinds and error positions. Most tests are tables of input and expected result
 * run through one loop, with the case's name or input added to the failure message. Encoding cases
 * go through MustEncode, which unwraps the result; string cases also go through Quote, so both
 * paths must escape alike. The last test joins the two directions by decoding texts and encoding
 * them back to the same bytes.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zeltra::json {
namespace {

using value::Kind;
using value::List;
using value::Map;
using value::Value;

// Uses EXPECT because ASSERT needs a function returning void. A failed encoding is recorded here
// and yields an empty string, so the caller carries on with its remaining cases.
std::string MustEncode(const Value& v, EncodeOptions o = {}) {
  auto r = Encode(v, o);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

struct EncCase {
  const char* name;
  Value v;
  std::string want;
};

// Plain digits change to an exponent at 1e21 and below 1e-6: 1e20 is written out in full and 1e-6
// as 0.000001, while 1e-7 keeps its exponent, without zero padding. Negative zero keeps its sign,
// and 0.30000000000000004 needs all 17 digits to read back as the same double.
TEST(Encode, Scalars) {
  const EncCase cases[] = {
      {"null", Value(), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"int", Value(-42), "-42"},
      {"int64 min", Value(static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {"uint max", Value::MakeUint(UINT64_MAX), "18446744073709551615"},
      {"float integral", Value(3.0), "3"},
      {"float hundred", Value(100.0), "100"},
      {"float tenth", Value(0.1), "0.1"},
      {"float neg zero", Value(-0.0), "-0"},
      {"float 1e21", Value(1e21), "1e+21"},
      {"float below 1e21", Value(1e20), "100000000000000000000"},
      {"float 1e-7", Value(1e-7), "1e-7"},
      {"float 1e-6", Value(1e-6), "0.000001"},
      {"float 1.5e-10", Value(1.5e-10), "1.5e-10"},
      {"float 1e100", Value(1e100), "1e+100"},
      {"float shortest", Value(0.30000000000000004), "0.30000000000000004"},
      {"float third", Value(1.0 / 3), "0.3333333333333333"},
      {"float big neg", Value(-1.234e25), "-1.234e+25"},
      {"empty map", Value::MakeMap(), "{}"},
      {"empty list", Value::MakeList(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustEncode(c.v), c.want) << c.name;
}

TEST(Encode, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", true, R"("abc")"},
      {"quote and backslash", "a\"b\\c", true, R"("a\"b\\c")"},
      {"newline cr tab", "\n\r\t", true, R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\b\f", 4) + std::string(1, '\0'), true,
       R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"del kept", "\x7f", true, "\"\x7f\""},
      {"html escaped", "<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html kept", "<a>&", false, R"("<a>&")"},
      {"line separators", "a\u2028b\u2029c", true, R"("a\u2028b\u2029c")"},
      {"line separators without html escaping", "\u2028", false, R"("\u2028")"},
      {"utf8 kept", "é—日😀", true, "\"é—日😀\""},
      {"invalid byte", "a\xff" "b", true, R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x80", true, R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"surrogate encoded", "\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"slash not escaped", "a/b", true, R"("a/b")"},
  };
  for (const auto& c : cases) {
    EncodeOptions o;
    o.escape_html = c.html;
    EXPECT_EQ(MustEncode(Value(c.in), o), c.want) << c.name;
    // Quote must agree with Encode for both settings of escape_html.
    EXPECT_EQ(Quote(c.in, c.html), c.want) << c.name;
  }
}

// Order is decided on the raw key, before escaping. The first bytes are < (0x3c), B (0x42), a
// (0x61), b (0x62) and 0xc3 for é. Sorting the escaped form would move the first key, since its
// backslash is 0x5c and falls between B and a.
TEST(Encode, MapKeysInByteOrderAndEscaped) {
  Map m;
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  m["\xc3\xa9"] = 4;  // é sorts after ASCII
  m["<k>"] = 5;
  EXPECT_EQ(MustEncode(Value(m)), R"({"\u003ck\u003e":5,"B":3,"a":2,"b":1,"é":4})");
}

// Empty lists and maps stay on one line even when indenting, and the closing brackets return to
// the indentation of their parent. The same value is then encoded with default options to show
// that no white space is left in compact form.
TEST(Encode, NestedIndent) {
  Map inner;
  inner["x"] = Value(List{1, "two", Value()});
  inner["empty"] = Value::MakeMap();
  Map m;
  m["list"] = Value(List{Value(List{}), Value(inner)});
  m["n"] = 1.5;
  EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  EXPECT_EQ(MustEncode(Value(m), o),
            "{\n"
            "  \"list\": [\n"
            "    [],\n"
            "    {\n"
            "      \"empty\": {},\n"
            "      \"x\": [\n"
            "        1,\n"
            "        \"two\",\n"
            "        null\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"n\": 1.5\n"
            "}\n");
  EXPECT_EQ(MustEncode(Value(m)), R"({"list":[[],{"empty":{},"x":[1,"two",null]}],"n":1.5})");
}

// The bad float sits second in a list, so the error has to travel out of a nested value and fail
// the whole encoding, instead of leaving a partial text.
TEST(Encode, NonFiniteFloatsFail) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [f, want] : cases) {
    auto r = Encode(Value(List{1, Value(f)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(KindName, JSONWords) {
  const std::pair<value::Value, std::string_view> cases[] = {
      {value::Value(), "null"},
      {value::Value(true), "bool"},
      {value::Value(int64_t{-1}), "number"},
      {value::Value(2.5), "number"},
      {value::Value("x"), "string"},
      {value::Value(value::List{}), "array"},
      {value::Value(value::Map{}), "object"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(KindName(v), want);
  // 2^64 - 1 lies above the int64 range, so it decodes as Uint. This adds the unsigned kind to the
  // Int and Float rows of the table.
  auto big = Decode("18446744073709551615");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(KindName(*big), "number");
}

// The keys zeta and alpha keep the order of the calls, while the map passed to Value is sorted, a
// before b, and indented to the level it is inserted at. Raw text is copied untouched, so its
// object stays compact inside indented output.
TEST(Writer, FixedOrderAndIndent) {
  EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  Writer w(o);
  w.BeginObject();
  w.Key("zeta").String("z");
  w.Key("alpha").BeginArray().Int(-1).Uint(2).Float(2.5).Bool(true).Null().EndArray();
  w.Key("raw").Raw(R"({"a":1})");
  w.Key("empty").BeginArray().EndArray();
  w.Key("v").Value(Value(Map{{"b", 1}, {"a", 2}}));
  w.EndObject();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.Finish(),
            "{\n"
            "  \"zeta\": \"z\",\n"
            "  \"alpha\": [\n"
            "    -1,\n"
            "    2,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"raw\": {\"a\":1},\n"
            "  \"empty\": [],\n"
            "  \"v\": {\n"
            "    \"a\": 2,\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

// Unlike Encode, the Writer goes on after a NaN: it puts null in its place, still writes the
// following 1, and keeps the error for the caller to ask for. The text is read through str, which
// is complete here because the array has been closed.
TEST(Writer, CompactAndNaNRecorded) {
  Writer w;
  w.BeginArray().String("<").Float(std::nan("")).Float(1).EndArray();
  EXPECT_EQ(w.str(), R"(["\u003c",null,1])");
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");
}

// The large numbers sit on both sides of the integer limits. 2^64 - 1 fits Uint and 2^64 becomes
// Float; -2^63 fits Int and one less becomes Float. A fraction or an exponent also gives a Float,
// so 1e2 is compared with 100.0, while -0 has neither and equals the integer 0.
TEST(Decode, Values) {
  auto r = Decode(R"( {"a": [1, -2, 3.5, 1e2, true, false, null, "s"],
                      "b": {"c": {}}, "d": [], "big": 18446744073709551615,
                      "huge": 18446744073709551616, "neg": -9223372036854775808,
                      "negbig": -9223372036854775809, "zero": -0} )");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Value& v = *r;
  ASSERT_TRUE(v.is_map());
  const auto& a = v.find("a")->as_list();
  // The size is asserted first because the checks below index elements 0 to 7 directly.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], Value(1));
  EXPECT_EQ(a[1], Value(-2));
  EXPECT_EQ(a[2], Value(3.5));
  EXPECT_EQ(a[3], Value(100.0));
  EXPECT_EQ(a[4], Value(true));
  EXPECT_EQ(a[5], Value(false));
  EXPECT_TRUE(a[6].is_null());
  EXPECT_EQ(a[7], Value("s"));
  EXPECT_TRUE(v.find("b")->find("c")->is_map());
  EXPECT_TRUE(v.find("d")->is_list());
  EXPECT_EQ(*v.find("big"), Value::MakeUint(UINT64_MAX));
  EXPECT_EQ(v.find("huge")->kind(), Kind::Float);
  EXPECT_EQ(*v.find("neg"), Value(static_cast<long long>(INT64_MIN)));
  EXPECT_EQ(v.find("negbig")->kind(), Kind::Float);
  EXPECT_EQ(*v.find("zero"), Value(0));
}

TEST(Decode, NumbersAsFloat) {
  DecodeOptions o;
  o.numbers_as_float = true;
  auto r = Decode("[1, -7, 18446744073709551615]", o);
  ASSERT_TRUE(r.ok());
  // A double cannot hold 2^64 - 1 and rounds it to 2^64. The literal in the expected list rounds
  // the same way, so the two compare equal.
  EXPECT_EQ(*r, Value(List{Value(1.0), Value(-7.0), Value(18446744073709551615.0)}));
}

TEST(Decode, StringsAndEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u2014")", "é—"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {"\"\xe2\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"日本\"", "日本"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->as_string(), c.want) << c.in;
  }
}

TEST(Decode, DuplicateKeysKeepLast) {
  auto r = Decode(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Value(Map{{"a", 3}, {"b", 2}}));
}

TEST(Decode, Errors) {
  struct Case {
    std::string in;
    std::string want;
    size_t offset;
    int line;
    int column;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0, 1, 1},
      {"   ", "unexpected end of JSON input", 3, 1, 4},
      {"[1,2", "unexpected end of JSON input", 4, 1, 5},
      {"\"abc", "unexpected end of JSON input", 4, 1, 5},
      {"x", "invalid character 'x' looking for beginning of value", 0, 1, 1},
      {"{\n  \"a\": 1,\n  x}", "invalid character 'x' looking for beginning of object key string", 14, 3, 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3, 1, 4},
      {"{\"a\" 1}", "invalid character '1' after object key", 5, 1, 6},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", 7, 1, 8},
      {"[1 2]", "invalid character '2' after array element", 3, 1, 4},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1, 1, 2},
      {"1 x", "invalid character 'x' after top-level value", 2, 1, 3},
      {"{} {}", "invalid character '{' after top-level value", 3, 1, 4},
      {"01", "invalid character '1' after top-level value", 1, 1, 2},
      {"-x", "invalid character 'x' in numeric literal", 1, 1, 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 2, 1, 3},
      {"1e+", "unexpected end of JSON input", 3, 1, 4},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2, 1, 3},
      {"tru", "unexpected end of JSON input", 3, 1, 4},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3, 1, 4},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3, 1, 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2, 1, 3},
      {"\"\t\"", "invalid character '\\t' in string literal", 1, 1, 2},
      {"\"\x01\"", "invalid character '\\x01' in string literal", 1, 1, 2},
      {R"("\x")", "invalid character 'x' in string escape code", 2, 1, 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 5, 1, 6},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0, 1, 1},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value", 0, 1, 1},
      {"[1e400]", "json: cannot unmarshal number 1e400 into value of type float64", 0, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    // A number out of range is not a syntax error and carries no position, so the offset, line and
    // column in its row are not compared. The else branch admits only that message, which makes a
    // syntax error that lost its position fail the test.
    if (const auto* pos = errors::As<SyntaxError>(r.error())) {
      EXPECT_EQ(pos->offset, c.offset) << c.in;
      EXPECT_EQ(pos->line, c.line) << c.in;
      EXPECT_EQ(pos->column, c.column) << c.in;
    } else {
      EXPECT_EQ(c.want.rfind("json: cannot unmarshal", 0), 0u) << c.in << ": no position";
    }
  }
}

// The range error comes first in the text but must wait until the rest has been read, because a
// syntax error takes precedence. Underflow is no error: 1e-400 decodes to 0.
TEST(Decode, SyntaxErrorWinsOverRangeError) {
  auto r = Decode("[1e400, x]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid character 'x' looking for beginning of value");
  auto tiny = Decode("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->as_float(), 0.0);
}

// Exactly kMaxDepth open brackets are accepted, and one more is refused at the bracket that
// crosses the limit.
TEST(Decode, DepthLimit) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  auto r = Decode(ok);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto bad = Decode(deep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid character '[' exceeded max depth");

  // Far beyond the limit: still a clean error, no stack exhaustion.
  auto huge = Decode(std::string(1000000, '['));
  // The brackets are never closed, so the input is wrong in two ways; only failure is required
  // here, not a particular message.
  ASSERT_FALSE(huge.ok());
}

// The texts must already be in the encoder's own form, with sorted keys, no spaces, < and U+2028
// escaped and exponents written as 1e+21, or the comparison would fail on style alone. The value
// 2^64 - 1 would lose digits if it passed through a Float.
TEST(RoundTrip, EncodeThenDecode) {
  const char* docs[] = {
      R"({"a":[1,2.5,"x",null,true],"b":{"c":-3},"d":18446744073709551615})",
      R"(["\u003c\u2028","é",1e+21,1e-7,0.1])",
      R"([])",
      R"({})",
  };
  for (const char* d : docs) {
    auto v = Decode(d);
    ASSERT_TRUE(v.ok()) << d;
    EXPECT_EQ(MustEncode(*v), d);
  }
}

}  // namespace
}  // namespace zeltra::json
