#include "pkg/stackguard/stackguard.h"

#include <pthread.h>
#include <unistd.h>

namespace zeltra::stackguard {
namespace {

// The lowest address of the calling thread's stack, 0 when unknown. Finding
// it can mean reading the process's memory map, so each thread asks once.
uintptr_t StackLow() {
  thread_local const uintptr_t low = [] {
    uintptr_t out = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) out = reinterpret_cast<uintptr_t>(addr);
      size_t guard = 0;
      // The guard page at the bottom is part of what the thread was given
      // but can never be used.
      if (out && pthread_attr_getguardsize(&attr, &guard) == 0) out += guard;
      pthread_attr_destroy(&attr);
    }
    return out;
  }();
  return low;
}

[[gnu::noinline]] uintptr_t Here() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

size_t Left() {
  uintptr_t low = StackLow();
  uintptr_t here = Here();
  if (low == 0) return SIZE_MAX;
  return here > low ? here - low : 0;
}

Limit::Limit(size_t budget, size_t reserve) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t floor = here > budget ? here - budget : 0;
  if (uintptr_t low = StackLow()) {
    uintptr_t keep = low + reserve;
    if (keep > floor) floor = keep;
  }
  floor_ = floor;
}

namespace internal {

bool RunOnNewThread(size_t stack_size, void (*fn)(void*), void* arg) {
  struct Job {
    void (*fn)(void*);
    void* arg;
  } job{fn, arg};
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t size = (stack_size + p - 1) / p * p;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, size) == 0 &&
            pthread_create(
                &thread, &attr,
                [](void* j) -> void* {
                  auto* job = static_cast<Job*>(j);
                  job->fn(job->arg);
                  return nullptr;
                },
                &job) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

}  // namespace internal

}  // namespace zeltra::stackguard
