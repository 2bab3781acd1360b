// Counts the heap a benchmark binary uses and its peak, for benchmarks that
// report memory next to time. It replaces the global allocation functions,
// so include it in exactly one source file of a benchmark program.
//
//   zeltra::bench::HeapPeak peak;   // the peak starts from what is in use now
//   Work();
//   state.counters["peak_heap_MiB"] = peak.MiB();
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace zeltra::bench {

inline std::atomic<size_t> heap_in_use{0};
inline std::atomic<size_t> heap_peak{0};

// The peak of heap in use above what was in use when it was made.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use.load()) { heap_peak.store(base_); }
  size_t Bytes() const { return heap_peak.load() - base_; }
  double MiB() const { return static_cast<double>(Bytes()) / (1 << 20); }

 private:
  size_t base_;
};

}  // namespace zeltra::bench

namespace zeltra::bench {

inline void* Take(size_t n, size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  size_t now = heap_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

inline void Give(void* p) noexcept {
  if (!p) return;
  heap_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace zeltra::bench

// The other forms of new and delete of the standard library forward to
// these.
void* operator new(size_t n) { return zeltra::bench::Take(n); }
void operator delete(void* p) noexcept { zeltra::bench::Give(p); }
void operator delete(void* p, size_t) noexcept { zeltra::bench::Give(p); }
void* operator new(size_t n, std::align_val_t a) { return zeltra::bench::Take(n, static_cast<size_t>(a)); }
void operator delete(void* p, std::align_val_t) noexcept { zeltra::bench::Give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { zeltra::bench::Give(p); }
