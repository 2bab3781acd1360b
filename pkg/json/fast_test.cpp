// Decode reads with simdjson and hands what it refuses to the suite's own
// reader: both must give the same values, and the errors must be the own
// reader's.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"
#include "pkg/json/json.h"

namespace zeltra::json {
namespace {

using value::Value;

std::string Show(const Result<Value>& r) {
  if (!r.ok()) return "error " + r.error().Message();
  auto text = Encode(*r);
  // Kinds matter too: Int 1 and Float 1 print alike.
  std::string kinds;
  std::vector<const Value*> todo{&*r};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    kinds += value::KindName(v->kind());
    kinds += ' ';
    if (v->is_list())
      for (const Value& e : v->as_list()) todo.push_back(&e);
    if (v->is_map())
      for (const auto& [k, e] : v->as_map()) todo.push_back(&e);
  }
  return "value " + (text.ok() ? *text : text.error().Message()) + " kinds " + kinds;
}

// A map of n members with keys k0000.. (values texts), in order, or in
// reverse order followed by the first half again with other values.
std::string ManyMembers(int n, bool reversed_with_repeats) {
  std::string s = "{";
  auto add = [&](int k, int v) {
    if (s.size() > 1) s += ",";
    char member[64];
    std::snprintf(member, sizeof member, "\"k%04d\":\"value number %d\"", k, v);
    s += member;
  };
  for (int i = 0; i < n; ++i) add(reversed_with_repeats ? n - 1 - i : i, i);
  if (reversed_with_repeats)
    for (int i = 0; i < n / 2; ++i) add(i * 2, n + i);
  return s + "}";
}

TEST(DecodeFast, AgreesWithTheExactReader) {
  const std::string docs[] = {
      R"({"a":[1,-2,3.5,1e2,true,false,null,"s"],"b":{"c":{}},"d":[]})",
      "[0, -0, 0.0, -0.0, -0e0, 1e-400, -1e-400, 5e-324]",
      R"({"zone":"eu-0","n":0,"m":[-0]})",
      R"({"zone":"eu-0","n":0,"s":"a\"-0"})",
      R"({"s":"x-0","n":0})",
      R"({"s":"-0,","n":0})",
      "[-0 ]",
      "{\"a\":-0\n}",
      "-0",
      "[9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]",
      "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
      "[1e308, 1.7976931348623157e308, 1e400]",
      R"(["\u00e9\u2014", "\ud83d\ude00", "\ud83dx", "\u0000", "tab\there", "\/"])",
      "\"a\xff\"",
      "\"\xed\xa0\x80\"",
      "\xef\xbb\xbf{}",
      R"({"a":1,"b":2,"a":3})",
      R"({"b":{"x":1},"a":[{},[]],"b":[2,{"y":[]}],"a":"s"})",
      R"({"z":1,"a":{"k":"v","c":null},"m":[[],[[1]],{"q":[],"p":{}}],"Z":[true,false]})",
      R"({"é":1,"z":2,"a long key of more than sixteen bytes b":3,"a long key of more than sixteen bytes a":4})",
      R"([[[[]]],{},[{"a":[{"b":{}}]}],"x"])",
      " \t\r\n[ 1 , { \"k\" : [ ] } ]\n ",
      "[1,]",
      "{\"a\" 1}",
      "",
      "01",
      "[1e400, x]",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10001, '[') + std::string(10001, ']'),
      // Maps of several leaves: in order, and out of order with keys
      // repeated in both halves.
      ManyMembers(200, false),
      ManyMembers(150, true),
  };
  for (bool as_float : {false, true}) {
    DecodeOptions o;
    o.numbers_as_float = as_float;
    for (const auto& d : docs) {
      SCOPED_TRACE(d.substr(0, 80) + (as_float ? " (floats)" : ""));
      EXPECT_EQ(Show(Decode(d, o)), Show(detail::DecodeExact(d, o)));
    }
  }
}

// The walk over the structural index reads what it is sure of and leaves
// the rest to the exact reader: each text here is either taken by the fast
// reader (and must give the exact reader's value) or left (and then Decode
// gives the exact reader's value or error). Tokens the index passes over,
// escapes at every place in a string and numbers on both sides of the
// exact-arithmetic shortcut are the cases that matter.
TEST(DecodeFast, WalkTakesWhatItIsSureOf) {
  struct Case {
    std::string text;
    bool taken;  // by the fast reader
  };
  const std::string long_text(40, 'x');
  std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {" \n\t{ \"a\" : [ 1 , 2 ] , \"b\" : { } }\r\n ", true},
      {R"({"k\"ey":1,"k\\ey":{"n\u00e9":"v\n"},"z":"after"})", true},
      {R"({"b":1,"a":2,"b":3})", true},
      {R"([0.1, 1e22, 1e23, 9007199254740993, 0.30000000000000004, 123456789012345678, 1.5e-7, -2.5E+3])", true},
      {R"([12345678901234567890.5, 0.000000000000000000001234, 4.9e-324, 1.7976931348623157e308])", true},
      {"[9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]", true},
      {R"(["\ud83d\ude00", "\u0000", "\/\b\f\r\t"])", true},
      {"\"" + long_text + "\"", true},
      {"truex", false},
      {"[1.5x]", false},
      {"[nul]", false},
      {"[1 2]", false},
      {"[01]", false},
      {"[1.]", false},
      {"[-]", false},
      {"[1e]", false},
      {"[+1]", false},
      {R"(["a" "b"])", false},
      {R"({"a":1,})", false},
      {"{,}", false},
      {"{} x", false},
      {"[1]]", false},
      {R"({"a"})", false},
      {R"({1:2})", false},
      {"[\"a\x01\"]", false},
      {R"(["\x"])", false},
      {R"(["\u12g4"])", false},
      {R"(["\u12"])", false},
      {R"(["\ud83d"])", false},
      {R"(["\ude00x"])", false},
      {"[-0]", false},
      {"[18446744073709551616]", false},
      {"[1e400]", false},
  };
  // An escape at every place around the 16-byte steps of the scan, in keys
  // and in values.
  for (size_t at = 0; at <= 40; ++at) {
    std::string s = long_text.substr(0, at) + "\\n" + long_text.substr(at);
    cases.push_back({"{\"" + s + "\":\"" + s + "\",\"" + s.substr(0, at) + "\":[\"" + s + "\"]}", true});
    cases.push_back({"[\"" + long_text.substr(0, at) + "\x1f\"]", false});
  }
  // Numbers of every length around the 8 digits read at a time and the 19
  // that fit the shortcut, in every place a run of digits can be.
  const std::string digits = "98765432109876543210123";
  for (size_t n = 1; n <= 20; ++n) {
    const std::string d = digits.substr(0, n);
    // Past 18 digits these integers leave the int64 range: the negative
    // one, and any beyond uint64, are the exact reader's.
    cases.push_back({"[" + d + ",-" + d + "," + d + ".5,0." + d + ",1." + d + "e-3,2e" + d.substr(0, 2) + "]", n <= 18});
  }
  for (bool as_float : {false, true}) {
    DecodeOptions o;
    o.numbers_as_float = as_float;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 80) + (as_float ? " (floats)" : ""));
      Result<Value> fast = Value();
      EXPECT_EQ(detail::FastDecode(c.text, o, &fast), c.taken);
      const std::string want = Show(detail::DecodeExact(c.text, o));
      if (c.taken) {
        EXPECT_EQ(Show(fast), want);
      }
      EXPECT_EQ(Show(Decode(c.text, o)), want);
    }
  }
}

// A number that ends its text is read to the text's end, not on into what
// lies after it in memory (read where it lies when that is safe to touch).
TEST(DecodeFast, NumberEndingTheTextStopsThere) {
  const std::string memory = "12345678901234567890123456789";
  for (size_t n = 1; n <= 20; ++n) {
    for (const std::string& prefix : {std::string(""), std::string("-"), std::string("0.")}) {
      const std::string buf = prefix + memory;
      const std::string_view text(buf.data(), prefix.size() + n);
      SCOPED_TRACE(std::string(text));
      // All fit but the 20-digit negative one, the exact reader's.
      const bool fits = !(prefix == "-" && n == 20);
      Result<Value> fast = Value();
      ASSERT_EQ(detail::FastDecode(text, {}, &fast), fits);
      if (fits) {
        EXPECT_EQ(Show(fast), Show(detail::DecodeExact(text, {})));
      }
    }
  }
}

// The scan for the end of a string's plain part, 16 bytes at a time, finds
// what the byte-by-byte one finds: each kind of stop at every offset
// around the 16-byte steps, in texts of every length around them, and
// never a stop that lies past the end (where the wide scan may read).
TEST(DecodeFast, StringStopFindsWhatThePlainScanFinds) {
  const char stops[] = {'"', '\\', '\x00', '\x01', '\x1f'};
  const char plain[] = {' ', 'a', '\x7f', '\x80', '\xff', '~'};
  for (size_t n = 0; n <= 50; ++n) {
    for (char fill : plain) {
      std::string buf(n + 16, fill);
      // Past the end: a stop the scan must not report.
      buf[n] = '"';
      EXPECT_EQ(detail::StringStop(buf.data(), n), n) << n;
      EXPECT_EQ(detail::StringStopPlain(buf.data(), n), n) << n;
      for (size_t at = 0; at < n; ++at) {
        for (char stop : stops) {
          std::string t = buf;
          t[at] = stop;
          const size_t plain_at = detail::StringStopPlain(t.data(), n);
          ASSERT_EQ(plain_at, at);
          ASSERT_EQ(detail::StringStop(t.data(), n), plain_at)
              << "n=" << n << " at=" << at << " stop=" << int(stop) << " fill=" << int(fill);
        }
      }
    }
  }
}

TEST(DecodeFast, Base64MembersBecomeTheirBytes) {
  struct Case {
    std::string text;
    std::string want;  // Show of the result
  };
  const Case cases[] = {
      {R"({"data":"aGVsbG8="})", Show(Value(value::Map{{"data", Value("hello")}}))},
      {R"({"seq":1,"chunk":{"data":"AP/+"}})",
       Show(Value(value::Map{{"chunk", Value(value::Map{{"data", Value(std::string("\x00\xff\xfe", 3))}})},
                             {"seq", Value(1)}}))},
      {R"({"data":""})", Show(Value(value::Map{{"data", Value("")}}))},
      {R"({"data":null,"other":"aGk="})", Show(Value(value::Map{{"data", Value()}, {"other", Value("aGk=")}}))},
      {R"({"data":[1]})", Show(Value(value::Map{{"data", Value(value::List{Value(1)})}}))},
      {R"({"data":"aGk\/"})", Show(Value(value::Map{{"data", Value("hi?")}}))},
      {R"({"data":"aGk=","data":"aGVsbG8="})", Show(Value(value::Map{{"data", Value("hello")}}))},
      {R"(["aGk="])", Show(Value(value::List{Value("aGk=")}))},
      {R"({"data":"aGk*"})", "error json: illegal base64 data at input byte 3"},
      {R"({"data":"a=="})", "error json: illegal base64 data at input byte 1"},
      {R"({"data":"!!!!","x":[1 2]})", "error invalid character '2' after array element"},
  };
  DecodeOptions o;
  o.base64_keys = {"data"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(Decode(c.text, o)), c.want);
    EXPECT_EQ(Show(detail::DecodeExact(c.text, o)), c.want);
  }
}

TEST(DecodeFast, LargeBase64PayloadDecodesInPlace) {
  std::string payload;
  for (int i = 0; i < (1 << 20); ++i) payload.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
  auto doc = Encode(Value(value::Map{{"data", Value(base64::Encode(payload))}, {"offset", Value(4096)}}));
  ASSERT_TRUE(doc.ok());
  DecodeOptions o;
  o.base64_keys = {"data"};
  auto v = Decode(*doc, o);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->find("data")->as_string(), payload);
  EXPECT_EQ(*v->find("offset"), Value(4096));
}

// A text is read where it lies unless it ends too near the end of its
// page: placed right before a page that cannot be read, at every distance
// from it around the padding the parser reads past the end, it decodes
// without touching that page and as the exact reader does.
TEST(DecodeFast, TextsEndingNearAnUnreadablePage) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* guard = static_cast<char*>(mem) + page;
  ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
  const std::string docs[] = {R"({"a":[1,2.5,"text that is long enough",{"b":null}],"c":true})", "\"s\"", "17", "[1,]"};
  for (const std::string& d : docs) {
    for (size_t gap = 0; gap <= 80; ++gap) {
      char* at = guard - gap - d.size();
      std::memcpy(at, d.data(), d.size());
      const std::string_view text(at, d.size());
      SCOPED_TRACE(d + " ending " + std::to_string(gap) + " bytes before the page");
      EXPECT_EQ(Show(Decode(text)), Show(detail::DecodeExact(text, {})));
    }
  }
  ::munmap(mem, 2 * page);
}

// Each thread's first text sets up its parser; an empty one too.
TEST(DecodeFast, FirstTextOfAThread) {
  for (const char* text : {"", " ", "{}", "[1]"}) {
    std::string got;
    std::thread([&] { got = Show(Decode(text)); }).join();
    EXPECT_EQ(got, Show(detail::DecodeExact(text, {}))) << '"' << text << '"';
  }
}

// Texts above a few MiB are read by the process's spare parser, whose
// pages (past what a text of a few tens of MB touches) are handed back to
// the kernel between uses: every reuse must read as the first did, whether
// or not the kernel took the pages meanwhile, also with several threads
// decoding at once.
TEST(DecodeFast, LargeTextsReadAlikeEveryTime) {
  auto text = [](int n, int salt) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ",";
      s += R"({"id":"agent-)" + std::to_string(i * salt) + R"(","note":"line\none \u00e9","cpu":)" +
           std::to_string(i % 97) + R"(.5,"mem":)" + std::to_string(i * 4096) + R"(,"on":)" +
           (i % 3 ? "true" : "false") + R"(,"tags":["a",null,-)" + std::to_string(i) + "]}";
    }
    return s + "]";
  };
  const std::string big = text(60000, 1);
  const std::string bigger = text(90000, 3);
  const std::string huge = text(200000, 7);
  ASSERT_GT(big.size(), size_t(5) << 20);
  ASSERT_GT(huge.size(), size_t(20) << 20);
  const std::string want_big = Show(detail::DecodeExact(big, {}));
  const std::string want_bigger = Show(detail::DecodeExact(bigger, {}));
  ASSERT_EQ(want_big.rfind("value [{", 0), 0u) << want_big.substr(0, 80);
  EXPECT_EQ(Show(Decode(big)), want_big);
  EXPECT_EQ(Show(Decode(bigger)), want_bigger);
  EXPECT_EQ(Show(Decode(big)), want_big);
  const std::string want_huge = Show(detail::DecodeExact(huge, {}));
  EXPECT_EQ(Show(Decode(huge)), want_huge);
  EXPECT_EQ(Show(Decode(big)), want_big);
  EXPECT_EQ(Show(Decode(huge)), want_huge);
  // An error in a large text is still the exact reader's.
  EXPECT_EQ(Show(Decode(big.substr(0, big.size() - 1))), "error unexpected end of JSON input");

  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2; ++k) got[t] = Show(Decode(t % 2 ? bigger : big));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(got[t], t % 2 ? want_bigger : want_big) << t;
}

}  // namespace
}  // namespace zeltra::json
