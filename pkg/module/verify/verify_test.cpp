/*
 * Tests key parsing, signing, signature files, trust decisions and package checks, with the
 * openssl command as the independent other side. An OpenSSL object owns a temporary directory
 * where its commands run, so the two sides exchange keys and signatures as files with bare names.
 * KeyCases holds a generation recipe for each kind that can sign, and the tests either loop over
 * it or pick from it by index. An openssl command must be available for the tests that create such
 * an object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/digest/digest.h"
#include "pkg/module/verify/keys.h"
#include "pkg/module/verify/package.h"
#include "pkg/module/verify/signature.h"
#include "pkg/module/verify/trust.h"
#include "pkg/process/process.h"
#include "pkg/zip/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::verify {
namespace {

// Keys made and signatures checked by the openssl command, so that what
// this package writes is what the standard tools read, and back.
class OpenSSL {
 public:
  // Returns the outcome whatever the exit code, so that a test can judge a refused signature
  // itself; Must is for commands that have to succeed.
  process::Outcome Run(std::vector<std::string> args) {
    process::Command cmd{.path = "openssl", .args = std::move(args), .dir = dir.path()};
    cmd.output = process::Command::Separate;
    auto r = process::Run(context::Context(), cmd);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : process::Outcome{};
  }
  // Runs and insists on success.
  void Must(std::vector<std::string> args) {
    // ASSERT_EQ returns from Must alone, so after a failed command the calling test records the
    // failure and still goes on to its next line.
    auto o = Run(args);
    ASSERT_EQ(o.exit_code, 0) << args[0] << ": " << o.err;
  }
  // A private key file (PKCS #8 unless `convert` rewrites it) and its
  // public key file.
  void Key(const std::string& name, std::vector<std::string> genpkey) {
    // For name "ed" and {"-algorithm", "ed25519"} this runs "genpkey -out ed.pem -algorithm
    // ed25519"; the second command then derives ed.pub from ed.pem.
    std::vector<std::string> args = {"genpkey", "-out", name + ".pem"};
    args.insert(args.end(), genpkey.begin(), genpkey.end());
    Must(args);
    Must({"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"});
  }
  std::string Read(const std::string& name) { return dir.ReadFile(name); }

  // Commands run in this directory and Read looks in it, which is why bare file names work on both
  // sides.
  testsupport::TempDir dir;
};

// The name is both the label in failure traces and the stem of the key files, so it must be unique
// within a test's directory.
struct KeyCase {
  const char* name;
  std::vector<std::string> genpkey;
  KeyKind kind;
  std::string_view alg;
};

// The order matters: other tests take index 0 for Ed25519, 1 for ECDSA and 2 for RSA.
const std::vector<KeyCase>& KeyCases() {
  static const std::vector<KeyCase> cases = {
      {"ed", {"-algorithm", "ed25519"}, KeyKind::Ed25519, kAlgEd25519},
      {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, KeyKind::ECDSA, kAlgECDSA},
      {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, KeyKind::RSA, kAlgRSA},
  };
  return cases;
}

// Tries the encodings in turn, PKCS #8, SEC 1 and then PKCS #1. When none fits, the caller sees
// the error of the last parser, whatever the key was meant to be.
Result<PrivateKey> PrivateFromPEM(const std::string& pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return Error::New("no PEM block");
  if (auto k = ParsePKCS8PrivateKey(*der); k.ok()) return k;
  if (auto k = ParseECPrivateKey(*der); k.ok()) return k;
  return ParsePKCS1PrivateKey(*der);
}

TEST(Verify, SignaturesInteroperateWithOpenSSL) {
  OpenSSL ssl;
  // The space ends the \x04 escape; a hex digit directly after it would be read as part of the
  // number.
  const std::string data = "PK\x03\x04 module package bytes";
  ssl.dir.WriteFile("data", data);
  for (const KeyCase& c : KeyCases()) {
    SCOPED_TRACE(c.name);
    ssl.Key(c.name, c.genpkey);
    auto priv = PrivateFromPEM(ssl.Read(std::string(c.name) + ".pem"));
    ASSERT_TRUE(priv.ok()) << priv.error().Message();
    EXPECT_EQ(priv->Kind(), c.kind);

    // The key id is the SHA-256 of the public key's DER as openssl writes it.
    ssl.Must({"pkey", "-pubin", "-in", std::string(c.name) + ".pub", "-outform", "DER", "-out", "pub.der"});
    auto pub = ParsePublicKeyPEM(ssl.Read(std::string(c.name) + ".pub"));
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    EXPECT_EQ(*KeyID(*pub), digest::Sha256Hex(ssl.Read("pub.der")));

    // Ours, checked by openssl.
    auto sig = Sign(data, *priv);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    EXPECT_EQ(sig->Algorithm, c.alg);
    EXPECT_EQ(sig->KeyID, *KeyID(*pub));
    ssl.dir.WriteFile("sig.bin", sig->Value);
    // Ed25519 signs the message itself, so pkeyutl gets the data with -rawin; for the other kinds
    // dgst computes the SHA-256 first and checks the signature over that.
    process::Outcome check =
        c.kind == KeyKind::Ed25519
            ? ssl.Run({"pkeyutl", "-verify", "-pubin", "-inkey", std::string(c.name) + ".pub", "-rawin", "-in", "data",
                       "-sigfile", "sig.bin"})
            : ssl.Run({"dgst", "-sha256", "-verify", std::string(c.name) + ".pub", "-signature", "sig.bin", "data"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    // Openssl's, checked by ours through the signature file.
    if (c.kind == KeyKind::Ed25519) {
      ssl.Must({"pkeyutl", "-sign", "-inkey", std::string(c.name) + ".pem", "-rawin", "-in", "data", "-out", "os.bin"});
    } else {
      ssl.Must({"dgst", "-sha256", "-sign", std::string(c.name) + ".pem", "-out", "os.bin", "data"});
    }
    // openssl writes bare signature bytes, so the key id and algorithm are supplied here before
    // the trip through the file format.
    Signature theirs{sig->KeyID, std::string(c.alg), ssl.Read("os.bin")};
    auto file = UnmarshalSignature(MarshalSignature(theirs));
    ASSERT_TRUE(file.ok()) << file.error().Message();
    EXPECT_EQ(*file, theirs);

    auto policy = NewTrustPolicy();
    ASSERT_TRUE(policy->AddKeyPEM(ssl.Read(std::string(c.name) + ".pub")).ok());
    Verifier v(policy);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the signature
    // was accepted.
    EXPECT_FALSE(v.Verify(data, *file)) << v.Verify(data, *file).Message();
    EXPECT_FALSE(v.Verify(data, *sig));

    // One byte changed: a mismatch, bare for Ed25519 and ECDSA, with the
    // reason for RSA.
    std::string tampered = data;
    // Index 5 is the "m" of "module"; flipping its lowest bit turns it into "l" and leaves the
    // length unchanged.
    tampered[5] ^= 1;
    Error err = v.Verify(tampered, *sig);
    ASSERT_TRUE(err.Is(ErrSignatureMismatch)) << err.Message();
    if (c.kind == KeyKind::RSA) {
      // A wrapped error still answers Is but no longer equals the sentinel, which tells the RSA
      // form from the bare one.
      EXPECT_NE(err, ErrSignatureMismatch);
      // rfind with position 0 can match only at the start, making this a prefix test; the rest is
      // OpenSSL's own wording and is left open.
      EXPECT_EQ(err.Message().rfind("verify: signature does not match: rsa: ", 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err, ErrSignatureMismatch);
    }
  }
}

TEST(Verify, DeterministicEd25519RandomisedECDSA) {
  OpenSSL ssl;
  ssl.Key("ed", KeyCases()[0].genpkey);
  ssl.Key("ec", KeyCases()[1].genpkey);
  auto ed = PrivateFromPEM(ssl.Read("ed.pem"));
  auto ec = PrivateFromPEM(ssl.Read("ec.pem"));
  ASSERT_TRUE(ed.ok() && ec.ok());
  // Ed25519 derives its nonce from the key and the message, so signing twice gives identical
  // files.
  EXPECT_EQ(MarshalSignature(*Sign("x", *ed)), MarshalSignature(*Sign("x", *ed)));
  auto a = Sign("x", *ec);
  auto b = Sign("x", *ec);
  // ECDSA normally draws a fresh random nonce for each signature, so the values differ although
  // both must verify below.
  EXPECT_NE(a->Value, b->Value);
  auto policy = NewTrustPolicy();
  ASSERT_TRUE(policy->AddKey(*ec->Public()).ok());
  EXPECT_FALSE(Verifier(policy).Verify("x", *a));
  EXPECT_FALSE(Verifier(policy).Verify("x", *b));
}

TEST(Verify, RefusalsBeforeAnyCryptography) {
  OpenSSL ssl;
  ssl.Key("rsa", KeyCases()[2].genpkey);
  auto policy = NewTrustPolicy();
  auto id = policy->AddKeyPEM(ssl.Read("rsa.pub"));
  ASSERT_TRUE(id.ok());

  // Garbage as the value: only the algorithm check can have refused it.
  Signature says_ed{*id, "ed25519", "not a signature"};
  Error err = Verifier(policy).Verify("data", says_ed);
  EXPECT_TRUE(err.Is(ErrUnsupportedAlgorithm));
  EXPECT_EQ(err.Message(),
            "verify: unsupported signature algorithm: signature says \"ed25519\", key is \"rsa-pkcs1v15-sha256\"");

  // As long as a real identifier, a SHA-256 in hex, but not one that was added. The key lookup
  // comes before the algorithm comparison, so "ed25519" against a policy holding an RSA key plays
  // no part in the error.
  Signature unknown{std::string(64, 'f'), "ed25519", "v"};
  err = Verifier(policy).Verify("data", unknown);
  EXPECT_TRUE(err.Is(ErrUntrustedKey));
  EXPECT_EQ(err.Message(), "verify: signature key id not trusted: \"" + std::string(64, 'f') + "\"");
  // The missing policy is noticed before the key id is looked at, so the same signature now gets a
  // different message.
  err = Verifier(nullptr).Verify("data", unknown);
  EXPECT_EQ(err.Message(), "verify: signature key id not trusted: no trust policy");

  // An empty algorithm is the key's: the check goes on to the value.
  Signature no_alg{*id, "", "not a signature"};
  EXPECT_TRUE(Verifier(policy).Verify("data", no_alg).Is(ErrSignatureMismatch));
}

TEST(Verify, SignatureFile) {
  // The length is given because the first byte is zero, where a plain C string would end. In
  // base64, 00 01 fe gives "AAH+" and ff gives "/w==", so the case covers both special characters
  // of the standard alphabet and the padding.
  Signature s{"abc", "ed25519", std::string("\x00\x01\xfe\xff", 4)};
  EXPECT_EQ(MarshalSignature(s), R"({"key_id":"abc","algorithm":"ed25519","value":"AAH+/w=="})");
  // Members in another order and an unknown one must not change the result.
  auto back = UnmarshalSignature(R"({"value":"AAH+/w==","algorithm":"ed25519","key_id":"abc","extra":1})");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);

  // A null want checks only the "parse signature" prefix, and incomplete tells whether the error
  // must wrap ErrInvalidKey. In the "A*==" row the reported byte 1 is the asterisk, counted from
  // zero.
  struct Bad {
    const char* text;
    const char* want;
    bool incomplete;
  } bad[] = {
      {R"({"key_id":"a","algorithm":"ed25519"})", "verify: invalid key: incomplete signature artifact", true},
      {R"({"key_id":"a","algorithm":"ed25519","value":""})", "verify: invalid key: incomplete signature artifact",
       true},
      {R"({"key_id":"","algorithm":"ed25519","value":"AA=="})", "verify: invalid key: incomplete signature artifact",
       true},
      {R"({"key_id":"a","value":"AA=="})", "verify: invalid key: incomplete signature artifact", true},
      {"null", "verify: invalid key: incomplete signature artifact", true},
      {R"({"key_id":"a","algorithm":"ed25519","value":"A*=="})",
       "verify: parse signature: illegal base64 data at input byte 1", false},
      {R"({"key_id":"a",)", "verify: parse signature: unexpected end of JSON input", false},
      {R"({"key_id":7,"algorithm":"x","value":"AA=="})", nullptr, false},
      {"[]", nullptr, false},
  };
  for (const Bad& b : bad) {
    auto r = UnmarshalSignature(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Is(ErrInvalidKey), b.incomplete) << b.text;
    if (b.want) {
      EXPECT_EQ(r.error().Message(), b.want) << b.text;
    } else {
      EXPECT_EQ(r.error().Message().rfind("verify: parse signature: ", 0), 0u) << r.error().Message();
    }
  }
}

TEST(Verify, PublicKeyFiles) {
  OpenSSL ssl;
  ssl.Key("ed", KeyCases()[0].genpkey);
  ssl.Key("ec", KeyCases()[1].genpkey);
  // X25519 is for key agreement, not signing: the key is well formed but of no supported kind.
  ssl.Key("x", {"-algorithm", "x25519"});
  // The certificate contains a perfectly good EC public key, yet it must be refused below because
  // it is not a public key block.
  ssl.Must({"req", "-x509", "-new", "-key", "ec.pem", "-subj", "/CN=t", "-days", "1", "-out", "cert.pem"});

  // With several blocks in one text the first decides, here the EC key.
  auto two = ParsePublicKeyPEM(ssl.Read("ec.pub") + ssl.Read("ed.pub"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->Kind(), KeyKind::ECDSA);

  struct Bad {
    std::string pem;
    Error want;
  } bad[] = {
      {ssl.Read("cert.pem"), ErrInvalidKey},
      {ssl.Read("ec.pem"), ErrInvalidKey},
      {"just text\n", ErrInvalidKey},
      {ssl.Read("x.pub"), ErrUnsupportedAlgorithm},
  };
  for (const Bad& b : bad) {
    auto r = ParsePublicKeyPEM(b.pem);
    ASSERT_FALSE(r.ok()) << b.pem;
    EXPECT_TRUE(r.error().Is(b.want)) << r.error().Message();
  }
  EXPECT_EQ(ParsePublicKeyPEM("nothing").error().Message(), "verify: invalid key: no PEM block");
  EXPECT_EQ(ParsePublicKeyPEM(ssl.Read("x.pub")).error().Message(), "verify: unsupported signature algorithm: X25519");

  // An X25519 private key parses as PKCS #8 but cannot sign.
  auto x = ParsePKCS8PrivateKey(*FirstPEMBlock(ssl.Read("x.pem")));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->Kind(), KeyKind::Other);
  EXPECT_TRUE(Sign("d", *x).error().Is(ErrUnsupportedAlgorithm));

  auto policy = NewTrustPolicy();
  std::vector<std::string> ids;
  for (const char* f : {"ed.pub", "ec.pub"}) ids.push_back(*policy->AddKeyPEM(ssl.Read(f)));
  ssl.Key("rsa", KeyCases()[2].genpkey);
  ids.push_back(*policy->AddKeyPEM(ssl.Read("rsa.pub")));
  // Identifiers are hashes of freshly made keys, so their order changes from run to run; sorting
  // matches the ascending order of KeyIDs.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(policy->KeyIDs(), ids);
  EXPECT_TRUE(policy->AddKeyPEM(ssl.Read("x.pub")).error().Is(ErrUnsupportedAlgorithm));
}

TEST(Verify, PrivateKeyEncodings) {
  OpenSSL ssl;
  // Without -noout the file would begin with an EC PARAMETERS block, and FirstPEMBlock would
  // return that instead of the key.
  ssl.Must({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "sec1.pem"});
  ssl.Key("rsa", KeyCases()[2].genpkey);
  ssl.Must({"rsa", "-in", "rsa.pem", "-traditional", "-out", "pkcs1.pem"});
  // Confirms that openssl really wrote the older encodings; if it had written PKCS #8, the
  // refusals expected below would fail for the wrong reason.
  ASSERT_NE(ssl.Read("sec1.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ssl.Read("pkcs1.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  auto sec1 = *FirstPEMBlock(ssl.Read("sec1.pem"));
  auto pkcs1 = *FirstPEMBlock(ssl.Read("pkcs1.pem"));
  // PrivateFromPEM relies on this refusal to move on to the next parser.
  EXPECT_FALSE(ParsePKCS8PrivateKey(sec1).ok());
  ASSERT_TRUE(ParseECPrivateKey(sec1).ok());
  EXPECT_EQ(ParseECPrivateKey(sec1)->Kind(), KeyKind::ECDSA);
  EXPECT_FALSE(ParsePKCS8PrivateKey(pkcs1).ok());
  ASSERT_TRUE(ParsePKCS1PrivateKey(pkcs1).ok());
  EXPECT_EQ(ParsePKCS1PrivateKey(pkcs1)->Kind(), KeyKind::RSA);
  EXPECT_FALSE(ParsePKCS1PrivateKey("garbage").ok());
}

// A package is an archive of plain entries; the error says which entry is
// not.
TEST(Verify, CheckPackage) {
  using zip::testing::Archive;
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // "" for a package that passes
  };
  // Names are compared as paths: "lib/./a.star" and "lib/a.star" differ as text but unpack to the
  // same file. The true in the last row makes the entry a symbolic link.
  const Case cases[] = {
      {"plain", Archive({{"manifest.yaml", "m"}, {"main.star", "s"}, {"lib/a.star", "a"}}), ""},
      {"not an archive", "plain text", "verify: open zip: zip: not a valid zip file: too short"},
      {"two of one path", Archive({{"lib/a.star", "1"}, {"lib/./a.star", "2"}}),
       "verify: zip: unsafe entry: \"lib/./a.star\": same path as \"lib/a.star\""},
      {"outside", Archive({{"../a.star", "1"}}), "verify: zip: unsafe entry: \"../a.star\": name has a \"..\" element"},
      {"link", Archive({{"a.star", "/etc/shadow", true}}), "verify: zip: unsafe entry: \"a.star\": symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = CheckPackage(c.archive);
    // No error has an empty message, so one comparison serves both the passing and the failing
    // cases.
    EXPECT_EQ(err.Message(), c.error);
    if (!c.error.empty()) {
      // Text that cannot be opened as an archive wraps a different sentinel from an archive with a
      // bad entry.
      EXPECT_TRUE(err.Is(c.archive == "plain text" ? zip::ErrFormat : zip::ErrUnsafeEntry));
    }
  }
}

}  // namespace
}  // namespace zeltra::module::verify
