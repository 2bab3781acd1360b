// Trying again after a failure: the waits between attempts (Backoff) and
// the loop that makes the attempts and waits between them (Do).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::retry {

using Nanos = std::chrono::nanoseconds;

// How the wait grows from one failed attempt to the next.
enum class Growth {
  Doubling,  // Base, 2 × Base, 4 × Base, …
  Linear,    // Base, 2 × Base, 3 × Base, …
};

// The waits between attempts. A wait is never negative nor above Cap, and
// the arithmetic saturates instead of overflowing, however large the
// attempt number.
struct Backoff {
  // The first wait; not positive waits nothing at all.
  Nanos Base{0};
  // The longest wait; none by default.
  Nanos Cap = Nanos::max();
  retry::Growth Growth = retry::Growth::Doubling;

  // The wait after failed attempt n, counted from 1 (below 1 counts as 1):
  // min(Base × 2^(n-1), Cap) when doubling, min(Base × n, Cap) when linear.
  Nanos After(int64_t attempt) const;
};

// The back-off of the step engines unless told otherwise: doubling from
// 100 ms up to 30 s.
inline constexpr Nanos kDefaultBase = std::chrono::milliseconds(100);
inline constexpr Nanos kDefaultCap = std::chrono::seconds(30);

// Doubling from `base` up to `cap`, each one that is not positive replaced
// by its default.
Backoff WithDefaults(Nanos base, Nanos cap);

struct Policy {
  // Calls of the attempt at the most; not positive makes none.
  int64_t Attempts = 1;
  retry::Backoff Backoff;
};

// What an attempt tells Do: it is done (succeeded, or failed for good), or
// it may be tried again.
enum class Next { Stop, Again };

using AttemptFunc = std::function<Next(int64_t attempt)>;

// Calls fn(1), fn(2), … until one says Stop or policy.Attempts calls are
// made. After a call that says Again and is not the last, waits
// policy.Backoff.After(n) on `ctx` through `sleep` (the context's own wait
// when unset). When a wait ends with an error (the context ended), no
// further call is made and that error is returned; otherwise none. What
// the attempts achieved is theirs to record: Do only counts and waits.
Error Do(const context::Context& ctx, const Policy& policy, const context::SleepFunc& sleep, const AttemptFunc& fn);

}  // namespace zeltra::retry
