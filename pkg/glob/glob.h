// Shell-style name patterns matched against a whole text, with no
// separator characters: `*` matches any run of characters (the empty run,
// slashes and dots included), `?` any one character, `[a-z]` one character
// of a class (`[!a-z]` one outside it), `{a,b}` any one of the
// alternatives (which may hold patterns and nest), and `\x` the character x
// itself. Characters are UTF-8 code points.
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

class Glob {
 public:
  // Errors (the pattern is not quoted; callers name it):
  // "unclosed character class", "empty character class", "invalid
  // character range z-a", "unclosed alternatives", "trailing backslash",
  // "alternatives nested too deeply", or the regular-expression engine's
  // refusal of a pattern too large to run.
  static Result<Glob> Compile(std::string_view pattern);

  // The whole text matches the pattern.
  bool Match(std::string_view text) const { return re_.FullMatch(text); }

  const std::string& pattern() const { return pattern_; }

 private:
  Glob(std::string pattern, regex::Regex re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
  std::string pattern_;
  regex::Regex re_;
};

}  // namespace zeltra::glob
