/*
 * Draws random bytes from the kernel and writes them as lowercase hex, plain or in UUID layout,
 * and checks text for that layout. RandomBytes hands a failure to its caller; NewUUID and
 * RandomHex abort the process instead, so they never return an ID built from unfilled bytes.
 */
#include "pkg/ids/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zeltra::ids {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void MustRandom(std::span<uint8_t> out) {
  if (Error err = RandomBytes(out)) {
    std::fprintf(stderr, "ids: %s\n", err.Message().c_str());
    std::abort();
  }
}

void AppendHex(std::string& s, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may fill less than asked or be interrupted by a signal, so each pass resumes at
  // done. After an error, out may be partly filled.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("ids: getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string NewUUID() {
  uint8_t b[16];
  MustRandom(b);
  // These masks fix six bits and leave 122 random: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  std::span<const uint8_t> all(b);
  AppendHex(s, all.subspan(0, 4));
  s.push_back('-');
  AppendHex(s, all.subspan(4, 2));
  s.push_back('-');
  AppendHex(s, all.subspan(6, 2));
  s.push_back('-');
  AppendHex(s, all.subspan(8, 2));
  s.push_back('-');
  AppendHex(s, all.subspan(10, 6));
  return s;
}

std::string RandomHex(size_t nbytes) {
  std::vector<uint8_t> b(nbytes);
  MustRandom(b);
  std::string s;
  s.reserve(nbytes * 2);
  AppendHex(s, b);
  return s;
}

// Checks layout only, accepting either hex case and any version or variant digits.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace zeltra::ids
