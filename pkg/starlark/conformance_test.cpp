// Runs the language's assert.star test files when the Debian package that
// ships them (golang-starlark-dev) is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/starlark/conformance.h"

namespace zeltra::starlark {
namespace {

namespace fs = std::filesystem;

const char* kRoot = "/usr/share/gocode/src/go.starlark.net";

// Raise this as the interpreter grows; it guards against regressions.
constexpr int kMinPassingChunks = 75;

// Sums the chunk verdicts over the .star files in the data directory and compares just the number
// of passes with the minimum; a failed chunk is printed but does not fail the test by itself.
TEST(StarlarkConformance, RecordedMinimumOfChunksPass) {
  fs::path data = fs::path(kRoot) / "starlark" / "testdata";
  fs::path assert_star = fs::path(kRoot) / "starlarktest" / "assert.star";
  if (!fs::exists(data) || !fs::exists(assert_star))
    GTEST_SKIP() << "golang-starlark-dev is not installed; no conformance files at " << data;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(data))
    if (e.path().extension() == ".star") files.push_back(e.path());
  // Directory iteration has no defined order, so sorting keeps the printed report the same from
  // run to run.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u) << "conformance files not found";
  int passed = 0, failed = 0, skipped = 0;
  for (auto& f : files) {
    auto r = RunConformanceFile(f.string(), assert_star.string());
    // An error here means that a file could not be read, which ends the test at once; script
    // errors show up as failed chunks.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    passed += r->Passed();
    failed += r->Failed();
    skipped += r->Skipped();
    for (auto& c : r->chunks)
      if (!c.passed) std::printf("%s %s chunk %d: %s\n", c.skipped ? "SKIP" : "FAIL", f.filename().c_str(), c.index, c.detail.c_str());
  }
  std::printf("conformance: %d of %d chunks pass (%d skipped)\n", passed, passed + failed + skipped, skipped);
  EXPECT_GE(passed, kMinPassingChunks);
}

}  // namespace
}  // namespace zeltra::starlark
