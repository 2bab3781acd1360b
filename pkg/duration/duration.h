// Duration texts such as "1h30m", "1.5s", "250ms" or "-2m": sequences of
// decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// ms, s, m, h), with an optional leading sign. They appear in configuration
// files and in messages, and print back in the canonical form "1h30m0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::duration {

// Reads a duration text. "0" alone needs no unit. Errors:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; an out-of-range value is an
// invalid duration.
Result<std::chrono::nanoseconds> Parse(std::string_view text);

// The canonical text: "1h30m0s", "1m30s", "1.5s", "1.5ms", "1.5µs",
// "100ns", "0s", "-1m30s". Hours are the largest unit.
std::string Format(std::chrono::nanoseconds d);

}  // namespace zeltra::duration
