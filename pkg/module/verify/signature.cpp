/*
 * Signs bytes with a private key and carries the result to and from its JSON form. Sign takes the
 * algorithm from the key's kind through AlgorithmFor, which Verifier::Verify also uses, so both
 * sides agree on the names. Signature.Value holds raw bytes in memory: MarshalSignature adds the
 * base64 and UnmarshalSignature removes it.
 */
#include "pkg/module/verify/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "pkg/base64/base64.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"

namespace zeltra::module::verify {

std::string_view AlgorithmFor(KeyKind kind) {
  switch (kind) {
    case KeyKind::Ed25519: return kAlgEd25519;
    case KeyKind::ECDSA: return kAlgECDSA;
    case KeyKind::RSA: return kAlgRSA;
    case KeyKind::Other: break;
  }
  // Other lands here; Sign reads the empty view as an unsupported key.
  return {};
}

Result<Signature> Sign(std::string_view data, const PrivateKey& key) {
  std::string_view alg = AlgorithmFor(key.Kind());
  if (alg.empty()) return Errorf("%w: %s", ErrUnsupportedAlgorithm, key.TypeName());
  ZELTRA_ASSIGN_OR_RETURN(PublicKey pub, key.Public());
  ZELTRA_ASSIGN_OR_RETURN(std::string id, KeyID(pub));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself; the others its SHA-256.
  const EVP_MD* md = key.Kind() == KeyKind::Ed25519 ? nullptr : EVP_sha256();
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, data.size()) != 1) {
    // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for the
    // cause of a later failure.
    ERR_clear_error();
    return Errorf("verify: sign with %s key failed", key.TypeName());
  }
  std::string value(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &len, msg, data.size()) != 1) {
    ERR_clear_error();
    return Errorf("verify: sign with %s key failed", key.TypeName());
  }
  // A DER-encoded ECDSA signature varies in length and may be shorter than the maximum; unused
  // zero bytes must not become part of the value.
  value.resize(len);
  return Signature{std::move(id), std::string(alg), std::move(value)};
}

std::string MarshalSignature(const Signature& sig) {
  json::Writer w;
  w.BeginObject();
  w.Key("key_id").String(sig.KeyID);
  w.Key("algorithm").String(sig.Algorithm);
  w.Key("value").String(base64::Encode(sig.Value));
  w.EndObject();
  return w.Finish();
}

Result<Signature> UnmarshalSignature(std::string_view data) {
  auto doc = json::Decode(data);
  if (!doc.ok()) return Errorf("verify: parse signature: %w", doc.error());
  if (!doc->is_map()) {
    // JSON null counts as an object without members, so it is incomplete rather than unparsable.
    if (doc->is_null()) return Errorf("%w: incomplete signature artifact", ErrInvalidKey);
    return Errorf("verify: parse signature: json: cannot unmarshal %s into a signature", value::KindName(doc->kind()));
  }
  Signature sig;
  struct Member {
    std::string_view name;
    std::string* out;
  } members[] = {{"key_id", &sig.KeyID}, {"algorithm", &sig.Algorithm}, {"value", &sig.Value}};
  for (const Member& m : members) {
    const value::Value* v = doc->find(m.name);
    // The field stays empty, which the completeness check below refuses.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return Errorf("verify: parse signature: json: cannot unmarshal %s into the %s member", value::KindName(v->kind()),
                    m.name);
    }
    *m.out = v->as_string();
  }
  // Until here Value holds the base64 text; it is decoded in place, so "AAH+/w==" becomes the four
  // bytes 00 01 fe ff.
  if (!sig.Value.empty()) {
    auto raw = base64::Decode(sig.Value);
    if (!raw.ok()) return Errorf("verify: parse signature: %w", raw.error());
    sig.Value = std::move(*raw);
  }
  if (sig.KeyID.empty() || sig.Algorithm.empty() || sig.Value.empty()) {
    return Errorf("%w: incomplete signature artifact", ErrInvalidKey);
  }
  return sig;
}

}  // namespace zeltra::module::verify
