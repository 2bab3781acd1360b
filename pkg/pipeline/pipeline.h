// Work made ahead on other threads and used in order: the shape of a
// transfer that reads, checks and encodes its parts while the parts before
// them are being sent. Memory is bounded by the window, whatever the
// number of items.
//
//   struct Part { std::string bytes, message; };
//   Error err = pipeline::InOrder<Part>(
//       count, {.workers = 2, .window = 4},
//       [&](int64_t i, Part& p) { return Prepare(i, p); },      // on a worker
//       [&](int64_t i, Part& p) { return Send(p.message); });  // on this thread, 0, 1, 2 …
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::pipeline {

struct Options {
  // Threads that make items beside the caller's; with none (or none that
  // could be started) the caller makes each item itself, just before it
  // uses it.
  int workers = 2;
  // Items that exist at once, made and not yet used: at least 1.
  int window = 4;
};

// The untyped form of InOrder: items are named by their slot in
// [0, window), slot i % window holding item i.
Error InOrderSlots(int64_t count, const Options& options, const std::function<Error(int64_t i, size_t slot)>& make,
                   const std::function<Error(int64_t i, size_t slot)>& use, const std::function<void()>& ended = {});

// Makes items 0 … count-1 with `make` on the worker threads, at most
// `window` ahead of the one in use, and hands each to `use` on the calling
// thread in index order. An Item is made once per slot and reused for
// items i, i + window, … (so its buffers keep their room); `make` fills it
// anew. The first error, of `make` for the lowest index not yet used or of
// `use`, ends the run and is returned: no later item is used, and the
// workers have stopped when it returns. A `make` that runs out of memory
// is the error "out of memory"; nothing is thrown. `ended` (when given)
// is called once the run ends, before the workers are waited for: it lets
// a `make` that waits on something outside (a queue) return at once.
template <class Item>
Error InOrder(int64_t count, const Options& options, const std::function<Error(int64_t i, Item& item)>& make,
              const std::function<Error(int64_t i, Item& item)>& use, const std::function<void()>& ended = {}) {
  std::vector<Item> slots(static_cast<size_t>(options.window < 1 ? 1 : options.window));
  return InOrderSlots(
      count, options, [&](int64_t i, size_t slot) { return make(i, slots[slot]); },
      [&](int64_t i, size_t slot) { return use(i, slots[slot]); }, ended);
}

}  // namespace zeltra::pipeline
