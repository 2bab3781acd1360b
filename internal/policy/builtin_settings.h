// The settings of a built-in rule document, read as the rules expect: keys
// without regard to letter case, null as "not given", a wrongly typed value
// as an error naming the setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::policy {

class RuleSettings {
 public:
  // A JSON object (numbers as floats); the JSON null reads as an object
  // with no keys. Errors: the decoder's text, or "want a JSON object, got
  // list" (or string, number, bool).
  static Result<RuleSettings> Decode(std::string_view code);

  // The value under `key` compared without regard to letter case
  // (value::FindFold: the exact spelling first); null when absent.
  const value::Value* Find(std::string_view key) const;

  // A text setting; `def` when absent, null or empty. Error: "setting %q:
  // want a string, got number".
  Result<std::string> String(std::string_view key, std::string def = "") const;
  // A list of texts; empty when absent or null (a null element reads as
  // ""). Errors: "setting %q: want a list of strings, got string",
  // "setting %q: element %d: want a string, got number".
  Result<std::vector<std::string>> Strings(std::string_view key) const;
  // A number; `def` when absent or null. Error: "setting %q: want a
  // number, got string".
  Result<double> Number(std::string_view key, double def = 0) const;

 private:
  value::Map doc_;
};

// A JSON kind as the messages name it: "null", "bool", "number", "string",
// "list", "object".
std::string_view JSONKind(const value::Value& v);

}  // namespace zeltra::policy
