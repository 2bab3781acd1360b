/*
 * Converts between bytes and Bech32 text. Encode regroups 8-bit bytes into 5-bit symbols and
 * appends a six-symbol checksum; Decode checks that sum before it regroups the symbols into bytes.
 * Both run the checksum over the lower-case prefix, so either case of a text verifies alike. No
 * length limit is applied, as the hybrid keys need far more than 90 characters.
 */
#include "pkg/age/bech32.h"

#include <cctype>

#include "pkg/mlkem/mlkem.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::age::bech32 {
namespace {

// A character's index here is its 5-bit value. The digit 1 is absent, which leaves it free as the
// separator.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((b >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// The high bits of all characters come first, then a zero, then the low five bits, so the checksum
// covers the prefix too.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

}  // namespace

Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data) {
  if (hrp.empty()) return Error::New("bech32: empty human-readable part");
  bool upper = false, lower = false;
  for (char c : hrp) {
    if (c < 33 || c > 126) return Error::New("bech32: invalid character in human-readable part");
    upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
    lower |= std::islower(static_cast<unsigned char>(c)) != 0;
  }
  if (upper && lower) return Error::New("bech32: mixed-case human-readable part");
  std::string h = strutil::ToLower(hrp);

  std::vector<uint8_t> values;
  values.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // Leftover bits are padded with zeros on the right: the byte 0xff gives 31, then 111 shifted to
  // 11100, which is 28.
  if (bits > 0) values.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));

  std::vector<uint8_t> check = HrpExpand(h);
  check.insert(check.end(), values.begin(), values.end());
  check.insert(check.end(), 6, 0);
  // The six zeros hold the checksum's place. The final xor makes the finished text sum to 1, which
  // Decode demands.
  uint32_t mod = Polymod(check) ^ 1;

  std::string out = h + "1";
  out.reserve(out.size() + values.size() + 6);
  for (uint8_t v : values) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  if (upper)
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Result<Decoded> Decode(std::string_view s) {
  bool upper = false, lower = false;
  for (char c : s) {
    if (c < 33 || c > 126) return Error::New("bech32: invalid character");
    upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
    lower |= std::islower(static_cast<unsigned char>(c)) != 0;
  }
  if (upper && lower) return Error::New("bech32: mixed case");
  std::string str = strutil::ToLower(s);
  std::vector<uint8_t> values;
  // Identities are decoded here too: leave no copy of them behind.
  struct Wiper {
    // These are references, so the destructor clears the buffers as they stand at whichever return
    // is taken.
    std::string& s;
    std::vector<uint8_t>& v;
    ~Wiper() {
      mlkem::Wipe(s.data(), s.size());
      mlkem::Wipe(v.data(), v.size());
    }
  } wiper{str, values};
  // The last 1 is the separator, because the prefix may contain one itself: "age1pq1..." has the
  // prefix "age1pq".
  size_t sep = str.rfind('1');
  if (sep == std::string::npos || sep == 0) return Error::New("bech32: separator '1' missing");
  if (str.size() - sep - 1 < 6) return Error::New("bech32: too short");
  std::string hrp = str.substr(0, sep);

  // Reserving the full length keeps push_back from reallocating and leaving behind a freed buffer
  // that the Wiper cannot reach.
  values.reserve(str.size() - sep - 1);
  for (size_t i = sep + 1; i < str.size(); ++i) {
    size_t v = kCharset.find(str[i]);
    if (v == std::string_view::npos) return Error::New("bech32: invalid data character");
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> check = HrpExpand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (Polymod(check) != 1) return Error::New("bech32: invalid checksum");
  values.resize(values.size() - 6);

  Decoded d{std::move(hrp), {}};
  d.data.reserve(values.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      d.data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Only the padding of the last group may be left over, and it must be
  // fewer than 5 zero bits.
  if (bits >= 5) return Error::New("bech32: invalid padding");
  // Rejecting non-zero leftovers keeps one byte string from having several accepted spellings: 31,
  // 28 decodes to 0xff, but 31, 29 is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Error::New("bech32: non-zero padding");
  return d;
}

}  // namespace zeltra::age::bech32
