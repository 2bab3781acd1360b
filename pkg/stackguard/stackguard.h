// Stack guards for recursive parsers, compilers and evaluators.
//
// Recursion over hostile input (deep nesting, long operator chains) has to
// end in an error, not an overflow, whatever thread runs it and however
// small that thread's stack is. Fixed depth counts cannot promise that: a
// count that is safe on an 8 MiB main thread overflows a 2 MiB worker. Two
// tools do:
//
//   stackguard::Limit limit(budget);      // once, at the entry point
//   if (limit.Exceeded()) fail(...);      // in every recursive step
//
// measures the stack actually used, so it holds on any thread; and
//
//   auto r = stackguard::Run(need, [&] { return Work(); });
//
// runs work whose recursion cannot be checked step by step (a library's, or
// destructors of deep values) on a stack known to be big enough.
//
// Stacks grow downwards on every platform the suite runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zeltra::stackguard {

// What Limit leaves untouched by default for the code that runs at the
// deepest point: library calls, formatting an error, unwinding.
inline constexpr size_t kDefaultReserve = 256 << 10;

// Room a new thread's own bookkeeping takes from the top of its stack
// (thread-local storage lives there).
inline constexpr size_t kThreadOverhead = 64 << 10;

// How many times the stack of an optimised build the same recursion takes
// in this one: AddressSanitizer's frames carry red zones around every local
// and are several times larger. For sizing a stack meant to hold a given
// depth (tests of the deepest input the limits accept, above all).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif
#else
inline constexpr size_t kStackScale = 1;
#endif

// Bytes of stack the calling thread has left below the caller's frame;
// SIZE_MAX when the thread's stack cannot be found.
size_t Left();

// A floor under the stack, fixed where the Limit is made: recursion may go
// `budget` bytes deeper than that point, and never so deep that fewer than
// `reserve` bytes are left to the thread.
class Limit {
 public:
  explicit Limit(size_t budget = SIZE_MAX, size_t reserve = kDefaultReserve);

  // Whether the caller's frame lies below the floor. Cheap: one comparison.
  [[gnu::always_inline]] bool Exceeded() const {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor_;
  }

  // The floor itself, for code that keeps it in a thread-local and compares
  // frame addresses on its own hot path.
  uintptr_t floor() const { return floor_; }

 private:
  uintptr_t floor_ = 0;
};

namespace internal {
bool RunOnNewThread(size_t stack_size, void (*fn)(void*), void* arg);
}  // namespace internal

// Runs fn on a new thread whose stack is `stack_size` bytes (rounded up to
// whole pages) and waits for it; false, without running fn, when no such
// thread could be made. For work that must not depend on the caller's
// stack, and for tests of code meant to run on small stacks.
template <class F>
bool OnNewThread(size_t stack_size, F&& fn) {
  return internal::RunOnNewThread(stack_size, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
                                  const_cast<void*>(static_cast<const void*>(&fn)));
}

// Runs fn on this thread when it has `need` bytes of stack left, otherwise
// on a new thread with a stack of that size, waiting for it to finish. The
// result of fn is returned and an exception it throws is rethrown here.
// Should no thread be available, fn runs here: work run this way should
// still check a Limit where it can.
template <class F>
std::invoke_result_t<F&> Run(size_t need, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (Left() >= need) return fn();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto body = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    if (!OnNewThread(need + kThreadOverhead, body)) return fn();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    auto body = [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    if (!OnNewThread(need + kThreadOverhead, body)) return fn();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace zeltra::stackguard
