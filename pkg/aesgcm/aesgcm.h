// AES-256 in Galois/Counter Mode with the standard 12-byte nonce and
// 16-byte tag, for sealing small secrets at rest. OpenSSL stays out of this
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::aesgcm {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Key = std::span<const uint8_t, kKeySize>;
using Nonce = std::span<const uint8_t, kNonceSize>;

// The ciphertext of `plaintext` followed by the tag over it and `aad`.
// Failures are the cipher library's ("aes-256-gcm: ...").
Result<std::string> Seal(Key key, Nonce nonce, std::string_view plaintext, std::string_view aad = {});

// The plaintext of `sealed` (ciphertext and tag). Fails with "aes-256-gcm:
// message authentication failed" when the tag does not match: a wrong key,
// nonce or aad, or changed bytes; nothing of the plaintext is returned then.
Result<std::string> Open(Key key, Nonce nonce, std::string_view sealed, std::string_view aad = {});

// Bytes from the system's cryptographic random source.
Error Random(std::span<uint8_t> out);

}  // namespace zeltra::aesgcm
