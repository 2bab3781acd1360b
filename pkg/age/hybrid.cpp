// The hybrid post-quantum recipient type "mlkem768x25519": HPKE (base mode,
// HKDF-SHA-256, ChaCha20-Poly1305) over the MLKEM768-X25519 KEM, whose
// shared secret combines an ML-KEM-768 encapsulation with an X25519
// exchange, so the file key stays safe while either of the two holds.
#include <cstring>

#include "pkg/age/age.h"
#include "pkg/age/bech32.h"
#include "pkg/age/crypto.h"
#include "pkg/age/format.h"

namespace zeltra::age {
namespace {

// Written as the stanza type by Wrap and compared by Unwrap to find the stanzas meant for this
// kind of identity.
constexpr std::string_view kType = "mlkem768x25519";
// Hashed into the key schedule, so both sides must use the same bytes; a change would make
// existing stanzas impossible to open.
constexpr std::string_view kInfo = "age-encryption.org/mlkem768x25519";
constexpr std::string_view kRecipientHrp = "age1pq";
// In upper case because the prefix sets the case of the encoded text. Decode returns prefixes in
// lower case, so Parse compares with a lower-case spelling and not with this constant.
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-PQ-";
// The KEM's combiner label, the six bytes \.//^\ .
constexpr std::string_view kCombinerLabel = "\\.//^\\";
// The ML-KEM ciphertext followed by the ephemeral X25519 public key: 1088 + 32 = 1120 bytes.
constexpr size_t kEncSize = mlkem::kCiphertextSize + 32;

// HPKE suite: KEM 0x647a (MLKEM768-X25519), KDF 0x0001 (HKDF-SHA256),
// AEAD 0x0003 (ChaCha20Poly1305).
constexpr uint8_t kSuiteId[] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};

// Puts the version, the suite and a label before the data, so that outputs for different purposes
// or suites cannot coincide. For the label "key" and the 65-byte context that is 7 + 10 + 3 + 65 =
// 85 bytes.
std::vector<uint8_t> Labeled(std::string_view label, crypto::Bytes data) {
  std::vector<uint8_t> v;
  const std::string_view version = "HPKE-v1";
  v.insert(v.end(), version.begin(), version.end());
  v.insert(v.end(), std::begin(kSuiteId), std::end(kSuiteId));
  v.insert(v.end(), label.begin(), label.end());
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

Error LabeledExtract(crypto::Bytes salt, std::string_view label, crypto::Bytes ikm, std::span<uint8_t, 32> out) {
  auto labeled = Labeled(label, ikm);
  // The argument order changes here: this function takes the salt first, HkdfExtract the key
  // material.
  Error e = crypto::HkdfExtract(labeled, salt, out);
  // The labelled buffer holds a copy of `ikm`, so it is cleared whether or not the extract worked.
  mlkem::Wipe(labeled.data(), labeled.size());
  return e;
}

Error LabeledExpand(crypto::Bytes prk, std::string_view label, crypto::Bytes info, std::span<uint8_t> out) {
  auto labeled = Labeled(label, info);
  // The output length goes in front as two big-endian bytes, 00 20 for the key and 00 0c for the
  // nonce, so it is bound into what is derived.
  labeled.insert(labeled.begin(), {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())});
  return crypto::HkdfExpand(prk, labeled, out);
}

// The HPKE key schedule in base mode: the AEAD key and nonce of the one
// message sealed under the KEM's shared secret.
Error KeySchedule(std::span<const uint8_t, 32> shared, std::span<uint8_t, 32> key, std::span<uint8_t, 12> nonce) {
  uint8_t psk_id_hash[32], info_hash[32];
  // Base mode has no pre-shared key, yet the hash of its empty identifier is still part of the
  // context.
  ZELTRA_TRY(LabeledExtract({}, "psk_id_hash", {}, psk_id_hash));
  ZELTRA_TRY(LabeledExtract({}, "info_hash", crypto::AsBytes(kInfo), info_hash));
  // One mode byte and two 32-byte hashes: 1 + 32 + 32.
  uint8_t context[65];
  context[0] = 0x00;  // mode_base
  std::memcpy(context + 1, psk_id_hash, 32);
  std::memcpy(context + 33, info_hash, 32);
  mlkem::Secret<32> secret;
  // The shared secret goes in as the salt; the key material is the pre-shared key, empty in this
  // mode.
  ZELTRA_TRY(LabeledExtract(shared, "secret", {}, secret.span()));
  ZELTRA_TRY(LabeledExpand(secret.span(), "key", context, key));
  // The nonce is derived and not sent. It is used as it stands because only one message is sealed
  // under a shared secret.
  return LabeledExpand(secret.span(), "base_nonce", context, nonce);
}

void Combine(std::span<const uint8_t, 32> ss_m, std::span<const uint8_t, 32> ss_x, std::span<const uint8_t, 32> ct_x,
             std::span<const uint8_t, 32> pk_x, std::span<uint8_t, 32> out) {
  // The order is fixed, and Wrap and Unwrap must pass the same values. Four inputs of 32 bytes and
  // the six-byte label make 134 bytes, so the plain concatenation is unambiguous. `pk_x` is the
  // recipient's public key on both sides.
  crypto::Sha3_256({ss_m, ss_x, ct_x, pk_x, crypto::AsBytes(kCombinerLabel)}, out);
}

}  // namespace

Result<std::shared_ptr<const HybridRecipient>> HybridRecipient::FromPublicKey(std::span<const uint8_t> public_key) {
  // Must come first: the fixed-size span below takes its length for granted.
  if (public_key.size() != kPublicKeySize)
    return Error::New("malformed recipient: hybrid key is not " + std::to_string(kPublicKeySize) + " bytes");
  std::span<const uint8_t, mlkem::kEncapsulationKeySize> ek(public_key.data(), mlkem::kEncapsulationKeySize);
  // Only the ML-KEM part is checked here. An X25519 part that leads to an all-zero secret is found
  // by the exchange in Wrap.
  if (!mlkem::ValidEncapsulationKey(ek)) return Error::New("malformed recipient: invalid ML-KEM-768 key");
  std::shared_ptr<HybridRecipient> r(new HybridRecipient());
  std::memcpy(r->public_key_.data(), public_key.data(), kPublicKeySize);
  return std::shared_ptr<const HybridRecipient>(std::move(r));
}

Result<std::shared_ptr<const HybridRecipient>> HybridRecipient::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d.ok()) return Error::WithCauses("malformed recipient: " + d.error().Message(), {d.error()});
  if (d->hrp != kRecipientHrp) return Error::New("malformed recipient: unknown type \"" + d->hrp + "\"");
  return FromPublicKey(d->data);
}

// Runs a new encapsulation and a new ephemeral X25519 key per call, so wrapping the same file key
// twice gives different stanzas. The two secrets are combined, run through the key schedule and
// used to seal the file key.
Result<std::vector<Stanza>> HybridRecipient::Wrap(const FileKey& key) const {
  std::span<const uint8_t, mlkem::kEncapsulationKeySize> pk_m(public_key_.data(), mlkem::kEncapsulationKeySize);
  std::span<const uint8_t, 32> pk_x(public_key_.data() + mlkem::kEncapsulationKeySize, 32);

  std::array<uint8_t, kEncSize> enc;
  mlkem::Ciphertext ct_m;
  mlkem::SharedSecret ss_m;
  ZELTRA_TRY(mlkem::Encapsulate(pk_m, ct_m, ss_m));
  mlkem::Secret<32> ephemeral, ss_x, shared;
  ZELTRA_TRY(crypto::Random(ephemeral.span()));
  ZELTRA_ASSIGN_OR_RETURN(auto ct_x, crypto::X25519Base(ephemeral.span()));
  // The sender's half of the exchange; Unwrap reaches the same value from its own secret and
  // `ct_x`.
  ZELTRA_TRY(crypto::X25519(ephemeral.span(), pk_x, ss_x.span()));
  Combine(ss_m.span(), ss_x.span(), ct_x, pk_x, shared.span());
  // ML-KEM ciphertext first, then the X25519 key; Unwrap splits at the same place.
  std::memcpy(enc.data(), ct_m.data(), ct_m.size());
  std::memcpy(enc.data() + ct_m.size(), ct_x.data(), 32);

  mlkem::Secret<32> aead_key;
  std::array<uint8_t, 12> nonce;
  ZELTRA_TRY(KeySchedule(shared.span(), aead_key.span(), nonce));
  // Room for the sealed 16-byte file key and its 16-byte tag.
  std::string body(FileKey::size() + crypto::kTagSize, '\0');
  crypto::ChaCha20Poly1305 aead(aead_key.span());
  ZELTRA_TRY(aead.Seal(nonce, {}, key.span(), reinterpret_cast<uint8_t*>(body.data())));
  return std::vector<Stanza>{{std::string(kType), {format::EncodeBase64(enc)}, std::move(body)}};
}

// The lower-case prefix makes the text lower case. 1216 bytes take 1946 characters, so with
// prefix, separator and checksum it is 1959 long.
std::string HybridRecipient::String() const { return *bech32::Encode(kRecipientHrp, public_key_); }

Result<std::shared_ptr<const HybridIdentity>> HybridIdentity::Generate() {
  mlkem::Secret<32> seed;
  ZELTRA_TRY(crypto::Random(seed.span()));
  return FromSeed(seed.span());
}

// Deterministic: the same seed gives the same keys. That is why String writes the seed alone and
// Parse can rebuild the identity from it.
Result<std::shared_ptr<const HybridIdentity>> HybridIdentity::FromSeed(std::span<const uint8_t, 32> seed) {
  std::shared_ptr<HybridIdentity> id(new HybridIdentity());
  std::memcpy(id->seed_.data(), seed.data(), 32);
  // The seed expands into the ML-KEM-768 key-generation seed (d || z) and
  // the X25519 secret.
  mlkem::Secret<96> expanded;
  // The order of the 96 bytes matters: the first 64 feed ML-KEM key generation, the last 32 are
  // the X25519 secret. Swapping them would give other keys for the same seed.
  crypto::Shake256(seed, expanded.span());
  mlkem::KeyPair kp;
  mlkem::KeyGenFromSeed(std::span<const uint8_t, 64>(expanded.data(), 64), kp);
  id->mlkem_key_ = kp.dk;
  std::memcpy(id->x25519_secret_.data(), expanded.data() + 64, 32);
  ZELTRA_ASSIGN_OR_RETURN(auto pk_x, crypto::X25519Base(id->x25519_secret_.span()));
  std::memcpy(id->public_key_.data(), kp.ek.data(), kp.ek.size());
  std::memcpy(id->public_key_.data() + kp.ek.size(), pk_x.data(), 32);
  // Built once here, so a failure shows while the identity is being made and ToRecipient only
  // hands out the stored pointer.
  ZELTRA_ASSIGN_OR_RETURN(id->recipient_, HybridRecipient::FromPublicKey(id->public_key_));
  return std::shared_ptr<const HybridIdentity>(std::move(id));
}

Result<std::shared_ptr<const HybridIdentity>> HybridIdentity::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d.ok()) return Error::WithCauses("malformed secret key: " + d.error().Message(), {d.error()});
  // The size is checked before the copy below, which reads 32 bytes.
  bool ok = d->hrp == "age-secret-key-pq-" && d->data.size() == 32;
  mlkem::Secret<32> seed;
  if (ok) std::memcpy(seed.data(), d->data.data(), 32);
  // Cleared before the error return, so the decoded bytes are wiped for a refused key as well as
  // for an accepted one.
  mlkem::Wipe(d->data.data(), d->data.size());
  if (!ok) return Error::New("malformed secret key: not a hybrid identity");
  return FromSeed(seed.span());
}

// Skips stanzas of other types, stops with an error at a malformed one of its own type, and goes
// on to the next when a well-formed one does not open. An empty optional without an error means
// that no stanza was for this identity.
Result<std::optional<FileKey>> HybridIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  std::span<const uint8_t, 32> pk_x(public_key_.data() + mlkem::kEncapsulationKeySize, 32);
  for (const auto& s : stanzas) {
    if (s.type != kType) continue;
    if (s.args.size() != 1) return format::HeaderError("mlkem768x25519 stanza: want one argument");
    auto enc = format::DecodeBase64(s.args[0]);
    if (!enc.ok()) return format::HeaderError("mlkem768x25519 stanza: enc: " + enc.error().Message());
    // The spans below cut `enc` at fixed offsets, so its size must be exact.
    if (enc->size() != kEncSize)
      return format::HeaderError("mlkem768x25519 stanza: enc is not " + std::to_string(kEncSize) + " bytes");
    if (s.body.size() != FileKey::size() + crypto::kTagSize)
      return format::HeaderError("mlkem768x25519 stanza: body is not a wrapped 16-byte file key");
    const uint8_t* e = reinterpret_cast<const uint8_t*>(enc->data());
    std::span<const uint8_t, mlkem::kCiphertextSize> ct_m(e, mlkem::kCiphertextSize);
    std::span<const uint8_t, 32> ct_x(e + mlkem::kCiphertextSize, 32);

    mlkem::Secret<32> ss_x, shared, aead_key;
    // An ephemeral key that gives an all-zero secret makes the header malformed instead of being
    // skipped like a stanza for someone else.
    if (Error err = crypto::X25519(x25519_secret_.span(), ct_x, ss_x.span()))
      return format::HeaderError("mlkem768x25519 stanza: " + err.Message());
    mlkem::SharedSecret ss_m;
    // ML-KEM does not report a ciphertext made for another key; it yields an unrelated secret. The
    // mismatch shows only when Open fails below.
    ZELTRA_TRY(mlkem::Decapsulate(mlkem_key_.span(), ct_m, ss_m));
    Combine(ss_m.span(), ss_x.span(), ct_x, pk_x, shared.span());
    std::array<uint8_t, 12> nonce;
    ZELTRA_TRY(KeySchedule(shared.span(), aead_key.span(), nonce));
    crypto::ChaCha20Poly1305 aead(aead_key.span());
    FileKey key;
    // The tag check decides whether the stanza was meant for this identity. `key` is returned only
    // after it passes, and the first stanza that opens ends the search.
    if (aead.Open(nonce, {}, crypto::AsBytes(s.body), key.data())) return std::optional<FileKey>(key);
  }
  return std::optional<FileKey>();
}

std::shared_ptr<const Recipient> HybridIdentity::ToRecipient() const { return recipient_; }

std::string HybridIdentity::String() const { return *bech32::Encode(kIdentityHrp, seed_.span()); }

}  // namespace zeltra::age
