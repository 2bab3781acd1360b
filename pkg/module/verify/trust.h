// Which keys are trusted to sign modules, and the check of a signature
// against them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byname/byname.h"
#include "pkg/errors/errors.h"
#include "pkg/module/verify/keys.h"
#include "pkg/module/verify/signature.h"

namespace zeltra::module::verify {

// "verify: signature does not match".
inline const Error ErrSignatureMismatch = Error::New("verify: signature does not match");
// "verify: signature key id not trusted".
inline const Error ErrUntrustedKey = Error::New("verify: signature key id not trusted");

// Trusted public keys by key identifier; keys are only added. Safe to share
// between threads.
class TrustPolicy {
 public:
  // Stores the key under its identifier (replacing a key of that
  // identifier) and returns the identifier. A key of another kind than
  // Ed25519, ECDSA or RSA fails with "verify: unsupported signature
  // algorithm: <type>".
  Result<std::string> AddKey(const PublicKey& key);
  // ParsePublicKeyPEM, then AddKey.
  Result<std::string> AddKeyPEM(std::string_view pem);
  // The identifiers of all keys, ascending.
  std::vector<std::string> KeyIDs() const;
  // The key of an identifier, or an empty key.
  PublicKey Lookup(std::string_view key_id) const;

 private:
  byname::Registry<PublicKey> keys_;
};

std::shared_ptr<TrustPolicy> NewTrustPolicy();

class Verifier {
 public:
  explicit Verifier(std::shared_ptr<const TrustPolicy> policy) : policy_(std::move(policy)) {}

  // No error when `sig` is a valid signature of `data` by a trusted key.
  // Errors, in the order checked: "verify: signature key id not trusted: no
  // trust policy"; the same sentinel with the quoted key id; "verify:
  // unsupported signature algorithm: signature says %q, key is %q" (before
  // any cryptography; an empty algorithm is taken to be the key's);
  // ErrSignatureMismatch itself for Ed25519 and ECDSA, wrapped with the
  // reason for RSA.
  Error Verify(std::string_view data, const Signature& sig) const;

 private:
  std::shared_ptr<const TrustPolicy> policy_;
};

inline Verifier NewVerifier(std::shared_ptr<const TrustPolicy> policy) { return Verifier(std::move(policy)); }

}  // namespace zeltra::module::verify
