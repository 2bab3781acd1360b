#include "pkg/module/manifest/size.h"

#include <gtest/gtest.h>

namespace zeltra::module::manifest {
namespace {

TEST(ParseSize, Table) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;  // "" when it parses
  } cases[] = {
      {"1024", 1024, ""},
      {"  0 ", 0, ""},
      {"+7", 7, ""},
      {"1kb", 1024, ""},
      {"1KB", 1024, ""},
      {"1 MB", 1048576, ""},
      {"2 GiB", 2147483648LL, ""},
      {"3gb", 3221225472LL, ""},
      {"1.5KiB", 1536, ""},
      {"0.5 B", 0, ""},
      {"2.9b", 2, ""},
      {"1e3B", 1000, ""},
      {".5kib", 512, ""},
      {"KB", 0, "size \"KB\" has a unit but no number"},
      {" kib ", 0, "size \" kib \" has a unit but no number"},
      {"-1MB", 0, "size \"-1MB\" must be >= 0"},
      {"-5", 0, "size \"-5\" must be >= 0"},
      {"ten", 0, "size \"ten\": unrecognised unit or value"},
      {"1.5", 0, "size \"1.5\": unrecognised unit or value"},
      {"10 TB", 0, "size \"10 TB\": strconv.ParseFloat: parsing \"10 T\": invalid syntax"},
      {"xMB", 0, "size \"xMB\": strconv.ParseFloat: parsing \"X\": invalid syntax"},
      {"99999999999999999999", 0, "size \"99999999999999999999\": unrecognised unit or value"},
      {"infKB", 0, "size \"infKB\": strconv.ParseFloat: parsing \"INF\": invalid syntax"},
      {"1e400B", 0, "size \"1e400B\": strconv.ParseFloat: parsing \"1E400\": value out of range"},
      {"9999999999GiB", 0, "size \"9999999999GiB\": byte count out of range"},
      {"", 0, "empty size"},
      {"   ", 0, "empty size"},
  };
  for (const Case& c : cases) {
    auto r = ParseSize(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST(ParseRate, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string in;
    int64_t count;
    nanoseconds period;
    std::string err;
  } cases[] = {
      {"5/s", 5, seconds(1), ""},
      {" 60 / Minute ", 60, minutes(1), ""},
      {"100/m", 100, minutes(1), ""},
      {"0/sec", 0, seconds(1), ""},
      {"3/HR", 3, hours(1), ""},
      {"7/hour", 7, hours(1), ""},
      {"1/min", 1, minutes(1), ""},
      {"5", 0, {}, "rate \"5\" must be <n>/<s|m|h>"},
      {"-1/s", 0, {}, "rate \"-1/s\": count must be a non-negative integer"},
      {"x/s", 0, {}, "rate \"x/s\": count must be a non-negative integer"},
      {"/s", 0, {}, "rate \"/s\": count must be a non-negative integer"},
      {"10/day", 0, {}, "rate \"10/day\": unit must be s, m, or h"},
      {"10/minutes", 0, {}, "rate \"10/minutes\": unit must be s, m, or h"},
      {"10/", 0, {}, "rate \"10/\": unit must be s, m, or h"},
  };
  for (const Case& c : cases) {
    auto r = ParseRate(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->Count, c.count) << c.in;
      EXPECT_EQ(r->Period, c.period) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace zeltra::module::manifest
