// rego-eval MODULE_FILE QUERY [INPUT_JSON_FILE]: compiles the module and the
// query, evaluates them against the input and prints the result set as
// JSON; on failure prints the error text and exits 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/json/json.h"
#include "pkg/rego/rego.h"

namespace {
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Fail("usage: rego-eval MODULE_FILE QUERY [INPUT_JSON_FILE]");
  std::string module;
  if (!ReadFile(argv[1], module)) return Fail(std::string("cannot read ") + argv[1]);
  auto q = zeltra::rego::Prepare(argv[2], {{argv[1], module}});
  if (!q.ok()) return Fail(q.error().Message());
  zeltra::Result<zeltra::rego::ResultSet> rs = zeltra::rego::ResultSet{};
  if (argc == 4) {
    std::string text;
    if (!ReadFile(argv[3], text)) return Fail(std::string("cannot read ") + argv[3]);
    auto input = zeltra::rego::FromJSON(text);
    if (!input.ok()) return Fail("input: " + input.error().Message());
    rs = q->Eval(*input);
  } else {
    rs = q->EvalNoInput();
  }
  if (!rs.ok()) return Fail(rs.error().Message());
  std::printf("%s\n", zeltra::rego::ResultSetJSON(*rs).c_str());
  return 0;
}
