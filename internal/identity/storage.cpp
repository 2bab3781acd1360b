#include "internal/identity/storage.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/identity/sealed.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/pem/pem.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::identity {

using textfmt::Errorf;

const Error ErrInvalidCAStorage = Error::New("identity: invalid CA storage");
const Error ErrCAStorageNotFound = Error::New("identity: CA storage not found");

namespace {

constexpr char kCertBlock[] = "CERTIFICATE";
constexpr char kKeyBlock[] = "PRIVATE KEY";

struct PairFiles {
  const char* name;
  const char* cert;
  const char* key;
};
constexpr PairFiles kRoot{"root", kRootCertFile, kRootKeyFile};
constexpr PairFiles kSigning{"signing", kSigningCertFile, kSigningKeyFile};

// Wipes a buffer that held a private key when it goes.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

Error OpenDir(const std::string& dir) {
  if (dir.empty()) return Errorf("%w: directory is required", ErrInvalidCAStorage);
  if (Error err = fsutil::MkdirAll(dir, 0700))
    return Errorf("%w: mkdir %s: %v", ErrInvalidCAStorage, dir, err.Message());
  return {};
}

Result<bool> HasPair(const std::string& dir, const PairFiles& files) {
  for (const char* file : {files.cert, files.key}) {
    Result<fsutil::FileInfo> st = fsutil::Stat(pathutil::Join({dir, file}));
    if (st.ok()) continue;
    if (fsutil::IsNotExist(st.error())) return false;
    return Errorf("%w: %s: %v", ErrInvalidCAStorage, file, st.error().Message());
  }
  return true;
}

Result<std::string> ReadPairFile(const std::string& dir, const char* file) {
  Result<std::string> text = fsutil::ReadRegularFile(pathutil::Join({dir, file}));
  if (text.ok()) return text;
  if (fsutil::IsNotExist(text.error())) return Errorf("%w: %s", ErrCAStorageNotFound, file);
  return Errorf("%w: read %s: %v", ErrInvalidCAStorage, file, text.error().Message());
}

// The first block of a certificate file, and in `tail` what follows it.
Result<Certificate> ParseCACertPEM(std::string_view text, const char* file, std::string* tail = nullptr) {
  std::string_view rest;
  std::optional<pem::Block> block = pem::Decode(text, &rest);
  if (!block || block->type != kCertBlock)
    return Errorf("%w: %s: PEM block not CERTIFICATE", ErrInvalidCAStorage, file);
  Result<Certificate> cert = Certificate::ParseDER(block->bytes);
  if (!cert.ok()) return Errorf("%w: parse %s: %v", ErrInvalidCAStorage, file, cert.error().Message());
  if (tail) *tail = std::string(rest);
  return cert;
}

Result<PrivateKey> ParseCAKeyPEM(std::string_view text, const char* file) {
  std::optional<pem::Block> block = pem::Decode(text);
  if (block) {
    Wipe wipe{block->bytes};
    if (block->type == kKeyBlock) {
      Result<PrivateKey> key = PrivateKey::ParsePKCS8(block->bytes);
      if (!key.ok()) return Errorf("%w: parse %s: %v", ErrInvalidCAStorage, file, key.error().Message());
      if (!key->CanSign()) return Errorf("%w: %s: key does not implement crypto.Signer", ErrInvalidCAStorage, file);
      return key;
    }
  }
  return Errorf("%w: %s: PEM block not PRIVATE KEY", ErrInvalidCAStorage, file);
}

struct LoadedPair {
  CAPair pair;
  std::string cert_tail;  // what followed the certificate's block
};

// Both files are read before either is parsed, so a missing file is
// reported before a damaged one.
Result<LoadedPair> LoadPair(const std::string& dir, const PairFiles& files, const masterkey::Key* sealed_under) {
  ZELTRA_ASSIGN_OR_RETURN(std::string cert_text, ReadPairFile(dir, files.cert));
  ZELTRA_ASSIGN_OR_RETURN(std::string key_text, ReadPairFile(dir, files.key));
  Wipe wipe_key{key_text};
  LoadedPair out;
  ZELTRA_ASSIGN_OR_RETURN(out.pair.cert, ParseCACertPEM(cert_text, files.cert, &out.cert_tail));
  if (sealed_under) {
    ZELTRA_ASSIGN_OR_RETURN(std::string pem, OpenCAKey(key_text, *sealed_under, files.key));
    Wipe wipe_pem{pem};
    ZELTRA_ASSIGN_OR_RETURN(out.pair.key, ParseCAKeyPEM(pem, files.key));
  } else {
    ZELTRA_ASSIGN_OR_RETURN(out.pair.key, ParseCAKeyPEM(key_text, files.key));
  }
  return out;
}

Error WriteReplacing(const std::string& dir, const char* file, std::string_view data, mode_t mode) {
  // A file that is a link to one elsewhere is replaced where it lies, as a
  // write through the link would: replacing the link itself would leave
  // the plaintext key it points to in place while the directory looks
  // sealed.
  std::string path = pathutil::Join({dir, file});
  if (Result<fsutil::FileInfo> st = fsutil::Lstat(path); st.ok() && st->IsSymlink()) {
    if (Result<std::string> target = fsutil::RealPath(path); target.ok()) path = *target;
  }
  fsutil::AtomicOptions opts;
  opts.fsync = true;
  opts.fsync_dir = true;
  opts.keep_existing_mode = true;
  opts.keep_existing_owner = true;
  if (Error err = fsutil::WriteFileAtomic(path, data, mode, opts)) {
    return Errorf("%w: write %s: %v", ErrInvalidCAStorage, file, err.Message());
  }
  return {};
}

// Writes the certificate (followed by `cert_tail`), then the key: sealed
// under `seal_under` when given, else as plaintext PEM.
Error SavePair(const std::string& dir, const PairFiles& files, const Certificate& cert, const PrivateKey& key,
               const masterkey::Key* seal_under, std::string_view cert_tail = {}) {
  if (cert.IsNull()) return Errorf("%w: cert is nil", ErrInvalidCAStorage);
  if (key.IsNull()) return Errorf("%w: key is nil", ErrInvalidCAStorage);
  const std::string cert_pem = pem::Encode(kCertBlock, cert.DER()) + std::string(cert_tail);
  Result<std::string> der = key.MarshalPKCS8();
  if (!der.ok()) return Errorf("%w: marshal key: %v", ErrInvalidCAStorage, der.error().Message());
  Wipe wipe_der{*der};
  std::string key_pem = pem::Encode(kKeyBlock, *der);
  Wipe wipe_pem{key_pem};
  std::string key_file;
  Wipe wipe_file{key_file};
  if (seal_under) {
    ZELTRA_ASSIGN_OR_RETURN(key_file, SealCAKey(key_pem, *seal_under));
  } else {
    key_file = key_pem;
  }
  ZELTRA_TRY(WriteReplacing(dir, files.cert, cert_pem, 0644));
  return WriteReplacing(dir, files.key, key_file, 0600);
}

}  // namespace

// ---- plaintext storage ----

Result<FileCAStorage> NewFileCAStorage(const std::string& dir) {
  ZELTRA_TRY(OpenDir(dir));
  return FileCAStorage(dir);
}

Result<bool> FileCAStorage::HasRootCA() const { return HasPair(dir_, kRoot); }
Result<bool> FileCAStorage::HasSigningCA() const { return HasPair(dir_, kSigning); }

Result<CAPair> FileCAStorage::LoadRootCA() const {
  ZELTRA_ASSIGN_OR_RETURN(LoadedPair p, LoadPair(dir_, kRoot, nullptr));
  return p.pair;
}

Result<CAPair> FileCAStorage::LoadSigningCA() const {
  ZELTRA_ASSIGN_OR_RETURN(LoadedPair p, LoadPair(dir_, kSigning, nullptr));
  return p.pair;
}

Error FileCAStorage::SaveRootCA(const Certificate& cert, const PrivateKey& key) const {
  return SavePair(dir_, kRoot, cert, key, nullptr);
}

Error FileCAStorage::SaveSigningCA(const Certificate& cert, const PrivateKey& key) const {
  return SavePair(dir_, kSigning, cert, key, nullptr);
}

// ---- sealed storage ----

Result<EncryptedFileCAStorage> NewEncryptedFileCAStorage(const std::string& dir, const masterkey::Key& key) {
  if (dir.empty()) return Errorf("%w: directory is required", ErrInvalidCAStorage);
  if (key.IsZero()) return Errorf("%w: master key is required", ErrInvalidCAStorage);
  ZELTRA_TRY(OpenDir(dir));
  return EncryptedFileCAStorage(dir, key);
}

Result<bool> EncryptedFileCAStorage::HasRootCA() const { return HasPair(dir_, kRoot); }
Result<bool> EncryptedFileCAStorage::HasSigningCA() const { return HasPair(dir_, kSigning); }

Result<CAPair> EncryptedFileCAStorage::LoadRootCA() const {
  ZELTRA_ASSIGN_OR_RETURN(LoadedPair p, LoadPair(dir_, kRoot, &key_));
  return p.pair;
}

Result<CAPair> EncryptedFileCAStorage::LoadSigningCA() const {
  ZELTRA_ASSIGN_OR_RETURN(LoadedPair p, LoadPair(dir_, kSigning, &key_));
  return p.pair;
}

Error EncryptedFileCAStorage::SaveRootCA(const Certificate& cert, const PrivateKey& key) const {
  return SavePair(dir_, kRoot, cert, key, &key_);
}

Error EncryptedFileCAStorage::SaveSigningCA(const Certificate& cert, const PrivateKey& key) const {
  return SavePair(dir_, kSigning, cert, key, &key_);
}

// ---- migration ----

Error EncryptCADirectory(const std::string& dir, const masterkey::Key& key, std::vector<std::string>* sealed) {
  if (dir.empty()) return Errorf("%w: directory is required", ErrInvalidCAStorage);
  if (key.IsZero()) return Errorf("%w: master key is required", ErrInvalidCAStorage);
  ZELTRA_ASSIGN_OR_RETURN(FileCAStorage plain, NewFileCAStorage(dir));
  ZELTRA_ASSIGN_OR_RETURN(EncryptedFileCAStorage target, NewEncryptedFileCAStorage(dir, key));

  // Nothing is written until every pair has been classified and loaded: a
  // sealed key file, or a pair that does not load, refuses the whole
  // directory as it stands.
  std::vector<const PairFiles*> todo;
  for (const PairFiles* files : {&kRoot, &kSigning}) {
    ZELTRA_ASSIGN_OR_RETURN(KeyFileKind kind, ClassifyCAKeyFile(pathutil::Join({dir, files->key})));
    if (!kind.present) continue;
    if (kind.sealed) return Errorf("%w: %s is already encrypted", ErrInvalidCAStorage, files->key);
    todo.push_back(files);
  }
  if (todo.empty()) return Errorf("%w: no plaintext CA key files under %s", ErrCAStorageNotFound, dir);
  std::vector<LoadedPair> loaded;
  for (const PairFiles* files : todo) {
    ZELTRA_ASSIGN_OR_RETURN(LoadedPair p, LoadPair(plain.dir(), *files, nullptr));
    loaded.push_back(std::move(p));
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    ZELTRA_TRY(
        SavePair(target.dir(), *todo[i], loaded[i].pair.cert, loaded[i].pair.key, &target.key_, loaded[i].cert_tail));
    if (sealed) sealed->push_back(todo[i]->name);
  }
  return {};
}

}  // namespace zeltra::identity
