/*
 * Splits and checks dotted event names, converts severities to and from text, and serves fixed
 * tables of categories, audit fields and event types. Each table is a function-local static, built
 * on the first call and returned by reference. The index by category is built from the other two
 * lists, so a new event type is added in one place and appears in both views.
 */
#include "internal/events/events.h"

#include <algorithm>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::events {
namespace {

// Indexed by the numeric value of Severity, and UnmarshalText casts the index back, so the order
// must match the enum.
constexpr std::string_view kSeverityNames[] = {"unknown", "debug", "info", "warn", "error", "critical"};

// Explicit ranges keep the test independent of the locale, which std::isalnum would not.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

const std::vector<Category>& KnownCategories() {
  static const std::vector<Category> known = {CategoryAgent, CategoryJob,    CategoryState,   CategorySystem,
                                              CategoryUser,  CategoryPolicy, CategoryRunbook, CategoryGitOps};
  return known;
}

bool Category::IsKnown() const {
  const auto& known = KnownCategories();
  return std::find(known.begin(), known.end(), *this) != known.end();
}

Category EventType::Category() const {
  size_t dot = name_.find('.');
  // The namespace prefix is needed because inside EventType the plain name Category means this
  // method.
  if (dot == std::string::npos || dot == 0) return events::Category();
  return events::Category(std::string_view(name_).substr(0, dot));
}

std::string EventType::Subtype() const {
  size_t dot = name_.find('.');
  // For "agent." the start equals the length, which substr accepts and answers with an empty
  // string.
  return dot == std::string::npos ? std::string() : name_.substr(dot + 1);
}

// "agent..x" fails on its empty second element, and an empty name fails on its first. "webhook"
// passes the character check but has just one element.
bool EventType::IsValid() const {
  size_t elements = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name_.find('.', start);
    std::string_view part = std::string_view(name_).substr(start, dot == std::string::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsNameChar)) return false;
    ++elements;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}

// The underlying type is unsigned, so there is no lower bound to test.
bool IsValid(Severity s) { return static_cast<uint8_t>(s) <= static_cast<uint8_t>(Severity::Critical); }

std::string String(Severity s) {
  // Must come before the table lookup, which would otherwise read past its end.
  if (!IsValid(s)) return Sprintf("severity(%d)", static_cast<int>(s));
  return std::string(kSeverityNames[static_cast<uint8_t>(s)]);
}

Result<std::string> MarshalText(Severity s) {
  if (!IsValid(s)) return Errorf("events: severity %d out of range", static_cast<int>(s));
  return String(s);
}

Result<Severity> UnmarshalText(std::string_view text) {
  for (size_t i = 0; i < std::size(kSeverityNames); ++i) {
    if (text == kSeverityNames[i]) return static_cast<Severity>(i);
  }
  return Errorf("events: unknown severity %q", text);
}

const std::set<std::string>& AuditFields() {
  static const std::set<std::string> fields = {"actor", "action", "resource", "resource_type", "outcome", "reason"};
  return fields;
}

const std::vector<EventType>& CanonicalTypes() {
  static const std::vector<EventType> types = [] {
    // One row per category, in table order.
    const std::vector<std::vector<const char*>> rows = {
        {"agent.connect", "agent.disconnect", "agent.heartbeat", "agent.heartbeat_failed", "agent.error"},
        {"job.start", "job.complete", "job.fail", "job.output"},
        {"state.apply.start", "state.apply.done", "state.apply.fail", "state.change", "state.drift"},
        {"system.startup", "system.shutdown", "system.error", "system.rebooted"},
        {"user.login", "user.command", "user.error"},
        {"policy.pass", "policy.violation"},
        {"runbook.execute.start", "runbook.execute.done", "runbook.execute.fail", "runbook.step.start",
         "runbook.step.done", "runbook.step.fail", "runbook.step.skip"},
    };
    std::vector<EventType> out;
    for (const auto& row : rows) {
      for (const char* name : row) out.emplace_back(name);
    }
    return out;
  }();
  return types;
}

const std::map<Category, std::vector<EventType>>& CanonicalByCategory() {
  static const std::map<Category, std::vector<EventType>> index = [] {
    std::map<Category, std::vector<EventType>> out;
    // Every known category is present, with an empty list when it has no
    // canonical types.
    for (const Category& c : KnownCategories()) out[c];
    // Using [] would add a key for an unlisted category, so the index matches KnownCategories only
    // while every canonical type starts with a known one.
    for (const EventType& t : CanonicalTypes()) out[t.Category()].push_back(t);
    return out;
  }();
  return index;
}

}  // namespace zeltra::events
