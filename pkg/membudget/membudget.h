// The memory an evaluation holds: what the values it made and still keeps
// take, counted as they are made and given back as they are freed, against
// a limit. An interpreter that shares immutable values (lists, maps, texts)
// between its results and its temporaries cannot tell who frees what last;
// each shared value carries a Held, which does the giving back.
//
//   struct Text {
//     explicit Text(std::string text) : held(64 + text.size()), s(std::move(text)) {}
//     membudget::Held held;
//     std::string s;
//   };
//   membudget::Budget budget(256 << 20);  // the thread's budget until destroyed
//   if (!budget.Fits(n)) return TooLarge();
//   auto t = std::make_shared<const Text>(std::string(n, 'x'));  // counted until freed
//
// A value freed on the thread that made it, while the evaluation that made
// it still runs, gives its bytes back. One that outlives the evaluation (a
// result) or is freed on another thread gives nothing back, to nobody:
// every budget has its own identity, so no later evaluation is credited
// with it. Values made where no budget is current (constants of a compiled
// program, inputs converted before the evaluation) are not counted at all.
//
// Counting takes no lock and no atomic operation: a budget is only ever
// touched by the thread it is current on.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zeltra::membudget {

class Budget {
 public:
  // Becomes the calling thread's current budget until it is destroyed; the
  // one it replaced is current again then.
  explicit Budget(uint64_t limit);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The budget current on this thread, or null.
  static Budget* Current() { return current_; }

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  bool Exceeded() const { return used_ > limit_; }
  // Whether `bytes` more stay within the limit.
  bool Fits(uint64_t bytes) const { return bytes <= limit_ - std::min(used_, limit_); }

  // Counts `bytes`, also beyond the limit: callers ask Fits before they
  // allocate much, or Exceeded now and then.
  void Add(uint64_t bytes) { used_ = bytes > UINT64_MAX - used_ ? UINT64_MAX : used_ + bytes; }
  void Release(uint64_t bytes) { used_ -= std::min(bytes, used_); }

 private:
  friend class Held;
  static inline thread_local Budget* current_ = nullptr;
  uint64_t used_ = 0;
  uint64_t limit_;
  uint64_t id_;
  Budget* saved_;
};

// What one shared value holds: added to the budget current when the Held is
// made, given back when it is destroyed on the same thread while that
// budget is still current.
class Held {
 public:
  Held() = default;
  explicit Held(uint64_t bytes) {
    if (Budget* b = Budget::current_) {
      b->Add(bytes);
      owner_ = b->id_;
      bytes_ = bytes;
    }
  }
  ~Held() {
    if (owner_ == 0) return;
    Budget* b = Budget::current_;
    if (b != nullptr && b->id_ == owner_) b->Release(bytes_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // The bytes counted, or 0 when no budget was current.
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t owner_ = 0;  // the budget's identity; 0 for none
  uint64_t bytes_ = 0;
};

}  // namespace zeltra::membudget
