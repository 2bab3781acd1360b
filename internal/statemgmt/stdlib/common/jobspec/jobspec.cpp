/*
 * Validates a job declaration before use: CheckID looks at its name, CheckStateParams at which
 * parameters go with its state. Both return an empty Error on success, and a parameter holding
 * only blanks counts as not set.
 */
#include "internal/statemgmt/stdlib/common/jobspec/jobspec.h"

#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::jobspec {
namespace {

bool isBlank(std::string_view s) { return kit::TrimSpace(s).empty(); }

}  // namespace

Error CheckID(std::string_view id, std::string_view kind) {
  bool ok = !id.empty() && id[0] != '#' && id.find_first_of("\r\n") == std::string_view::npos;
  if (!ok) return textfmt::Errorf("invalid %s identifier %q (no newlines; must not start with '#')", kind, id);
  // back() needs a non-empty id, which the check above has ensured.
  if (id.back() == ' ' || id.back() == '\t') {
    return textfmt::Errorf("invalid %s identifier %q (must not end in a blank or tab)", kind, id);
  }
  return {};
}

Error CheckStateParams(std::string_view state, const std::vector<Param>& params) {
  // Collects every offending name, so one error lists them all, as in "[command time]"; the
  // present branch stops at the first blank one.
  if (state == "absent") {
    std::string list;
    for (const auto& [name, text] : params) {
      if (!isBlank(text)) list += (list.empty() ? "" : " ") + std::string(name);
    }
    if (!list.empty()) return textfmt::Errorf("state=absent cannot carry attribute params: [%s]", list);
    return {};
  }
  if (state == "present") {
    for (const auto& [name, text] : params) {
      if (isBlank(text)) return Error::New("state=present requires " + std::string(name));
    }
    return {};
  }
  return textfmt::Errorf("invalid state %q", state);
}

}  // namespace zeltra::statemgmt::stdlib::common::jobspec
