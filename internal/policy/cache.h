// The compile cache each evaluator keeps: compiled forms by policy ID and
// the SHA-256 of the code, so a policy is compiled once however often (and
// by however many threads) it is evaluated, and a changed code under the
// same ID is compiled anew. Only successful compiles are kept; entries are
// never removed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/policy/policy.h"
#include "pkg/digest/digest.h"
#include "pkg/errors/errors.h"

namespace zeltra::policy {

// The policy's ID, ":" and the 64 lower-case hexadecimal digits of the
// SHA-256 of its code.
std::string CacheKey(const Policy& p);

template <class Compiled>
class CompileCache {
 public:
  using Ptr = std::shared_ptr<const Compiled>;

  // The key's digest is readied here, with the evaluator, so that the
  // first evaluation's duration (which includes its compile, and so the
  // key) does not carry OpenSSL's setup.
  CompileCache() { digest::PrepareSha256(); }

  // The cached form of `p`, or what `compile()` makes of it. The mutex is
  // held from the lookup through the compile and the insertion, so
  // concurrent callers wait for one compile instead of each running their
  // own; it is released on every way out, a fault of `compile` included.
  template <class CompileFn>
  Result<Ptr> Get(const Policy& p, CompileFn&& compile) {
    std::lock_guard<std::mutex> lock(mu_);
    // A hit is found by the ID and the code itself, so an evaluation does
    // not hash the code: equal code is what an equal digest stands for.
    if (auto ids = by_id_.find(p.ID); ids != by_id_.end()) {
      for (const auto& [code, compiled] : ids->second) {
        if (code == p.Code) return compiled;
      }
    }
    std::string key = CacheKey(p);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    Result<Ptr> made = compile();
    if (made.ok()) {
      entries_.emplace(std::move(key), *made);
      by_id_[p.ID].emplace_back(p.Code, *made);
    }
    return made;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Ptr> entries_;                                                  // by CacheKey
  std::map<std::string, std::vector<std::pair<std::string, Ptr>>, std::less<>> by_id_;  // ID -> (code, compiled)
};

}  // namespace zeltra::policy
