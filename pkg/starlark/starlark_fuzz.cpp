// libFuzzer target: parse and run arbitrary source under a small budget, on
// a thread with a small stack (so that deep input meets the stack checks
// rather than the main thread's ample room).
// scripts/fuzz.sh builds and runs it from its seeds: long chains and deep
// nesting written into <build>/fuzz/starlark_seeds by the build (see
// CMakeLists.txt), and the programs in fuzz_seeds/ beside this file (loops,
// recursion, deep and cyclic data).
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/starlark/starlark.h"

namespace {

void Run(std::string_view src) {
  using namespace zeltra::starlark;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 20);
  pthread_t t;
  if (pthread_create(
          &t, &attr,
          [](void* p) -> void* {
            Run(*static_cast<std::string_view*>(p));
            return nullptr;
          },
          &src) == 0) {
    pthread_join(t, nullptr);
  } else {
    Run(src);
  }
  pthread_attr_destroy(&attr);
  return 0;
}
