// Values by name for the kind tables a program fills as it starts (step
// kinds, verifiers, executors, module factories, policies …) and reads
// from many threads afterwards. The owner keeps its own checks and error
// texts; the table keeps the map and the lock.
//
// A name registered twice is refused by Add (the first value stays, and
// the refusal must be looked at). Set is for the tables whose rule is
// that a later registration replaces an earlier one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::byname {

template <class T>
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores `v` under `name`; false, keeping the first value, when the name
  // is already taken.
  [[nodiscard]] bool Add(std::string_view name, T v) {
    std::unique_lock lock(mu_);
    return items_.try_emplace(std::string(name), std::move(v)).second;
  }

  // Stores `v` under `name`, replacing any earlier value.
  void Set(std::string_view name, T v) {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(std::string(name), std::move(v));
  }

  // A copy of the value under `name`; nothing when there is none. The copy
  // is used outside the lock, so a value may itself use the table.
  std::optional<T> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  bool Has(std::string_view name) const {
    std::shared_lock lock(mu_);
    return items_.find(name) != items_.end();
  }

  // Every name, in byte order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const auto& [name, v] : items_) names.push_back(name);
    return names;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, T, std::less<>> items_;
};

}  // namespace zeltra::byname
