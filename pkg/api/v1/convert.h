// Conversions at the protocol boundary: points in time to and from
// google.protobuf.Timestamp, and free-form documents (a map Value) to and
// from google.protobuf.Struct.
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace google::protobuf {
class Timestamp;
class Struct;
}  // namespace google::protobuf

namespace zeltra::apiv1 {

// Unix seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range
// a Timestamp may hold.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// The Timestamp's instant, shown in UTC; one before year 1 is the zero
// Time, one after year 9999 its last nanosecond.
timeutil::Time FromTimestamp(const google::protobuf::Timestamp& ts);
// Seconds and nanoseconds of `t` since 1970 (nanoseconds in [0, 1e9)).
void ToTimestamp(const timeutil::Time& t, google::protobuf::Timestamp* out);

// A map Value as a Struct: null, booleans, numbers (as doubles), texts,
// lists and maps. Fails for a value that is not a map and for text that is
// not UTF-8, which the protocol cannot carry.
Error ToStruct(const value::Value& doc, google::protobuf::Struct* out);
// A Struct as a map Value; every number becomes a Float.
value::Value FromStruct(const google::protobuf::Struct& s);

}  // namespace zeltra::apiv1
