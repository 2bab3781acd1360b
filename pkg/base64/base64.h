// Base64 (RFC 4648) in the four forms keys and tokens are written in: the
// standard alphabet ('+' and '/') or the URL-safe one ('-' and '_'), each
// padded with '=' or raw. The functions without an Encoding use the
// standard padded form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::base64 {

struct Encoding {
  bool url_safe = false;  // '-' and '_' in place of '+' and '/'
  bool padded = true;     // the last group filled up with '='
};

inline constexpr Encoding kStdEncoding{false, true};
inline constexpr Encoding kRawStdEncoding{false, false};
inline constexpr Encoding kURLEncoding{true, true};
inline constexpr Encoding kRawURLEncoding{true, false};

std::string Encode(std::string_view in, Encoding enc = kStdEncoding);
// Appends the encoding of `in` to `out` (no copy of the result).
void EncodeAppend(std::string& out, std::string_view in, Encoding enc = kStdEncoding);

// The exact inverse of Encode in the same form. Padded: the length must be
// a multiple of four and '=' may only pad the last group. Raw: no '=' at
// all, and a last group of one character is incomplete. Every other
// character must belong to the alphabet (no white space). Unused bits of
// the last group are ignored. Fails with "illegal base64 data at input
// byte N", N counted from 0.
Result<std::string> Decode(std::string_view in, Encoding enc = kStdEncoding);

// Decode into `out` (replaced), reusing its storage; the same error.
Error DecodeTo(std::string_view in, std::string& out, Encoding enc = kStdEncoding);

}  // namespace zeltra::base64
