// Bookkeeping shared by the value decoder and the record decoder: collected
// problems and the alias expansion budget. Private to the yaml component.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

// Alias expansion is allowed to dominate small documents but only a modest
// share of large ones, so a few kilobytes cannot expand into gigabytes.
inline double AllowedAliasRatio(int64_t decode_count) {
  constexpr double kRatioRangeLow = 400000;
  constexpr double kRatioRangeHigh = 4000000;
  auto d = static_cast<double>(decode_count);
  if (d <= kRatioRangeLow) return 0.99;
  if (d >= kRatioRangeHigh) return 0.10;
  return 0.99 - 0.89 * ((d - kRatioRangeLow) / (kRatioRangeHigh - kRatioRangeLow));
}

// The problems an unmarshal error lists; any further ones are counted in
// a last line "… and N more". A document that is wrong in every item of a
// long list would otherwise make an error many times its own size.
inline constexpr size_t kMaxReportedProblems = 20;

struct DecodeState {
  int64_t decode_count = 0;
  int64_t alias_count = 0;
  int alias_depth = 0;
  // The problems that come first by line (in the order found within a
  // line), at most kMaxReportedProblems of them, as (line, order found,
  // text after "line N: ").
  struct Kept {
    int line;
    size_t order;
    std::string text;
  };
  std::vector<Kept> problems;
  // Every problem found, kept or not.
  size_t problem_count = 0;
  // A problem that stops decoding at once.
  Error fatal;

  void Problem(int line, std::string text);
  // Counts one decoded node; false (with `fatal` set) once aliases expand
  // the document far beyond its written size.
  bool Count() {
    ++decode_count;
    if (alias_depth > 0) ++alias_count;
    return CheckAliasing();
  }
  // Counts `n` nodes decoded inside an alias's target at once. The budget
  // only tightens as such nodes are counted one by one, so checking it at
  // the end gives the verdict of checking after each.
  bool CountAliased(int64_t n) {
    decode_count += n;
    alias_count += n;
    return CheckAliasing();
  }
  bool CheckAliasing() {
    if (alias_count > 100 && decode_count > 1000 &&
        static_cast<double>(alias_count) / static_cast<double>(decode_count) > AllowedAliasRatio(decode_count)) {
      Excessive();
      return false;
    }
    return true;
  }
  void Excessive();
  // The "yaml: unmarshal errors:" error of all problems, by line; the fatal
  // error when there is one; no error when clean.
  Error Result() const;
};

// Short texts recur in a document (single letters, "-", the names of a
// few kinds): a decoder makes each once and shares it among its
// occurrences, so that a long list of them costs a value per item rather
// than a text box per item. Texts are immutable once made, so the sharing
// is invisible to readers.
class TextCache {
 public:
  value::Value Text(std::string_view t) {
    if (t.size() > kLongest) return value::Value(t);
    // A small document is not worth the table.
    if (slots_.empty()) {
      if (++uncached_ <= kUncached) return value::Value(t);
      slots_.resize(kSlots);
    }
    value::Value& slot = slots_[std::hash<std::string_view>()(t) % kSlots];
    if (!slot.is_string() || slot.as_string_view() != t) slot = value::Value(t);
    return slot;
  }

 private:
  // What a std::string holds without the heap; a longer text costs its
  // bytes whatever is shared.
  static constexpr size_t kLongest = 15;
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kUncached = 256;
  size_t uncached_ = 0;
  std::vector<value::Value> slots_;
};

// Decodes `n` into a dynamic value. Returns false when decoding stopped on a
// fatal problem; other problems are recorded and decoding goes on.
bool DecodeInto(const Node& n, DecodeState& st, value::Value* out);

// Decodes the first document of `text` straight from the parser's events.
// False, with *out untouched, whenever the text is not a clean document
// that the tree decoder would read to the same value: the caller then
// takes the tree path for the exact result or error.
bool DecodeDirect(std::string_view text, value::Value* out);

// " `text`" as type errors quote a scalar, shortened past ten bytes.
std::string QuoteForTypeError(const Node& n);

}  // namespace zeltra::yaml::detail
