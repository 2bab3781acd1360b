#include "pkg/pipeline/pipeline.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zeltra::pipeline {

namespace {

Error makeSafely(const std::function<Error(int64_t, size_t)>& make, int64_t i, size_t slot) {
  try {
    return make(i, slot);
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  }
}

// The shared state of one run; the caller's thread and the workers meet
// under `mu`.
class run {
 public:
  run(int64_t count, size_t window, const std::function<Error(int64_t, size_t)>& make,
      const std::function<void()>& ended)
      : count_(count), window_(window), make_(make), ended_(ended), ready_(window, 0), errs_(window) {}
  ~run() { stop(); }
  run(const run&) = delete;
  run& operator=(const run&) = delete;

  // Starts up to `n` workers; fewer when the system refuses threads.
  void start(int n) {
    for (int k = 0; k < n; ++k) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // Waits for item i (making it here when no worker runs) and returns the
  // error of its making.
  Error take(int64_t i) {
    const size_t slot = static_cast<size_t>(i) % window_;
    if (threads_.empty()) return makeSafely(make_, i, slot);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_[slot] != 0; });
    ready_[slot] = 0;
    return std::move(errs_[slot]);
  }

  // Item i has been used: its slot may take item i + window.
  void release(int64_t i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      used_ = i + 1;
    }
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (ended_) ended_();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < used_ + static_cast<int64_t>(window_); });
      if (stopping_ || next_ >= count_) return;
      const int64_t i = next_++;
      const size_t slot = static_cast<size_t>(i) % window_;
      lock.unlock();
      Error err = makeSafely(make_, i, slot);
      lock.lock();
      errs_[slot] = std::move(err);
      ready_[slot] = 1;
      cv_.notify_all();
    }
  }

  const int64_t count_;
  const size_t window_;
  const std::function<Error(int64_t, size_t)>& make_;
  const std::function<void()>& ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 0;  // the next item a worker makes
  int64_t used_ = 0;  // items used so far
  bool stopping_ = false;
  std::vector<char> ready_;
  std::vector<Error> errs_;
  std::vector<std::thread> threads_;
};

}  // namespace

Error InOrderSlots(int64_t count, const Options& options, const std::function<Error(int64_t i, size_t slot)>& make,
                   const std::function<Error(int64_t i, size_t slot)>& use, const std::function<void()>& ended) {
  const size_t window = static_cast<size_t>(options.window < 1 ? 1 : options.window);
  run r(count, window, make, ended);
  if (count > 1) r.start(options.workers);
  for (int64_t i = 0; i < count; ++i) {
    ZELTRA_TRY(r.take(i));
    ZELTRA_TRY(use(i, static_cast<size_t>(i) % window));
    r.release(i);
  }
  return {};
}

}  // namespace zeltra::pipeline
