#include "pkg/base64/base64.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::base64 {

std::string Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

Result<std::string> Decode(std::string_view in) {
  // Significant characters with their offsets in `in`.
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r' && in[i] != '\n') chars.emplace_back(in[i], i);
  }
  for (auto [c, at] : chars) {
    if (c != '=' && Sextet(c) < 0) return Corrupt(at);
  }
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    bool last = q + 4 >= chars.size();
    if (q + 4 > chars.size()) return Corrupt(in.size());
    uint32_t w = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto [c, at] = chars[q + k];
      if (c == '=') {
        // Padding only ends the last quantum, after at least two sextets.
        if (!last || k < 2 || (k == 2 && chars[q + 3].first != '=')) return Corrupt(at);
        ++pad;
        w <<= 6;
        continue;
      }
      if (pad > 0) return Corrupt(at);
      int v = Sextet(c);
      if (v < 0) return Corrupt(at);
      w = (w << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

}  // namespace zeltra::base64
