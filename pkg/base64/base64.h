// Standard base64 (RFC 4648 alphabet with '+' and '/', padded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::base64 {

std::string Encode(std::string_view in);

// The bytes of `in`, appended to *out. The text must be whole groups of
// four characters of the alphabet, "=" only as the padding of the last
// group, nothing else (no white space). On failure *out is left as it was
// and *bad_at, when given, is the offset of the first byte that does not
// fit (the length for a text that ends mid-group after bytes of the
// alphabet).
bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at = nullptr);

// The bytes of `in` under DecodeAppend's rules; an invalid text fails with
// "illegal base64 data at input byte <offset>".
Result<std::string> Decode(std::string_view in);

}  // namespace zeltra::base64
