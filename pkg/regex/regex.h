// Regular expressions in RE2 syntax with leftmost-first matching, linear in
// the length of the text. A Regex is an immutable, cheaply copyable handle
// that can be shared between threads.
//
// FullMatch is the check for names and identifiers: the whole text must
// match, so "abc\n" does not pass a pattern for "abc" (no "$ before a final
// newline" leniency).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace re2 {
class RE2;
}

namespace zeltra::regex {

class Regex {
 public:
  // Parse errors read "error parsing regexp: missing closing ): `(a`".
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns written in the code itself: a bad one is a programming
  // error and aborts with the parse error.
  static Regex MustCompile(std::string_view pattern);

  const std::string& pattern() const;
  // Number of capturing groups.
  int NumSubexp() const;

  // The whole text matches.
  bool FullMatch(std::string_view text) const;
  // Some part of the text matches.
  bool PartialMatch(std::string_view text) const;

  // The leftmost match: element 0 is the matched text, element i the text
  // of group i ("" for a group that took no part in the match).
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;

  // Every non-overlapping match replaced by `templ`, in which $1, ${1},
  // $name and ${name} stand for the match's groups (empty when absent or
  // unmatched; the longest run of letters, digits and '_' is the name, so
  // "$1x" means group "1x"), $$ for one dollar sign, and a '$' that starts
  // no valid reference stands for itself. An empty match right after a
  // previous match is not replaced.
  std::string ReplaceAll(std::string_view src, std::string_view templ) const;
  // Every match replaced by `literal` as it is, without group references.
  std::string ReplaceAllLiteral(std::string_view src, std::string_view literal) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  template <class Fn>
  std::string ReplaceEach(std::string_view src, Fn&& fn) const;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace zeltra::regex
