#include "internal/identity/sealed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "internal/identity/storage.h"
#include "tests/support/tempdir.h"

namespace zeltra::identity {
namespace {

masterkey::Key KeyOf(char fill) { return *masterkey::FromBytes(std::string(32, fill)); }

std::string KeyBytes(const masterkey::Key& k) { return std::string(k.Bytes().begin(), k.Bytes().end()); }

const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBq3yQ6Pz9pB5b0m8C9vJmS3dGq9n1x0m2oW3c1tT0rK\n"
    "-----END PRIVATE KEY-----\n";

// Reads a sealed file by the layout alone, with OpenSSL directly: the
// marker, the version, SHA-256 of the key cut to 8 bytes, the nonce, and a
// GCM box without associated data. Nothing when any part does not match.
std::optional<std::string> IndependentOpen(const std::string& file, const std::string& key) {
  if (file.size() < 53) return std::nullopt;
  if (file.substr(0, 16) != std::string("ZELTRA-CA-KEY\0\0\0", 16) || file[16] != 1) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  if (file.substr(17, 8) != std::string(reinterpret_cast<char*>(digest), 8)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + 25);
  const std::string body = file.substr(37, file.size() - 37 - 16);
  std::string tag = file.substr(file.size() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(body.size(), '\0');
  int len = 0, fin = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) ==
          1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

TEST(SealedKeyTest, LayoutReadIndependently) {
  const masterkey::Key key = KeyOf('k');
  auto a = SealCAKey(kPem, key);
  auto b = SealCAKey(kPem, key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), kPem.size() + 53);
  EXPECT_EQ(kSealedKeyOverhead, 53u);
  // The header up to the fingerprint depends on the key alone; the nonce
  // and everything after it are fresh each time.
  EXPECT_EQ(a->substr(0, 25), b->substr(0, 25));
  EXPECT_NE(a->substr(25, 12), b->substr(25, 12));
  EXPECT_NE(a->substr(37), b->substr(37));
  auto other = SealCAKey(kPem, KeyOf('z'));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->substr(0, 17), a->substr(0, 17));
  EXPECT_NE(other->substr(17, 8), a->substr(17, 8));

  EXPECT_EQ(IndependentOpen(*a, KeyBytes(key)), kPem);
  EXPECT_EQ(IndependentOpen(*b, KeyBytes(key)), kPem);
  EXPECT_EQ(IndependentOpen(*a, KeyBytes(KeyOf('z'))), std::nullopt);
  auto opened = OpenCAKey(*a, key, "root-key.pem");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, kPem);
}

TEST(SealedKeyTest, OpenRefusesBeforeDecrypting) {
  const masterkey::Key key = KeyOf('k');
  const masterkey::Key other = KeyOf('o');
  const std::string good = *SealCAKey(kPem, key);
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const std::string P = "identity: invalid CA storage: root-key.pem: ";
  struct Case {
    std::string name, file;
    const masterkey::Key* key;
    std::string err;
  };
  const Case cases[] = {
      {"plaintext PEM", kPem, &key, P + "not a sealed CA key file"},
      {"short", good.substr(0, 10), &key, P + "not a sealed CA key file"},
      {"bad marker", with(3, 'x'), &key, P + "not a sealed CA key file"},
      {"marker's zero bytes", with(15, '\x01'), &key, P + "not a sealed CA key file"},
      {"header without a box", good.substr(0, 40), &key, P + "sealed key file is truncated"},
      {"version 2", with(16, '\x02'), &key, P + "unsupported sealed key version 2"},
      {"wrong key", good, &other,
       P + "sealed under another master key (fingerprint " + key.Fingerprint() + ", given key " + other.Fingerprint() +
           ")"},
      {"wrong fingerprint", with(20, static_cast<char>(good[20] ^ 1)), &key, ""},
      {"changed nonce", with(30, static_cast<char>(good[30] ^ 1)), &key,
       P + "open sealed key: aes-256-gcm: message authentication failed"},
      {"changed ciphertext", with(40, static_cast<char>(good[40] ^ 1)), &key,
       P + "open sealed key: aes-256-gcm: message authentication failed"},
      {"changed tag", with(good.size() - 1, static_cast<char>(good.back() ^ 1)), &key,
       P + "open sealed key: aes-256-gcm: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto opened = OpenCAKey(c.file, *c.key, "root-key.pem");
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(opened.error().Is(ErrInvalidCAStorage)) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(opened.error().Message(), c.err) << c.name;
    } else {
      // The file's fingerprint no longer names the key it was sealed under.
      EXPECT_NE(opened.error().Message().find("sealed under another master key"), std::string::npos) << c.name;
      EXPECT_NE(opened.error().Message().find("given key " + key.Fingerprint() + ")"), std::string::npos) << c.name;
    }
  }
}

TEST(SealedKeyTest, ClassifyLooksAtTheMarkerOnly) {
  testsupport::TempDir tmp;
  const std::string sealed = *SealCAKey(kPem, KeyOf('k'));
  std::string other_version = sealed;
  other_version[16] = 9;
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool sealed;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"plaintext", kPem, false},
      {"empty", "", false},
      {"shorter than the marker", "ZELTRA-CA-KEY", false},
      {"marker alone", std::string("ZELTRA-CA-KEY\0\0\0", 16), true},
      {"marker text without its zero bytes", "ZELTRA-CA-KEY!!!plus", false},
      {"sealed", sealed, true},
      {"other version still counts as sealed", other_version, true},
  };
  for (const auto& c : cases) {
    std::string path = tmp.Join(c.name);
    if (c.content) tmp.WriteFile(c.name, *c.content, 0600);
    auto kind = ClassifyCAKeyFile(path);
    ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error().Message();
    EXPECT_EQ(kind->present, c.content.has_value()) << c.name;
    EXPECT_EQ(kind->sealed, c.sealed) << c.name;
  }

  // Only a regular file is read: anything else in a key file's place is
  // refused (a FIFO is never waited for; the programs' tests show that).
  std::string dir = tmp.Join("a directory");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto kind = ClassifyCAKeyFile(dir);
  ASSERT_FALSE(kind.ok());
  EXPECT_TRUE(kind.error().Is(ErrInvalidCAStorage));
  EXPECT_EQ(kind.error().Message(),
            "identity: invalid CA storage: open a directory: open " + dir + ": not a regular file");
}

}  // namespace
}  // namespace zeltra::identity
