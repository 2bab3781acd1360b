// Runner for assert.star-style test files: chunks split at "---", expected
// errors written as "### regex", dialect options as "# option:name".
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::starlark {

struct ChunkResult {
  int index = 0;      // from 0
  int first_line = 0;  // line in the file where the chunk starts
  bool passed = false;
  bool skipped = false;
  std::string detail;  // failure or skip reason
};

struct FileResult {
  std::string file;
  std::vector<ChunkResult> chunks;
  int Passed() const;
  int Failed() const;
  int Skipped() const;
};

// Runs one test file. `assert_star` is the path of assert.star, which is
// executed with the runner's helpers (error, catch, matches, module, _freeze)
// and offered to the file through load("assert.star", ...).
Result<FileResult> RunConformanceFile(const std::string& path, const std::string& assert_star);

}  // namespace zeltra::starlark
