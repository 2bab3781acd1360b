#include "internal/identity/sealed.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/identity/storage.h"
#include "pkg/aesgcm/aesgcm.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::identity {

using textfmt::Errorf;

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> SealCAKey(std::string_view pem, const masterkey::Key& key) {
  std::array<uint8_t, aesgcm::kNonceSize> nonce{};
  if (Error err = aesgcm::Random(nonce)) return Errorf("%w: envelope nonce: %v", ErrInvalidCAStorage, err.Message());
  Result<std::string> box = aesgcm::Seal(key.Bytes(), nonce, pem);
  if (!box.ok()) return Errorf("%w: gcm: %v", ErrInvalidCAStorage, box.error().Message());
  const auto fp = key.FingerprintBytes();
  std::string out;
  out.reserve(kSealedKeyHeaderSize + box->size());
  out.append(kSealedKeyMagic);
  out += static_cast<char>(kSealedKeyVersion);
  out.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out += *box;
  return out;
}

Result<std::string> OpenCAKey(std::string_view sealed, const masterkey::Key& key, std::string_view name) {
  if (sealed.size() < kSealedKeyMagic.size() || sealed.substr(0, kSealedKeyMagic.size()) != kSealedKeyMagic) {
    return Errorf("%w: %s: not a sealed CA key file", ErrInvalidCAStorage, name);
  }
  if (sealed.size() < kSealedKeyOverhead)
    return Errorf("%w: %s: sealed key file is truncated", ErrInvalidCAStorage, name);
  const auto version = static_cast<uint8_t>(sealed[16]);
  if (version != kSealedKeyVersion) {
    return Errorf("%w: %s: unsupported sealed key version %d", ErrInvalidCAStorage, name, static_cast<int>(version));
  }
  const auto fp = key.FingerprintBytes();
  const std::string_view want(reinterpret_cast<const char*>(fp.data()), fp.size());
  if (sealed.substr(17, 8) != want) {
    return Errorf("%w: %s: sealed under another master key (fingerprint %s, given key %s)", ErrInvalidCAStorage, name,
                  Hex(sealed.substr(17, 8)), key.Fingerprint());
  }
  std::array<uint8_t, aesgcm::kNonceSize> nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(sealed[25 + i]);
  Result<std::string> pem = aesgcm::Open(key.Bytes(), nonce, sealed.substr(kSealedKeyHeaderSize));
  if (!pem.ok()) return Errorf("%w: %s: open sealed key: %v", ErrInvalidCAStorage, name, pem.error().Message());
  return pem;
}

Result<KeyFileKind> ClassifyCAKeyFile(const std::string& path) {
  // Only a regular file is opened: a FIFO in its place would otherwise hold
  // the migration in open(2) or read(2) for good.
  Result<int> opened = fsutil::OpenRegular(path);
  if (!opened.ok()) {
    if (fsutil::IsNotExist(opened.error())) return KeyFileKind{};
    return Errorf("%w: open %s: %v", ErrInvalidCAStorage, BaseName(path), opened.error().Message());
  }
  const int fd = *opened;
  char head[16];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  KeyFileKind kind;
  kind.present = true;
  kind.sealed = got == sizeof head && std::string_view(head, sizeof head) == kSealedKeyMagic;
  return kind;
}

}  // namespace zeltra::identity
