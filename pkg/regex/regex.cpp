/*
 * Wraps RE2 behind the Regex handle: Compile builds a shared, constant engine object, and the
 * matching methods hand their text to RE2 as a view without copying it. Both replace functions run
 * through ReplaceEach, which walks the matches from left to right, copies the text between them
 * and calls a callback to write the replacement. The callback either appends a literal or expands
 * a template with $ references. Positions passed to RE2 and derived from its matches are byte
 * offsets into the source text.
 */
#include "pkg/regex/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace zeltra::regex {
namespace {

// The wording users of the suite's pattern flags see, independent of the
// engine's own phrasing.
std::string_view CodeText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

// The piece only points into s, so matches taken from it can be read only while the caller's text
// lives.
re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t RuneWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the width: 0x41 is 1, 0xC3 is 2, 0xE6 is 3, 0xF0 is 4. A continuation byte
  // such as 0x97 falls through to 1, so the result is never 0 and a caller that steps by it moves
  // on.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  // RE2 logs parse errors by default; here the caller gets them in the returned Error instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(Piece(pattern), opts);
  if (!re->ok()) {
    return Error::New("error parsing regexp: " + std::string(CodeText(re->error_code())) + ": `" +
                      re->error_arg() + "`");
  }
  return Regex(std::move(re));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto r = Compile(pattern);
  if (!r.ok()) {
    std::fprintf(stderr, "regex: MustCompile(%.*s): %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

const std::string& Regex::pattern() const { return re_->pattern(); }

int Regex::NumSubexp() const { return re_->NumberOfCapturingGroups(); }

bool Regex::FullMatch(std::string_view text) const {
  return re_->Match(Piece(text), 0, text.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Regex::PartialMatch(std::string_view text) const {
  return re_->Match(Piece(text), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view text) const {
  // One slot more than there are groups, because slot 0 holds the whole match.
  int n = 1 + NumSubexp();
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  if (!re_->Match(Piece(text), 0, text.size(), re2::RE2::UNANCHORED, m.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(m.size());
  // RE2 gives a group that took no part a null data pointer, which is turned into an empty string
  // here.
  for (const auto& p : m) out.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
  return out;
}

// For a* on "baaac" the matches are empty at 0, 1 to 4, empty at 4 and empty at 5. The one at 4
// touches the previous match and is skipped, so fn runs three times.
template <class Fn>
std::string Regex::ReplaceEach(std::string_view src, Fn&& fn) const {
  int n = 1 + NumSubexp();
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  std::string out;
  size_t last_end = 0;
  size_t pos = 0;
  // The end position itself is searched too, since an empty match may sit behind the last
  // character.
  while (pos <= src.size()) {
    if (!re_->Match(Piece(src), pos, src.size(), re2::RE2::UNANCHORED, m.data(), n)) break;
    size_t a0 = static_cast<size_t>(m[0].data() - src.data());
    size_t a1 = a0 + m[0].size();
    out.append(src.substr(last_end, a0 - last_end));
    // An empty match directly after another match would replace the same
    // spot twice for patterns that match both empty and non-empty text.
    if (a1 > last_end || a0 == 0) fn(out, m);
    last_end = a1;
    // pos must grow on each turn or an empty match would repeat for ever. It moves by a whole
    // character, so the next search does not start inside a multi-byte sequence, or to the end of
    // the match if that lies further on.
    size_t width = pos < src.size() ? RuneWidth(src, pos) : 0;
    if (pos + width > a1) {
      pos += width;
    } else if (pos + 1 > a1) {
      ++pos;
    } else {
      pos = a1;
    }
  }
  out.append(src.substr(last_end));
  return out;
}

std::string Regex::ReplaceAllLiteral(std::string_view src, std::string_view literal) const {
  return ReplaceEach(src, [&](std::string& out, const std::vector<re2::StringPiece>&) { out.append(literal); });
}

std::string Regex::ReplaceAll(std::string_view src, std::string_view templ) const {
  const auto& names = re_->NamedCapturingGroups();
  return ReplaceEach(src, [&](std::string& out, const std::vector<re2::StringPiece>& m) {
    auto group = [&](size_t idx) {
      if (idx < m.size() && m[idx].data() != nullptr) out.append(m[idx].data(), m[idx].size());
    };
    size_t i = 0;
    while (i < templ.size()) {
      size_t d = templ.find('$', i);
      if (d == std::string_view::npos) {
        out.append(templ.substr(i));
        return;
      }
      out.append(templ.substr(i, d - i));
      i = d + 1;
      if (i < templ.size() && templ[i] == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      bool brace = i < templ.size() && templ[i] == '{';
      size_t s = brace ? i + 1 : i;
      size_t e = s;
      while (e < templ.size() && IsNameByte(static_cast<unsigned char>(templ[e]))) ++e;
      if (e == s || (brace && (e >= templ.size() || templ[e] != '}'))) {
        out.push_back('$');  // not a reference: the dollar is text
        continue;
      }
      std::string_view name = templ.substr(s, e - s);
      i = brace ? e + 1 : e;
      long num = 0;
      for (char c : name) {
        // Numbers are cut off at nine digits so that num cannot overflow; a longer one, or one
        // with a letter in it, becomes -1 and is looked up as a name.
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      // "0" is the whole match, but "01" is not taken as group 1 and goes to the name lookup.
      if (name.size() > 1 && name[0] == '0') num = -1;
      if (num >= 0) {
        group(static_cast<size_t>(num));
      } else if (auto it = names.find(std::string(name)); it != names.end()) {
        group(static_cast<size_t>(it->second));
      }
    }
  });
}

}  // namespace zeltra::regex
