// The swap module's view of the file-system table: lines of type "swap",
// keyed by their source. Parsing and writing are the mount module's.
#include "internal/statemgmt/stdlib/mount/fstab.h"
#include "internal/statemgmt/stdlib/swap/swap.h"
#include "internal/statemgmt/stdlib/swap/swap_internal.h"

namespace zeltra::statemgmt::stdlib::swap {

namespace {

// The predicate keeps a view of the source, not a copy, so the caller's string must outlive it.
// Both comparisons are exact.
mount::EntryMatch IsSwapOf(std::string_view source) {
  return [source](const mount::fstabEntry& e) { return e.fstype == "swap" && e.device == source; };
}

}  // namespace

std::string DesiredOptions(int64_t priority) {
  return priority < 0 ? "defaults" : "defaults,pri=" + std::to_string(priority);
}

// For /swapfile with priority 10 this gives "/swapfile none swap defaults,pri=10 0 0"; with -1 the
// options are just "defaults".
std::string DesiredFstabLine(std::string_view source, int64_t priority) {
  return std::string(source) + " none swap " + DesiredOptions(priority) + " 0 0";
}

// The first matching line decides. nullopt means there is no entry, which callers must keep apart
// from an entry whose options differ.
std::optional<std::string> FindSwapEntry(std::string_view text, std::string_view source) {
  auto is_swap = IsSwapOf(source);
  for (const auto& line : kit::ContentLines(text)) {
    auto e = mount::ParseFstabLine(line);
    if (e && is_swap(*e)) return e->options;
  }
  return std::nullopt;
}

std::string UpsertSwapEntry(std::string_view text, std::string_view source, int64_t priority) {
  return mount::UpsertLine(text, IsSwapOf(source), DesiredFstabLine(source, priority));
}

std::string RemoveSwapEntry(std::string_view text, std::string_view source) {
  return mount::RemoveLines(text, IsSwapOf(source));
}

}  // namespace zeltra::statemgmt::stdlib::swap
