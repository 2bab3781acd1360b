/*
 * Keeps public keys under the identifiers KeyID derives from them and checks signatures against
 * that set. AddKey refuses kinds that have no algorithm, so a key that Verify finds has a name to
 * compare. Verify looks up the key, compares algorithms and only then calls OpenSSL.
 */
#include "pkg/module/verify/trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::verify {

Result<std::string> TrustPolicy::AddKey(const PublicKey& key) {
  if (key.Kind() == KeyKind::Other) return Errorf("%w: %s", ErrUnsupportedAlgorithm, key.TypeName());
  ZELTRA_ASSIGN_OR_RETURN(std::string id, KeyID(key));
  keys_.Set(id, key);
  return id;
}

Result<std::string> TrustPolicy::AddKeyPEM(std::string_view pem) {
  ZELTRA_ASSIGN_OR_RETURN(PublicKey key, ParsePublicKeyPEM(pem));
  return AddKey(key);
}

std::vector<std::string> TrustPolicy::KeyIDs() const { return keys_.Names(); }

PublicKey TrustPolicy::Lookup(std::string_view key_id) const { return keys_.Find(key_id).value_or(PublicKey()); }

std::shared_ptr<TrustPolicy> NewTrustPolicy() { return std::make_shared<TrustPolicy>(); }

Error Verifier::Verify(std::string_view data, const Signature& sig) const {
  if (!policy_) return Errorf("%w: no trust policy", ErrUntrustedKey);
  PublicKey key = policy_->Lookup(sig.KeyID);
  if (key.empty()) return Errorf("%w: %q", ErrUntrustedKey, sig.KeyID);
  std::string_view key_alg = AlgorithmFor(key.Kind());
  // The signature's algorithm is compared but never used to choose the digest; the key's kind
  // decides that below.
  if (!sig.Algorithm.empty() && sig.Algorithm != key_alg) {
    return Errorf("%w: signature says %q, key is %q", ErrUnsupportedAlgorithm, sig.Algorithm, key_alg);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = key.Kind() == KeyKind::Ed25519 ? nullptr : EVP_sha256();
  // Stays -1 when the context or its setup fails, so such a failure is reported as a mismatch,
  // like a bad signature.
  int rc = -1;
  if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1) {
    rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.Value.data()), sig.Value.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  if (rc == 1) {
    ERR_clear_error();
    return {};
  }
  if (key.Kind() == KeyKind::RSA) {
    // The reason has to be read before the queue is cleared, and is copied into a string for the
    // message.
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    std::string why = reason ? reason : "verification error";
    ERR_clear_error();
    return Errorf("%w: %v", ErrSignatureMismatch, "rsa: " + why);
  }
  ERR_clear_error();
  return ErrSignatureMismatch;
}

}  // namespace zeltra::module::verify
