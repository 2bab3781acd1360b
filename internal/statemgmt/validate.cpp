/*
 * Validates a parsed state file and gathers the problems into a sorted list instead of stopping at
 * the first. Issues counts the IDs across the file, reports duplicates, then runs the checks for
 * each declaration, which need those counts to resolve references. Validate wraps a non-empty list
 * in one error that carries both the readable text and the structured issues.
 */
#include "internal/statemgmt/validate.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/statemgmt/resolve.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

using textfmt::Sprintf;

std::string ValidationIssue::String() const {
  if (!decl_id.empty() && !field.empty()) return decl_id + " (" + field + "): " + message;
  if (!decl_id.empty()) return decl_id + ": " + message;
  return field + ": " + message;
}

std::string ValidationError::Text() const {
  if (issues.empty()) return "statemgmt: validation failed";
  // The parenthesis stays open until the plural is settled, giving "(1 issue):" or "(2 issues):".
  std::string s = Sprintf("statemgmt: validation failed (%d issue", issues.size());
  if (issues.size() != 1) s += "s";
  s += "):";
  for (const auto& i : issues) {
    s += "\n  • ";
    s += i.String();
  }
  return s;
}

Error ValidationError::ToError() const { return Error::WithPayload(Text(), *this); }

namespace {

// How many declarations have each ID; the IDs are the declarations' own
// texts, which outlive the check.
using IDCounts = std::unordered_map<std::string_view, size_t>;

// Appends to `out` and keeps going after a problem. Checks that depend on an earlier one are
// skipped when it failed, so an empty module name does not also produce an ID mismatch.
void CheckDeclaration(const Registry& registry, const Declaration& d, const IDCounts& ids, const IssueFilter& keep,
                      std::vector<ValidationIssue>* out) {
  auto add = [&](std::string field, std::string message) {
    // An empty filter keeps everything; otherwise the field name alone decides, before the issue
    // is stored.
    if (keep && !keep(field)) return;
    out->push_back({d.id, std::move(field), std::move(message)});
  };
  if (d.module.empty()) add("Module", "cannot be empty");
  if (d.name.empty()) add("Name", "cannot be empty");
  if (d.state.empty()) add("State", "cannot be empty");
  if (!d.module.empty() && !d.name.empty()) {
    std::string want = d.module + ":" + d.name;
    if (d.id != want) add("ID", Sprintf("%q does not match %q (Module:Name)", d.id, want));
  }
  // Stays null when the lookup fails, which turns off the state and parameter checks below.
  std::unique_ptr<Module> module;
  if (!d.module.empty()) {
    auto m = registry.Get(d.module);
    if (m.ok()) {
      module = std::move(*m);
    } else if (m.error().Is(ErrModuleNotFound)) {
      add("Module", Sprintf("module %q not registered", d.module));
    } else {
      add("Module", Sprintf("registry lookup failed: %v", m.error()));
    }
  }
  if (module && !d.state.empty()) {
    auto states = module->ValidStates();
    if (std::find(states.begin(), states.end(), d.state) == states.end()) {
      add("State", Sprintf("%q not valid for module %q (valid: %s)", d.state, d.module, strutil::Join(states, ", ")));
    }
  }
  for (auto key : kRequisiteKeys) {
    auto p = d.params.find(key);
    if (p == d.params.end()) continue;
    std::string field = "Params." + std::string(key);
    auto reqs = ParseRequisiteList(&p->second);
    for (auto& problem : reqs.problems) add(field, std::move(problem));
    for (const auto& ref : reqs.references) {
      // `ids` already covers the whole file, so a reference may point to a declaration further
      // down.
      if (!ids.count(ref)) add(field, Sprintf("reference %q not found in state file", ref));
    }
  }
  if (module) {
    if (const auto* v = dynamic_cast<const ValidatableModule*>(module.get())) {
      // The module sees what it would be given at run time.
      auto src = std::shared_ptr<const Declaration>(std::shared_ptr<const Declaration>(), &d);
      auto view = ModuleView(src);
      if (Error err = v->Validate(view.get())) add("Params", err.Message());
    }
  }
}

}  // namespace

Error Validator::Validate(const StateFile* file) const {
  std::vector<ValidationIssue> issues = Issues(file, nullptr);
  if (issues.empty()) return {};
  return ValidationError{std::move(issues)}.ToError();
}

std::vector<ValidationIssue> Validator::Issues(const StateFile* file, const IssueFilter& keep) const {
  if (file == nullptr) return {};
  const Registry& registry = registry_ ? *registry_ : DefaultRegistry();
  std::vector<ValidationIssue> issues;

  IDCounts counts;
  std::vector<std::string_view> order;  // IDs in first-seen order
  for (const auto& d : file->declarations) {
    if (!d) continue;
    // The keys are views into the declarations' own ID strings, so the file must stay unchanged
    // while the counts are in use.
    if (counts[d->id]++ == 0) order.push_back(d->id);
  }
  if (!keep || keep("ID")) {
    // One issue per repeated ID, not per occurrence: three declarations sharing an ID give a
    // single "appears 3 times".
    for (std::string_view id : order) {
      const size_t n = counts[id];
      if (n > 1)
        issues.push_back({std::string(id), "ID", Sprintf("declaration appears %d times; IDs must be unique", n)});
    }
  }
  for (const auto& d : file->declarations) {
    if (d) CheckDeclaration(registry, *d, counts, keep, &issues);
  }
  // Orders by ID, then field, then message, so the report does not depend on the order in which
  // the checks ran.
  std::stable_sort(issues.begin(), issues.end(), [](const ValidationIssue& a, const ValidationIssue& b) {
    if (a.decl_id != b.decl_id) return a.decl_id < b.decl_id;
    if (a.field != b.field) return a.field < b.field;
    return a.message < b.message;
  });
  return issues;
}

}  // namespace zeltra::statemgmt
