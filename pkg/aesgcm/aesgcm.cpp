/*
 * Encrypts and authenticates messages with AES-256-GCM through OpenSSL, and draws random bytes.
 * Seal returns the ciphertext followed by the tag, and Open expects that layout and returns the
 * plaintext only if the tag matches. Both take a fresh context from Start and feed the additional
 * data before the text, the order GCM needs. The nonce is not part of the output: the caller must
 * keep it for Open and must not use it twice with one key.
 */
#include "pkg/aesgcm/aesgcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zeltra::aesgcm {

namespace {

// Lets unique_ptr free the context on each return path, errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error SslError(std::string_view what) {
  // Takes the oldest error of this thread's queue and clears the rest, so that a stale one does
  // not turn up in a later message. Without a known reason the message names only the failed step.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg = "aes-256-gcm: " + std::string(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) msg += ": " + std::string(reason);
  }
  return Error::New(msg);
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A context for one operation with the key and nonce set.
Result<Ctx> Start(bool encrypt, Key key, Nonce nonce) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return SslError("new context");
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the cipher must be chosen before the nonce length can be set, and the
  // length must be set before the nonce is read.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return SslError("init");
  }
  return ctx;
}

}  // namespace

Result<std::string> Seal(Key key, Nonce nonce, std::string_view plaintext, std::string_view aad) {
  // OpenSSL takes lengths as int. Taking off the tag size makes the whole output fit as well.
  if (plaintext.size() > INT_MAX - kTagSize || aad.size() > INT_MAX) return Error::New("aes-256-gcm: message too long");
  ZELTRA_ASSIGN_OR_RETURN(Ctx ctx, Start(true, key, nonce));
  int n = 0;
  // A null output pointer marks the input as additional data, which is authenticated but not
  // encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) {
    return SslError("aad");
  }
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return SslError("encrypt");
  }
  // GCM writes no more bytes here, but this step completes the tag, so it must come before the tag
  // is read.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &n) != 1) return SslError("final");
  len += n;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + len) != 1) {
    return SslError("tag");
  }
  out.resize(static_cast<size_t>(len) + kTagSize);
  return out;
}

Result<std::string> Open(Key key, Nonce nonce, std::string_view sealed, std::string_view aad) {
  // Input too short to hold a tag gets the same error as a wrong tag. Exactly one tag's length is
  // valid and stands for an empty plaintext.
  if (sealed.size() < kTagSize) return Error::New("aes-256-gcm: message authentication failed");
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) return Error::New("aes-256-gcm: message too long");
  ZELTRA_ASSIGN_OR_RETURN(Ctx ctx, Start(false, key, nonce));
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) {
    return SslError("aad");
  }
  const size_t clen = sealed.size() - kTagSize;
  std::string out(clen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), dst, &len, U(sealed), static_cast<int>(clen)) != 1) return SslError("decrypt");
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(clen));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return SslError("tag");
  }
  // The tag is compared here, after the plaintext has already been written to out.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &n) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    // SslError is not used on this path, so the queue has to be cleared by hand.
    ERR_clear_error();
    return Error::New("aes-256-gcm: message authentication failed");
  }
  out.resize(static_cast<size_t>(len + n));
  return out;
}

Error Random(std::span<uint8_t> out) {
  if (out.size() > INT_MAX) return Error::New("random: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return Error::New("random: the system's random source failed");
  }
  return {};
}

}  // namespace zeltra::aesgcm
