/*
 * Checks ML-KEM-768 against stored answers, against a second implementation run under Node, and by
 * round trips on random keys. Compute serves the first two: from an index alone it derives seed
 * and message, generates a key pair, encapsulates, decapsulates, and returns the results as hex.
 * The stored answers hold digests of the long fields, while the Node run is compared in full. The
 * remaining tests draw fresh keys, so they check relations between results and error messages
 * instead of fixed values.
 */
#include "pkg/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/process/process.h"

namespace zeltra::mlkem {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> Shake256(const std::string& in, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string Sha3(std::span<const uint8_t> in) {
  uint8_t out[32];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_sha3_256(), nullptr);
  return Hex(std::span<const uint8_t>(out, 32));
}

// What one deterministic vector produces here, in the fields the vector
// files use.
struct Computed {
  std::string ek, dk, ct, ss, rejected;
};

Computed Compute(int i) {
  auto seed = Shake256("mlkem768 kat seed " + std::to_string(i), kSeedSize);
  auto m = Shake256("mlkem768 kat message " + std::to_string(i), kMessageSize);
  KeyPair kp;
  KeyGenFromSeed(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize), kp);
  Ciphertext ct;
  SharedSecret ss;
  // EXPECT, not ASSERT, because gtest's fatal macros return without a value and cannot be used in
  // a function that returns Computed.
  EXPECT_TRUE(EncapsulateWith(kp.ek, std::span<const uint8_t, kMessageSize>(m.data(), kMessageSize), ct, ss).ok());
  SharedSecret back;
  EXPECT_TRUE(Decapsulate(kp.dk.span(), ct, back).ok());
  EXPECT_EQ(Hex(back.span()), Hex(ss.span())) << "vector " << i << ": decapsulation disagrees with encapsulation";
  Ciphertext bad = ct;
  // The index picks the damaged byte: vector 5 flips the lowest bit of byte 5, and vector 1093
  // would wrap round to the same byte.
  bad[i % kCiphertextSize] ^= 1;
  SharedSecret rejected;
  EXPECT_TRUE(Decapsulate(kp.dk.span(), bad, rejected).ok());
  // Filled in declaration order; all five fields are strings, so a swapped pair would still
  // compile.
  return {Hex(kp.ek), Hex(kp.dk.span()), Hex(ct), Hex(ss.span()), Hex(rejected.span())};
}

TEST(MlKem768, KnownAnswers) {
  std::ifstream in(std::string(ZELTRA_SOURCE_DIR) + "/pkg/mlkem/testdata/kat.txt");
  ASSERT_TRUE(in) << "missing testdata/kat.txt";
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int i;
    std::string ek, dk, ct, ss, rejected;
    f >> i >> ek >> dk >> ct >> ss >> rejected;
    auto hexBytes = [](const std::string& h) {
      std::vector<uint8_t> b;
      // Comparing p + 1 with the size keeps an empty string out of the loop, where size() - 1
      // would wrap to a huge value. The pair "a7" becomes 167.
      for (size_t p = 0; p + 1 < h.size(); p += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(p, 2), nullptr, 16)));
      return b;
    };
    Computed c = Compute(i);
    // The three long fields are stored as SHA3-256 digests of the raw bytes, so the hex is decoded
    // before hashing. The two 32-byte secrets are compared directly.
    EXPECT_EQ(Sha3(hexBytes(c.ek)), ek) << "vector " << i << ": encapsulation key";
    EXPECT_EQ(Sha3(hexBytes(c.dk)), dk) << "vector " << i << ": decapsulation key";
    EXPECT_EQ(Sha3(hexBytes(c.ct)), ct) << "vector " << i << ": ciphertext";
    EXPECT_EQ(c.ss, ss) << "vector " << i << ": shared secret";
    EXPECT_EQ(c.rejected, rejected) << "vector " << i << ": implicit rejection";
    ++seen;
  }
  // Without a minimum, a file holding no vectors would skip the loop and pass.
  EXPECT_GE(seen, 32);
}

// Checks many more inputs, in full, against the independent implementation
// that the age interoperability tests use.
TEST(MlKem768, AgreesWithIndependentImplementation) {
  auto node = process::LookPath("node");
  if (!node.ok()) GTEST_SKIP() << "node is not installed; the cross-check needs it";
  const std::string dir = std::string(ZELTRA_SOURCE_DIR) + "/tests/npm/age";
  process::Command cmd{.path = *node, .args = {"peer.mjs", "mlkem", "200"}, .dir = dir,
                       .output = process::Command::Separate};
  auto r = process::Run(context::Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->err << " (npm packages missing? run scripts/setup.sh)";
  std::istringstream lines(r->out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int i;
    Computed want;
    f >> i >> want.ek >> want.dk >> want.ct >> want.ss >> want.rejected;
    // Only the index is taken over from the peer as input, so the fields match only if both sides
    // derive the same seed and message from it.
    Computed got = Compute(i);
    EXPECT_EQ(got.ek, want.ek) << i;
    EXPECT_EQ(got.dk, want.dk) << i;
    EXPECT_EQ(got.ct, want.ct) << i;
    EXPECT_EQ(got.ss, want.ss) << i;
    EXPECT_EQ(got.rejected, want.rejected) << i;
    ++seen;
  }
  EXPECT_EQ(seen, 200);
}

TEST(MlKem768, RandomKeysAgreeAndRejectionIsStable) {
  for (int round = 0; round < 20; ++round) {
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp.ok());
    Ciphertext ct;
    SharedSecret sent, got;
    ASSERT_TRUE(Encapsulate(kp->ek, ct, sent).ok());
    ASSERT_TRUE(Decapsulate(kp->dk.span(), ct, got).ok());
    EXPECT_EQ(Hex(got.span()), Hex(sent.span()));

    // A ciphertext for another key, or a damaged one, yields a secret
    // unrelated to the sender's, the same one each time.
    ct[round * 53 % kCiphertextSize] ^= 0x80;
    // Decapsulate succeeds for the damaged ciphertext too, so rejection shows only in the secret.
    // The damaged byte moves by 53 a round, from 0 to 1007.
    SharedSecret r1, r2;
    ASSERT_TRUE(Decapsulate(kp->dk.span(), ct, r1).ok());
    ASSERT_TRUE(Decapsulate(kp->dk.span(), ct, r2).ok());
    EXPECT_NE(Hex(r1.span()), Hex(sent.span()));
    EXPECT_EQ(Hex(r1.span()), Hex(r2.span()));
  }
}

TEST(MlKem768, MalformedKeysAreRefused) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  EXPECT_TRUE(ValidEncapsulationKey(kp->ek));

  // Coefficients at or above q in each of the three packed polynomials:
  // 12-bit fields 0xd01 (= q) and 0xfff.
  for (size_t at : {size_t{0}, size_t{384 + 30}, size_t{768 + 381}}) {
    EncapsulationKey bad = kp->ek;
    bad[at] = 0x01;
    // Coefficients are packed low bits first: 0x01 gives the low eight bits and the nibble 0xd the
    // high four, making 0xd01, or 3329. The upper nibble is kept because it belongs to the next
    // coefficient. Offsets 0, 414 and 1149 are multiples of 3, where a pair of coefficients
    // starts.
    bad[at + 1] = static_cast<uint8_t>((bad[at + 1] & 0xf0) | 0x0d);
    EXPECT_FALSE(ValidEncapsulationKey(bad)) << at;
    Ciphertext ct;
    SharedSecret ss;
    EXPECT_EQ(Encapsulate(bad, ct, ss).Message(), "mlkem: invalid encapsulation key");
    bad = kp->ek;
    bad[at] = 0xff;
    bad[at + 1] |= 0x0f;
    EXPECT_FALSE(ValidEncapsulationKey(bad)) << at;
  }

  DecapsulationKey dk = kp->dk;
  dk.data()[1152 + 5] ^= 1;  // the embedded encapsulation key no longer matches its hash
  // With an intact key even this ciphertext would decapsulate without an error, so the failure
  // below comes from the key check.
  Ciphertext ct{};
  SharedSecret ss;
  EXPECT_EQ(Decapsulate(dk.span(), ct, ss).Message(), "mlkem: invalid decapsulation key");
}

}  // namespace
}  // namespace zeltra::mlkem
