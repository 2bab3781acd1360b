#pragma once

// The optional ruleset dump the firewall rule modules keep beside a rule
// ("save"): whether the file on disk still matches the live ruleset, and
// writing it again.

#include <functional>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::rulesetdump {

enum class DumpState { Current, Missing, Stale };

// The declared dump path: empty (no dump) or one absolute line.
Error CheckPath(const std::string& path);

// Strips from a dump what changes on its own (timestamps, counters), so two
// dumps of the same rules compare equal.
using Normalizer = std::string (*)(std::string_view);

// Whether the file at path holds dump, both normalized.
Result<DumpState> Compare(const std::string& path, const std::string& dump, Normalizer normalize);

// New dumps are private (0600); an existing file keeps its permission
// bits. Written through a synced temporary sibling and a rename, so a
// failed write never leaves a truncated dump behind.
Error Write(const std::string& path, const std::string& data);

// Compare for a freshly taken dump; a failed dump fails as
// "save ruleset to <path>: …".
Result<DumpState> StateOf(const std::string& path, const Result<std::string>& dump, Normalizer normalize);

// Write for a freshly taken dump; any failure reads
// "save ruleset to <path>: …".
Error Save(const std::string& path, const Result<std::string>& dump);

// The drift reason for a dump that is not current; empty when it is.
std::string Reason(DumpState st, const std::string& path);

// Apply for a rule that is already as declared: only a missing or stale
// dump (a save that failed on an earlier run) is left to mend. take is
// called for each look at the live ruleset; an empty path means no dump is
// kept.
ApplyReply Mend(const kit::Stopwatch& sw, const std::string& path, const std::function<Result<std::string>()>& take,
                Normalizer normalize);

}  // namespace zeltra::statemgmt::stdlib::common::rulesetdump
