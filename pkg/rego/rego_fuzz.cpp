// libFuzzer target: any module text either compiles or fails with an error,
// and a compiled module is evaluated under a short deadline and a modest
// memory limit; nothing may crash. Seeds for it are written into
// <build>/fuzz/rego_seeds by the build (see CMakeLists.txt).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/rego/rego.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zeltra::rego::Options opts;
  opts.max_memory_bytes = 64 << 20;
  auto q = zeltra::rego::Prepare("data", {{"fuzz.rego", text}}, opts);
  if (q.ok()) {
    auto [ctx, cancel] = zeltra::context::WithTimeout(zeltra::context::Context(), std::chrono::milliseconds(100));
    (void)q->Eval(zeltra::rego::Value::MakeObject({}), ctx);
    cancel();
  }
  return 0;
}
