// Standard base64 (RFC 4648 alphabet with '+' and '/', padded).
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::base64 {

std::string Encode(std::string_view in);

// The bytes of padded standard base64; line breaks (CR, LF) are skipped.
// Anything else out of place fails with "illegal base64 data at input byte
// N", N counting from 0 in `in`.
Result<std::string> Decode(std::string_view in);

}  // namespace zeltra::base64
