/*
 * ParseHash drops the prefix and returns bare digits, which the store uses as a directory name, so
 * its strict check also keeps slashes and dots out of paths.
 */
#include "pkg/module/cas/hash.h"

#include "pkg/digest/digest.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::cas {

std::string HashBytes(std::string_view data) { return std::string(kHashPrefix) + digest::Sha256Hex(data); }

Result<std::string> ParseHash(std::string_view hash) {
  // The size must be 7 + 64 = 71 before any digit is examined.
  bool ok = hash.size() == kHashPrefix.size() + 64 && hash.substr(0, kHashPrefix.size()) == kHashPrefix;
  if (ok) {
    for (char c : hash.substr(kHashPrefix.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return Errorf("%w: %q", ErrInvalidHash, hash);
  return std::string(hash.substr(kHashPrefix.size()));
}

}  // namespace zeltra::module::cas
