// Unicode lower case, kept apart from the ASCII helpers: it needs the C
// library's Unicode tables.
#include <locale.h>
#include <wctype.h>

#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::strutil {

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

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    utf8::AppendRune(out, LowerRune(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace zeltra::strutil
