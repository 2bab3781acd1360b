// libFuzzer target: parse and run arbitrary source under a small budget.
// Build with clang (-fsanitize=fuzzer); the binary lands in <build>/tests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/starlark/starlark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zeltra::starlark;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  Thread th("fuzz");
  th.print = [](Thread&, std::string_view) {};
  th.SetMaxSteps(20000);
  th.SetMemoryLimit(1 << 20);
  FileOptions opts;
  opts.allow_while = true;
  opts.allow_toplevel_control = true;
  opts.allow_global_reassign = true;
  opts.allow_recursion = true;
  (void)ExecFile(th, "fuzz.star", src, {}, opts);
  return 0;
}
