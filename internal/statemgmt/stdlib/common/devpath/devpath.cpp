/*
 * Checks names and device paths character by character; ValidDevicePath adds the prefix and
 * component rules on top of AllIn.
 */
#include "internal/statemgmt/stdlib/common/devpath/devpath.h"

#include "pkg/strutil/strutil.h"

namespace zeltra::statemgmt::stdlib::common::devpath {

bool AllIn(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidDevicePath(std::string_view d) {
  // The prefix test must come first, as substr(5) throws on a shorter string.
  if (d.substr(0, 5) != "/dev/" || !AllIn(d.substr(5), "/_.+-")) return false;
  // Whole components are compared, so "/dev/a..b" passes.
  for (std::string_view c : strutil::Split(d, "/")) {
    if (c == "." || c == "..") return false;
  }
  return true;
}

}  // namespace zeltra::statemgmt::stdlib::common::devpath
