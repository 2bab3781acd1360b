// The master key under which the certificate authority's private keys are
// sealed at rest, and the sources an operator names it by ("env:NAME",
// "file:/path", "inline:<hex|base64>"). The server resolves the same source
// text to unseal them, so a source means the same key everywhere.
//
// No error of this package contains key material: inline material is
// labelled "inline", a variable by its name, a file by its path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::masterkey {

inline constexpr size_t kKeySize = 32;

// "masterkey: invalid master key"; every error of the package wraps it.
extern const Error ErrInvalidMasterKey;

// A 32-byte key, held and copied by value; the copy a Key holds is wiped
// when it goes. All zero bytes is the empty key, "no key".
class Key {
 public:
  Key() { bytes_.fill(0); }
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  const std::array<uint8_t, kKeySize>& Bytes() const { return bytes_; }
  bool IsZero() const;
  // The first 8 bytes of the SHA-256 of the key as 16 lower-case hex
  // digits: names a key without revealing it.
  std::string Fingerprint() const;
  // The first 8 bytes of the SHA-256 of the key, unencoded.
  std::array<uint8_t, 8> FingerprintBytes() const;
  // "masterkey(<fingerprint>)"; never the key.
  std::string String() const;

 private:
  friend Result<Key> FromBytes(std::string_view bytes);
  std::array<uint8_t, kKeySize> bytes_;
};

// The key made of exactly 32 bytes (copied). Error: "%w: master key must be
// 32 bytes, got %d".
Result<Key> FromBytes(std::string_view bytes);

// The key a source names. Errors (each wrapping ErrInvalidMasterKey):
// "master key source is required"; a source without a scheme (not
// repeated in the message); "master key scheme %q is v2.x+ (cloud KMS);
// v1.0 supports env, file, inline schemes" for aws-kms, gcp-kms and
// azure-kv; "unknown master key scheme %q (expected env:, file:, or
// inline:)"; for env: "env: scheme requires a variable name", "env var %q
// is not set", "env var %q is empty"; for file: "file: scheme requires a
// path", "master key file %q does not exist", "read master key file %q:
// %v"; and those of the key material: "<label>: master key material is
// empty", "<label>: hex-encoded key is %d bytes, want 32", "<label>:
// base64-encoded key is %d bytes, want 32", "<label>: master key material
// is not valid hex or base64".
Result<Key> Resolve(std::string_view source);

// Key material: after trimming white space, 64 hex digits (either case),
// or base64 of 32 bytes in the first of the standard padded, standard raw,
// URL-safe padded and URL-safe raw forms that decodes it. Hex that decodes
// decides alone; so does the first base64 form that decodes.
Result<Key> DecodeKeyMaterial(std::string_view text, std::string_view label);

}  // namespace zeltra::masterkey
