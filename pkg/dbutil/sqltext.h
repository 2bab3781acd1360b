// Statement text fixed when the program is built, and the small clauses
// that are spliced from numbers the program computes, never from input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra::dbutil {

// SQL text that only a string literal converts to: table names, column
// names and condition fragments, so that a value can never become part of
// a statement and always travels as a bound argument.
class SqlText {
 public:
  constexpr SqlText() = default;
  template <size_t N>
  consteval SqlText(const char (&s)[N]) : text_(s, N - 1) {}  // NOLINT: literals only, by design
  constexpr std::string_view view() const { return text_; }
  std::string str() const { return std::string(text_); }
  constexpr bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// n value marks separated by `sep`: "?, ?, ?".
std::string Placeholders(size_t n, const std::string& sep = ", ");
// " ORDER BY <col> ASC|DESC"; with no column, " ORDER BY <def> DESC".
std::string OrderByClause(const std::string& col, bool desc, const std::string& def);
// " LIMIT n" when limit > 0, " OFFSET m" when offset > 0 (an offset alone
// takes the largest 32-bit limit, as SQLite needs a LIMIT before OFFSET).
std::string LimitOffsetClause(int64_t limit, int64_t offset);

}  // namespace zeltra::dbutil
