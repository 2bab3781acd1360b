// Stack room of the calling thread, for code whose recursion depth follows
// its input (parsers, tree walkers, nested data). Such code measures the
// stack it has left instead of trusting a fixed depth, which would assume one
// stack size: a worker thread may have 2 MiB where the main thread has 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeltra::stackguard {

// Bytes of stack left below the caller, or SIZE_MAX when that is unknown: the
// thread library cannot tell, or the caller runs on a stack it does not know
// about (a coroutine's, say).
size_t Remaining();

// The address below which fewer than `reserve` bytes of the caller's stack
// remain; null when Remaining() is unknown. Recursive code takes the floor
// once at its entry point and then only compares (see Below), which is far
// cheaper than asking Remaining() at every level.
const char* Floor(size_t reserve);

// True when the calling frame lies below `floor` (never for a null floor).
// Always inlined, so "the calling frame" is the caller's own.
[[gnu::always_inline]] inline bool Below(const char* floor) {
  return floor != nullptr && static_cast<const char*>(__builtin_frame_address(0)) < floor;
}

}  // namespace zeltra::stackguard
