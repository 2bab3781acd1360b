// The native recipient type: an ephemeral X25519 exchange with the
// recipient's key wraps the file key.
#include <cstring>

#include "pkg/age/age.h"
#include "pkg/age/bech32.h"
#include "pkg/age/crypto.h"
#include "pkg/age/format.h"

namespace zeltra::age {
namespace {

constexpr std::string_view kType = "X25519";
constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";

// A fixed nonce works because each wrapping key comes from a fresh ephemeral secret and seals a
// single file key; sealing twice under one wrapping key would repeat the nonce.
const std::array<uint8_t, 12> kZeroNonce{};

// Derives the key that encrypts the file key. The 64-byte salt is the ephemeral share followed by
// the recipient's public key, so Wrap and Unwrap must pass both in this order or Open fails.
Error WrapKey(std::span<const uint8_t, 32> shared, std::span<const uint8_t, 32> share,
              std::span<const uint8_t, 32> recipient, std::span<uint8_t, 32> out) {
  uint8_t salt[64];
  std::memcpy(salt, share.data(), 32);
  std::memcpy(salt + 32, recipient.data(), 32);
  return crypto::Hkdf(shared, salt, crypto::AsBytes(kLabel), out);
}

}  // namespace

Result<std::shared_ptr<const X25519Recipient>> X25519Recipient::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d.ok()) return Error::WithCauses("malformed recipient: " + d.error().Message(), {d.error()});
  if (d->hrp != kRecipientHrp) return Error::New("malformed recipient: unknown type \"" + d->hrp + "\"");
  // Checked before the copy below, which reads exactly 32 bytes.
  if (d->data.size() != 32) return Error::New("malformed recipient: X25519 key is not 32 bytes");
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), d->data.data(), 32);
  return std::make_shared<const X25519Recipient>(k);
}

// Makes one stanza: the ephemeral public share is its argument, the sealed file key its body. A
// new ephemeral secret is drawn on each call, so wrapping the same key twice gives different
// stanzas.
Result<std::vector<Stanza>> X25519Recipient::Wrap(const FileKey& key) const {
  mlkem::Secret<32> ephemeral, shared, wrap;
  ZELTRA_TRY(crypto::Random(ephemeral.span()));
  ZELTRA_ASSIGN_OR_RETURN(auto share, crypto::X25519Base(ephemeral.span()));
  ZELTRA_TRY(crypto::X25519(ephemeral.span(), public_key_, shared.span()));
  ZELTRA_TRY(WrapKey(shared.span(), share, public_key_, wrap.span()));
  // Room for ciphertext and tag: 16 + 16 = 32 bytes, the length Unwrap insists on.
  std::string body(FileKey::size() + crypto::kTagSize, '\0');
  crypto::ChaCha20Poly1305 aead(wrap.span());
  ZELTRA_TRY(aead.Seal(kZeroNonce, {}, key.span(), reinterpret_cast<uint8_t*>(body.data())));
  return std::vector<Stanza>{{std::string(kType), {format::EncodeBase64(share)}, std::move(body)}};
}

std::string X25519Recipient::String() const { return *bech32::Encode(kRecipientHrp, public_key_); }

Result<std::shared_ptr<const X25519Identity>> X25519Identity::Generate() {
  mlkem::Secret<32> secret;
  ZELTRA_TRY(crypto::Random(secret.span()));
  return FromSecret(secret.span());
}

Result<std::shared_ptr<const X25519Identity>> X25519Identity::FromSecret(std::span<const uint8_t, 32> secret) {
  std::shared_ptr<X25519Identity> id(new X25519Identity());
  std::memcpy(id->secret_.data(), secret.data(), 32);
  // Stored with the secret because Unwrap needs the public key for the salt on every attempt.
  ZELTRA_ASSIGN_OR_RETURN(id->public_key_, crypto::X25519Base(secret));
  return std::shared_ptr<const X25519Identity>(std::move(id));
}

Result<std::shared_ptr<const X25519Identity>> X25519Identity::Parse(std::string_view text) {
  // The decoder's message never contains the text: it is a secret.
  auto d = bech32::Decode(text);
  if (!d.ok()) return Error::WithCauses("malformed secret key: " + d.error().Message(), {d.error()});
  // The prefix is compared in lower case although String() encodes it in upper case, so this
  // relies on the decoder returning it lowered.
  bool ok = d->hrp == "age-secret-key-" && d->data.size() == 32;
  std::array<uint8_t, 32> secret{};
  if (ok) std::memcpy(secret.data(), d->data.data(), 32);
  // Wiped before the check below returns, so rejected input does not leave its decoded bytes
  // behind either.
  mlkem::Wipe(d->data.data(), d->data.size());
  if (!ok) return Error::New("malformed secret key: not an X25519 identity");
  // Held in a variable so that the local copy is wiped before returning, whether or not this
  // succeeded.
  auto id = FromSecret(secret);
  mlkem::Wipe(secret.data(), secret.size());
  return id;
}

// Tries the X25519 stanzas in order and returns the first file key that opens. A malformed one
// ends the search with a header error, even if a later stanza would have matched; an empty
// optional means none was for this identity.
Result<std::optional<FileKey>> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const auto& s : stanzas) {
    if (s.type != kType) continue;
    if (s.args.size() != 1) return format::HeaderError("X25519 stanza: want one argument");
    auto share = format::DecodeBase64(s.args[0]);
    if (!share.ok()) return format::HeaderError("X25519 stanza: share: " + share.error().Message());
    if (share->size() != 32) return format::HeaderError("X25519 stanza: share is not 32 bytes");
    if (s.body.size() != FileKey::size() + crypto::kTagSize)
      return format::HeaderError("X25519 stanza: body is not a wrapped 16-byte file key");
    std::span<const uint8_t, 32> sh(reinterpret_cast<const uint8_t*>(share->data()), 32);
    mlkem::Secret<32> shared, wrap;
    if (Error e = crypto::X25519(secret_.span(), sh, shared.span())) return format::HeaderError("X25519 stanza: " + e.Message());
    ZELTRA_TRY(WrapKey(shared.span(), sh, public_key_, wrap.span()));
    crypto::ChaCha20Poly1305 aead(wrap.span());
    FileKey key;
    // A failed tag check is no error: the stanza may belong to another recipient, so the loop goes
    // on to the next.
    if (aead.Open(kZeroNonce, {}, crypto::AsBytes(s.body), key.data())) return std::optional<FileKey>(key);
  }
  return std::optional<FileKey>();
}

std::shared_ptr<const Recipient> X25519Identity::ToRecipient() const {
  return std::make_shared<const X25519Recipient>(public_key_);
}

std::string X25519Identity::String() const { return *bech32::Encode(kIdentityHrp, secret_.span()); }

}  // namespace zeltra::age
