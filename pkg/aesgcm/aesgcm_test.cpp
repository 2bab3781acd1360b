/*
 * Checks Seal and Open against fixed vectors in both directions, then checks that Open refuses a
 * table of altered inputs with one and the same message, and that Random gives differing bytes.
 * The vectors stay in hex until a test runs: Unhex turns them into byte strings, and Arr copies a
 * string into the fixed-size array that Key and Nonce can view.
 */
#include "pkg/aesgcm/aesgcm.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zeltra::aesgcm {
namespace {

// Each pair of digits becomes one byte, so "cea7" gives 0xce and 0xa7. An odd last digit is
// dropped, and an empty string gives an empty result.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A short input leaves zeros at the end of the array and a long one is cut, both without an error.
template <size_t N>
std::array<uint8_t, N> Arr(const std::string& bytes) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N && i < bytes.size(); ++i) a[i] = static_cast<uint8_t>(bytes[i]);
  return a;
}

// The AES-256 cases of GCM's published test vectors.
struct Vector {
  std::string name, key, nonce, plaintext, aad, sealed;
};
const Vector kVectors[] = {
    {"empty", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one block", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"with aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    auto key = Arr<kKeySize>(Unhex(v.key));
    auto nonce = Arr<kNonceSize>(Unhex(v.nonce));
    auto sealed = Seal(key, nonce, Unhex(v.plaintext), Unhex(v.aad));
    ASSERT_TRUE(sealed.ok()) << v.name << ": " << sealed.error().Message();
    // Comparing the whole string also pins the layout: ciphertext first, then the 16-byte tag.
    EXPECT_EQ(*sealed, Unhex(v.sealed)) << v.name;
    auto opened = Open(key, nonce, *sealed, Unhex(v.aad));
    ASSERT_TRUE(opened.ok()) << v.name << ": " << opened.error().Message();
    EXPECT_EQ(*opened, Unhex(v.plaintext)) << v.name;
  }
}

TEST(AesGcmTest, AnyChangeFailsAuthentication) {
  // This vector has both a plaintext and aad. Its sealed form is 60 bytes of ciphertext and 16 of
  // tag, so byte 3 below lies in the ciphertext and the last byte in the tag.
  const Vector& v = kVectors[2];
  auto key = Arr<kKeySize>(Unhex(v.key));
  auto nonce = Arr<kNonceSize>(Unhex(v.nonce));
  const std::string sealed = Unhex(v.sealed), aad = Unhex(v.aad);
  auto other_key = key;
  other_key[31] ^= 1;
  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  std::string flipped_body = sealed, flipped_tag = sealed;
  flipped_body[3] ^= 0x40;
  flipped_tag.back() ^= 1;
  struct Case {
    std::string name;
    std::array<uint8_t, kKeySize> key;
    std::array<uint8_t, kNonceSize> nonce;
    std::string sealed, aad;
  };
  const Case cases[] = {
      {"wrong key", other_key, nonce, sealed, aad},
      {"wrong nonce", key, other_nonce, sealed, aad},
      {"wrong aad", key, nonce, sealed, "x"},
      {"no aad", key, nonce, sealed, ""},
      {"changed ciphertext", key, nonce, flipped_body, aad},
      {"changed tag", key, nonce, flipped_tag, aad},
      {"cut short", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
      {"shorter than a tag", key, nonce, sealed.substr(0, kTagSize - 1), aad},
  };
  // "cut short" leaves 75 bytes, whose last 16 no longer line up with the tag. The 15-byte case
  // cannot hold a tag at all, yet must give the same message.
  for (const auto& c : cases) {
    auto opened = Open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().Message(), "aes-256-gcm: message authentication failed") << c.name;
  }
}

TEST(AesGcmTest, RandomFillsFreshBytes) {
  std::array<uint8_t, 32> a{}, b{};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(Random(a));
  ASSERT_FALSE(Random(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace zeltra::aesgcm
