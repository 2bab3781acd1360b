// The content hash of module packages: "sha256:" and the 64 lower-case
// hexadecimal digits of the SHA-256 of the bytes. The lock file records it,
// the module registry's client and server compute it, and the module cache stores
// each package under it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::module::cas {

inline constexpr std::string_view kHashPrefix = "sha256:";

// "cas: invalid hash".
inline const Error ErrInvalidHash = Error::New("cas: invalid hash");

// The content hash of `data`.
std::string HashBytes(std::string_view data);

// The 64 digits of a content hash. Anything but "sha256:" and exactly 64
// characters of 0-9 and a-f fails with "cas: invalid hash: %q".
Result<std::string> ParseHash(std::string_view hash);

}  // namespace zeltra::module::cas
