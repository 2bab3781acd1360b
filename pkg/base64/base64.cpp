#include "pkg/base64/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pkg/textfmt/textfmt.h"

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

// For the k-th character of a group: its six bits already in their place
// in the group's 24, or kBadBits for a character outside the alphabet, so
// that a group is four look-ups joined and one test.
constexpr uint32_t kBadBits = 0xff000000;
struct GroupTables {
  std::array<std::array<uint32_t, 256>, 4> at;
};
constexpr GroupTables MakeGroupTables(const std::array<uint8_t, 256>& reverse) {
  GroupTables t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      t.at[k][c] = reverse[c] == 0xff ? kBadBits : uint32_t{reverse[c]} << (18 - 6 * k);
    }
  }
  return t;
}
constexpr GroupTables kStdGroups = MakeGroupTables(kStdReverse);
constexpr GroupTables kURLGroups = MakeGroupTables(kURLReverse);
const GroupTables& GroupsOf(Encoding enc) { return enc.url_safe ? kURLGroups : kStdGroups; }

// The three bytes of a group (its 24 bits) and one more, in one store.
void PutGroup(char* dst, uint32_t bits) {
  uint32_t w = bits << 8;
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
  std::memcpy(dst, &w, 4);
}

// The fast path: whole padded groups without line breaks, the common case
// of large payloads. It only says whether the text was clean and leaves
// malformed text to DecodeCareful, so that every error names one offset.
bool DecodeClean(std::string_view in, std::string& out, const std::array<uint8_t, 256>& reverse,
                 const GroupTables& tables) {
  if (in.size() % 4 != 0) return false;
  const size_t start = out.size();
  out.resize(start + in.size() / 4 * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data() + start;
  const size_t groups = in.size() / 4;
  const auto& t0 = tables.at[0];
  const auto& t1 = tables.at[1];
  const auto& t2 = tables.at[2];
  const auto& t3 = tables.at[3];
  // Every group but the last is padding-free. Each writes its three bytes
  // as a word of four: the fourth is overwritten by the next group, and
  // the last group always has a byte of its own to cover it.
  size_t g = 0;
  for (; g + 2 < groups; g += 2, src += 8, dst += 6) {
    const uint32_t n = t0[src[0]] | t1[src[1]] | t2[src[2]] | t3[src[3]];
    const uint32_t m = t0[src[4]] | t1[src[5]] | t2[src[6]] | t3[src[7]];
    if ((n | m) & kBadBits) return false;
    PutGroup(dst, n);
    PutGroup(dst + 3, m);
  }
  for (; g + 1 < groups; ++g, src += 4, dst += 3) {
    const uint32_t n = t0[src[0]] | t1[src[1]] | t2[src[2]] | t3[src[3]];
    if (n & kBadBits) return false;
    PutGroup(dst, n);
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
    v[k] = reverse[ch];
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

// The careful path: text broken into lines (CR and LF are skipped), raw
// forms, and every malformed text. Offsets count in `in`: an incomplete
// last group is reported at the end less the characters it has, a
// misplaced '=' at itself, and data after the padding at its first byte.
bool DecodeCareful(std::string_view in, std::string& out, Encoding enc, size_t* bad_at) {
  const auto& reverse = ReverseOf(enc);
  auto corrupt = [&](size_t at) {
    if (bad_at) *bad_at = at;
    return false;
  };
  auto is_break = [&](size_t k) { return in[k] == '\n' || in[k] == '\r'; };
  size_t si = 0;
  while (si < in.size()) {
    uint8_t v[4];
    int have = 0;
    bool last = false;
    while (have < 4) {
      if (si == in.size()) {
        if (have == 0) return true;
        // A padded form needs whole groups; a raw one only two characters.
        if (have == 1 || enc.padded) return corrupt(si - static_cast<size_t>(have));
        last = true;
        break;
      }
      const char c = in[si++];
      if (c == '\n' || c == '\r') continue;
      const uint8_t x = reverse[static_cast<unsigned char>(c)];
      if (x != 0xff) {
        v[have++] = x;
        continue;
      }
      if (c != '=' || !enc.padded || have < 2) return corrupt(si - 1);
      if (have == 2) {
        while (si < in.size() && is_break(si)) ++si;
        if (si == in.size()) return corrupt(in.size());
        if (in[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < in.size() && is_break(si)) ++si;
      if (si < in.size()) return corrupt(si);
      last = true;
      break;
    }
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w = (w << 6) | (k < have ? v[k] : 0u);
    out += static_cast<char>(w >> 16);
    if (have > 2) out += static_cast<char>((w >> 8) & 0xff);
    if (have > 3) out += static_cast<char>(w & 0xff);
    if (last) break;
  }
  return true;
}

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

bool DecodeAppend(std::string_view in, std::string* out, size_t* bad_at, Encoding enc) {
  const size_t keep = out->size();
  // Text broken into lines stops the quick path at its first line break,
  // a line in.
  if (enc.padded && DecodeClean(in, *out, ReverseOf(enc), GroupsOf(enc))) return true;
  out->resize(keep);
  if (DecodeCareful(in, *out, enc, bad_at)) return true;
  out->resize(keep);
  return false;
}

Error DecodeTo(std::string_view in, std::string& out, Encoding enc) {
  out.clear();
  size_t at = 0;
  if (DecodeAppend(in, &out, &at, enc)) return {};
  return textfmt::Errorf("illegal base64 data at input byte %d", at);
}

Result<std::string> Decode(std::string_view in, Encoding enc) {
  std::string out;
  if (Error err = DecodeTo(in, out, enc)) return err;
  return out;
}

}  // namespace zeltra::base64
