// The vocabulary of events that webhook subscriptions name: categories,
// event types, severities, the standard fields of an audit event, and the
// canonical event types by category. Constants and tables only; the tables
// are built once, on first use, and never change afterwards.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::events {

// The part of the system an event comes from.
class Category {
 public:
  Category() = default;
  explicit Category(std::string_view name) : name_(name) {}

  // One of the eight known categories (KnownCategories).
  bool IsKnown() const;
  const std::string& String() const { return name_; }

  auto operator<=>(const Category&) const = default;

 private:
  std::string name_;
};

inline const Category CategoryAgent{"agent"};
inline const Category CategoryJob{"job"};
inline const Category CategoryState{"state"};
inline const Category CategorySystem{"system"};
inline const Category CategoryUser{"user"};
inline const Category CategoryPolicy{"policy"};
inline const Category CategoryRunbook{"runbook"};
inline const Category CategoryGitOps{"gitops"};

// The known categories in their order of declaration.
const std::vector<Category>& KnownCategories();

// A dotted event name whose first element is its category
// ("agent.heartbeat_failed", "runbook.step.skip").
class EventType {
 public:
  EventType() = default;
  explicit EventType(std::string_view name) : name_(name) {}

  // The text before the first "."; empty for a name without a dot or one
  // that starts with a dot.
  events::Category Category() const;
  // The text after the first "." ("step.skip" of "runbook.step.skip");
  // empty without a dot.
  std::string Subtype() const;
  // At least two non-empty elements joined by ".", each of lower-case
  // ASCII letters, digits and "_". The category need not be known
  // ("webhook.test" is valid).
  bool IsValid() const;
  const std::string& String() const { return name_; }

  auto operator<=>(const EventType&) const = default;

 private:
  std::string name_;
};

// How grave an event is.
enum class Severity : uint8_t {
  Unknown = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
  Critical = 5,
};

// 0 to 5.
bool IsValid(Severity s);
// "unknown", "debug", "info", "warn", "error", "critical"; "severity(%d)"
// above 5.
std::string String(Severity s);
// The name of 0 to 5; "events: severity %d out of range" above.
Result<std::string> MarshalText(Severity s);
// One of the six names, exactly; "events: unknown severity %q" otherwise.
Result<Severity> UnmarshalText(std::string_view text);

// "actor", "action", "resource", "resource_type", "outcome", "reason".
const std::set<std::string>& AuditFields();

// The thirty canonical event types in table order (by category, in the
// order of KnownCategories; "gitops" has none).
const std::vector<EventType>& CanonicalTypes();

// Every known category, each with its canonical types in table order
// (an empty list for "gitops").
const std::map<Category, std::vector<EventType>>& CanonicalByCategory();

}  // namespace zeltra::events
