/*
 * Checks how keys are built, named and resolved. The first test pins FromBytes and the fingerprint
 * forms to a known digest. The second runs a table of source strings through Resolve and compares
 * either the key bytes or the exact error text. The third shows that one key reached through two
 * sources has one fingerprint. The table relies on environment variables and files prepared above
 * it, so a new case that needs one has to add it there first.
 */
#include "internal/masterkey/masterkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "pkg/base64/base64.h"
#include "tests/support/tempdir.h"

namespace zeltra::masterkey {
namespace {

std::string Bytes(const Key& k) { return std::string(k.Bytes().begin(), k.Bytes().end()); }

// A key whose base64 has '+' and '/' (so the URL-safe forms differ).
std::string KeyBytes() {
  // The bytes start 250, 31, 68 (0xfa, 0x1f, 0x44), which standard base64 writes as "+h9E" and the
  // URL-safe alphabet as "-h9E". The step 37 is odd, so the 32 values all differ and a swapped or
  // dropped byte shows up.
  std::string s;
  for (int i = 0; i < 32; ++i) s += static_cast<char>((i * 37 + 250) % 256);
  return s;
}

std::string Hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, 0xfa would be negative and c >> 4 would index
  // before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(MasterKeyTest, FromBytesAndFingerprint) {
  std::string seq;
  // Byte 0 is zero and the others are not, so IsZero must look past the first byte.
  for (int i = 0; i < 32; ++i) seq += static_cast<char>(i);
  auto k = FromBytes(seq);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(Bytes(*k), seq);
  EXPECT_FALSE(k->IsZero());
  // SHA-256 of the bytes 0x00..0x1f begins 630dcd2966c43366.
  EXPECT_EQ(k->Fingerprint(), "630dcd2966c43366");
  const auto fp = k->FingerprintBytes();
  EXPECT_EQ(Hex(std::string(fp.begin(), fp.end())), "630dcd2966c43366");
  EXPECT_EQ(k->String().find(Hex(seq)), std::string::npos);
  EXPECT_EQ(k->String(), "masterkey(630dcd2966c43366)");
  EXPECT_TRUE(Key().IsZero());

  // Empty, one short and one over: the length must match exactly, with no padding or cutting.
  for (size_t n : {0, 31, 33}) {
    auto bad = FromBytes(std::string(n, 'k'));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().Is(ErrInvalidMasterKey));
    EXPECT_EQ(bad.error().Message(),
              "masterkey: invalid master key: master key must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(MasterKeyTest, ResolveSources) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  const std::string key = KeyBytes();
  const std::string hex = Hex(key);
  const std::string b64 = base64::Encode(key);
  const std::string raw_b64 = base64::Encode(key, base64::kRawStdEncoding);
  const std::string url_b64 = base64::Encode(key, base64::kURLEncoding);
  const std::string raw_url_b64 = base64::Encode(key, base64::kRawURLEncoding);
  // 32 bytes are ten groups of three and two bytes over: 40 characters, then 3 more and one '='
  // make 44, or 43 unpadded.
  ASSERT_EQ(b64.size(), 44u);
  ASSERT_EQ(raw_b64.size(), 43u);
  ASSERT_NE(url_b64.find_first_of("-_"), std::string::npos);
  env.Set("ZK_HEX", "  " + hex + "\n");
  // Empty and blank take different paths: ResolveEnv rejects the first itself, while the second
  // counts as a value until DecodeKeyMaterial trims it, so the messages differ.
  env.Set("ZK_EMPTY", "");
  env.Set("ZK_BLANK", " \t\n");
  env.Unset("ZK_UNSET");
  // Thirty-two printable bytes are the key as they stand, not hex or base64.
  const std::string printable = "0123456789abcdef0123456789abcdef";
  // Read as hex, this text would give 16 bytes and fail, so success proves that the size check
  // comes before decoding.
  const std::string f_raw = tmp.WriteFile("raw.key", printable, 0600);
  const std::string f_hex = tmp.WriteFile("hex.key", hex + "\n", 0600);
  const std::string f_bin = tmp.WriteFile("bin.key", key, 0600);
  const std::string f_dir = tmp.MakeDir("keydir");

  const std::string P = "masterkey: invalid master key: ";
  struct Case {
    std::string source;
    std::optional<std::string> key;  // or the error below
    std::string err;
  };
  // Among the failures, hex.substr(1) has 63 digits: an odd count is not hex, but unpadded base64
  // reads it as 15 groups of four (45 bytes) and three characters (2 bytes), hence 47. The 24-byte
  // case encodes to 32 characters without padding and starts with '+', so it too reaches the
  // base64 branch.
  const Case cases[] = {
      {"inline:" + hex, key, ""},
      {"inline:" + Hex(key, true), key, ""},
      {"inline:  " + hex + " \n", key, ""},
      {"inline:" + b64, key, ""},
      {"inline:" + raw_b64, key, ""},
      {"inline:" + url_b64, key, ""},
      {"inline:" + raw_url_b64, key, ""},
      {"inline:" + hex.substr(0, 32), std::nullopt, P + "inline: hex-encoded key is 16 bytes, want 32"},
      {"inline:" + base64::Encode(key.substr(0, 24)), std::nullopt,
       P + "inline: base64-encoded key is 24 bytes, want 32"},
      {"inline:" + hex.substr(1), std::nullopt, P + "inline: base64-encoded key is 47 bytes, want 32"},
      {"inline:", std::nullopt, P + "inline: master key material is empty"},
      {"inline:not*key", std::nullopt, P + "inline: master key material is not valid hex or base64"},
      {"env:ZK_HEX", key, ""},
      {"env:", std::nullopt, P + "env: scheme requires a variable name"},
      {"env:ZK_UNSET", std::nullopt, P + "env var \"ZK_UNSET\" is not set"},
      {"env:ZK_EMPTY", std::nullopt, P + "env var \"ZK_EMPTY\" is empty"},
      {"env:ZK_BLANK", std::nullopt, P + "env:ZK_BLANK: master key material is empty"},
      {"file:" + f_raw, printable, ""},
      {"file:" + f_hex, key, ""},
      {"file:" + f_bin, key, ""},
      {"file:", std::nullopt, P + "file: scheme requires a path"},
      {"file:" + tmp.Join("missing"), std::nullopt,
       P + "master key file \"" + tmp.Join("missing") + "\" does not exist"},
      {"file:" + f_dir, std::nullopt,
       P + "read master key file \"" + f_dir + "\": open " + f_dir + ": not a regular file or pipe"},
      {"", std::nullopt, P + "master key source is required"},
      {hex, std::nullopt, P + "master key source has no scheme (expected env:, file:, or inline:)"},
      {":" + hex, std::nullopt, P + "master key source has no scheme (expected env:, file:, or inline:)"},
      {"ENV:ZK_HEX", std::nullopt, P + "unknown master key scheme \"ENV\" (expected env:, file:, or inline:)"},
      {"vault:x", std::nullopt, P + "unknown master key scheme \"vault\" (expected env:, file:, or inline:)"},
      {"aws-kms:x", std::nullopt,
       P + "master key scheme \"aws-kms\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline schemes"},
      {"gcp-kms:", std::nullopt,
       P + "master key scheme \"gcp-kms\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline schemes"},
      {"azure-kv:k", std::nullopt,
       P + "master key scheme \"azure-kv\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline schemes"},
  };
  for (const auto& c : cases) {
    auto k = Resolve(c.source);
    if (c.key) {
      ASSERT_TRUE(k.ok()) << c.source << ": " << k.error().Message();
      EXPECT_EQ(Bytes(*k), *c.key) << c.source;
      continue;
    }
    ASSERT_FALSE(k.ok()) << c.source;
    EXPECT_TRUE(k.error().Is(ErrInvalidMasterKey)) << c.source;
    EXPECT_EQ(k.error().Message(), c.err) << c.source;
    // No message repeats key material.
    EXPECT_EQ(k.error().Message().find(hex.substr(0, 16)), std::string::npos) << c.source;
    // The two prefixes stand for 8 key bytes in hex and 12 in base64, so a message quoting only
    // the start of a key is caught as well.
    EXPECT_EQ(k.error().Message().find(b64.substr(0, 16)), std::string::npos) << c.source;
  }
}

TEST(MasterKeyTest, FingerprintIsStableAcrossSources) {
  testsupport::ScopedEnv env;
  const std::string key = KeyBytes();
  env.Set("ZK", base64::Encode(key));
  // One source holds hex and the other base64, so equal fingerprints mean the digest covers the
  // decoded key and not its text.
  auto a = Resolve("inline:" + Hex(key));
  auto b = Resolve("env:ZK");
  ASSERT_TRUE(a.ok() && b.ok());
  // The first 8 bytes of SHA-256 of the key (computed apart).
  EXPECT_EQ(a->Fingerprint(), "413b50c9f1c7c5d2");
  EXPECT_EQ(b->Fingerprint(), a->Fingerprint());
  Key copy = *a;
  EXPECT_EQ(copy.Bytes(), a->Bytes());
}

}  // namespace
}  // namespace zeltra::masterkey
