// libFuzzer target: parse and execute arbitrary template text over a fixed
// data value. Any crash, sanitizer report or hang is a bug; errors are fine.
// Seeds for it are written into <build>/fuzz/tmpl_seeds by the build (see
// CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/tmpl/tmpl.h"

namespace {

using zeltra::Result;
using zeltra::tmpl::Function;
using zeltra::tmpl::Type;
using zeltra::value::List;
using zeltra::value::Map;
using zeltra::value::Value;

const Value& Data() {
  static const Value* data = new Value(Map{
      {"s", "text"},
      {"n", 42},
      {"f", 2.5},
      {"b", true},
      {"z", nullptr},
      {"l", List{1, "two", List{3.0, false}, Map{{"k", "v"}}}},
      {"m", Map{{"a", 1}, {"b", List{}}, {"c", Map{}}, {"d", nullptr}}},
      {"big", Value::MakeUint(18446744073709551615ull)},
  });
  return *data;
}

zeltra::tmpl::FuncMap Funcs() {
  zeltra::tmpl::FuncMap m;
  m.emplace("up", Function({Type::String}, [](std::span<const Value> a) -> Result<Value> {
              return a[0];
            }));
  m.emplace("pair", Function({Type::Int, Type::List}, [](std::span<const Value> a) -> Result<Value> {
              return Value(List{a[0], a[1]});
            }));
  m.emplace("any", Function([](std::span<const Value> a) -> Result<Value> {
              return a.empty() ? Value() : a.back();
            }));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  zeltra::tmpl::Template t("fuzz");
  zeltra::tmpl::Limits limits;
  limits.max_output = 1 << 20;
  limits.max_steps = 200000;
  limits.max_template_depth = 200;
  // Texts returned by functions are bounded in total, not per step: at the
  // default the formatting of one input may run for tens of seconds in the
  // instrumented build, which the fuzzer would report as a hang.
  limits.max_exec_memory = 16 << 20;
  t.SetLimits(limits);
  t.Funcs(Funcs());
  switch (bytes[0] % 3) {
    case 0: t.SetMissingKey(zeltra::tmpl::MissingKey::Invalid); break;
    case 1: t.SetMissingKey(zeltra::tmpl::MissingKey::Zero); break;
    default: t.SetMissingKey(zeltra::tmpl::MissingKey::Error); break;
  }
  if (t.Parse(text)) return 0;
  auto out = t.Execute(bytes[0] & 4 ? Data() : Value());
  (void)out;
  return 0;
}
