#include "pkg/utf8/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "pkg/utf8/utf8.h"

namespace zeltra::utf8 {

namespace {

// glibc's C.UTF-8 locale is built in (no locale files needed) and carries
// the Unicode case tables; made once and never freed.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (locale_t loc = UnicodeLocale(); loc != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  }
  // Without the locale only the two characters whose lower case is ASCII
  // are mapped, which is what matching against ASCII words needs.
  if (r == 0x0130) return 'i';
  if (r == 0x212A) return 'k';
  return r;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (IsInvalid(d) || !IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = DecodeRune(s.substr(start));
    if (IsInvalid(d) || start + d.width != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    AppendRune(out, LowerRune(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace zeltra::utf8
