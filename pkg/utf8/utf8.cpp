/*
 * Converts between UTF-8 bytes and code points. DecodeRune alone judges whether a multi-byte
 * sequence is well formed; Valid and RuneCount step through the text by the width it returns,
 * taking ASCII bytes on a shortcut. That width is at least 1 for non-empty input, which is what
 * ends their loops.
 */
#include "pkg/utf8/utf8.h"

namespace zeltra::utf8 {

// The lead byte selects the length and the payload bits are joined: E2 82 AC gives 0x2000 | 0x80 |
// 0x2C = U+20AC. Cut to E2 82, it yields two errors of width 1, as decoding resumes at the very
// next byte.
Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits, or -1 both past the end and for a byte that is no continuation.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only encode values below 0x80, an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};   // overlong
    // ED A0 would start at 0xD000 | (0x20 << 6) = 0xD800, the first surrogate.
    if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};  // surrogate
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};  // beyond U+10FFFF
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Must precede the choice of length, so that the replacement is written in its own three bytes.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (IsInvalid(d)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    s.remove_prefix(b < 0x80 ? 1 : DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace zeltra::utf8
