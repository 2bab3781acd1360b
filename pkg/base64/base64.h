// Standard base64 (RFC 4648 alphabet with '+' and '/', padded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::base64 {

std::string Encode(std::string_view in);
// Appends the encoding of `in` to `out` (no copy of the result).
void EncodeAppend(std::string& out, std::string_view in);

// The inverse of Encode: '=' may only pad the last group of four, line
// breaks (CR, LF) are skipped, and every other character must belong to
// the alphabet. Unused bits of the last group are ignored. Fails with
// "illegal base64 data at input byte N", N counted from 0 in `in`.
Result<std::string> Decode(std::string_view in);

// Decode into `out` (replaced), reusing its storage; the same error.
Error DecodeTo(std::string_view in, std::string& out);

// Decode's bytes appended to *out, without an intermediate copy. On failure
// *out is as it was, and *bad_at (when given) is the offset Decode's error
// names.
bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at = nullptr);

}  // namespace zeltra::base64
