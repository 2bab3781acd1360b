/*
 * Turns an operator's source string into a 32-byte key, and describes a key by its digest. Resolve
 * splits the source at its first colon and hands the rest to the code for that scheme. Text from
 * the env, file and inline schemes ends in DecodeKeyMaterial, which tries hex, then base64, and
 * lets FromBytes copy the result into a Key. A file of exactly 32 bytes skips the decoding.
 * Decoded strings and file contents are wiped on the way out, whether the call succeeds or fails.
 */
#include "internal/masterkey/masterkey.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>

#include "pkg/base64/base64.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::masterkey {

using textfmt::Errorf;

const Error ErrInvalidMasterKey = Error::New("masterkey: invalid master key");

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict hex: an even number of digits and nothing else.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  // Reserving the full size up front keeps the string from reallocating as it grows, which would
  // leave partial key bytes in freed memory that no wipe reaches.
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Wipes a buffer that held key material when it goes.
struct Wipe {
  // Being a reference, it needs the Wipe declared after the string it clears: locals go in reverse
  // order, so the bytes are overwritten while the string still exists.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<Key> ResolveEnv(std::string_view name) {
  if (name.empty()) return Errorf("%w: env: scheme requires a variable name", ErrInvalidMasterKey);
  const std::string var(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return Errorf("%w: env var %q is not set", ErrInvalidMasterKey, var);
  // Only a zero-length value stops here; one made of blanks goes on to DecodeKeyMaterial, which
  // trims it and reports empty material under the env: label.
  if (*value == '\0') return Errorf("%w: env var %q is empty", ErrInvalidMasterKey, var);
  return DecodeKeyMaterial(value, "env:" + var);
}

Result<Key> ResolveFile(std::string_view path_view) {
  if (path_view.empty()) return Errorf("%w: file: scheme requires a path", ErrInvalidMasterKey);
  const std::string path(path_view);
  Result<std::string> content = fsutil::ReadNamedInput(path);
  if (!content.ok()) {
    if (fsutil::IsNotExist(content.error())) {
      return Errorf("%w: master key file %q does not exist", ErrInvalidMasterKey, path);
    }
    return Errorf("%w: read master key file %q: %v", ErrInvalidMasterKey, path, content.error().Message());
  }
  Wipe wipe{*content};
  // Exactly 32 bytes are the key as they stand, printable or not.
  if (content->size() == kKeySize) return FromBytes(*content);
  // 32 hex digits followed by a newline make 33 bytes, so they arrive here, are trimmed, and fail
  // as a 16-byte hex key.
  return DecodeKeyMaterial(*content, "file:" + path);
}

}  // namespace

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool Key::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

std::string Key::Fingerprint() const {
  std::string hex = digest::Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
  return hex.substr(0, 16);
}

std::array<uint8_t, 8> Key::FingerprintBytes() const {
  // Dereferenced without a check because Fingerprint yields 16 hex digits, which decode to exactly
  // the 8 bytes the loop reads.
  std::string raw = *DecodeHex(Fingerprint());
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(raw[i]);
  return out;
}

std::string Key::String() const { return "masterkey(" + Fingerprint() + ")"; }

Result<Key> FromBytes(std::string_view bytes) {
  if (bytes.size() != kKeySize) {
    return Errorf("%w: master key must be %d bytes, got %d", ErrInvalidMasterKey, static_cast<int>(kKeySize),
                  bytes.size());
  }
  Key k;
  for (size_t i = 0; i < kKeySize; ++i) k.bytes_[i] = static_cast<uint8_t>(bytes[i]);
  return k;
}

Result<Key> DecodeKeyMaterial(std::string_view text_view, std::string_view label) {
  const std::string_view text = strutil::TrimSpaceUnicode(text_view);
  if (text.empty()) return Errorf("%w: %s: master key material is empty", ErrInvalidMasterKey, label);
  // Hex has to come first because 64 hex digits are also valid base64 and would decode to 48
  // bytes. The reverse mix-up cannot happen for a 32-byte key: its base64 is 43 characters, an odd
  // length, or 44 ending in '=', which is no hex digit.
  if (std::optional<std::string> raw = DecodeHex(text)) {
    Wipe wipe{*raw};
    if (raw->size() != kKeySize) {
      return Errorf("%w: %s: hex-encoded key is %d bytes, want %d", ErrInvalidMasterKey, label, raw->size(),
                    static_cast<int>(kKeySize));
    }
    return FromBytes(*raw);
  }
  for (base64::Encoding enc :
       {base64::kStdEncoding, base64::kRawStdEncoding, base64::kURLEncoding, base64::kRawURLEncoding}) {
    Result<std::string> raw = base64::Decode(text, enc);
    if (!raw.ok()) continue;
    Wipe wipe{*raw};
    if (raw->size() != kKeySize) {
      return Errorf("%w: %s: base64-encoded key is %d bytes, want %d", ErrInvalidMasterKey, label, raw->size(),
                    static_cast<int>(kKeySize));
    }
    return FromBytes(*raw);
  }
  return Errorf("%w: %s: master key material is not valid hex or base64", ErrInvalidMasterKey, label);
}

Result<Key> Resolve(std::string_view source) {
  if (source.empty()) return Errorf("%w: master key source is required", ErrInvalidMasterKey);
  // Only the first colon splits, so file:/a:b names the path /a:b. The scheme is compared
  // case-sensitively.
  const size_t colon = source.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Errorf("%w: master key source has no scheme (expected env:, file:, or inline:)", ErrInvalidMasterKey);
  }
  const std::string scheme(source.substr(0, colon));
  const std::string_view rest = source.substr(colon + 1);
  if (scheme == "env") return ResolveEnv(rest);
  if (scheme == "file") return ResolveFile(rest);
  if (scheme == "inline") return DecodeKeyMaterial(rest, "inline");
  if (scheme == "aws-kms" || scheme == "gcp-kms" || scheme == "azure-kv") {
    return Errorf("%w: master key scheme %q is v2.x+ (cloud KMS); v1.0 supports env, file, inline schemes",
                  ErrInvalidMasterKey, scheme);
  }
  return Errorf("%w: unknown master key scheme %q (expected env:, file:, or inline:)", ErrInvalidMasterKey, scheme);
}

}  // namespace zeltra::masterkey
