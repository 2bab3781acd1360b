/*
 * Checks a policy before trying to add it, so a bad record with a held ID gets the validation
 * error, and wraps sentinels for a taken or missing ID.
 */
#include "internal/policy/registry.h"

#include <optional>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

Error Registry::RegisterPolicy(const Policy& p) {
  ZELTRA_TRY(p.Validate());
  if (!policies_.Add(p.ID, p)) return Errorf("%w: policy %q", ErrDuplicateID, p.ID);
  return {};
}

Result<Policy> Registry::GetPolicy(std::string_view id) const {
  std::optional<Policy> p = policies_.Find(id);
  if (!p) return Errorf("%w: policy %q", ErrPolicyNotFound, id);
  return std::move(*p);
}

}  // namespace zeltra::policy
