// starlark-run: runs assert.star-style test files chunk by chunk.
//   starlark-run [--assert PATH] FILE.star...
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/starlark/conformance.h"

int main(int argc, char** argv) {
  std::string assert_star = "/usr/share/gocode/src/go.starlark.net/starlarktest/assert.star";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--assert" && i + 1 < argc) {
      assert_star = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: starlark-run [--assert assert.star] FILE.star...\n");
    return 2;
  }
  int passed = 0, failed = 0, skipped = 0;
  for (auto& f : files) {
    auto r = zeltra::starlark::RunConformanceFile(f, assert_star);
    if (!r.ok()) {
      std::fprintf(stderr, "error: %s\n", r.error().Message().c_str());
      ++failed;
      continue;
    }
    for (auto& c : r->chunks) {
      const char* st = c.passed ? "PASS" : c.skipped ? "SKIP" : "FAIL";
      std::printf("%s %s chunk %d (line %d)%s%s\n", st, f.c_str(), c.index, c.first_line,
                  c.detail.empty() ? "" : ": ", c.detail.c_str());
    }
    passed += r->Passed();
    failed += r->Failed();
    skipped += r->Skipped();
  }
  std::printf("summary: %d of %d chunks pass (%d skipped)\n", passed, passed + failed + skipped, skipped);
  return failed == 0 ? 0 : 1;
}
