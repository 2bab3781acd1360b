#include "internal/statemgmt/stdlib/common/devpath/devpath.h"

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
  if (d.substr(0, 5) != "/dev/" || !AllIn(d.substr(5), "/_.+-")) return false;
  size_t start = 0;
  while (start <= d.size()) {
    size_t slash = d.find('/', start);
    if (slash == std::string_view::npos) slash = d.size();
    auto c = d.substr(start, slash - start);
    if (c == "." || c == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace zeltra::statemgmt::stdlib::common::devpath
