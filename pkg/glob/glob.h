// Shell-style name patterns matched against a whole text, with no
// separator characters: `*` matches any run of characters (the empty run,
// slashes and dots included), `?` any one character, `[a-z]` one character
// of a class (`[!a-z]` one outside it), `{a,b}` any one of the
// alternatives (which may hold patterns and nest), and `\x` the character x
// itself. Characters are UTF-8 code points.
//
// With a separator (Options::separator, "/" for paths), `*` and `?` and a
// complemented class stay within one segment, while `**` spans segments:
// "/data/*" matches "/data/a" but not "/data/a/b", "/data/**" matches both.
//
// A pattern is translated into a regular expression once, so matching is
// linear in the length of the text whatever the pattern. A Glob is an
// immutable handle that may be shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/regex/regex.h"

namespace zeltra::glob {

// Alternatives nested deeper than this are refused.
inline constexpr int kMaxNesting = 32;

struct Options {
  // The segment separator; none (0) lets `*` and `?` match every character.
  char32_t separator = 0;
};

class Glob {
 public:
  // Errors (the pattern is not quoted; callers name it):
  // "unclosed character class", "empty character class", "invalid
  // character range z-a", "unclosed alternatives", "trailing backslash",
  // "alternatives nested too deeply", or the regular-expression engine's
  // refusal of a pattern too large to run.
  static Result<Glob> Compile(std::string_view pattern);
  static Result<Glob> Compile(std::string_view pattern, const Options& options);

  // The whole text matches the pattern.
  bool Match(std::string_view text) const { return re_.FullMatch(text); }

  const std::string& pattern() const { return pattern_; }

 private:
  Glob(std::string pattern, regex::Regex re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
  std::string pattern_;
  regex::Regex re_;
};

}  // namespace zeltra::glob
