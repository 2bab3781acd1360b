#include "tests/support/fifo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zeltra::testsupport {

FifoWriter::FifoWriter(std::string path, std::string text, std::function<void()> before)
    : path_(std::move(path)), text_(std::move(text)) {
  thread_ = std::thread([this, before = std::move(before)] {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (before) before();
    size_t off = 0;
    while (off < text_.size()) {
      ssize_t n = ::write(fd, text_.data() + off, text_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

FifoWriter::~FifoWriter() {
  int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  thread_.join();
  if (release >= 0) ::close(release);
}

}  // namespace zeltra::testsupport
