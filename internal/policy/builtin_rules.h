// The rule table of the built-in evaluator and the terms its rules share.
// Internal to the policy component.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/policy/builtin.h"
#include "internal/policy/builtin_settings.h"

namespace zeltra::policy {

// Builds a rule from its document's settings; `name` is the rule's name
// (for the violations and for the messages that name it).
using RuleBuilder = Result<CompiledRule> (*)(std::string_view name, const RuleSettings& settings);

struct RuleEntry {
  std::string_view name;
  RuleBuilder build;
};

// The thirteen rules, in their fixed order. Checked for duplicate names when
// first used (a duplicate is a fault of this program and stops it).
std::span<const RuleEntry> RuleTable();

// The time-window rule (timewindow.cpp).
Result<CompiledRule> BuildTimeWindow(std::string_view name, const RuleSettings& settings);

// A violation of rule `name` at the policy's severity.
audit::Violation Finding(std::string_view name, audit::Severity severity, std::string message, std::string path,
                         std::string expected, std::string actual);

}  // namespace zeltra::policy
