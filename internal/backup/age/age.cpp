/*
 * Connects the backup's encryption seams and key file loading to pkg/age, passing the keys held in
 * each struct and returning pkg/age's results and errors unchanged.
 */
#include "internal/backup/age/age.h"

namespace zeltra::backup::age {

Result<std::unique_ptr<byteio::WriteCloser>> Encrypter::Wrap(byteio::Writer& dst) const {
  // The full name is needed: a bare age:: here would find this namespace, not pkg/age.
  return ::zeltra::age::Encrypter{Recipients}.Wrap(dst);
}

Result<std::unique_ptr<byteio::Reader>> Decrypter::Wrap(byteio::Reader& src) const {
  return ::zeltra::age::Decrypter{Identities}.Wrap(src);
}

Result<::zeltra::age::Recipients> LoadRecipientsFile(const std::string& path) {
  return ::zeltra::age::LoadRecipientsFile(path);
}

Result<::zeltra::age::Identities> LoadIdentityFile(const std::string& path) {
  return ::zeltra::age::LoadIdentityFile(path);
}

}  // namespace zeltra::backup::age
