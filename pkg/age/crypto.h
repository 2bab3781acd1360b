// The primitives the age layer is built from, on OpenSSL. Internal to
// pkg/age: nothing here is part of its interface.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/mlkem/mlkem.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zeltra::age::crypto {

using Bytes = std::span<const uint8_t>;
inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsView(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Error Random(std::span<uint8_t> out);

// HKDF-SHA-256 (extract then expand).
Error Hkdf(Bytes ikm, Bytes salt, Bytes info, std::span<uint8_t> out);
// The two halves of HKDF-SHA-256, separately.
Error HkdfExtract(Bytes ikm, Bytes salt, std::span<uint8_t, 32> prk);
Error HkdfExpand(Bytes prk, Bytes info, std::span<uint8_t> out);

// SHA3-256 of the concatenation of `parts`; SHAKE256 of `in`.
void Sha3_256(std::initializer_list<Bytes> parts, std::span<uint8_t, 32> out);
void Shake256(Bytes in, std::span<uint8_t> out);

Error HmacSha256(Bytes key, Bytes data, std::span<uint8_t, 32> out);

// Constant-time equality of equal-length buffers.
bool Equal(Bytes a, Bytes b);
bool AllZero(Bytes a);

inline constexpr size_t kTagSize = 16;

// ChaCha20-Poly1305 with one key and changing nonces; one context is reused
// for every chunk of a stream.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(std::span<const uint8_t, 32> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // out must hold in.size() + kTagSize bytes; in and out may be the same
  // memory.
  Error Seal(std::span<const uint8_t, 12> nonce, Bytes aad, Bytes in, uint8_t* out);
  // in holds ciphertext and tag; out receives in.size() - kTagSize bytes.
  // False when the tag does not verify (out then holds nothing usable).
  bool Open(std::span<const uint8_t, 12> nonce, Bytes aad, Bytes in, uint8_t* out);

 private:
  // Sets the key once per direction and only the nonce afterwards: a full
  // initialisation per chunk looks the cipher up again, under a lock that
  // threads contend for.
  bool Start(bool encrypt, std::span<const uint8_t, 12> nonce);

  EVP_CIPHER_CTX* ctx_;
  mlkem::Secret<32> key_;
  int mode_ = -1;  // -1 not set up, 1 sealing, 0 opening
};

using X25519Key = std::array<uint8_t, 32>;
// X25519(scalar, 9): the public key of a secret scalar.
Result<X25519Key> X25519Base(std::span<const uint8_t, 32> scalar);
// X25519(scalar, point) into out; an all-zero result (a low-order point)
// is an error.
Error X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point, std::span<uint8_t, 32> out);

}  // namespace zeltra::age::crypto
