// JSON forms of protocol messages, written by reflection over the schema.
//
// MarshalJSON is the canonical protocol JSON mapping: keys are the fields'
// lower camel case JSON names in schema order, fields at their zero value
// are left out (a set oneof member is always written), enumerations print
// their value name (a number the schema does not list prints as a number),
// 64-bit integers are decimal strings, bytes are padded standard Base64,
// Timestamps are RFC 3339 UTC texts with 0, 3, 6 or 9 fraction digits,
// Structs are plain JSON objects, map entries come in ascending key order,
// and nothing is HTML-escaped. A message with nothing set is "{}".
//
// MarshalPlainJSON is the plain form in which state records are printed:
// one line, keys are the field names as declared, zero values left out,
// enumerations and 64-bit integers as JSON numbers, bytes as Base64, and a
// Timestamp as {"seconds":S,"nanos":N} with each member left out when 0.
//
// Neither adds a trailing newline. Failures (text that is not UTF-8 in the
// canonical form, a Timestamp outside years 1 to 9999, a float that JSON
// cannot hold) come back as errors for the caller to wrap.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Message;
}

namespace zeltra::apiv1 {

struct JSONOptions {
  // Indentation per level; "" writes everything on one line.
  std::string indent = "  ";
};

Result<std::string> MarshalJSON(const google::protobuf::Message& message,
                                const JSONOptions& options = {});

Result<std::string> MarshalPlainJSON(const google::protobuf::Message& message);

}  // namespace zeltra::apiv1
