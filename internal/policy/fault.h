// What an evaluator does with an unexpected fault (an exception out of a
// rule, the expression evaluator or the query evaluator, memory running out
// included): it becomes an error of the policy, "policy: invalid policy:
// <evaluator> evaluate panic: <what>", instead of ending the process.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "internal/policy/policy.h"
#include "pkg/errors/errors.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

// The error for a fault of `evaluator` ("builtin", "cel", "opa").
Error FaultError(std::string_view evaluator, std::string_view what);

// fn()'s result, or FaultError for an exception it throws.
template <class T, class Fn>
Result<T> CatchFaults(std::string_view evaluator, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    return FaultError(evaluator, e.what());
  } catch (...) {
    return FaultError(evaluator, "unknown exception");
  }
}

}  // namespace zeltra::policy
