#include "internal/identity/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/identity/sealed.h"
#include "internal/identity/testing/testca.h"
#include "pkg/pem/pem.h"
#include "tests/support/tempdir.h"

namespace zeltra::identity {
namespace {

using testing::KeyAlg;
using testsupport::TempDir;

masterkey::Key TestKey(char fill = 'm') { return *masterkey::FromBytes(std::string(32, fill)); }

mode_t PermOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::string Der(const std::string& pem_text) {
  auto b = pem::Decode(pem_text);
  return b ? b->bytes : "";
}

// Makes writes beyond `bytes` fail (EFBIG) for a scope, without a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old_sa_);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_sa_, nullptr);
  }

 private:
  struct rlimit old_ {};
  struct sigaction old_sa_ {};
};

class CAStorageTest : public ::testing::Test {
 protected:
  // Every file of the directory and its content.
  std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& rel = "ca") {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& name : tmp.List(rel)) out.emplace_back(name, tmp.ReadFile(rel + "/" + name));
    return out;
  }
  std::string Dir() { return tmp.Join("ca"); }
  TempDir tmp;
};

TEST_F(CAStorageTest, EncryptSealsBothKeysAndKeepsCertificates) {
  tmp.MakeDir("ca", 0700);
  ASSERT_FALSE(testing::MakeCADir(Dir(), KeyAlg::EC, KeyAlg::RSA));
  ::chmod(tmp.Join("ca/root-key.pem").c_str(), 0640);
  ::chmod(tmp.Join("ca/signing-key.pem").c_str(), 0600);
  // The root certificate file holds a chain: the certificates after the
  // first one stay.
  const std::string extra = tmp.ReadFile("ca/signing-cert.pem");
  const std::string root_cert = tmp.ReadFile("ca/root-cert.pem") + extra;
  tmp.WriteFile("ca/root-cert.pem", root_cert, 0644);
  const std::string root_key = tmp.ReadFile("ca/root-key.pem");
  const std::string signing_key = tmp.ReadFile("ca/signing-key.pem");
  const std::string signing_cert = tmp.ReadFile("ca/signing-cert.pem");

  const masterkey::Key key = TestKey();
  std::vector<std::string> sealed;
  Error err = EncryptCADirectory(Dir(), key, &sealed);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sealed, (std::vector<std::string>{"root", "signing"}));
  EXPECT_EQ(tmp.List("ca"),
            (std::vector<std::string>{"root-cert.pem", "root-key.pem", "signing-cert.pem", "signing-key.pem"}));

  for (const auto& [file, original] :
       {std::pair{std::string("root-key.pem"), root_key}, std::pair{std::string("signing-key.pem"), signing_key}}) {
    const std::string now = tmp.ReadFile("ca/" + file);
    EXPECT_EQ(now.size(), original.size() + kSealedKeyOverhead) << file;
    auto pem_text = OpenCAKey(now, key, file);
    ASSERT_TRUE(pem_text.ok()) << pem_text.error().Message();
    EXPECT_EQ(Der(*pem_text), Der(original)) << file;
  }
  EXPECT_EQ(PermOf(tmp.Join("ca/root-key.pem")), 0640u);
  EXPECT_EQ(PermOf(tmp.Join("ca/signing-key.pem")), 0600u);
  EXPECT_EQ(tmp.ReadFile("ca/root-cert.pem"), root_cert);
  EXPECT_EQ(tmp.ReadFile("ca/signing-cert.pem"), signing_cert);

  // The sealed storage loads what the plaintext one held.
  auto store = NewEncryptedFileCAStorage(Dir(), key);
  ASSERT_TRUE(store.ok());
  auto root = store->LoadRootCA();
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(root->cert.DER(), Der(root_cert));
  EXPECT_EQ(*root->key.MarshalPKCS8(), Der(root_key));
  auto signing = store->LoadSigningCA();
  ASSERT_TRUE(signing.ok()) << signing.error().Message();
  EXPECT_EQ(signing->cert.SubjectRFC2253(), "CN=signing CA,O=Zeltrane");
  EXPECT_EQ(*signing->key.MarshalPKCS8(), Der(signing_key));

  // Under another key nothing opens, and the files stay as they are.
  const auto before = Snapshot();
  auto wrong = NewEncryptedFileCAStorage(Dir(), TestKey('w'));
  ASSERT_TRUE(wrong.ok());
  auto refused = wrong->LoadRootCA();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("root-key.pem: sealed under another master key"), std::string::npos)
      << refused.error().Message();

  // A second run refuses the sealed directory and changes nothing.
  std::vector<std::string> again;
  err = EncryptCADirectory(Dir(), key, &again);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "identity: invalid CA storage: root-key.pem is already encrypted");
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(CAStorageTest, RefusalsChangeNothing) {
  const masterkey::Key key = TestKey();
  const std::string sealed_signing = *SealCAKey("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", key);
  const std::string P = "identity: invalid CA storage: ";
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    std::string err;
    bool not_found;  // wraps ErrCAStorageNotFound rather than ErrInvalidCAStorage
  };
  const Case cases[] = {
      {"signing key sealed, root plaintext",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakeCADir(d));
         tmp.WriteFile("ca/signing-key.pem", sealed_signing, 0600);
       },
       P + "signing-key.pem is already encrypted", false},
      {"root key without its certificate",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         ::unlink((d + "/root-cert.pem").c_str());
       },
       "identity: CA storage not found: root-cert.pem", true},
      {"signing pair broken: the root is not sealed either",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakeCADir(d));
         ::unlink((d + "/signing-cert.pem").c_str());
       },
       "identity: CA storage not found: signing-cert.pem", true},
      {"key file shorter than the marker",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         tmp.WriteFile("ca/root-key.pem", "short", 0600);
       },
       P + "root-key.pem: PEM block not PRIVATE KEY", false},
      {"SEC 1 EC key",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         ASSERT_FALSE(testing::OpenSSL(d, {"ec", "-in", "root-key.pem", "-out", "root-key.pem"}));
         ASSERT_NE(tmp.ReadFile("ca/root-key.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);
       },
       P + "root-key.pem: PEM block not PRIVATE KEY", false},
      {"key that cannot sign",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         ASSERT_FALSE(testing::OpenSSL(d, {"genpkey", "-algorithm", "X25519", "-out", "root-key.pem"}));
       },
       P + "root-key.pem: key does not implement crypto.Signer", false},
      {"certificate file holding a key",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         tmp.WriteFile("ca/root-cert.pem", tmp.ReadFile("ca/root-key.pem"), 0644);
       },
       P + "root-cert.pem: PEM block not CERTIFICATE", false},
      {"damaged certificate",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         tmp.WriteFile("ca/root-cert.pem", pem::Encode("CERTIFICATE", "junk"), 0644);
       },
       P + "parse root-cert.pem: x509: malformed certificate", false},
      {"no key files",
       [&](const std::string& d) {
         ASSERT_FALSE(testing::MakePair(d, "root", KeyAlg::EC));
         ::unlink((d + "/root-key.pem").c_str());
       },
       "identity: CA storage not found: no plaintext CA key files under " + tmp.Join("ca"), true},
  };
  for (const auto& c : cases) {
    testsupport::RemoveAll(Dir());
    tmp.MakeDir("ca", 0700);
    c.prepare(Dir());
    if (HasFatalFailure()) return;
    const auto before = Snapshot();
    std::vector<std::string> sealed;
    Error err = EncryptCADirectory(Dir(), key, &sealed);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_TRUE(err.Is(c.not_found ? ErrCAStorageNotFound : ErrInvalidCAStorage)) << c.name;
    EXPECT_TRUE(sealed.empty()) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

TEST_F(CAStorageTest, OnlyTheRootPairAndAMissingDirectory) {
  const masterkey::Key key = TestKey();
  // A missing directory is made (0700) and has nothing to migrate.
  std::string missing = tmp.Join("new/ca");
  std::vector<std::string> sealed;
  Error err = EncryptCADirectory(missing, key, &sealed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "identity: CA storage not found: no plaintext CA key files under " + missing);
  EXPECT_EQ(PermOf(missing), 0700u);

  tmp.MakeDir("ca", 0700);
  ASSERT_FALSE(testing::MakePair(Dir(), "root", KeyAlg::Ed25519));
  err = EncryptCADirectory(Dir(), key, &sealed);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sealed, std::vector<std::string>{"root"});
  EXPECT_TRUE(ClassifyCAKeyFile(tmp.Join("ca/root-key.pem"))->sealed);
  EXPECT_EQ(tmp.List("ca"), (std::vector<std::string>{"root-cert.pem", "root-key.pem"}));

  EXPECT_EQ(EncryptCADirectory("", key, &sealed).Message(), "identity: invalid CA storage: directory is required");
  EXPECT_EQ(EncryptCADirectory(Dir(), masterkey::Key(), &sealed).Message(),
            "identity: invalid CA storage: master key is required");
}

// A key file that is a link to a key elsewhere is sealed where it lies: the
// link stays, and no plaintext copy of the key is left behind it.
TEST_F(CAStorageTest, EncryptSealsALinkedKeyWhereItLies) {
  tmp.MakeDir("ca", 0700);
  tmp.MakeDir("keys", 0700);
  ASSERT_FALSE(testing::MakeCADir(Dir()));
  const std::string plain = tmp.ReadFile("ca/root-key.pem");
  ASSERT_EQ(::rename(tmp.Join("ca/root-key.pem").c_str(), tmp.Join("keys/root-key.pem").c_str()), 0);
  ASSERT_EQ(::symlink("../keys/root-key.pem", tmp.Join("ca/root-key.pem").c_str()), 0);

  std::vector<std::string> sealed;
  ASSERT_FALSE(EncryptCADirectory(Dir(), TestKey(), &sealed));
  EXPECT_EQ(sealed, (std::vector<std::string>{"root", "signing"}));
  struct stat st {};
  ASSERT_EQ(::lstat(tmp.Join("ca/root-key.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp.List("keys"), std::vector<std::string>{"root-key.pem"});
  auto opened = OpenCAKey(tmp.ReadFile("keys/root-key.pem"), TestKey(), "root-key.pem");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(Der(*opened), Der(plain));
  EXPECT_EQ(PermOf(tmp.Join("keys/root-key.pem")), 0600u);
}

TEST_F(CAStorageTest, AFailedWriteLeavesTheKeyWhole) {
  tmp.MakeDir("ca", 0700);
  // The signing key is the largest file once sealed, so a size limit below
  // it lets every other write through.
  ASSERT_FALSE(testing::MakeCADir(Dir(), KeyAlg::EC, KeyAlg::RSA));
  const auto before = Snapshot();
  auto size_of = [&](const std::string& f) { return tmp.ReadFile("ca/" + f).size(); };
  const size_t limit =
      std::max({size_of("root-cert.pem"), size_of("signing-cert.pem"), size_of("root-key.pem") + kSealedKeyOverhead}) +
      1;
  ASSERT_LT(limit, size_of("signing-key.pem") + kSealedKeyOverhead);

  const masterkey::Key key = TestKey();
  std::vector<std::string> sealed;
  Error err;
  {
    FileSizeLimit lim(limit);
    err = EncryptCADirectory(Dir(), key, &sealed);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("identity: invalid CA storage: write signing-key.pem: write ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(": file too large"), std::string::npos) << err.Message();
  EXPECT_EQ(sealed, std::vector<std::string>{"root"});
  // No temporary file is left, the signing key is the old one byte for
  // byte, and the root key was sealed.
  EXPECT_EQ(tmp.List("ca"),
            (std::vector<std::string>{"root-cert.pem", "root-key.pem", "signing-cert.pem", "signing-key.pem"}));
  auto now = Snapshot();
  EXPECT_EQ(now[3], before[3]);
  EXPECT_EQ(now[2], before[2]);
  EXPECT_TRUE(ClassifyCAKeyFile(tmp.Join("ca/root-key.pem"))->sealed);

  // A failure at the very first write changes nothing at all.
  testsupport::RemoveAll(Dir());
  tmp.MakeDir("ca", 0700);
  ASSERT_FALSE(testing::MakeCADir(Dir()));
  const auto fresh = Snapshot();
  sealed.clear();
  {
    FileSizeLimit lim(64);
    err = EncryptCADirectory(Dir(), key, &sealed);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("identity: invalid CA storage: write root-cert.pem: ", 0), 0u) << err.Message();
  EXPECT_TRUE(sealed.empty());
  EXPECT_EQ(Snapshot(), fresh);
}

TEST_F(CAStorageTest, ReplacedKeyFilesKeepTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  tmp.MakeDir("ca", 0700);
  ASSERT_FALSE(testing::MakeCADir(Dir()));
  ASSERT_EQ(::chown(tmp.Join("ca/root-key.pem").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(tmp.Join("ca/root-cert.pem").c_str(), 65534, 65534), 0);
  std::vector<std::string> sealed;
  ASSERT_FALSE(EncryptCADirectory(Dir(), TestKey(), &sealed));
  for (const char* f : {"ca/root-key.pem", "ca/root-cert.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Join(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << f;
    EXPECT_EQ(st.st_gid, 65534u) << f;
  }
}

TEST_F(CAStorageTest, SaveAndLoadBothForms) {
  tmp.MakeDir("src", 0700);
  ASSERT_FALSE(testing::MakeCADir(tmp.Join("src")));
  auto src = NewFileCAStorage(tmp.Join("src"));
  ASSERT_TRUE(src.ok());
  auto root = src->LoadRootCA();
  auto signing = src->LoadSigningCA();
  ASSERT_TRUE(root.ok() && signing.ok());

  const masterkey::Key key = TestKey();
  auto plain = NewFileCAStorage(tmp.Join("plain"));
  auto enc = NewEncryptedFileCAStorage(tmp.Join("enc"), key);
  ASSERT_TRUE(plain.ok() && enc.ok());
  EXPECT_EQ(PermOf(tmp.Join("plain")), 0700u);
  EXPECT_FALSE(*plain->HasRootCA());
  ASSERT_FALSE(plain->SaveRootCA(root->cert, root->key));
  ASSERT_FALSE(enc->SaveRootCA(root->cert, root->key));
  ASSERT_FALSE(enc->SaveSigningCA(signing->cert, signing->key));
  EXPECT_TRUE(*plain->HasRootCA());
  EXPECT_FALSE(*plain->HasSigningCA());
  EXPECT_TRUE(*enc->HasSigningCA());

  EXPECT_EQ(tmp.ReadFile("plain/root-key.pem"), pem::Encode("PRIVATE KEY", *root->key.MarshalPKCS8()));
  EXPECT_EQ(tmp.ReadFile("plain/root-cert.pem"), pem::Encode("CERTIFICATE", root->cert.DER()));
  EXPECT_EQ(PermOf(tmp.Join("plain/root-key.pem")), 0600u);
  EXPECT_EQ(PermOf(tmp.Join("plain/root-cert.pem")), 0644u);
  EXPECT_TRUE(ClassifyCAKeyFile(tmp.Join("enc/signing-key.pem"))->sealed);
  auto back = enc->LoadSigningCA();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->cert.DER(), signing->cert.DER());
  EXPECT_EQ(*back->key.MarshalPKCS8(), *signing->key.MarshalPKCS8());

  // A plaintext key is not what a sealed storage reads.
  auto enc_over_plain = NewEncryptedFileCAStorage(tmp.Join("plain"), key);
  ASSERT_TRUE(enc_over_plain.ok());
  EXPECT_EQ(enc_over_plain->LoadRootCA().error().Message(),
            "identity: invalid CA storage: root-key.pem: not a sealed CA key file");

  EXPECT_EQ(plain->SaveRootCA(Certificate(), root->key).Message(), "identity: invalid CA storage: cert is nil");
  EXPECT_EQ(plain->SaveRootCA(root->cert, PrivateKey()).Message(), "identity: invalid CA storage: key is nil");
  EXPECT_EQ(NewFileCAStorage("").error().Message(), "identity: invalid CA storage: directory is required");
  EXPECT_EQ(NewEncryptedFileCAStorage(tmp.Join("x"), masterkey::Key()).error().Message(),
            "identity: invalid CA storage: master key is required");
  tmp.WriteFile("file", "");
  EXPECT_EQ(NewFileCAStorage(tmp.Join("file/ca")).error().Message(), "identity: invalid CA storage: mkdir " +
                                                                         tmp.Join("file/ca") + ": mkdir " +
                                                                         tmp.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace zeltra::identity
