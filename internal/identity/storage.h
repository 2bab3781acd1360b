// The CA storage directory of the control plane's two-tier certificate
// authority, and the one-way migration of its private keys to sealed key
// files (sealed.h) under the master key:
//
//   root-cert.pem     the root CA certificate, one CERTIFICATE block (0644)
//   root-key.pem      its private key: a PRIVATE KEY block (PKCS #8) in a
//                     plaintext directory, a sealed key file in a sealed one
//                     (0600)
//   signing-cert.pem  as root-cert.pem, for the signing CA
//   signing-key.pem   as root-key.pem, for the signing CA
//
// The directory is created (0700, parents included) whenever a storage is
// opened on it. Readers look at the first PEM block of a file only. Every
// file is replaced through a temporary sibling that is flushed and renamed
// over it (the directory flushed after), keeping the replaced file's mode
// and owner, so a failure at any step leaves the earlier file whole; a
// file that is a link is replaced where the link leads, the link kept.
#pragma once

#include <string>
#include <vector>

#include "internal/identity/x509.h"
#include "internal/masterkey/masterkey.h"
#include "pkg/errors/errors.h"

namespace zeltra::identity {

// "identity: invalid CA storage": bad arguments, unreadable or unparsable
// files, cipher failures, writes, a key already sealed.
extern const Error ErrInvalidCAStorage;
// "identity: CA storage not found": a file of a pair missing, nothing to
// migrate.
extern const Error ErrCAStorageNotFound;

inline constexpr char kRootCertFile[] = "root-cert.pem";
inline constexpr char kRootKeyFile[] = "root-key.pem";
inline constexpr char kSigningCertFile[] = "signing-cert.pem";
inline constexpr char kSigningKeyFile[] = "signing-key.pem";

// A CA certificate with its private key.
struct CAPair {
  Certificate cert;
  PrivateKey key;
};

// Errors of the load operations (wrapping ErrInvalidCAStorage unless
// said): "%s" wrapping ErrCAStorageNotFound for a missing file, "read %s:
// %v", "%s: PEM block not CERTIFICATE", "%s: PEM block not PRIVATE KEY",
// "parse %s: %v", "%s: key does not implement crypto.Signer", and for a
// sealed storage those of OpenCAKey. Of the save operations: "cert is
// nil", "key is nil", "marshal key: %v", "write %s: %v"; the certificate is
// written first, and a failure to write it leaves the key file as it was.

// The plaintext storage.
class FileCAStorage {
 public:
  Result<bool> HasRootCA() const;
  Result<bool> HasSigningCA() const;
  Result<CAPair> LoadRootCA() const;
  Result<CAPair> LoadSigningCA() const;
  Error SaveRootCA(const Certificate& cert, const PrivateKey& key) const;
  Error SaveSigningCA(const Certificate& cert, const PrivateKey& key) const;
  const std::string& dir() const { return dir_; }

 private:
  friend Result<FileCAStorage> NewFileCAStorage(const std::string& dir);
  explicit FileCAStorage(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The storage whose key files are sealed under `key`.
class EncryptedFileCAStorage {
 public:
  Result<bool> HasRootCA() const;
  Result<bool> HasSigningCA() const;
  Result<CAPair> LoadRootCA() const;
  Result<CAPair> LoadSigningCA() const;
  Error SaveRootCA(const Certificate& cert, const PrivateKey& key) const;
  Error SaveSigningCA(const Certificate& cert, const PrivateKey& key) const;
  const std::string& dir() const { return dir_; }

 private:
  friend Result<EncryptedFileCAStorage> NewEncryptedFileCAStorage(const std::string& dir, const masterkey::Key& key);
  friend Error EncryptCADirectory(const std::string& dir, const masterkey::Key& key, std::vector<std::string>* sealed);
  EncryptedFileCAStorage(std::string dir, masterkey::Key key) : dir_(std::move(dir)), key_(key) {}
  std::string dir_;
  masterkey::Key key_;
};

// Errors: "directory is required", "mkdir %s: %v".
Result<FileCAStorage> NewFileCAStorage(const std::string& dir);
// Errors: "directory is required", "master key is required" (the zero
// key), "mkdir %s: %v".
Result<EncryptedFileCAStorage> NewEncryptedFileCAStorage(const std::string& dir, const masterkey::Key& key);

// Seals the plaintext private keys of `dir` under `key`, in place, and
// appends the names of the pairs sealed ("root", then "signing") to
// `sealed`. A pair whose key file is absent is skipped. Refused before
// anything changes: a sealed key file anywhere ("%s is already
// encrypted"), no plaintext key file at all ("no plaintext CA key files
// under %s", wrapping ErrCAStorageNotFound), and any pair that does not
// load (a missing or unparsable file). Each sealed pair's certificate file
// is rewritten from the certificate read, keeping whatever followed its
// first block (the rest of a chain). A write that fails ends the
// migration with the names sealed so far in `sealed`.
Error EncryptCADirectory(const std::string& dir, const masterkey::Key& key, std::vector<std::string>* sealed);

}  // namespace zeltra::identity
