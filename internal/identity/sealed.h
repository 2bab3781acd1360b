// The sealed CA key file: a CA private key's PEM text encrypted at rest
// under the master key.
//
//   offset  0  16 bytes  "ZELTRA-CA-KEY" and three zero bytes
//   offset 16   1 byte   version, 1
//   offset 17   8 bytes  the first 8 bytes of SHA-256 of the master key
//   offset 25  12 bytes  nonce, fresh for every file
//   offset 37  rest      AES-256-GCM ciphertext of the PEM text and the
//                        16-byte tag
//
// The AES key is the master key's 32 bytes as they stand. No associated
// data is bound: the header is checked before opening (marker, version,
// fingerprint), but it is not authenticated, and nothing ties a sealed
// file to its name or directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/masterkey/masterkey.h"
#include "pkg/errors/errors.h"

namespace zeltra::identity {

inline constexpr std::string_view kSealedKeyMagic{"ZELTRA-CA-KEY\0\0\0", 16};
inline constexpr uint8_t kSealedKeyVersion = 1;
inline constexpr size_t kSealedKeyHeaderSize = 16 + 1 + 8 + 12;
// A sealed file is this much longer than the PEM text it seals.
inline constexpr size_t kSealedKeyOverhead = kSealedKeyHeaderSize + 16;

// The sealed file of `pem` under `key`. Errors wrap ErrInvalidCAStorage:
// "gcm: %v", "envelope nonce: %v".
Result<std::string> SealCAKey(std::string_view pem, const masterkey::Key& key);

// The PEM text of a sealed file, `name` naming it in errors (which wrap
// ErrInvalidCAStorage): "%s: not a sealed CA key file" (short or another
// marker), "%s: unsupported sealed key version %d", "%s: sealed under
// another master key (fingerprint %s, given key %s)", and "%s: open sealed
// key: %v" when the box does not open.
Result<std::string> OpenCAKey(std::string_view sealed, const masterkey::Key& key, std::string_view name);

// What a key file on disk is: absent, plaintext, or sealed (its first 16
// bytes are the marker; version and fingerprint are not looked at). Error:
// "open %s: %v" with the file's base name.
struct KeyFileKind {
  bool present = false;
  bool sealed = false;
};
Result<KeyFileKind> ClassifyCAKeyFile(const std::string& path);

}  // namespace zeltra::identity
