#include "tests/support/fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zeltra::testsupport {

FifoWriter::FifoWriter(std::string path, std::string text, std::function<void()> before)
    : path_(std::move(path)), text_(std::move(text)) {
  thread_ = std::thread([this, before = std::move(before)] {
    // A reader that stops early makes the write fail, not the test end:
    // SIGPIPE is blocked here, and dropped with this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
