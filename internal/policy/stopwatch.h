// How the evaluators time an evaluation: the start is noted before any
// compiling, so a compile on a cache miss counts in the duration, and the
// result's EvaluatedAt is that start in UTC.
#pragma once

#include <chrono>

#include "pkg/timeutil/timeutil.h"

namespace zeltra::policy {

class Stopwatch {
 public:
  Stopwatch() : started_(timeutil::Time::NowUTC()), mono_(std::chrono::steady_clock::now()) {}

  const timeutil::Time& Started() const { return started_; }
  std::chrono::nanoseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mono_);
  }

 private:
  timeutil::Time started_;
  std::chrono::steady_clock::time_point mono_;
};

}  // namespace zeltra::policy
