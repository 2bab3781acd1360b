// The fast reader under Decode. Private to the json component.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"
#include "pkg/value/value.h"

namespace zeltra::json::detail {

// Decodes `text` into *out (a value, or the one error this reader words
// itself: base64 that does not decode). False when the text must go to the
// suite's own reader: any syntax error, and the few texts this reader
// leaves to it (a byte-order mark, invalid UTF-8 that the suite replaces,
// lone surrogates, -0 written as an integer, numbers out of range).
bool FastDecode(std::string_view text, const DecodeOptions& opts, Result<value::Value>* out);

// The suite's own reader, byte by byte: the one that words every error.
Result<value::Value> DecodeExact(std::string_view text, const DecodeOptions& opts);

// The offset in [0, n) of the first byte at p that ends the plain part of
// a string (a quote, a backslash or a control character), or n when there
// is none. StringStop looks at 16 bytes at a time and so may read up to 15
// bytes past p+n, which must be readable; StringStopPlain reads byte by
// byte, only inside [p, p+n).
size_t StringStop(const char* p, size_t n);
size_t StringStopPlain(const char* p, size_t n);

}  // namespace zeltra::json::detail
