/*
 * Reads signing and verification keys from PEM or DER through OpenSSL and derives the identifier
 * of a public key. Each parser hands the raw key to a shared, reference-counted holder as soon as
 * it has one, so later error returns cannot leak it. Input must be used up to its last byte.
 * Failures carry OpenSSL's own reason where it has one, so its per-thread error queue is emptied
 * after failures to keep old reasons out of later messages.
 */
#include "pkg/module/verify/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/digest/digest.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::verify {

namespace {

// The reason OpenSSL queued for the last failure (the queue is emptied),
// or `fallback`.
std::string SslReason(std::string_view fallback) {
  // Must run before the queue is cleared, and directly after the failing call, or the reason may
  // belong to something else.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? std::string(reason) : std::string(fallback);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// `parse` must move the pointer it is given past the bytes it used, as OpenSSL's d2i functions do;
// the check for trailing data depends on that.
template <class Parse>
Result<PrivateKey> ParseWhole(std::string_view der, std::string_view what, Parse parse) {
  const unsigned char* p = Bytes(der);
  EVP_PKEY* k = parse(&p, static_cast<long>(der.size()));
  if (!k) return Errorf("%s: %s", what, SslReason("malformed"));
  // Adopted before the length check so that the early return below frees the key.
  Key key = Key::Adopt(k);
  if (p != Bytes(der) + der.size()) return Errorf("%s: trailing data", what);
  return PrivateKey(std::move(key));
}

}  // namespace

// The key is freed when the last copy goes, so the caller must not free it. A null pointer gives a
// key that reports itself empty.
Key Key::Adopt(evp_pkey_st* pkey) {
  Key k;
  k.pkey_ = std::shared_ptr<evp_pkey_st>(pkey, [](evp_pkey_st* p) { EVP_PKEY_free(p); });
  return k;
}

KeyKind Key::Kind() const {
  if (!pkey_) return KeyKind::Other;
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_ED25519: return KeyKind::Ed25519;
    case EVP_PKEY_EC: return KeyKind::ECDSA;
    case EVP_PKEY_RSA: return KeyKind::RSA;
    default: return KeyKind::Other;
  }
}

std::string Key::TypeName() const {
  if (!pkey_) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(pkey_.get());
  return name ? name : "unknown";
}

// Encodes the public half and decodes it again, so the result is a separate OpenSSL key without
// the private part, not another reference to this one.
Result<PublicKey> PrivateKey::Public() const {
  if (empty()) return Errorf("%w: no key", ErrInvalidKey);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(get(), &der);
  if (n <= 0) return Errorf("%w: marshal pkix: %v", ErrInvalidKey, SslReason("no public key"));
  // d2i_PUBKEY advances the pointer it gets, so a copy is passed and `der` keeps the address to
  // free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (!pub) return Errorf("%w: %v", ErrInvalidKey, SslReason("public half unreadable"));
  return PublicKey(Key::Adopt(pub));
}

Result<std::string> KeyID(const PublicKey& key) {
  if (key.empty()) return Errorf("%w: marshal pkix: %v", ErrInvalidKey, "no key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return Errorf("%w: marshal pkix: %v", ErrInvalidKey, SslReason("no PKIX encoding"));
  // The view points into OpenSSL's buffer, so the hash has to be taken before the buffer is freed.
  std::string id = digest::Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return id;
}

std::optional<std::string> FirstPEMBlock(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  // A text without a PEM block leaves an error queued, which a later SslReason could otherwise
  // report as its own.
  ERR_clear_error();
  // After a failed read these are still null, which OPENSSL_free accepts, so both outcomes share
  // this cleanup.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

Result<PublicKey> ParsePublicKeyPEM(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return Errorf("%w: no PEM block", ErrInvalidKey);
  const unsigned char* p = Bytes(*der);
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!k) return Errorf("%w: %v", ErrInvalidKey, SslReason("not a PKIX public key"));
  PublicKey key(Key::Adopt(k));
  if (p != Bytes(*der) + der->size()) return Errorf("%w: %v", ErrInvalidKey, "trailing data after the public key");
  // Checked last: damaged input is an invalid key, while a well-formed X25519 key gets as far as
  // this and is an unsupported algorithm.
  if (key.Kind() == KeyKind::Other) return Errorf("%w: %s", ErrUnsupportedAlgorithm, key.TypeName());
  return key;
}

Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der) {
  return ParseWhole(der, "pkcs8", [](const unsigned char** p, long n) -> EVP_PKEY* {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n);
    if (!info) return nullptr;
    // Builds a key of its own from the decoded structure, so `info` is freed whether or not this
    // succeeds.
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return k;
  });
}

// Unlike PKCS #8, this encoding is read with the key type given by the caller, hence the fixed
// EVP_PKEY_EC.
Result<PrivateKey> ParseECPrivateKey(std::string_view der) {
  return ParseWhole(der, "sec1",
                    [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
}

Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  return ParseWhole(der, "pkcs1",
                    [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
}

}  // namespace zeltra::module::verify
