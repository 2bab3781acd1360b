#include "pkg/stackguard/stackguard.h"

#include <pthread.h>

namespace zeltra::stackguard {

namespace {

struct Extent {
  const char* low = nullptr;
  const char* high = nullptr;
};

// Asking for the thread's stack can mean reading the process's memory map,
// so it is done once per thread. Plain data only: a thread_local with a
// destructor would have to be registered on first use, which can fail when
// memory is short.
const Extent& ThreadExtent() {
  thread_local constinit bool found = false;
  thread_local constinit Extent extent{};
  if (!found) {
    found = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        extent.low = static_cast<const char*>(addr);
        extent.high = extent.low + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return extent;
}

}  // namespace

size_t Remaining() {
  const Extent& e = ThreadExtent();
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (e.low == nullptr || here < e.low || here >= e.high) return SIZE_MAX;
  return static_cast<size_t>(here - e.low);
}

const char* Floor(size_t reserve) {
  const Extent& e = ThreadExtent();
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (e.low == nullptr || here < e.low || here >= e.high) return nullptr;
  // Less room than the reserve already: every frame is too deep.
  if (static_cast<size_t>(here - e.low) <= reserve) return e.high;
  return e.low + reserve;
}

}  // namespace zeltra::stackguard
