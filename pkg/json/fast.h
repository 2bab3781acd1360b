// The fast reader under Decode. Private to the json component.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"
#include "pkg/value/value.h"

namespace zeltra::json::detail {

// Decodes `text` with simdjson into *out (a value, or the one error this
// reader words itself: base64 that does not decode). False when the text
// must go to the suite's own reader: any syntax error, and the few texts
// simdjson reads differently from it.
bool FastDecode(std::string_view text, const DecodeOptions& opts, Result<value::Value>* out);

// The suite's own reader, byte by byte: the one that words every error.
Result<value::Value> DecodeExact(std::string_view text, const DecodeOptions& opts);

}  // namespace zeltra::json::detail
