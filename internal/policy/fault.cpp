/*
 * Turns a fault's text into an error that callers match with ErrInvalidPolicy.
 */
#include "internal/policy/fault.h"

namespace zeltra::policy {

Error FaultError(std::string_view evaluator, std::string_view what) {
  return textfmt::Errorf("%w: %s evaluate panic: %v", ErrInvalidPolicy, evaluator, what);
}

}  // namespace zeltra::policy
