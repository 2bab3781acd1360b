// Where the memory of values comes from while a decoder builds a document
// (see BulkAllocation in value.h): boxes, map entries and map indexes are
// carved from 64 KiB blocks of the building thread, or taken from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeltra::value::detail {

// What a thread carves from while a BulkAllocation is alive. Trivially
// constructed and destroyed, so that values freed late in a thread's exit
// still find it.
struct Block;
struct Carver {
  char* cur;
  char* end;
  Block* block;
  std::int64_t carved;  // objects carved from `block`
  int depth;            // nested BulkAllocation scopes
  bool gone;            // the thread's exit has retired its block
  // While a tree is being freed its objects mostly sit side by side: the
  // count of those freed from one block is taken off in one step.
  Block* owed;
  std::int64_t owed_count;
};
extern thread_local constinit Carver tl_carver;

// Memory from the heap, or from the current block of a BulkAllocation.
// Each piece carries a word in front telling which (0: the heap, else its
// offset in its block), so that pieces of both kinds can live in one map.
void* AllocateNodeSlow(std::size_t total);
void FreeNodeSlow(char* mem, std::uint64_t home) noexcept;

inline void* AllocateNode(std::size_t bytes) {
  const std::size_t total = ((bytes + 7) & ~std::size_t(7)) + 8;
  Carver& c = tl_carver;
  if (c.depth != 0 && total <= 1024 && static_cast<std::size_t>(c.end - c.cur) >= total) {
    char* p = c.cur;
    c.cur += total;
    ++c.carved;
    *reinterpret_cast<std::uint64_t*>(p) = static_cast<std::uint64_t>(p - reinterpret_cast<char*>(c.block));
    return p + 8;
  }
  return AllocateNodeSlow(total);
}

inline void FreeNode(void* p) noexcept {
  char* mem = static_cast<char*>(p) - 8;
  const std::uint64_t home = *reinterpret_cast<std::uint64_t*>(mem);
  // A piece of the block whose frees are being counted up (only while a
  // tree is freed).
  Carver& c = tl_carver;
  if (home != 0 && reinterpret_cast<char*>(c.owed) == mem - home) {
    ++c.owed_count;
    return;
  }
  FreeNodeSlow(mem, home);
}

}  // namespace zeltra::value::detail
