#include "pkg/base64/base64.h"

#include <array>
#include <cstdint>

namespace zeltra::base64 {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for alphabet characters, 0xff for anything else.
constexpr std::array<uint8_t, 256> MakeReverse(const char* alphabet) {
  std::array<uint8_t, 256> r{};
  for (auto& v : r) v = 0xff;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return r;
}
constexpr std::array<uint8_t, 256> kStdReverse = MakeReverse(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLReverse = MakeReverse(kURLAlphabet);

const char* AlphabetOf(Encoding enc) { return enc.url_safe ? kURLAlphabet : kStdAlphabet; }
const std::array<uint8_t, 256>& ReverseOf(Encoding enc) { return enc.url_safe ? kURLReverse : kStdReverse; }

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Encode(std::string_view in, Encoding enc) {
  std::string out;
  EncodeAppend(out, in, enc);
  return out;
}

void EncodeAppend(std::string& out, std::string_view in, Encoding enc) {
  const char* alphabet = AlphabetOf(enc);
  const size_t at = out.size();
  const size_t rest = in.size() % 3;
  size_t len = in.size() / 3 * 4;
  if (rest > 0) len += enc.padded ? 4 : rest + 1;
  out.resize(at + len);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[0] = alphabet[(n >> 18) & 63];
    dst[1] = alphabet[(n >> 12) & 63];
    dst[2] = alphabet[(n >> 6) & 63];
    dst[3] = alphabet[n & 63];
    dst += 4;
  }
  if (rest > 0) {
    uint32_t n = uint32_t{src[i]} << 16;
    if (rest == 2) n |= uint32_t{src[i + 1]} << 8;
    dst[0] = alphabet[(n >> 18) & 63];
    dst[1] = alphabet[(n >> 12) & 63];
    if (rest == 2) dst[2] = alphabet[(n >> 6) & 63];
    if (enc.padded) {
      if (rest == 1) dst[2] = '=';
      dst[3] = '=';
    }
  }
}

Error DecodeTo(std::string_view in, std::string& out, Encoding enc) {
  const auto& reverse = ReverseOf(enc);
  out.clear();
  const size_t full = in.size() / 4 * 4;
  const size_t tail = in.size() - full;
  if (tail != 0 && (enc.padded || tail == 1)) {
    // Point at the first byte of the incomplete group, or at the first
    // illegal character before it.
    for (size_t i = 0; i < full; ++i) {
      if (reverse[static_cast<unsigned char>(in[i])] == 0xff) return Illegal(i);
    }
    return Illegal(full);
  }
  out.resize(full / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data();
  // Groups of four that cannot hold padding: all of them in raw form, all
  // but the last in padded form.
  const size_t groups = full / 4;
  const size_t plain = enc.padded && groups > 0 ? groups - 1 : groups;
  for (size_t g = 0; g < plain; ++g, src += 4) {
    const uint8_t a = reverse[src[0]], b = reverse[src[1]], c = reverse[src[2]], d = reverse[src[3]];
    if ((a | b | c | d) & 0xc0) {
      for (size_t k = 0; k < 4; ++k) {
        if (reverse[src[k]] == 0xff) return Illegal(g * 4 + k);
      }
    }
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(n >> 16);
    *dst++ = static_cast<char>(n >> 8);
    *dst++ = static_cast<char>(n);
  }
  const size_t base = plain * 4;
  size_t last = in.size() - base;  // 0, or 2..4 characters left
  if (last == 0) return {};
  uint8_t v[4] = {0, 0, 0, 0};
  size_t have = last;
  for (size_t k = 0; k < last; ++k) {
    const unsigned char ch = src[k];
    if (enc.padded && ch == '=' && k >= 2) {
      // '=' only at the end: "xx==" or "xxx=".
      if (k == 2 && src[3] != '=') return Illegal(base + 3);
      have = k;
      break;
    }
    v[k] = reverse[ch];
    if (v[k] == 0xff) return Illegal(base + k);
  }
  const uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) | (uint32_t{v[2]} << 6) | v[3];
  *dst++ = static_cast<char>(n >> 16);
  if (have >= 3) *dst++ = static_cast<char>(n >> 8);
  if (have >= 4) *dst++ = static_cast<char>(n);
  out.resize(static_cast<size_t>(dst - out.data()));
  return {};
}

Result<std::string> Decode(std::string_view in, Encoding enc) {
  std::string out;
  if (Error err = DecodeTo(in, out, enc)) return err;
  return out;
}

}  // namespace zeltra::base64
