// The backup artifact and its writer. An artifact is a tar stream with one
// entry per component (each produced whole by a source the caller wires
// in), then "manifest.json", which records every component's name, entry
// path, size and SHA-256. On its way out the stream can be encrypted
// through the Encrypter seam (package age beside this one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "pkg/byteio/byteio.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::backup {

inline constexpr int kFormatVersion = 1;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kConfigPrefix = "components/config/";

struct ComponentEntry {
  std::string Name;  // "storage", "jetstream", "etcd", "config", "secrets", "cluster"
  std::string Path;  // the tar entry name
  int64_t Size = 0;
  std::string SHA256Hex;  // of the plain content, 64 lower-case hexadecimal digits
};

// The content of manifest.json.
struct Manifest {
  int64_t FormatVersion = 0;
  timeutil::Time TakenAt;  // UTC
  std::string ClusterName;
  std::vector<ComponentEntry> Components;
};

// Two-space indentation, keys in the artifact's order, no trailing newline;
// "cluster_name" left out when empty, "components" null when there are
// none; taken_at in RFC 3339 with nanoseconds (trailing zeros dropped).
std::string EncodeManifest(const Manifest& m);
// Unknown keys are ignored; a missing format_version reads as 0. Errors
// name the key whose value has the wrong type.
Result<Manifest> DecodeManifest(std::string_view json);

struct ConfigFile {
  std::string Name;
  std::string Body;
};

// Component sources, one per kind. Each writes its whole component before
// it returns and keeps no reference to the writer.
class StorageBackup {
 public:
  virtual ~StorageBackup() = default;
  virtual Error Dump(const context::Context& ctx, byteio::Writer& w) = 0;
};
class JetStreamBackup {
 public:
  virtual ~JetStreamBackup() = default;
  virtual Error Snapshot(const context::Context& ctx, byteio::Writer& w) = 0;
};
class EtcdBackup {
 public:
  virtual ~EtcdBackup() = default;
  virtual Error Snapshot(const context::Context& ctx, byteio::Writer& w) = 0;
};
class ConfigCollector {
 public:
  virtual ~ConfigCollector() = default;
  virtual Result<std::vector<ConfigFile>> Collect(const context::Context& ctx) = 0;
};
class SecretsBackup {
 public:
  virtual ~SecretsBackup() = default;
  virtual Error Copy(const context::Context& ctx, byteio::Writer& w) = 0;
};
class ClusterMetadata {
 public:
  virtual ~ClusterMetadata() = default;
  virtual Error Write(const context::Context& ctx, byteio::Writer& w) = 0;
};

// Encryption seams. Wrap's writer sends its bytes to `dst` encrypted; its
// Close finishes the encrypted stream and leaves `dst` open.
class Encrypter {
 public:
  virtual ~Encrypter() = default;
  virtual Result<std::unique_ptr<byteio::WriteCloser>> Wrap(byteio::Writer& dst) const = 0;
};
// Wrap's reader yields the decrypted bytes of `src`.
class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual Result<std::unique_ptr<byteio::Reader>> Wrap(byteio::Reader& src) const = 0;
};

// A writer whose Close does nothing and succeeds: stands in for the
// encrypter when there is none.
class nopWriteCloser final : public byteio::WriteCloser {
 public:
  explicit nopWriteCloser(byteio::Writer& w) : w_(w) {}
  Error Write(std::string_view data) override { return w_.Write(data); }
  Error Close() override { return {}; }

 private:
  byteio::Writer& w_;
};

// "backup: NewEncryptingWriter: dst must not be nil"; without an encrypter
// `dst` behind a nopWriteCloser; otherwise the encrypter's writer
// ("backup: wrap encrypter: %w").
Result<std::unique_ptr<byteio::WriteCloser>> NewEncryptingWriter(byteio::Writer* dst, const Encrypter* enc);
// "backup: NewDecryptingReader: src must not be nil"; without a decrypter
// `src` itself (behind a reader that only passes reads on); otherwise the
// decrypter's reader ("backup: wrap decrypter: %w").
Result<std::unique_ptr<byteio::Reader>> NewDecryptingReader(byteio::Reader* src, const Decrypter* dec);

// A text logger on standard error at info, for managers given none.
std::shared_ptr<logging::Logger> DefaultLogger();

struct managerOptions {
  std::shared_ptr<StorageBackup> storage;
  std::shared_ptr<JetStreamBackup> jetstream;
  std::shared_ptr<EtcdBackup> etcd;
  std::shared_ptr<ConfigCollector> config;
  std::shared_ptr<SecretsBackup> secrets;
  std::shared_ptr<ClusterMetadata> cluster;
  std::function<timeutil::Time()> clock;
  std::shared_ptr<logging::Logger> logger;
  std::string clusterName;
};

using Option = std::function<void(managerOptions&)>;

Option WithStorage(std::shared_ptr<StorageBackup> s);
Option WithJetStream(std::shared_ptr<JetStreamBackup> s);
Option WithEtcd(std::shared_ptr<EtcdBackup> s);
Option WithConfig(std::shared_ptr<ConfigCollector> c);
Option WithSecrets(std::shared_ptr<SecretsBackup> s);
Option WithClusterMetadata(std::shared_ptr<ClusterMetadata> c);
Option WithClock(std::function<timeutil::Time()> clock);
// A null logger leaves the default in place.
Option WithLogger(std::shared_ptr<logging::Logger> logger);
Option WithClusterName(std::string name);

class BackupManager {
 public:
  explicit BackupManager(managerOptions opts) : opts_(std::move(opts)) {}

  // Writes one artifact to `w` (left open) and returns its manifest.
  // Errors: "backup: CreateBackup: writer must not be nil";
  // "backup: <component>: %w" for a failing source ("backup: config
  // collect: %w", "backup: config %q: %w" for configuration files);
  // "backup: tar header manifest: %w",
  // "backup: tar body manifest: %w", "backup: close tar: %w". The first
  // failure ends the backup; a failing source leaves no partial entry.
  Result<Manifest> CreateBackup(const context::Context& ctx, byteio::Writer* w);

 private:
  managerOptions opts_;
};

// Starts from the defaults, applies the options in order; never fails.
Result<std::unique_ptr<BackupManager>> NewBackupManager(std::vector<Option> opts = {});

}  // namespace zeltra::backup
