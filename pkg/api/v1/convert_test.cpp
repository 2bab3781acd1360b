/*
 * Checks the timestamp and document conversions by going out and back, and by comparing the
 * Struct's JSON text from MarshalJSON. Inputs at and past the limits cover clamping and the errors
 * for documents that have no Struct form.
 */
#include "pkg/api/v1/convert.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/api/v1/protojson.h"

namespace zeltra::apiv1 {
namespace {

namespace pb = google::protobuf;

// The first table must survive the round trip unchanged; the second holds out-of-range instants,
// so only the clamped text is compared. The case -1 with 500000000 nanos pins the rule that the
// fraction counts forward from the second below.
TEST(Convert, TimestampsBothWays) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string rfc3339;
  };
  for (const Case& c : std::vector<Case>{{0, 0, "1970-01-01T00:00:00Z"},
                                         {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
                                         {-1, 500000000, "1969-12-31T23:59:59.5Z"}}) {
    pb::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    timeutil::Time t = FromTimestamp(ts);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.rfc3339);
    pb::Timestamp back;
    ToTimestamp(t, &back);
    EXPECT_EQ(back.seconds(), c.seconds);
    EXPECT_EQ(back.nanos(), c.nanos);
  }
  // A peer's value beyond the years 1..9999 is clamped, never computed with.
  for (const Case& c : std::vector<Case>{{std::numeric_limits<int64_t>::max(), 0, "9999-12-31T23:59:59.999999999Z"},
                                         {253402300800, 0, "9999-12-31T23:59:59.999999999Z"},
                                         {std::numeric_limits<int64_t>::min(), 0, "0001-01-01T00:00:00Z"},
                                         {-62135596801, 999999999, "0001-01-01T00:00:00Z"}}) {
    // Seconds 253402300800 and -62135596801 lie one past each end of the range, so they catch an
    // off-by-one in the bounds.
    pb::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    EXPECT_EQ(FromTimestamp(ts).FormatRFC3339Nano(), c.rfc3339) << c.seconds;
  }
  // Whatever zone a time is shown in, the instant travels.
  pb::Timestamp ts;
  // The two-hour offset changes only how the time is shown, so the seconds must come out without
  // 7200 added.
  ToTimestamp(timeutil::Time::FromUnix(1700000000, 7).In(std::chrono::hours(2)), &ts);
  EXPECT_EQ(ts.seconds(), 1700000000);
  EXPECT_EQ(ts.nanos(), 7);
}

TEST(Convert, DocumentToStructAndBack) {
  value::Map inner{{"c", value::Value(2.5)}};
  value::Map doc{{"name", value::Value("web")},
                 {"replicas", value::Value(3)},
                 {"big", value::Value::MakeUint(1ULL << 40)},
                 {"approved", value::Value(true)},
                 {"none", value::Value()},
                 {"tags", value::Value(value::List{value::Value("a"), value::Value(1)})},
                 {"inner", value::Value(inner)}};
  pb::Struct s;
  // An Error converts to true when it holds a failure, so false means success here.
  ASSERT_FALSE(ToStruct(value::Value(doc), &s));
  auto json = MarshalJSON(s, {""});
  ASSERT_TRUE(json.ok());
  // Keys are expected in ascending order, not in the order `doc` lists them, and 1ULL << 40
  // survives the trip through a double exactly.
  EXPECT_EQ(*json,
            R"({"approved":true,"big":1099511627776,"inner":{"c":2.5},"name":"web","none":null,)"
            R"("replicas":3,"tags":["a",1]})");

  value::Value back = FromStruct(s);
  ASSERT_EQ(back.kind(), value::Kind::Map);
  const value::Map& m = back.as_map();
  EXPECT_EQ(m.at("name").as_string(), "web");
  // The integer 3 went in, but a Struct has a single number type, so the kind changes while the
  // value stays equal.
  EXPECT_EQ(m.at("replicas").kind(), value::Kind::Float);
  EXPECT_EQ(m.at("replicas").as_float(), 3.0);
  EXPECT_EQ(m.at("none").kind(), value::Kind::Null);
  EXPECT_TRUE(m.at("approved").as_bool());
  EXPECT_EQ(m.at("tags").as_list().size(), 2u);
  EXPECT_EQ(m.at("inner").as_map().at("c").as_float(), 2.5);
}

TEST(Convert, DocumentsThatCannotTravel) {
  pb::Struct s;
  Error not_map = ToStruct(value::Value(value::List{}), &s);
  ASSERT_TRUE(not_map);
  EXPECT_EQ(not_map.Message(), "struct: a document must be a map, not list");
  // Neither 0xff nor 0xfe can occur in UTF-8. One is placed in a value and the other in a key
  // because the two are checked in different functions.
  value::Map bad{{"k", value::Value(std::string("\xff"))}};
  EXPECT_TRUE(ToStruct(value::Value(bad), &s));
  value::Map bad_key{{std::string("\xfe"), value::Value(1)}};
  EXPECT_TRUE(ToStruct(value::Value(bad_key), &s));
}

}  // namespace
}  // namespace zeltra::apiv1
