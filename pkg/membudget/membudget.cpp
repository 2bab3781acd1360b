#include "pkg/membudget/membudget.h"

#include <atomic>

namespace zeltra::membudget {

namespace {

// Identities are never reused in a process, so a value made under one
// budget cannot credit another one made later at the same address, on
// this thread or another. Each thread takes them from the shared counter
// in blocks, so that making a budget touches no shared cache line.
constexpr uint64_t kIdBlock = 1 << 16;
std::atomic<uint64_t> next_block{1};
thread_local uint64_t next_id = 0;
thread_local uint64_t block_end = 0;

uint64_t NewId() {
  if (next_id == block_end) {
    next_id = next_block.fetch_add(kIdBlock, std::memory_order_relaxed);
    block_end = next_id + kIdBlock;
  }
  return next_id++;
}

}  // namespace

Budget::Budget(uint64_t limit) : limit_(limit), id_(NewId()), saved_(current_) { current_ = this; }

Budget::~Budget() { current_ = saved_; }

}  // namespace zeltra::membudget
