#include "pkg/base64/base64.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/textfmt/textfmt.h"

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

namespace {
// The fast path: whole groups without line breaks. It only says whether
// the input was clean; DecodeTo redoes malformed input carefully.
bool DecodeClean(std::string_view in, std::string& out);
bool DecodeCareful(std::string_view in, std::string& out, size_t* bad_at);
}  // namespace

bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at) {
  const size_t keep = out->size();
  if (in.find_first_of("\r\n") == std::string_view::npos && DecodeClean(in, *out)) return true;
  out->resize(keep);
  if (DecodeCareful(in, *out, bad_at)) return true;
  out->resize(keep);
  return false;
}

Error DecodeTo(std::string_view in, std::string& out) {
  out.clear();
  size_t at = 0;
  if (DecodeAppend(in, &out, &at)) return {};
  return Errorf("illegal base64 data at input byte %d", at);
}

namespace {
bool DecodeClean(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  const size_t start = out.size();
  out.resize(start + in.size() / 4 * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data() + start;
  const size_t groups = in.size() / 4;
  // Every group but the last is padding-free.
  for (size_t g = 0; g + 1 < groups; ++g, src += 4) {
    const uint8_t a = kReverse[src[0]], b = kReverse[src[1]], c = kReverse[src[2]], d = kReverse[src[3]];
    if ((a | b | c | d) & 0xc0) {
      for (size_t k = 0; k < 4; ++k) {
        if (kReverse[src[k]] == 0xff) return false;
      }
    }
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(n >> 16);
    *dst++ = static_cast<char>(n >> 8);
    *dst++ = static_cast<char>(n);
  }
  if (groups == 0) return true;
  uint8_t v[4];
  int pad = 0;
  for (size_t k = 0; k < 4; ++k) {
    const unsigned char ch = src[k];
    if (ch == '=' && k >= 2) {
      // '=' only at the end: "xx==" or "xxx=".
      if (k == 2 && src[3] != '=') return false;
      pad = static_cast<int>(4 - k);
      break;
    }
    v[k] = kReverse[ch];
    if (v[k] == 0xff) return false;
  }
  uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12);
  if (pad < 2) n |= uint32_t{v[2]} << 6;
  if (pad < 1) n |= v[3];
  *dst++ = static_cast<char>(n >> 16);
  if (pad < 2) *dst++ = static_cast<char>(n >> 8);
  if (pad < 1) *dst++ = static_cast<char>(n);
  out.resize(static_cast<size_t>(dst - out.data()));
  return true;
}
}  // namespace

Result<std::string> Decode(std::string_view in) {
  std::string out;
  if (Error err = DecodeTo(in, out)) return err;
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

// The careful path: text broken into lines (CR and LF are skipped) and
// every malformed input, so that an error names the same offset whichever
// path met it. Offsets count in `in`: an incomplete last group is reported
// at the end less the characters it has, a misplaced '=' at itself, and
// data after the padding at its first byte.
bool DecodeCareful(std::string_view in, std::string& out, size_t* bad_at) {
  auto corrupt = [&](size_t at) {
    if (bad_at) *bad_at = at;
    return false;
  };
  size_t si = 0;
  auto is_break = [&](size_t k) { return in[k] == '\n' || in[k] == '\r'; };
  while (si < in.size()) {
    int v[4];
    int have = 0;
    bool padded = false;
    while (have < 4) {
      if (si == in.size()) {
        if (have == 0) return true;
        return corrupt(si - static_cast<size_t>(have));
      }
      const char c = in[si++];
      if (c == '\n' || c == '\r') continue;
      if (c != '=') {
        int x = Sextet(c);
        if (x < 0) return corrupt(si - 1);
        v[have++] = x;
        continue;
      }
      if (have < 2) return corrupt(si - 1);
      if (have == 2) {
        while (si < in.size() && is_break(si)) ++si;
        if (si == in.size()) return corrupt(in.size());
        if (in[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < in.size() && is_break(si)) ++si;
      if (si < in.size()) return corrupt(si);
      padded = true;
      break;
    }
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w = (w << 6) | static_cast<uint32_t>(k < have ? v[k] : 0);
    out += static_cast<char>(w >> 16);
    if (have > 2) out += static_cast<char>((w >> 8) & 0xff);
    if (have > 3) out += static_cast<char>(w & 0xff);
    if (padded) break;
  }
  return true;
}

}  // namespace

}  // namespace zeltra::base64
