// Helpers the evaluator tests share.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "pkg/json/json.h"
#include "pkg/value/value.h"

namespace zeltra::policy::testing {

// An input map from JSON text (numbers as floats, as --input decodes them);
// text that is no JSON fails the running test and gives an empty map.
inline value::Map Obj(std::string_view json) {
  auto v = json::Decode(json, {.numbers_as_float = true});
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() && v->is_map() ? v->as_map() : value::Map{};
}

}  // namespace zeltra::policy::testing
