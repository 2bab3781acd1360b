/*
 * Checks the certificate and key handles against files written by the openssl command, so that
 * parsing, summaries and re-encoding are compared with another producer's output. Each test works
 * in its own temporary directory and strips the PEM armour before it calls the DER parsers.
 */
#include "internal/identity/x509.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/identity/testing/testca.h"
#include "pkg/pem/pem.h"
#include "tests/support/tempdir.h"

namespace zeltra::identity {
namespace {

using testing::KeyAlg;

// Text without a PEM block gives "", which the parsers reject, so a missing block shows up as a
// failed parse assertion.
std::string BlockBytes(const std::string& text) {
  auto b = pem::Decode(text);
  return b ? b->bytes : "";
}

TEST(X509Test, CertificateSummaryOfOpenSSLMadeCertificates) {
  struct Case {
    std::string name;
    KeyAlg alg;
    std::string key_type;
  };
  const Case cases[] = {
      {"ec", KeyAlg::EC, "ECDSA-P-256"},
      {"rsa", KeyAlg::RSA, "RSA-2048"},
      {"ed", KeyAlg::Ed25519, "ed25519.PublicKey"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    ASSERT_FALSE(testing::MakePair(tmp.path(), "root", c.alg)) << c.name;
    // Must follow the root pair, since this certificate is signed with root-key.pem.
    ASSERT_FALSE(testing::MakePair(tmp.path(), "signing", c.alg)) << c.name;
    const timeutil::Time now = timeutil::Time::Now();
    for (const std::string pair : {"root", "signing"}) {
      auto cert = Certificate::ParseDER(BlockBytes(tmp.ReadFile(pair + "-cert.pem")));
      ASSERT_TRUE(cert.ok()) << c.name << ": " << cert.error().Message();
      EXPECT_EQ(cert->SubjectRFC2253(), "CN=" + pair + " CA,O=Zeltrane") << c.name;
      // 0x00c0ffee and 0x2a: lower case, no leading zeros.
      EXPECT_EQ(cert->SerialHex(), pair == "root" ? "c0ffee" : "2a") << c.name;
      EXPECT_EQ(cert->KeyType(), c.key_type) << c.name;
      EXPECT_EQ(cert->NotAfter().Sub(cert->NotBefore()), std::chrono::hours(30 * 24)) << c.name;
      // The difference is taken as an absolute value because now is read after the certificates
      // were made; five minutes leaves room for slow key generation.
      EXPECT_LT(std::chrono::abs(now.Sub(cert->NotBefore())), std::chrono::minutes(5)) << c.name;
      EXPECT_EQ(cert->DER(), BlockBytes(tmp.ReadFile(pair + "-cert.pem"))) << c.name;

      auto key = PrivateKey::ParsePKCS8(BlockBytes(tmp.ReadFile(pair + "-key.pem")));
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Message();
      EXPECT_TRUE(key->CanSign()) << c.name;
      auto der = key->MarshalPKCS8();
      ASSERT_TRUE(der.ok());
      // Parsing and encoding again must reproduce openssl's bytes exactly, not just an equivalent
      // key.
      EXPECT_EQ(*der, BlockBytes(tmp.ReadFile(pair + "-key.pem"))) << c.name;
    }
  }
}

// An X25519 key is well-formed PKCS #8, so it has to parse and be turned down by CanSign alone.
// Default-made handles are checked here as well.
TEST(X509Test, KeyAgreementKeysCannotSign) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(testing::OpenSSL(tmp.path(), {"genpkey", "-algorithm", "X25519", "-out", "x.pem"}));
  auto key = PrivateKey::ParsePKCS8(BlockBytes(tmp.ReadFile("x.pem")));
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_FALSE(key->CanSign());
  EXPECT_FALSE(PrivateKey().CanSign());
  EXPECT_TRUE(PrivateKey().IsNull());
  EXPECT_TRUE(Certificate().IsNull());
}

TEST(X509Test, MalformedInput) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(testing::MakePair(tmp.path(), "root", KeyAlg::EC));
  const std::string cert_der = BlockBytes(tmp.ReadFile("root-cert.pem"));
  const std::string key_der = BlockBytes(tmp.ReadFile("root-key.pem"));
  struct Case {
    std::string name, der, cert_err, key_err;
  };
  // Each input goes through both parsers. A certificate starts with a nested sequence where PKCS
  // #8 has an integer version, so a whole object of the wrong kind is malformed; "trailing data"
  // appears just where the object itself was read and one byte "x" is left over.
  const Case cases[] = {
      {"empty", "", "x509: malformed certificate", "x509: malformed PKCS #8 private key"},
      {"garbage", "not der", "x509: malformed certificate", "x509: malformed PKCS #8 private key"},
      {"cut short", cert_der.substr(0, cert_der.size() / 2), "x509: malformed certificate",
       "x509: malformed PKCS #8 private key"},
      {"certificate then junk", cert_der + "x", "x509: trailing data", "x509: malformed PKCS #8 private key"},
      {"key then junk", key_der + "x", "x509: malformed certificate", "x509: trailing data"},
  };
  for (const auto& c : cases) {
    auto cert = Certificate::ParseDER(c.der);
    ASSERT_FALSE(cert.ok()) << c.name;
    EXPECT_EQ(cert.error().Message(), c.cert_err) << c.name;
    auto key = PrivateKey::ParsePKCS8(c.der);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().Message(), c.key_err) << c.name;
  }
}

}  // namespace
}  // namespace zeltra::identity
