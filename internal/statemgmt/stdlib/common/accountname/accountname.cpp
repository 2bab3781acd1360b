/*
 * Checks a name by hand against the form in kNamePattern: length first, then the stricter first
 * character, then every character.
 */
#include "internal/statemgmt/stdlib/common/accountname/accountname.h"

#include <cctype>

namespace zeltra::statemgmt::stdlib::common::accountname {

bool Valid(std::string_view n) {
  // Must come first, since n[0] is read next.
  if (n.empty() || n.size() > 32) return false;
  if (!(std::islower(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (unsigned char c : n) {
    if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace zeltra::statemgmt::stdlib::common::accountname
