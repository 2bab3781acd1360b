// Test helper: the npm peer in tests/npm/age (a second age implementation,
// ML-KEM, and the published vectors), run through node.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::age::testpeer {

class Peer {
 public:
  // Nothing when node is not installed.
  static std::optional<Peer> Find();
  // Runs `node peer.mjs args...` with `stdin_data`; standard output, or an
  // error with standard error.
  Result<std::string> Run(const std::vector<std::string>& args, const std::string& stdin_data = "") const;

 private:
  std::string node_;
};

}  // namespace zeltra::age::testpeer
