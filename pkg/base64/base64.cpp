#include "pkg/base64/base64.h"

#include <array>
#include <cstdint>

namespace zeltra::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 0xff for anything else.
constexpr std::array<uint8_t, 256> MakeReverse() {
  std::array<uint8_t, 256> r{};
  for (auto& v : r) v = 0xff;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return r;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Encode(std::string_view in) {
  std::string out;
  EncodeAppend(out, in);
  return out;
}

void EncodeAppend(std::string& out, std::string_view in) {
  const size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
    dst[3] = kAlphabet[n & 63];
    dst += 4;
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{src[i]} << 16;
    if (rest == 2) n |= uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

Error DecodeTo(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) {
    // Point at the first byte of the incomplete group, or at the first
    // illegal character before it.
    size_t full = in.size() / 4 * 4;
    for (size_t i = 0; i < full; ++i) {
      if (kReverse[static_cast<unsigned char>(in[i])] == 0xff) return Illegal(i);
    }
    return Illegal(full);
  }
  out.resize(in.size() / 4 * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data();
  const size_t groups = in.size() / 4;
  // Every group but the last is padding-free.
  for (size_t g = 0; g + 1 < groups; ++g, src += 4) {
    const uint8_t a = kReverse[src[0]], b = kReverse[src[1]], c = kReverse[src[2]], d = kReverse[src[3]];
    if ((a | b | c | d) & 0xc0) {
      for (size_t k = 0; k < 4; ++k) {
        if (kReverse[src[k]] == 0xff) return Illegal(g * 4 + k);
      }
    }
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(n >> 16);
    *dst++ = static_cast<char>(n >> 8);
    *dst++ = static_cast<char>(n);
  }
  if (groups == 0) return {};
  const size_t base = (groups - 1) * 4;
  uint8_t v[4];
  int pad = 0;
  for (size_t k = 0; k < 4; ++k) {
    const unsigned char ch = src[k];
    if (ch == '=' && k >= 2) {
      // '=' only at the end: "xx==" or "xxx=".
      if (k == 2 && src[3] != '=') return Illegal(base + 3);
      pad = static_cast<int>(4 - k);
      break;
    }
    v[k] = kReverse[ch];
    if (v[k] == 0xff) return Illegal(base + k);
  }
  uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12);
  if (pad < 2) n |= uint32_t{v[2]} << 6;
  if (pad < 1) n |= v[3];
  *dst++ = static_cast<char>(n >> 16);
  if (pad < 2) *dst++ = static_cast<char>(n >> 8);
  if (pad < 1) *dst++ = static_cast<char>(n);
  out.resize(static_cast<size_t>(dst - out.data()));
  return {};
}

Result<std::string> Decode(std::string_view in) {
  std::string out;
  if (Error err = DecodeTo(in, out)) return err;
  return out;
}

}  // namespace zeltra::base64
