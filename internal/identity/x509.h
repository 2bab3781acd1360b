// Certificates and private keys of the certificate authority, on OpenSSL,
// which stays out of this header. Both are cheap shared handles; a default
// made one holds nothing (IsNull).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

struct x509_st;
struct evp_pkey_st;

namespace zeltra::identity {

class Certificate {
 public:
  Certificate() = default;
  // One DER-encoded X.509 certificate and nothing after it. Errors:
  // "x509: malformed certificate", "x509: trailing data".
  static Result<Certificate> ParseDER(std::string_view der);

  bool IsNull() const { return cert_ == nullptr; }
  std::string DER() const;
  // The subject in the RFC 2253 form: TYPE=value, most specific first,
  // separated by commas ("CN=Zeltra Root CA,O=Zeltrane").
  std::string SubjectRFC2253() const;
  // The serial number in lower-case hex without leading zeros ("<nil>"
  // when there is none).
  std::string SerialHex() const;
  timeutil::Time NotBefore() const;
  timeutil::Time NotAfter() const;
  // "ECDSA-P-256", "RSA-2048", and for other keys the name of their type
  // ("ed25519.PublicKey").
  std::string KeyType() const;

 private:
  std::shared_ptr<x509_st> cert_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // A PKCS #8 PrivateKeyInfo in DER. Errors: "x509: malformed PKCS #8
  // private key", "x509: trailing data".
  static Result<PrivateKey> ParsePKCS8(std::string_view der);

  bool IsNull() const { return key_ == nullptr; }
  // Whether the key can sign certificates: RSA, ECDSA and Ed25519 keys
  // can; key-agreement keys (X25519 ...) cannot.
  bool CanSign() const;
  // The PKCS #8 DER of the key.
  Result<std::string> MarshalPKCS8() const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace zeltra::identity
