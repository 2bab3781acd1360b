/*
 * Joins policy ID and code digest, so changed code gets another key.
 */
#include "internal/policy/cache.h"

#include "pkg/digest/digest.h"

namespace zeltra::policy {

std::string CacheKey(const Policy& p) { return p.ID + ":" + digest::Sha256Hex(p.Code); }

}  // namespace zeltra::policy
