// UTF-8 decoding, encoding and validation shared by the text formatters,
// the JSON/YAML codecs and the expression languages. Invalid input is never
// an error here: decoding reports it in place so each caller can keep its
// own policy (replace, escape, reject).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeltra::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;
};

// Decodes the sequence at the start of s. A malformed sequence (bad lead or
// continuation byte, overlong form, surrogate, above U+10FFFF, truncated)
// gives {kRuneError, 1}; empty input gives {kRuneError, 0}. A real U+FFFD
// in the text decodes with width 3, which tells the two apart.
Decoded DecodeRune(std::string_view s);

// Whether the decode at the start of s was a malformed byte.
inline bool IsInvalid(const Decoded& d) { return d.width == 1 && d.rune == kRuneError; }

// Appends the encoding of r; surrogates and values above kMaxRune are
// written as U+FFFD so the output is always valid UTF-8.
void AppendRune(std::string& out, char32_t r);

// Whether all of s is well-formed UTF-8.
bool Valid(std::string_view s);

// Number of code points; each malformed byte counts as one.
size_t RuneCount(std::string_view s);

}  // namespace zeltra::utf8
