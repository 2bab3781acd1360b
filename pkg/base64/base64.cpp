#include "pkg/base64/base64.h"

#include <array>
#include <cstdint>

namespace zeltra::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xFF;

constexpr auto kValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

}  // namespace

std::string Encode(std::string_view in) {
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

bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at) {
  auto fail = [&](size_t at) {
    if (bad_at) *bad_at = at;
    return false;
  };
  const size_t start = out->size();
  const size_t groups = in.size() / 4;
  // Whole groups are decoded straight into the output, which is sized once.
  out->resize(start + groups * 3);
  char* dst = out->data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t g = 0;
  const size_t full = groups > 0 ? groups - 1 : 0;  // the last group may be padded
  for (; g < full; ++g, src += 4, dst += 3) {
    const uint32_t a = kValues[src[0]], b = kValues[src[1]], c = kValues[src[2]], d = kValues[src[3]];
    // Every value of the alphabet is below 64; the marker of a byte
    // outside it has the top bits set.
    if ((a | b | c | d) & 0xC0) {
      size_t at = g * 4;
      while (kValues[static_cast<unsigned char>(in[at])] != kBad) ++at;
      out->resize(start);
      return fail(at);
    }
    const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<char>(n >> 16);
    dst[1] = static_cast<char>(n >> 8);
    dst[2] = static_cast<char>(n);
  }
  if (groups > 0) {
    const size_t base = g * 4;
    uint32_t v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(in[base + k]);
      if (c == '=' && k >= 2 && (k == 3 || in[base + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = kValues[c];
      if (v[k] == kBad) {
        out->resize(start);
        return fail(base + k);
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    dst[0] = static_cast<char>(n >> 16);
    dst[1] = static_cast<char>(n >> 8);
    dst[2] = static_cast<char>(n);
    out->resize(out->size() - static_cast<size_t>(pad));
  }
  if (in.size() % 4 != 0) {
    // A trailing partial group: report its first byte that is not of the
    // alphabet, else the end.
    for (size_t at = groups * 4; at < in.size(); ++at) {
      if (kValues[static_cast<unsigned char>(in[at])] == kBad) {
        out->resize(start);
        return fail(at);
      }
    }
    out->resize(start);
    return fail(in.size());
  }
  return true;
}

Result<std::string> Decode(std::string_view in) {
  std::string out;
  size_t bad = 0;
  if (!DecodeAppend(in, &out, &bad)) return Error::New("illegal base64 data at input byte " + std::to_string(bad));
  return out;
}

}  // namespace zeltra::base64
