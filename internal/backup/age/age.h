// The backup's encryption seams over the age format (pkg/age): an artifact
// encrypted to recipients, read back with identities.
#pragma once

#include <string>

#include "internal/backup/backup.h"
#include "pkg/age/age.h"

namespace zeltra::backup::age {

// Encrypts to every recipient; any one of their identities can decrypt.
// Wrap: "age: Encrypter has no recipients", "age: encrypt: %w".
struct Encrypter final : backup::Encrypter {
  ::zeltra::age::Recipients Recipients;
  Result<std::unique_ptr<byteio::WriteCloser>> Wrap(byteio::Writer& dst) const override;
};

// Reads the age header when wrapping, so a stream that is not encrypted,
// or that no identity opens, fails there.
// Wrap: "age: Decrypter has no identities", "age: decrypt: %w".
struct Decrypter final : backup::Decrypter {
  ::zeltra::age::Identities Identities;
  Result<std::unique_ptr<byteio::Reader>> Wrap(byteio::Reader& src) const override;
};

// The recipients or identities a file names (X25519 and the hybrid
// ML-KEM-768 type), with the messages of pkg/age ("age: recipients file
// not found: %s", "age: parse recipients %q: %w", "age: %q contains no
// recipients", and the same for identities).
Result<::zeltra::age::Recipients> LoadRecipientsFile(const std::string& path);
Result<::zeltra::age::Identities> LoadIdentityFile(const std::string& path);

}  // namespace zeltra::backup::age
