// A bounded hand-over from a subscription's delivery thread to the one
// caller waiting for it. The deliverer never waits: when the queue is full
// the item is dropped, so a slow caller cannot stall the connection. The
// caller waits for an item, a deadline or the end of its context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pkg/context/context.h"

namespace zeltra::files::transport {

template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Failed: an item was lost for want of memory (Fail).
  enum class Wait { Item, Deadline, Done, Failed };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue was full and `item` was dropped.
  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Tells the caller that an item could not be made for want of memory:
  // every Pop from then on returns Failed, instead of waiting for an item
  // that will not come. Allocates nothing.
  void Fail() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }

  Wait Pop(const context::Context& ctx, Clock::time_point deadline, T& out) {
    if (ctx.Done()) return Wait::Done;
    auto wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (failed_) return Wait::Failed;
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Wait::Item;
      }
      if (ctx.Done()) return Wait::Done;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty()) {
        if (failed_) return Wait::Failed;
        return ctx.Done() ? Wait::Done : Wait::Deadline;
      }
    }
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool failed_ = false;
};

}  // namespace zeltra::files::transport
