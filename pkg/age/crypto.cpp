/*
 * Wraps OpenSSL for the key derivation, hashing, key agreement and authenticated encryption of the
 * age layer. The three HKDF entry points differ only in the mode and inputs they hand to one
 * shared routine, and the cipher class runs both directions through Start, which keeps its context
 * keyed between calls. Most failures come back as an Error or as false, while the two SHA-3
 * helpers have no way to report one and abort. OpenSSL objects made inside a free function are
 * released before it returns, on failure too; the cipher's context lives as long as its object.
 */
#include "pkg/age/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "pkg/digest/digest.h"

namespace zeltra::age::crypto {
namespace {

// Fetched on the first call and kept for the life of the process, so callers must not free it. The
// result of a failed fetch is kept as well: later calls return null again.
EVP_KDF* HkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// The size of `out` sets how much is derived. Extract-only needs exactly 32 bytes, the SHA-256
// length; expanding gives at most 255 * 32 = 8160 bytes, beyond which OpenSSL fails.
Error RunHkdf(int mode, Bytes key, Bytes salt, Bytes info, std::span<uint8_t> out) {
  EVP_KDF* kdf = HkdfKdf();
  if (kdf == nullptr) return Error::New("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return Error::New("HKDF: out of memory");
  char digest[] = "SHA256";
  // Six slots fit the largest case, extract and expand: digest, mode, key, salt, info and the end
  // marker.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters hold pointers, not copies, so `mode`, `digest` and the input buffers must stay
  // alive until EVP_KDF_derive returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // OpenSSL wants a non-null pointer even for an empty key or salt.
  static const uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.empty() ? &empty : key.data()), key.size());
  // Expand-only starts from a finished pseudorandom key, so no salt is passed.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.empty() ? &empty : salt.data()), salt.size());
  // Info enters only in the expand step, so extract-only leaves it out.
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.empty() ? &empty : info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Error::New("HKDF failed");
  return {};
}

}  // namespace

// RAND_bytes takes an int, so a request must fit in one.
Error Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error::New("random source failed");
  return {};
}

Error Hkdf(Bytes ikm, Bytes salt, Bytes info, std::span<uint8_t> out) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
}

Error HkdfExtract(Bytes ikm, Bytes salt, std::span<uint8_t, 32> prk) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
}

Error HkdfExpand(Bytes prk, Bytes info, std::span<uint8_t> out) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

// Feeding the parts in turn hashes their concatenation without building a buffer that would hold a
// copy of them. The boundaries between parts do not enter the digest.
void Sha3_256(std::initializer_list<Bytes> parts, std::span<uint8_t, 32> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr) == 1;
  // Once a step has failed `ok` stays false and short-circuits the rest, so a null context is
  // never used.
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // allocation failure only
}

// The output length does not enter the hash: a shorter output is a prefix of a longer one for the
// same input.
void Shake256(Bytes in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, in.data(), in.size()) == 1 && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // allocation failure only
}

Error HmacSha256(Bytes key, Bytes data, std::span<uint8_t, 32> out) {
  std::string mac = digest::HmacSha256(AsView(key), AsView(data));
  // The memcpy below reads 32 bytes, so a result of another length counts as failure.
  if (mac.size() != out.size()) return Error::New("HMAC failed");
  std::memcpy(out.data(), mac.data(), out.size());
  return {};
}

// The lengths are compared openly; the contents in a time that does not depend on where they
// differ.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// ORs the whole input together without stopping early, so the time does not tell where a non-zero
// byte sits. Empty input counts as all zero.
bool AllZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

// A failed context allocation cannot be reported here; Start finds the null and returns false.
ChaCha20Poly1305::ChaCha20Poly1305(std::span<const uint8_t, 32> key) : ctx_(EVP_CIPHER_CTX_new()) {
  std::memcpy(key_.data(), key.data(), 32);
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaCha20Poly1305::Start(bool encrypt, std::span<const uint8_t, 12> nonce) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (ctx_ == nullptr || cipher == nullptr) return false;
  int enc = encrypt ? 1 : 0;
  if (mode_ != enc) {
    if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key_.data(), nonce.data(), enc) != 1) return false;
    // Recorded only after success, so a failed setup is done in full again next time. For Seal,
    // Seal, Open the calls do a full setup, a nonce change and a full setup.
    mode_ = enc;
    return true;
  }
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc) == 1;
}

// Writes the ciphertext and then the tag: 16 bytes in give 32 out. Callers must not repeat a nonce
// under the same key.
Error ChaCha20Poly1305::Seal(std::span<const uint8_t, 12> nonce, Bytes aad, Bytes in, uint8_t* out) {
  int len = 0;
  if (!Start(true, nonce)) return Error::New("cipher setup failed");
  // A null output pointer tells OpenSSL that these bytes are associated data, which must go in
  // before the text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return Error::New("cipher failed");
  if (!in.empty() && EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return Error::New("cipher failed");
  // The tag exists only after the final step, which itself writes no bytes for this cipher, so the
  // tag lands right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx_, out + in.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1)
    return Error::New("cipher failed");
  return {};
}

bool ChaCha20Poly1305::Open(std::span<const uint8_t, 12> nonce, Bytes aad, Bytes in, uint8_t* out) {
  if (ctx_ == nullptr || in.size() < kTagSize) return false;
  size_t n = in.size() - kTagSize;
  int len = 0;
  if (!Start(false, nonce)) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // The tag is copied out first: `in` and `out` may share memory.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  if (n > 0 && EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // The tag is compared here, after the plaintext has been written to `out`.
  return EVP_DecryptFinal_ex(ctx_, out + n, &len) == 1;
}

Result<X25519Key> X25519Base(std::span<const uint8_t, 32> scalar) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  if (pk == nullptr) return Error::New("X25519 key setup failed");
  X25519Key pub;
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(pk, pub.data(), &len);
  EVP_PKEY_free(pk);
  if (ok != 1 || len != 32) return Error::New("X25519 failed");
  return pub;
}

Error X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point, std::span<uint8_t, 32> out) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  size_t len = 32;
  // The chain stops at the first failure, including a key or context that could not be made.
  bool ok = priv && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  // These frees accept null, so a partly built set is released by the same lines.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  // OpenSSL itself refuses an all-zero result; both ways end here.
  if (!ok || AllZero(out)) {
    mlkem::Wipe(out.data(), 32);
    return Error::New("X25519 shared secret is all zero (low-order point)");
  }
  return {};
}

}  // namespace zeltra::age::crypto
