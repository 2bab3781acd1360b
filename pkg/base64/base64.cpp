#include "pkg/base64/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELTRA_BASE64_AVX2 1

// Classes of a byte by its high nibble for the check below: one bit per
// nibble that holds alphabet characters (2 to 7), one shared by the others.
constexpr uint8_t HighClass(int hi) { return hi >= 2 && hi <= 7 ? uint8_t(1u << (hi - 2)) : uint8_t(0x40); }

// kLowInvalid[lo] has the class bit of every high nibble with which the
// low nibble `lo` makes a byte outside the standard alphabet, so a byte is
// in the alphabet when its two look-ups share no bit.
constexpr std::array<uint8_t, 32> MakeLowInvalid() {
  std::array<uint8_t, 32> t{};
  for (int lo = 0; lo < 16; ++lo) {
    uint8_t bits = 0;
    for (int hi = 0; hi < 16; ++hi) {
      if (kStdReverse[hi * 16 + lo] == 0xff) bits |= HighClass(hi);
    }
    t[lo] = t[lo + 16] = bits;
  }
  return t;
}
constexpr std::array<uint8_t, 32> MakeHighClass() {
  std::array<uint8_t, 32> t{};
  for (int hi = 0; hi < 16; ++hi) t[hi] = t[hi + 16] = HighClass(hi);
  return t;
}
// What to add to a valid byte to get its six bits, by its high nibble, one
// less for '/' (the only byte of its nibble that differs from '+').
constexpr std::array<int8_t, 32> MakeShift() {
  std::array<int8_t, 32> t{};
  const auto set = [&t](int i, int v) { t[i] = t[i + 16] = static_cast<int8_t>(v); };
  set(1, 63 - '/');
  set(2, 62 - '+');
  set(3, 52 - '0');
  set(4, 0 - 'A');
  set(5, 0 - 'A');
  set(6, 26 - 'a');
  set(7, 26 - 'a');
  return t;
}
constexpr std::array<uint8_t, 32> kLowInvalid = MakeLowInvalid();
constexpr std::array<uint8_t, 32> kHighClass = MakeHighClass();
constexpr std::array<int8_t, 32> kShift = MakeShift();

// Decodes 32 characters at a time (24 bytes) of the standard alphabet
// while at least `keep` groups are left after them; returns the groups
// done, stopping early at a block with a character outside the alphabet
// (left to the caller's own loop, which reports it).
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const unsigned char* src, char* dst, size_t groups,
                                                         size_t keep) {
  const __m256i low_invalid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLowInvalid.data()));
  const __m256i high_class = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kHighClass.data()));
  const __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kShift.data()));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // Each 32-bit lane holds a group's four sextets a b c d: first the pairs
  // (a<<6|b, c<<6|d), then the group's 24 bits, then its three bytes in
  // order, twelve to each half, and the halves joined.
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i group_weights = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t g = 0;
  for (; g + 8 + keep <= groups; g += 8, src += 32, dst += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    const __m256i invalid = _mm256_and_si256(_mm256_shuffle_epi8(low_invalid, lo), _mm256_shuffle_epi8(high_class, hi));
    if (!_mm256_testz_si256(invalid, invalid)) break;
    const __m256i at = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(in, slash));
    const __m256i sextets = _mm256_add_epi8(in, _mm256_shuffle_epi8(shift, at));
    const __m256i pairs = _mm256_maddubs_epi16(sextets, pair_weights);
    const __m256i bits = _mm256_madd_epi16(pairs, group_weights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, order), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return g;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Encodes 24 bytes at a time (32 characters) while at least 28 are left
// (each step reads 4 bytes past those it encodes); returns the bytes done.
__attribute__((target("avx2"))) size_t EncodeBlocksAvx2(const unsigned char* src, size_t n, char* dst, bool url_safe) {
  // Each 32-bit lane gets a group's three bytes b0 b1 b2 as b1 b0 b2 b1, so
  // that every sextet lies within one 16-bit half, where a multiplication
  // moves it into a byte of its own.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  // What to add to a sextet to get its character, by its range: 0..25 get
  // 'A', 26..51 'a' - 26, 52..61 '0' - 52, 62 and 63 the alphabet's own.
  const char c62 = url_safe ? '-' : '+';
  const char c63 = url_safe ? '_' : '/';
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_six = _mm256_set1_epi8(26);
  const __m256i thirteen = _mm256_set1_epi8(13);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, dst += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_ac), shift_ac);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, mask_bd), shift_bd);
    const __m256i sextets = _mm256_or_si256(ac, bd);
    // The range of each sextet as an index into `offsets`: 0 for 26..51,
    // 1..12 for 52..63 (by saturation), 13 for 0..25.
    __m256i range = _mm256_subs_epu8(sextets, fifty_one);
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(twenty_six, sextets), thirteen));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
  }
  return i;
}
#endif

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
#ifdef ZELTRA_BASE64_AVX2
  // The last group may be padded: it is left to the end below.
  if (&tables == &kStdGroups && groups > 9 && HaveAvx2()) {
    g = DecodeBlocksAvx2(src, dst, groups, 1);
    src += g * 4;
    dst += g * 3;
  }
#endif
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
#ifdef ZELTRA_BASE64_AVX2
  if (in.size() >= 64 && HaveAvx2()) {
    i = EncodeBlocksAvx2(src, in.size(), dst, enc.url_safe);
    dst += i / 3 * 4;
  }
#endif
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
