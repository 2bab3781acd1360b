/*
 * Builds the arguments for a systemctl show query and reduces its key=value output to whether a
 * unit exists, is active and is enabled. LoadState decides first, and the other two properties are
 * read only for a loaded unit. Unknown states are errors and not guesses.
 */
#include "internal/statemgmt/stdlib/common/systemctl/systemctl.h"

#include <map>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::systemctl {

std::vector<std::string> ShowArgs(const std::string& unit) {
  return {"show", unit, "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState"};
}

Result<UnitStatus> ParseShow(std::string_view unit, std::string_view text) {
  std::map<std::string, std::string, std::less<>> props;
  for (std::string_view piece : strutil::Split(text, "\n")) {
    std::string_view line = strutil::TrimSpace(piece);
    if (line.empty()) continue;
    // Splits at the first equals sign, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return textfmt::Errorf("systemctl show: unexpected line %q", line);
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto load = props.find("LoadState");
  if (load == props.end()) return textfmt::Errorf("systemctl show: missing LoadState for %s", unit);
  UnitStatus st;
  const std::string& ls = load->second;
  if (ls == "masked") {
    st.exists = true;
    return st;
  }
  // These states are a valid answer, a unit that does not exist, and not a parse error.
  if (ls == "not-found" || ls == "bad-setting" || ls == "error") return st;
  if (ls != "loaded") return textfmt::Errorf("systemctl show: unknown LoadState %q for %s", ls, unit);
  st.exists = true;
  auto active = props.find("ActiveState");
  // Only the exact word counts: "activating" or a missing property gives false.
  st.active = active != props.end() && active->second == "active";
  // Stays empty when the property is missing, which kOff lists as not enabled.
  std::string ufs;
  if (auto it = props.find("UnitFileState"); it != props.end()) ufs = it->second;
  static const char* const kOn[] = {"enabled", "enabled-runtime", "alias", "static", "indirect"};
  static const char* const kOff[] = {"disabled", "linked",    "linked-runtime", "masked",
                                     "masked-runtime", "generated", "transient", ""};
  for (const char* v : kOn) {
    if (ufs == v) {
      st.enabled = true;
      return st;
    }
  }
  for (const char* v : kOff) {
    if (ufs == v) return st;
  }
  return textfmt::Errorf("systemctl show: unknown UnitFileState %q for %s", ufs, unit);
}

}  // namespace zeltra::statemgmt::stdlib::common::systemctl
