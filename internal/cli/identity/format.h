// How zeltra-identity writes values in its text output. A value that is
// missing shows as "—" (U+2014) in this program.
#pragma once

#include <google/protobuf/map.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace zeltra::cli::identity {

inline constexpr char kNone[] = "\u2014";

// RFC 3339 in UTC to the whole second; "—" for the zero time. An absent
// timestamp is the Unix epoch here: callers that care test for presence.
std::string FormatTimestamp(const google::protobuf::Timestamp& ts);

// A lifetime in whole seconds as duration text: 300 as "5m0s", 3600 as
// "1h0m0s", 45 as "45s", 0 as "0s".
std::string FormatSeconds(int64_t seconds);

// Time remaining or elapsed: "—" for zero or less; over 24 hours as days
// and hours ("3d5h"); otherwise cut to whole minutes as duration text
// ("1h30m0s", "24h0m0s", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

// "k=v" pairs sorted by key and joined by ","; "—" for none.
std::string FormatMetadata(const google::protobuf::Map<std::string, std::string>& m);

}  // namespace zeltra::cli::identity
