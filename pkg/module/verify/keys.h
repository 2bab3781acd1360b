// Keys that sign and verify module packages: Ed25519, ECDSA and RSA, read
// from PEM, and the key identifier that names them in a signature.
// OpenSSL stays out of this header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

struct evp_pkey_st;

namespace zeltra::module::verify {

// "verify: invalid key".
inline const Error ErrInvalidKey = Error::New("verify: invalid key");
// "verify: unsupported signature algorithm".
inline const Error ErrUnsupportedAlgorithm = Error::New("verify: unsupported signature algorithm");

enum class KeyKind { Ed25519, ECDSA, RSA, Other };

// A key of any kind OpenSSL reads; the two classes only say which half it
// is. Copies share the key.
class Key {
 public:
  Key() = default;
  bool empty() const { return !pkey_; }
  KeyKind Kind() const;
  // The kind as OpenSSL names it ("ED25519", "EC", "RSA", "X25519"), for
  // messages about keys of a kind this package does not use.
  std::string TypeName() const;
  evp_pkey_st* get() const { return pkey_.get(); }
  // Takes ownership of an OpenSSL key.
  static Key Adopt(evp_pkey_st* pkey);

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

class PublicKey : public Key {
 public:
  PublicKey() = default;
  explicit PublicKey(Key k) : Key(std::move(k)) {}
};

class PrivateKey : public Key {
 public:
  PrivateKey() = default;
  explicit PrivateKey(Key k) : Key(std::move(k)) {}
  // The public half.
  Result<PublicKey> Public() const;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of the key's PKIX
// SubjectPublicKeyInfo DER. Error: "verify: invalid key: marshal pkix: ...".
Result<std::string> KeyID(const PublicKey& key);

// The bytes of the first PEM block of `text` (its type line is not
// consulted); nothing when there is none.
std::optional<std::string> FirstPEMBlock(std::string_view text);

// A PKIX public key from the first PEM block. Errors: "verify: invalid key:
// no PEM block", "verify: invalid key: <reason>", and for a key of another
// kind than Ed25519, ECDSA or RSA "verify: unsupported signature
// algorithm: <type>".
Result<PublicKey> ParsePublicKeyPEM(std::string_view pem);

// Private keys from DER, one encoding each; the error says why the bytes
// are not of that encoding. A PKCS #8 key may be of any kind (check Kind:
// an X25519 key cannot sign).
Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der);
// SEC 1 "EC PRIVATE KEY".
Result<PrivateKey> ParseECPrivateKey(std::string_view der);
// PKCS #1 "RSA PRIVATE KEY".
Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);

}  // namespace zeltra::module::verify
