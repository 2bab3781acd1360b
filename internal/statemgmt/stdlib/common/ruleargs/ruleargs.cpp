/*
 * Turns a declared rule into an argument list, from a string or a list, and refuses it at the
 * first argument that fails a check.
 */
#include "internal/statemgmt/stdlib/common/ruleargs/ruleargs.h"

#include <sstream>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::ruleargs {

Result<std::vector<std::string>> Parse(const value::Value& v, const ArgCheck& extra) {
  std::vector<std::string> args;
  if (v.is_string()) {
    std::istringstream in(v.as_string());
    std::string w;
    while (in >> w) args.push_back(w);
  } else if (v.is_list()) {
    const auto& l = v.as_list();
    for (size_t i = 0; i < l.size(); ++i) {
      if (!l[i].is_string()) return Errorf("element %d: expected string, got %s", i, textfmt::TypeName(l[i]));
      args.push_back(l[i].as_string());
    }
  } else {
    return Errorf("expected a string or a list of strings, got %s", textfmt::TypeName(v));
  }
  if (args.empty()) return Error::New("empty");
  for (const auto& a : args) {
    if (kit::TrimSpace(a).empty()) return Error::New("empty argument");
    // Splitting a string already consumes line breaks, so this matters for list elements, which
    // are taken unchanged.
    if (a.find_first_of("\r\n") != std::string::npos) return Errorf("argument %q contains a newline", a);
    // Runs last for each argument, so extra does not see a blank one or one with a line break.
    if (extra) ZELTRA_TRY(extra(a));
  }
  return args;
}

}  // namespace zeltra::statemgmt::stdlib::common::ruleargs
