// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203:
// key generation, encapsulation and decapsulation with implicit rejection.
// Written here because the platform's OpenSSL has no ML-KEM; the Keccak
// functions (SHA3-256, SHA3-512, SHAKE128, SHAKE256) come from OpenSSL.
//
// Secret-dependent work runs in constant time (no branches or table look-ups
// on secrets, divisions replaced by multiplications), and secret buffers are
// wiped when they are released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/errors/errors.h"

namespace zeltra::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
// The key-generation seed: d followed by z, 32 bytes each.
inline constexpr size_t kSeedSize = 64;
// The encapsulation randomness m.
inline constexpr size_t kMessageSize = 32;

// Overwrites memory in a way the compiler may not drop.
void Wipe(void* p, size_t n);

// Fixed-size secret bytes, wiped when they go out of scope or are
// overwritten by a move.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  ~Secret() { Wipe(bytes_.data(), N); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }

 private:
  std::array<uint8_t, N> bytes_;
};

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using DecapsulationKey = Secret<kDecapsulationKeySize>;
using SharedSecret = Secret<kSharedSecretSize>;

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

// Deterministic key generation from the 64-byte seed d || z
// (ML-KEM.KeyGen_internal).
void KeyGenFromSeed(std::span<const uint8_t, kSeedSize> seed, KeyPair& out);

// Key generation from fresh randomness.
Result<KeyPair> GenerateKeyPair();

// The encapsulation-key input check: every packed coefficient is reduced
// modulo q. Encapsulate refuses keys that fail it.
bool ValidEncapsulationKey(std::span<const uint8_t, kEncapsulationKeySize> ek);

// Deterministic encapsulation with the randomness m (ML-KEM.Encaps_internal).
// Fails only for an invalid encapsulation key.
Error EncapsulateWith(std::span<const uint8_t, kEncapsulationKeySize> ek,
                      std::span<const uint8_t, kMessageSize> m, Ciphertext& ct, SharedSecret& ss);

// Encapsulation with fresh randomness.
Error Encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek, Ciphertext& ct, SharedSecret& ss);

// Decapsulation. A ciphertext that was not made for this key gives a
// pseudo-random secret derived from the key's rejection seed, never an
// error (implicit rejection). Fails only for a malformed decapsulation key.
Error Decapsulate(std::span<const uint8_t, kDecapsulationKeySize> dk,
                  std::span<const uint8_t, kCiphertextSize> ct, SharedSecret& ss);

}  // namespace zeltra::mlkem
