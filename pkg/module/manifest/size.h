// The size and rate texts of manifest settings ("1.5MiB", "100/m"), read
// again by the capabilities when they are built. The messages are bare:
// callers prefix them with the setting's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::module::manifest {

// A byte count: a decimal number and a unit (GiB, MiB, KiB, GB, MB, KB, B,
// in any case; the decimal units are powers of 1024 too), truncated toward
// zero, or a plain decimal integer. Errors quote the text as given:
//   "empty size", "size %q has a unit but no number", "size %q: <number
//   error>", "size %q must be >= 0", "size %q: unrecognised unit or value".
// A number with no finite byte count in 64 bits (inf, nan, beyond 8 EiB)
// fails with "size %q: <number error>" too.
Result<int64_t> ParseSize(std::string_view text);

struct Rate {
  int64_t Count = 0;
  std::chrono::nanoseconds Period{0};
};

// "<count>/<unit>": a non-negative decimal count, then s/sec/second,
// m/min/minute or h/hr/hour (any case, blanks allowed around both parts).
// Errors: "rate %q must be <n>/<s|m|h>", "rate %q: count must be a
// non-negative integer", "rate %q: unit must be s, m, or h".
Result<Rate> ParseRate(std::string_view text);

}  // namespace zeltra::module::manifest
