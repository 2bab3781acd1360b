// The detached signature of a module package, module.sig: one compact JSON
// object {"key_id":…,"algorithm":…,"value":…} without a trailing newline,
// the value in padded standard base64. The algorithm follows from the key:
// "ed25519" signs the bytes themselves, "ecdsa-sha256" (DER) and
// "rsa-pkcs1v15-sha256" their SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/module/verify/keys.h"

namespace zeltra::module::verify {

inline constexpr std::string_view kAlgEd25519 = "ed25519";
inline constexpr std::string_view kAlgECDSA = "ecdsa-sha256";
inline constexpr std::string_view kAlgRSA = "rsa-pkcs1v15-sha256";

struct Signature {
  std::string KeyID;
  std::string Algorithm;
  std::string Value;  // raw signature bytes

  bool operator==(const Signature&) const = default;
};

// The algorithm name for a key kind; empty for Other.
std::string_view AlgorithmFor(KeyKind kind);

// Signs `data` with `key`, naming the key by the identifier of its public
// half. A key that is not Ed25519, ECDSA or RSA fails with "verify:
// unsupported signature algorithm: <type>".
Result<Signature> Sign(std::string_view data, const PrivateKey& key);

// The bytes of the signature file.
std::string MarshalSignature(const Signature& sig);

// Reads a signature file; members other than the three are ignored.
// Errors: "verify: parse signature: <reason>" (bad JSON or base64), "verify:
// invalid key: incomplete signature artifact" (a member missing or empty).
Result<Signature> UnmarshalSignature(std::string_view data);

}  // namespace zeltra::module::verify
