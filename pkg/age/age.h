// The age file-encryption format, version 1 ("age-encryption.org/v1"):
// streaming encryption to recipients and decryption with identities, the
// native X25519 recipient type and the hybrid post-quantum type
// "mlkem768x25519" (ML-KEM-768 combined with X25519), their Bech32 text
// forms, recipients and identity files, and key generation.
//
// Files are written and read in the binary form (no ASCII armour). The
// payload passes in 64 KiB chunks, so streams of any length go through a
// fixed amount of memory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"
#include "pkg/mlkem/mlkem.h"

namespace zeltra::age {

// The 16-byte key of one file's payload; wiped when it goes.
using FileKey = mlkem::Secret<16>;

// One recipient stanza of the header: "-> type args..." and a body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

// Someone a file is encrypted to.
class Recipient {
 public:
  virtual ~Recipient() = default;
  // The file key wrapped in stanzas that only the matching identity opens.
  virtual Result<std::vector<Stanza>> Wrap(const FileKey& key) const = 0;
  // The text form ("age1..." or "age1pq1...").
  virtual std::string String() const = 0;
};

// A secret key that opens stanzas addressed to it.
class Identity {
 public:
  virtual ~Identity() = default;
  // The file key from the first stanza this identity opens; nothing when
  // no stanza is addressed to it. A malformed stanza of this identity's
  // type is an error (the header is refused), as the format requires.
  virtual Result<std::optional<FileKey>> Unwrap(std::span<const Stanza> stanzas) const = 0;
  // The recipient that encrypts to this identity.
  virtual std::shared_ptr<const Recipient> ToRecipient() const = 0;
  // The secret text form ("AGE-SECRET-KEY-1..." or "AGE-SECRET-KEY-PQ-1...").
  // It is the key itself: never log or show it.
  virtual std::string String() const = 0;
};

using Recipients = std::vector<std::shared_ptr<const Recipient>>;
using Identities = std::vector<std::shared_ptr<const Identity>>;

// ---- errors ----
// Every decryption failure wraps one of these; the message says more.

// No identity opened any stanza ("no identity matched any of the recipients").
extern const Error ErrNoIdentityMatch;
// The header does not parse, or a stanza of a known type is malformed.
extern const Error ErrMalformedHeader;
// A file key was found but the header's MAC does not match it: the header
// was changed.
extern const Error ErrHeaderMac;
// The payload is truncated, altered, or followed by trailing data.
extern const Error ErrPayload;

// ---- X25519 ----

class X25519Recipient final : public Recipient {
 public:
  static Result<std::shared_ptr<const X25519Recipient>> Parse(std::string_view text);
  explicit X25519Recipient(const std::array<uint8_t, 32>& public_key) : public_key_(public_key) {}
  Result<std::vector<Stanza>> Wrap(const FileKey& key) const override;
  std::string String() const override;

 private:
  std::array<uint8_t, 32> public_key_;
};

class X25519Identity final : public Identity {
 public:
  static Result<std::shared_ptr<const X25519Identity>> Generate();
  static Result<std::shared_ptr<const X25519Identity>> Parse(std::string_view text);
  static Result<std::shared_ptr<const X25519Identity>> FromSecret(std::span<const uint8_t, 32> secret);
  Result<std::optional<FileKey>> Unwrap(std::span<const Stanza> stanzas) const override;
  std::shared_ptr<const Recipient> ToRecipient() const override;
  std::string String() const override;

 private:
  X25519Identity() = default;
  mlkem::Secret<32> secret_;
  std::array<uint8_t, 32> public_key_{};
};

// ---- ML-KEM-768 + X25519 ----

class HybridRecipient final : public Recipient {
 public:
  // 1184 bytes of ML-KEM-768 encapsulation key, then 32 of X25519.
  static constexpr size_t kPublicKeySize = mlkem::kEncapsulationKeySize + 32;
  static Result<std::shared_ptr<const HybridRecipient>> Parse(std::string_view text);
  static Result<std::shared_ptr<const HybridRecipient>> FromPublicKey(std::span<const uint8_t> public_key);
  Result<std::vector<Stanza>> Wrap(const FileKey& key) const override;
  std::string String() const override;

 private:
  HybridRecipient() = default;
  std::array<uint8_t, kPublicKeySize> public_key_{};
};

class HybridIdentity final : public Identity {
 public:
  static Result<std::shared_ptr<const HybridIdentity>> Generate();
  static Result<std::shared_ptr<const HybridIdentity>> Parse(std::string_view text);
  // From the 32-byte seed that the text form carries.
  static Result<std::shared_ptr<const HybridIdentity>> FromSeed(std::span<const uint8_t, 32> seed);
  Result<std::optional<FileKey>> Unwrap(std::span<const Stanza> stanzas) const override;
  std::shared_ptr<const Recipient> ToRecipient() const override;
  std::string String() const override;

 private:
  HybridIdentity() = default;
  mlkem::Secret<32> seed_;
  mlkem::DecapsulationKey mlkem_key_;
  mlkem::Secret<32> x25519_secret_;
  std::shared_ptr<const HybridRecipient> recipient_;
  std::array<uint8_t, HybridRecipient::kPublicKeySize> public_key_{};
};

// ---- text forms and files ----

// One recipient or identity in its text form, of either type.
Result<std::shared_ptr<const Recipient>> ParseRecipient(std::string_view text);
Result<std::shared_ptr<const Identity>> ParseIdentity(std::string_view text);

// The content of a recipients file or an identity file: one key per line;
// empty lines and lines that begin with "#" are skipped. A line of another
// kind fails with its line number; a file without any key fails with
// "no recipients found" or "no identities found". Identity errors never
// quote the line, since it may be a secret.
Result<Recipients> ParseRecipients(std::string_view text);
Result<Identities> ParseIdentities(std::string_view text);

// An identity file for one new identity: comment lines with the creation
// time (UTC) and the public key, then the secret key.
std::string IdentityFileText(const Identity& identity, std::chrono::system_clock::time_point created);

// Reads and parses a recipients file: a regular file or a pipe (process
// substitution), read as fsutil::ReadNamedInput reads; a device is refused
// at once ("age: recipients file not found: %s", "age: open recipients %q:
// %w", "age: parse recipients %q: %w", "age: %q contains no recipients").
Result<Recipients> LoadRecipientsFile(const std::string& path);
// The same for an identity file ("age: identity file not found: %s",
// "age: open identity %q: %w", "age: parse identity %q: %w",
// "age: %q contains no identities").
Result<Identities> LoadIdentityFile(const std::string& path);

// ---- streams ----

struct StreamOptions {
  // Threads that encrypt or decrypt chunks side by side; 0 picks a number
  // from the machine (at most 4), 1 works on the caller's thread alone.
  // With more than one, a background thread writes to the destination (or
  // reads the source ahead) while the caller works: leave the destination
  // alone until Close returns, and the source until the reader is gone.
  int workers = 0;
};

// Starts a file encrypted to every recipient (any one of their identities
// opens it) and writes its header to `dst` at once. The payload is written
// through the returned writer; Close writes the final chunk (even for an
// empty payload) and does not close `dst`. `dst` must outlive the writer.
Result<std::unique_ptr<byteio::WriteCloser>> Encrypt(byteio::Writer& dst, const Recipients& recipients,
                                                     StreamOptions options = {});

// Reads the header and the payload nonce from `src` at once and opens the
// file key with the first identity that can; then the returned reader
// yields the payload. Bytes are released only after their chunk has been
// authenticated; a truncated, altered or over-long payload fails the read
// that reaches it. `src` must outlive the reader.
Result<std::unique_ptr<byteio::Reader>> Decrypt(byteio::Reader& src, const Identities& identities,
                                                StreamOptions options = {});

// The encryption seam of the backup artifact: its writer's Close finishes
// the age file and leaves the destination open.
struct Encrypter {
  Recipients recipients;
  // "age: Encrypter has no recipients", "age: encrypt: %w".
  Result<std::unique_ptr<byteio::WriteCloser>> Wrap(byteio::Writer& dst) const;
};

// The decryption seam: the header is read when the stream is wrapped, so a
// stream that is not age-encrypted, or that no identity opens, fails here.
struct Decrypter {
  Identities identities;
  // "age: Decrypter has no identities", "age: decrypt: %w".
  Result<std::unique_ptr<byteio::Reader>> Wrap(byteio::Reader& src) const;
};

}  // namespace zeltra::age
