/*
 * Replaces the C allocation functions of the whole process with wrappers that call glibc and,
 * while a meter is alive, add each block's footprint to shared atomic counters. Constructing a
 * HeapMeter zeroes the counters and switches counting on; destroying it switches counting off. The
 * counters are global, so use one meter at a time: a second would reset the first. Separate
 * helpers read resident-set figures from /proc as a cross-check that does not depend on the
 * wrappers.
 */
#include "bench/yaml/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// glibc's own entry points, which the wrappers below forward to.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> g_on{false};
// Can go below zero: a block allocated before the meter was made is still subtracted when freed
// under it.
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

// A chunk's footprint: what the caller may use plus the size word glibc
// keeps in front of it.
int64_t Footprint(void* p) { return static_cast<int64_t>(malloc_usable_size(p)) + 8; }

void Note(int64_t delta) {
  // fetch_add returns the old value, so delta is added again to get the new total. A failed
  // exchange reloads peak, and the loop ends once another thread has stored a higher one.
  int64_t now = g_current.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Added(void* p) {
  if (p && g_on.load(std::memory_order_relaxed)) Note(Footprint(p));
}

void Removing(void* p) {
  if (p && g_on.load(std::memory_order_relaxed)) Note(-Footprint(p));
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Added(p);
  return p;
}

void free(void* p) {
  // The footprint is read from the block itself, so this must come before the block is released.
  Removing(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Added(p);
  return p;
}

void* realloc(void* p, size_t n) {
  // Read once, so both halves of the call agree even if a meter starts or ends in between. The old
  // size is taken now because p may be gone after the call.
  bool on = g_on.load(std::memory_order_relaxed);
  int64_t before = (on && p) ? Footprint(p) : 0;
  void* q = __libc_realloc(p, n);
  if (on) {
    if (q) {
      // Only the difference is counted: growing from a footprint of 32 to 112 adds 80.
      Note(Footprint(q) - before);
    } else if (n == 0) {
      // With size 0, glibc frees the block and returns null. Null for another size means failure,
      // where the old block survives and the count stays.
      Note(-before);
    }
  }
  return q;
}

void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  Added(p);
  return p;
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) { return memalign(4096, n); }

// Rounds up to whole pages of 4096: 5000 becomes 8192.
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t(4095)); }

}  // extern "C"

namespace zeltra::bench {

HeapMeter::HeapMeter() {
  g_current.store(0);
  g_peak.store(0);
  // Switched on last, so that no allocation is counted before the counters are zeroed.
  g_on.store(true);
}

HeapMeter::~HeapMeter() { g_on.store(false); }

int64_t HeapMeter::Peak() const { return g_peak.load(); }
int64_t HeapMeter::Current() const { return g_current.load(); }

namespace {

int64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon check keeps a longer field name with the same start from matching. The kernel
    // reports kB, so "VmRSS: 2048 kB" gives 2,097,152 bytes.
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
      return std::strtoll(line.c_str() + len + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

void ResetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    // Writing 5 makes Linux reset VmHWM to the current resident size. If the file cannot be
    // opened, the earlier peak stands.
    std::fputs("5", f);
    std::fclose(f);
  }
}

int64_t PeakRss() { return StatusField("VmHWM"); }
int64_t CurrentRss() { return StatusField("VmRSS"); }

}  // namespace zeltra::bench
