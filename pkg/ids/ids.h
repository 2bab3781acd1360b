// Random identifiers: UUID version 4 texts for records and runs, and
// lower-case hexadecimal strings for correlation ids and tokens. All of
// them come from the kernel's random source (getrandom), never from a
// seeded generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::ids {

// Fills `out` from getrandom(2), retrying interrupted and short reads.
Error RandomBytes(std::span<uint8_t> out);

// A random UUID version 4 (RFC 4122 variant) in lower case,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Aborts if the kernel cannot
// supply random bytes, since no identifier is better than a guessable one.
std::string NewUUID();

// `nbytes` random bytes as 2*nbytes lower-case hexadecimal digits
// (16 bytes give the 32 digits of a correlation id). Aborts like NewUUID.
std::string RandomHex(size_t nbytes);

// True for the 8-4-4-4-12 hexadecimal form (either case) of any UUID.
bool IsUUID(std::string_view s);

}  // namespace zeltra::ids
