// Base64 (RFC 4648) in the four forms keys, tokens and payloads are written
// in: the standard alphabet ('+' and '/') or the URL-safe one ('-' and '_'),
// each padded with '=' or raw. The functions use the standard padded form
// unless given another Encoding.
#pragma once

#include <cstddef>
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

// The inverse of Encode in the same form. Padded: whole groups of four,
// '=' only padding the last one. Raw: no '=' at all, and a last group of
// one character is incomplete. Line breaks (CR, LF) are skipped; every
// other character must belong to the alphabet. Unused bits of the last
// group are ignored. Fails with "illegal base64 data at input byte N", N
// counted from 0 in `in`.
Result<std::string> Decode(std::string_view in, Encoding enc = kStdEncoding);

// Decode into `out` (replaced), reusing its storage; the same error.
Error DecodeTo(std::string_view in, std::string& out, Encoding enc = kStdEncoding);

// Decode's bytes appended to *out, without an intermediate copy. On failure
// *out is as it was, and *bad_at (when given) is the offset Decode's error
// names.
bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at = nullptr, Encoding enc = kStdEncoding);

}  // namespace zeltra::base64
