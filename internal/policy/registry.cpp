#include "internal/policy/registry.h"

#include <mutex>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

Error Registry::RegisterPolicy(const Policy& p) {
  ZELTRA_TRY(p.Validate());
  std::unique_lock lock(mu_);
  if (policies_.contains(p.ID)) return Errorf("%w: policy %q", ErrDuplicateID, p.ID);
  policies_.emplace(p.ID, p);
  return {};
}

Result<Policy> Registry::GetPolicy(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return Errorf("%w: policy %q", ErrPolicyNotFound, id);
  return it->second;
}

}  // namespace zeltra::policy
