// The policies an engine evaluates, by ID. The table owns its records:
// it stores a copy of every policy registered and hands out copies, so no
// caller ever holds a stored record and a caller may change what it got
// without a lock.
#pragma once

#include <string_view>

#include "internal/policy/policy.h"
#include "pkg/byname/byname.h"

namespace zeltra::policy {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validate's error unchanged; a second policy with an ID already held
  // fails with "policy: duplicate id: policy %q" and the first stays.
  // Policies are never replaced or removed.
  Error RegisterPolicy(const Policy& p);

  // A copy of the stored policy; "policy: not found: policy %q".
  Result<Policy> GetPolicy(std::string_view id) const;

 private:
  byname::Registry<Policy> policies_;
  // Sets and bindings have no operations yet; they stay empty.
  byname::Registry<PolicySet> sets_;
  byname::Registry<Binding> bindings_;
};

}  // namespace zeltra::policy
