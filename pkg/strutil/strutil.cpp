/*
 * Cuts, joins and case-maps text, mostly byte by byte; two functions at the end decode UTF-8 to
 * recognise Unicode white space. TrimSpace goes through Trim, which chains TrimLeft and TrimRight,
 * and SplitLines builds on Split. The trimming and field functions return views and copy no text,
 * while joining and case mapping build new strings. ASCII case mapping leaves bytes from 0x80 up
 * alone, so multi-byte characters pass through it intact.
 */
#include "pkg/strutil/strutil.h"

#include <algorithm>

#include "pkg/utf8/utf8.h"

namespace zeltra::strutil {

namespace {

// Plain range checks do not depend on the C locale and, unlike tolower, accept a negative char.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the white-space character starting s, 0 when s starts with
// anything else (a malformed byte included).
size_t UnicodeSpaceAt(std::string_view s) {
  utf8::Decoded d = utf8::DecodeRune(s);
  return !utf8::IsInvalid(d) && IsUnicodeSpace(d.rune) ? d.width : 0;
}

template <class Part>
std::string JoinParts(std::span<const Part> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Decided by index and not by whether out is empty, so empty parts keep their separators: {"",
    // ""} with "-" gives "-".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // When every byte is in the cut set, the result is an empty view at the end of s, still pointing
  // into it. An empty cut set finds position 0 and leaves s whole.
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space takes the loop round once more with no word left: for "a " the second
    // pass ends with i == start == 2 and must add nothing.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Searching for an empty separator would match at start forever without advancing, so the whole
  // text is returned as one piece.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    // The search resumes behind the separator, so matches do not overlap: "a:::b" split at "::"
    // gives "a" and ":b".
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // Blank lines inside or at the start survive, and so does a '\r' before a line feed.
  for (std::string_view line : Split(text, "\n")) lines.emplace_back(line);
  return lines;
}

std::string Join(std::span<const std::string> parts, std::string_view sep) { return JoinParts(parts, sep); }
std::string Join(std::span<const std::string_view> parts, std::string_view sep) { return JoinParts(parts, sep); }

std::string JoinLines(std::span<const std::string> lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string JoinKeyValues(std::vector<std::pair<std::string, std::string>> entries, std::string_view none) {
  if (entries.empty()) return std::string(none);
  // Sorts the function's own copy, which makes the output independent of the order in which an
  // unordered map yields its entries.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [k, v] : entries) {
    // Works as a test for the first entry because even an empty key and value write "=".
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII maps one byte to one byte, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpaceUnicode(std::string_view s) {
  while (size_t w = UnicodeSpaceAt(s)) s.remove_prefix(w);
  while (!s.empty()) {
    // Back to the lead byte of the last character; a lone continuation
    // byte is malformed, hence not white space.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t w = UnicodeSpaceAt(s.substr(start));
    // The character found must also reach the end of s. For a blank followed by a stray 0x80,
    // start steps back to the blank, but 0 + 1 is not 2, so the stray byte stays and trimming
    // stops.
    if (w == 0 || start + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

std::vector<std::string_view> FieldsUnicode(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    if (size_t w = UnicodeSpaceAt(s.substr(i))) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += w;
      continue;
    }
    if (!in_word) start = i;
    in_word = true;
    // Steps over the whole character, so its continuation bytes are not examined as if they began
    // one.
    i += utf8::DecodeRune(s.substr(i)).width;
  }
  // A word that runs to the end has no white space behind it to trigger the push above.
  if (in_word) out.push_back(s.substr(start));
  return out;
}

}  // namespace zeltra::strutil
