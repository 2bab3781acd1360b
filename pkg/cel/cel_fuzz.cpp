// libFuzzer target: any text either compiles or fails with an error, and a
// compiled program finishes within its budgets; nothing may crash. Seeds
// for it are written into <build>/fuzz/cel_seeds by the build (see
// CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/cel/cel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zeltra::cel::Env env(zeltra::cel::Options{.cost_limit = 100000});
  (void)env.Declare("x", zeltra::cel::Type::Map(zeltra::cel::Type::String(), zeltra::cel::Type::Dyn()));
  zeltra::cel::Activation act;
  act.Bind("x", zeltra::cel::Value::Map({{zeltra::cel::Value::String("a"), zeltra::cel::Value::Int(1)}}));
  for (bool check : {true, false}) {
    auto prog = check ? env.Compile(text) : env.CompileUnchecked(text);
    if (prog.ok()) (void)prog->Eval(act);
  }
  return 0;
}
