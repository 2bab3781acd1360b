// Peak heap use of a stretch of code, counted at the allocator: every
// malloc-family call of the process (C++ new, libyaml's own buffers, the
// C library) goes through the counting wrappers in heap_meter.cpp while a
// HeapMeter is alive. Blocks count with their real footprint (usable size
// plus the allocator's header), so the figure is close to what the
// process's resident size grows by.
#pragma once

#include <cstdint>

namespace zeltra::bench {

class HeapMeter {
 public:
  HeapMeter();
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

  // Highest number of bytes held at once since construction, above what
  // was held then.
  int64_t Peak() const;
  // Bytes held now, above what was held at construction.
  int64_t Current() const;
};

// Resident-set high-water mark since the last ResetPeakRss, in bytes, and
// the resident size now; 0 where /proc does not tell.
void ResetPeakRss();
int64_t PeakRss();
int64_t CurrentRss();

}  // namespace zeltra::bench
