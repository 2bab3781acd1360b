// Internal to the test runner: the `assert` namespace of test files.
#pragma once

#include "pkg/starlark/starlark.h"

namespace zeltra::module::testing {

namespace sl = ::zeltra::starlark;

// The frozen namespace value, made once per process.
const sl::Value& AssertNamespace();

}  // namespace zeltra::module::testing
