#include "pkg/retry/retry.h"

#include <algorithm>

namespace zeltra::retry {

Nanos Backoff::After(int64_t attempt) const {
  if (Base <= Nanos::zero()) return Nanos::zero();
  const int64_t n = std::max<int64_t>(attempt, 1);
  Nanos d = Base;
  if (Growth == retry::Growth::Linear) {
    d = n > Nanos::max().count() / Base.count() ? Nanos::max() : Base * n;
  } else {
    // Doubling stops at the cap (at the latest when it saturates), so the
    // loop is short whatever the attempt number.
    for (int64_t i = 1; i < n && d < Cap; ++i) d = d > Nanos::max() / 2 ? Nanos::max() : d * 2;
  }
  return std::max(std::min(d, Cap), Nanos::zero());
}

Backoff WithDefaults(Nanos base, Nanos cap) {
  return Backoff{.Base = base > Nanos::zero() ? base : kDefaultBase, .Cap = cap > Nanos::zero() ? cap : kDefaultCap};
}

Error Do(const context::Context& ctx, const Policy& policy, const context::SleepFunc& sleep, const AttemptFunc& fn) {
  for (int64_t attempt = 1; attempt <= policy.Attempts; ++attempt) {
    if (fn(attempt) == Next::Stop || attempt == policy.Attempts) return {};
    if (Error err = context::SleepWith(sleep, ctx, policy.Backoff.After(attempt))) return err;
  }
  return {};
}

}  // namespace zeltra::retry
