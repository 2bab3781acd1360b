// Bookkeeping shared by the value decoder and the record decoder: collected
// problems and the alias expansion budget. Private to the yaml component.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

struct DecodeState {
  int64_t decode_count = 0;
  int64_t alias_count = 0;
  int alias_depth = 0;
  // Problems as (line, text after "line N: "), reported together.
  std::vector<std::pair<int, std::string>> problems;
  // A problem that stops decoding at once.
  Error fatal;

  void Problem(int line, std::string text) { problems.emplace_back(line, std::move(text)); }
  // Counts one decoded node; false (with `fatal` set) once aliases expand
  // the document far beyond its written size.
  bool Count();
  // The "yaml: unmarshal errors:" error of all problems, by line; the fatal
  // error when there is one; no error when clean.
  Error Result() const;
};

// Decodes `n` into a dynamic value. Returns false when decoding stopped on a
// fatal problem; other problems are recorded and decoding goes on.
bool DecodeInto(const Node& n, DecodeState& st, value::Value* out);

// " `text`" as type errors quote a scalar, shortened past ten bytes.
std::string QuoteForTypeError(const Node& n);

}  // namespace zeltra::yaml::detail
