#include "internal/statemgmt/stdlib/pki/pki.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::pki {
namespace {

using testing::List;
using testsupport::TempDir;

Declaration Decl(std::string cert, std::string state, value::Map params) {
  return testing::Decl("x509", std::move(cert)).State(std::move(state)).Params(params).Build();
}

// The openssl command's combined output ("" when it is not installed).
std::string OpenSSL(std::vector<std::string> args) {
  auto r = process::Run(context::Context::Background(), process::Command{.path = "openssl", .args = std::move(args)});
  if (!r.ok()) return "openssl: " + r.error().Message();
  return r->out;
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool HaveOpenSSL() { return process::LookPath("openssl").ok(); }

TEST(X509, ParameterErrors) {
  struct Case {
    std::string state;
    value::Map params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"present", {{"key_path", "/k"}, {"mode", "0600"}}, "unknown param \"mode\""},
      {"present", {{"key_path", 1}}, "key_path: expected string, got int"},
      {"present", {{"key_path", "/k"}, {"subject_alt_names", " "}}, "subject_alt_names: empty SAN"},
      {"present", {{"key_path", "/k"}, {"subject_alt_names", List({"a", ""})}}, "subject_alt_names: element 1: empty"},
      {"present", {{"key_path", "/k"}, {"subject_alt_names", List({"a", 1})}},
       "subject_alt_names: element 1: expected string, got int"},
      {"present", {{"key_path", "/k"}, {"subject_alt_names", 1}},
       "subject_alt_names: expected a string or a list of strings, got int"},
      {"present", {{"key_path", "/k"}, {"days", 1.5}}, "days: expected a whole number, got 1.5"},
      {"present", {{"key_path", "/k"}, {"rsa_bits", "x"}}, "rsa_bits: expected an integer, got \"x\""},
      {"present", {{"key_path", "/k"}, {"is_ca", "true"}}, "is_ca: expected bool, got string"},
      {"present", {{"common_name", "a"}}, "key_path is required"},
      {"present", {{"key_path", "/c.pem"}, {"common_name", "a"}},
       "key_path must differ from the certificate path (combined cert+key PEM is not supported in v1.0)"},
      {"absent", {{"key_path", "/k"}, {"days", 3}}, "state=absent cannot carry certificate params: [days]"},
      {"present", {{"key_path", "/k"}}, "state=present requires common_name or subject_alt_names"},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"rsa_bits", 1024}}, "rsa_bits: must be >= 2048, got 1024"},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"rsa_bits", 65536}}, "rsa_bits: must be <= 16384, got 65536"},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"key_type", "ECDSA"}, {"ecdsa_curve", "p224"}},
       "ecdsa_curve: must be p256, p384 or p521, got \"p224\""},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"key_type", "dsa"}},
       "key_type: must be rsa, ecdsa or ed25519, got \"dsa\""},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"days", 0}}, "days: must be >= 1, got 0"},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"renew_days", -1}}, "renew_days: must be >= 0, got -1"},
      {"present", {{"key_path", "/k"}, {"common_name", "a"}, {"ca_cert", "/ca"}},
       "ca_cert and ca_key must be set together (or both omitted for a self-signed certificate)"},
      {"valid", {{"key_path", "/k"}}, "invalid state \"valid\""},
  };
  auto m = NewBuiltin();
  for (const auto& c : cases) {
    Declaration d = Decl("/c.pem", c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    EXPECT_EQ(m->Check(context::Context::Background(), &d).error.Message(), c.want);
    EXPECT_FALSE(m->Apply(context::Context::Background(), &d).result.has_value());
  }
  Declaration blank = Decl(" ", "absent", {{"key_path", "/k"}});
  EXPECT_EQ(m->Validate(&blank).Message(), "certificate path (the declaration name) is required");
}

TEST(X509, SelfSignedLeafWithSANs) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  TempDir dir;
  auto m = NewBuiltin();
  auto ctx = context::Context::Background();
  std::string crt = dir.Join("app.crt"), key = dir.Join("app.key");
  value::Map params{{"key_path", key}, {"common_name", "app.example.com"}, {"key_type", "ecdsa"},
                    {"subject_alt_names", List({"app.example.com", "10.0.0.5", "2001:DB8:0:0::1"})}};
  Declaration d = Decl(crt, "present", params);
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "private key missing → generate key + certificate");
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "private key missing → generate key + certificate");
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(crt), 0644u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"app.crt", "app.key"}));
  EXPECT_NE(dir.ReadFile("app.key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  std::string text = OpenSSL({"x509", "-in", crt, "-noout", "-text"});
  for (const char* want : {"DNS:app.example.com", "IP Address:10.0.0.5", "IP Address:2001:DB8:0:0:0:0:0:1",
                           "CA:FALSE", "Digital Signature, Key Encipherment",
                           "TLS Web Server Authentication, TLS Web Client Authentication",
                           "Subject: CN = app.example.com", "ecdsa-with-SHA256"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(OpenSSL({"verify", "-CAfile", crt, crt}), crt + ": OK\n");
  std::string serial = OpenSSL({"x509", "-in", crt, "-noout", "-serial"});
  ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
  EXPECT_NE(serial.find_first_not_of("0\n", 7), std::string::npos) << serial;
  EXPECT_LE(serial.size(), 7u + 32 + 1) << "serial wider than 128 bits: " << serial;
  // The key file is the certificate's key.
  EXPECT_EQ(OpenSSL({"pkey", "-in", key, "-pubout"}), OpenSSL({"x509", "-in", crt, "-noout", "-pubkey"}));

  EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");
  // Reordered names, another size or validity: no change.
  value::Map same = params;
  same["subject_alt_names"] = List({"2001:db8::1", "10.0.0.5", "app.example.com"});
  same["days"] = 30;
  same["ecdsa_curve"] = "p521";
  Declaration reordered = Decl(crt, "present", same);
  EXPECT_TRUE(m->Check(ctx, &reordered).result->matches) << m->Check(ctx, &reordered).result->diff;

  // Another name: only the certificate is made again.
  std::string old_key = dir.ReadFile("app.key");
  value::Map more = params;
  more["subject_alt_names"] = List({"app.example.com", "10.0.0.5", "2001:db8::1", "APP.example.com"});
  Declaration grown = Decl(crt, "present", more);
  EXPECT_EQ(m->Check(ctx, &grown).result->diff,
            "certificate subject-alt-names differ from the declaration → regenerate certificate");
  ASSERT_FALSE(m->Apply(ctx, &grown).error);
  EXPECT_EQ(dir.ReadFile("app.key"), old_key);
  EXPECT_NE(OpenSSL({"x509", "-in", crt, "-noout", "-ext", "subjectAltName"}).find("DNS:APP.example.com"),
            std::string::npos);
  Declaration cn = Decl(crt, "present", {{"key_path", key}, {"common_name", "other"}, {"subject_alt_names", more["subject_alt_names"]}});
  EXPECT_EQ(m->Check(ctx, &cn).result->diff, "certificate CN \"app.example.com\" → \"other\" → regenerate certificate");
  Declaration ca = Decl(crt, "present", {{"key_path", key}, {"is_ca", true}, {"subject_alt_names", more["subject_alt_names"]}});
  EXPECT_EQ(m->Check(ctx, &ca).result->diff, "certificate IsCA=false, want true → regenerate certificate");
}

TEST(X509, CAAndLeafVerifyWithOpenSSL) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  TempDir dir;
  auto m = NewBuiltin();
  auto ctx = context::Context::Background();
  std::string ca_crt = dir.Join("ca.crt"), ca_key = dir.Join("ca.key");
  Declaration ca = Decl(ca_crt, "present", {{"key_path", ca_key}, {"common_name", "Test CA"}, {"is_ca", true},
                                           {"organization", "Zeltra Tests"}, {"key_type", "ecdsa"}, {"ecdsa_curve", "P384"},
                                           {"days", 3650}});
  Declaration leaf = Decl(dir.Join("web.crt"), "present",
                          {{"key_path", dir.Join("web.key")}, {"subject_alt_names", "web.example.com"},
                           {"ca_cert", ca_crt}, {"ca_key", ca_key}});
  // With its CA not made yet, the leaf cannot be signed.
  EXPECT_EQ(m->Check(ctx, &leaf).result->diff, "private key missing → generate key + certificate");
  auto early = m->Apply(ctx, &leaf);
  EXPECT_EQ(early.error.Message().rfind("load ca_cert " + ca_crt + ": ", 0), 0u) << early.error.Message();
  ASSERT_FALSE(m->Apply(ctx, &ca).error);
  auto a = m->Apply(ctx, &leaf);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "certificate missing → generate certificate");  // the key was made by the failed run
  EXPECT_EQ(OpenSSL({"verify", "-CAfile", ca_crt, dir.Join("web.crt")}), dir.Join("web.crt") + ": OK\n");
  std::string catext = OpenSSL({"x509", "-in", ca_crt, "-noout", "-text"});
  for (const char* want : {"CA:TRUE", "Digital Signature, Certificate Sign, CRL Sign", "O = Zeltra Tests, CN = Test CA",
                           "ecdsa-with-SHA384", "NIST CURVE: P-384"}) {
    EXPECT_NE(catext.find(want), std::string::npos) << want << "\n" << catext;
  }
  std::string leaftext = OpenSSL({"x509", "-in", dir.Join("web.crt"), "-noout", "-text"});
  EXPECT_NE(leaftext.find("Issuer: O = Zeltra Tests, CN = Test CA"), std::string::npos) << leaftext;
  EXPECT_NE(leaftext.find("Public Key Algorithm: rsaEncryption"), std::string::npos);
  EXPECT_NE(leaftext.find("(2048 bit)"), std::string::npos);
  EXPECT_TRUE(m->Check(ctx, &leaf).result->matches);

  // A new CA: the leaf is no longer signed by it.
  ASSERT_EQ(::unlink(ca_key.c_str()), 0);
  ASSERT_FALSE(m->Apply(ctx, &ca).error);
  EXPECT_EQ(m->Check(ctx, &leaf).result->diff, "certificate is not signed by the declared ca_cert → regenerate certificate");
  ASSERT_FALSE(m->Apply(ctx, &leaf).error);
  EXPECT_EQ(OpenSSL({"verify", "-CAfile", ca_crt, dir.Join("web.crt")}), dir.Join("web.crt") + ": OK\n");
  // The leaf checked as self-signed is not.
  Declaration self = Decl(dir.Join("web.crt"), "present", {{"key_path", dir.Join("web.key")}, {"subject_alt_names", "web.example.com"}});
  EXPECT_EQ(m->Check(ctx, &self).result->diff, "certificate is not self-signed (a CA was used) → regenerate certificate");
  // An unreadable CA is an inspection error.
  ASSERT_EQ(::unlink(ca_crt.c_str()), 0);
  EXPECT_EQ(m->Check(ctx, &leaf).error.Message().rfind("read ca_cert " + ca_crt + ": ", 0), 0u);
}

TEST(X509, KeyModesRenewalAndBrokenKeys) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  TempDir dir;
  auto m = NewBuiltin();
  auto ctx = context::Context::Background();
  std::string crt = dir.Join("c.crt"), key = dir.Join("c.key");
  // A key file whose first block is no key: replaced, key and certificate.
  std::string params_block = OpenSSL({"ecparam", "-name", "prime256v1"});
  std::string ec_key = OpenSSL({"ecparam", "-name", "prime256v1", "-genkey", "-noout"});
  ASSERT_NE(ec_key.find("EC PRIVATE KEY"), std::string::npos) << ec_key;
  dir.WriteFile("c.key", params_block + ec_key, 0640);
  Declaration d = Decl(crt, "present", {{"key_path", key}, {"common_name", "c"}, {"key_type", "ed25519"},
                                        {"days", 10}, {"renew_days", 30}});
  EXPECT_EQ(m->Check(ctx, &d).result->diff.rfind("private key invalid (" + key + ": unrecognised private key format)", 0), 0u)
      << m->Check(ctx, &d).result->diff;
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  EXPECT_EQ(Mode(key), 0640u);
  EXPECT_NE(OpenSSL({"pkey", "-in", key, "-noout", "-text"}).find("ED25519"), std::string::npos);
  // days <= renew_days: always inside the renewal window.
  std::string renew = m->Check(ctx, &d).result->diff;
  // Ten days from the signing second, less whatever time passed since.
  EXPECT_TRUE(renew == "certificate expires in 10d (< renew_days=30) → regenerate certificate" ||
              renew == "certificate expires in 9d (< renew_days=30) → regenerate certificate")
      << renew;
  std::string first = dir.ReadFile("c.crt");
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  EXPECT_NE(dir.ReadFile("c.crt"), first);
  Declaration no_renew = Decl(crt, "present", {{"key_path", key}, {"common_name", "c"}, {"renew_days", 0}});
  EXPECT_TRUE(m->Check(ctx, &no_renew).result->matches);

  // A SEC 1 "EC PRIVATE KEY" is accepted as it is; a loose key file
  // regenerated loses the bits of others.
  dir.WriteFile("c.key", ec_key, 0666);
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  EXPECT_EQ(m->Check(ctx, &no_renew).result->diff, "certificate does not match the private key → regenerate certificate");
  ASSERT_FALSE(m->Apply(ctx, &no_renew).error);
  EXPECT_EQ(dir.ReadFile("c.key"), ec_key);
  dir.WriteFile("c.key", "garbage\n", 0666);
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  ASSERT_FALSE(m->Apply(ctx, &no_renew).error);
  EXPECT_EQ(Mode(key), 0640u);
  ASSERT_EQ(::chmod(crt.c_str(), 0604), 0);
  dir.WriteFile("c.crt", "not a certificate\n", 0604);
  EXPECT_EQ(m->Check(ctx, &no_renew).result->diff,
            "certificate invalid (" + crt + ": no CERTIFICATE PEM block found) → regenerate certificate");
  ASSERT_FALSE(m->Apply(ctx, &no_renew).error);
  EXPECT_EQ(Mode(crt), 0604u);

  // A missing directory fails at the write; nothing is created.
  Declaration nodir = Decl(dir.Join("no/x.crt"), "present", {{"key_path", dir.Join("no/x.key")}, {"common_name", "x"}});
  auto f = m->Apply(ctx, &nodir);
  EXPECT_EQ(f.error.Message().rfind("write key " + dir.Join("no/x.key") + ": write tmp: ", 0), 0u) << f.error.Message();
  EXPECT_FALSE(dir.Exists("no"));
}

TEST(X509, Absent) {
  TempDir dir;
  auto m = NewBuiltin();
  auto ctx = context::Context::Background();
  Declaration d = Decl(dir.Join("a.crt"), "absent", {{"key_path", dir.Join("a.key")}, {"severity", "low"}});
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");
  dir.WriteFile("a.key", "k");
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "certificate and/or key present; want absent");
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "removed certificate and key");
  EXPECT_TRUE(dir.List().empty());
  EXPECT_EQ(m->Name(), "x509");
  EXPECT_EQ(m->Doc().category, "Certificates");
  EXPECT_EQ(m->Doc().params.size(), 12u);
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::High);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::pki
