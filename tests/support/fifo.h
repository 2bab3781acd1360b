// A writer for a FIFO that a program under test reads.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zeltra::testsupport {

// Writes `text` into the FIFO at `path` from another thread once a reader
// has opened it (after calling `before`, when given), then closes it. A
// writer that no reader came for is let go on destruction, so a reader
// that refused the FIFO does not hang the test; one that stops reading
// early only ends the writing.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string text, std::function<void()> before = {});
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::string path_, text_;
  std::thread thread_;
};

}  // namespace zeltra::testsupport
