/*
 * Checks Parse and Format by table and then against each other. The tables hold ordinary texts as
 * well as the edges of the signed 64-bit nanosecond range, where the positive and negative limits
 * differ by one in magnitude. Error cases compare the entire message, so its wording and the
 * quoting of the input are tested too.
 */
#include "pkg/duration/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace zeltra::duration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The 2^53 + 1 case would lose its last nanosecond if whole numbers went through a double. In the
// 0.1000...h case the fraction stops growing at 10^18 over a scale of 10^19 and the remaining
// zeros are ignored, which still gives 6 minutes. The text for kMin passes because a magnitude of
// 2^63 is accepted with a minus sign only.
TEST(Parse, Valid) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 3h + 30min},
      {"1h30m0s", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = Parse(c.in);
    // Stops here on an error, since the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The message depends on where reading stops. In "1.5.5s" the second point ends the unit scan at
// once, so the unit is missing; in "2 s" the space belongs to the unit, which is then unknown.
// 3000000h is rejected before multiplying, as more than 2562047 hours cannot fit, while
// 2562047h47m16.854775808s fails only once the sum is exactly 2^63 without a minus sign.
TEST(Parse, Errors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1", "time: missing unit in duration \"1\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h5x", "time: unknown unit \"x\" in duration \"1h5x\""},
      {"2 s", "time: unknown unit \" s\" in duration \"2 s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"5m30", "time: missing unit in duration \"5m30\""},
      {"1.5.5s", "time: missing unit in duration \"1.5.5s\""},
      {"\xff", "time: invalid duration \"\\xff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775810ns", "time: invalid duration \"9223372036854775810ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = Parse(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// From a minute up the smaller units stay even when zero, so 2h prints as 2h0m0s. For kMin the
// magnitude 2^63 fits only an unsigned integer.
TEST(Format, CanonicalText) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {-90s, "-1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {90min, "1h30m0s"},
      {2h, "2h0m0s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.in), c.want) << c.in.count();
}

TEST(Format, RoundTripsThroughParse) {
  // The last value prints as -26h0m0.000000001s, one sign covering all units. The element type is
  // named because the literals have different duration types.
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 999ns, 1234567ns, 1s, 61s, 3723s + 5ms, -(26h + 1ns)}) {
    Result<nanoseconds> back = Parse(Format(d));
    ASSERT_TRUE(back.ok()) << Format(d);
    EXPECT_EQ(back->count(), d.count()) << Format(d);
  }
}

}  // namespace
}  // namespace zeltra::duration
