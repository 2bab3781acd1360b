// cel-eval EXPR [BINDINGS_JSON]: compiles the expression with every binding
// declared as dyn, evaluates it and prints the result as JSON; on failure
// prints the error text and exits 1.
#include <cstdio>
#include <string>

#include "pkg/cel/cel.h"
#include "pkg/json/json.h"

namespace {
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return Fail("usage: cel-eval EXPR [BINDINGS_JSON]");
  zeltra::value::Value bindings = zeltra::value::Value::MakeMap();
  if (argc == 3) {
    auto b = zeltra::json::Decode(argv[2]);
    if (!b.ok()) return Fail("bindings: " + b.error().Message());
    if (!b->is_map()) return Fail("bindings: must be a JSON object");
    bindings = *b;
  }
  zeltra::cel::Env env;
  zeltra::cel::Activation act;
  for (const auto& [name, v] : bindings.as_map()) {
    if (auto err = env.Declare(name, zeltra::cel::Type::Dyn())) return Fail(err.Message());
    act.Bind(name, zeltra::cel::FromNative(v));
  }
  auto prog = env.Compile(argv[1]);
  if (!prog.ok()) return Fail(prog.error().Message());
  auto v = prog->Eval(act);
  if (!v.ok()) return Fail(v.error().Message());
  auto native = zeltra::cel::ToNative(*v);
  if (!native.ok()) return Fail(native.error().Message());
  auto text = zeltra::json::Encode(*native);
  if (!text.ok()) return Fail(text.error().Message());
  std::printf("%s\n", text->c_str());
  return 0;
}
