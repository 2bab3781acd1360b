// Small text helpers shared across the suite: trimming, splitting, joining
// and ASCII case mapping. Unless a name says Unicode, "white space" means
// the six ASCII characters blank, \t, \n, \v, \f and \r, and case mapping
// touches only A-Z and a-z. Functions that cut return views into their
// argument, which must outlive them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::strutil {

// The ASCII white-space characters, usable as a cut set.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);

// Leading and trailing bytes found in `cutset` removed (Trim), only the
// leading ones (TrimLeft) or only the trailing ones (TrimRight).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// s without `prefix` when it starts with it, else s unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);

// The runs of non-white-space characters of s, in order.
std::vector<std::string_view> Fields(std::string_view s);

// The pieces of s between the occurrences of `sep` (not empty): n
// occurrences give n+1 pieces, so "" gives one empty piece and "a," gives
// "a" and "".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// The lines of a text without their line feeds; the line feeds at its end
// are dropped first, so a text that is empty or only line feeds has none.
std::vector<std::string> SplitLines(std::string_view text);

// The parts with `sep` between each two; a vector or a part of one
// (std::span(v).subspan(2)).
std::string Join(std::span<const std::string> parts, std::string_view sep);
std::string Join(std::span<const std::string_view> parts, std::string_view sep);

// Every line followed by a line feed ("" for no lines).
std::string JoinLines(std::span<const std::string> lines);

// "key=value" of every entry, sorted by key, then value, and joined by ",";
// `none` when there are no entries.
std::string JoinKeyValues(std::vector<std::pair<std::string, std::string>> entries, std::string_view none);
// The same of any map of texts (std::map, unordered or a protocol map).
template <class Map>
std::string JoinKeyValues(const Map& m, std::string_view none) {
  return JoinKeyValues(std::vector<std::pair<std::string, std::string>>(m.begin(), m.end()), none);
}

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal but for ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// TrimSpace and Fields for text where every Unicode white-space character
// (U+0085, U+00A0, U+2000 to U+200A, U+3000 and the like) separates words;
// a malformed UTF-8 byte is never white space.
std::string_view TrimSpaceUnicode(std::string_view s);
std::vector<std::string_view> FieldsUnicode(std::string_view s);

// Every character replaced by its lower case under Unicode's simple case
// mapping ("HİGH" gives "high", the Kelvin sign "k"); a malformed byte
// becomes U+FFFD.
std::string ToLowerUnicode(std::string_view s);

}  // namespace zeltra::strutil
