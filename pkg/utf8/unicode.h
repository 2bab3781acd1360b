// White space and lower case as Unicode defines them, for parsers that
// accept a word however it was typed (" HIGH ", "Json").
#pragma once

#include <string>
#include <string_view>

namespace zeltra::utf8 {

// The White_Space property: the ASCII blanks \t \n \v \f \r and space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool IsSpace(char32_t r);

// `s` without the white space (IsSpace) at both ends; malformed bytes are
// not white space.
std::string_view TrimSpace(std::string_view s);

// `s` with every character replaced by its lower-case form under Unicode's
// simple case mapping ("HİGH" gives "high", the Kelvin sign "k");
// malformed bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace zeltra::utf8
