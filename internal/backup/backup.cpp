/*
 * Builds backup artifacts and converts their manifest to and from JSON. Options fill a
 * managerOptions that BackupManager keeps; CreateBackup then takes the configured sources in a
 * fixed order, buffers and hashes each component, writes it as a tar entry and notes it in the
 * manifest, which goes out last. NewEncryptingWriter and NewDecryptingReader wrap the outer stream
 * and are independent of the manager. A caller who encrypts must close that writer after
 * CreateBackup, which leaves it open.
 */
#include "internal/backup/backup.h"

#include <iostream>

#include "pkg/digest/digest.h"
#include "pkg/json/json.h"
#include "pkg/tar/tar.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup {

namespace {

// Reads of `src` passed on, for a stream that needs no decryption.
class Passthrough final : public byteio::Reader {
 public:
  explicit Passthrough(byteio::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  // Borrowed: the source reader must outlive this wrapper.
  byteio::Reader& r_;
};

// Collects a component in memory and hashes it in the same pass.
class HashingBuffer final : public byteio::Writer {
 public:
  // Buffer and hash take the same bytes in the same order, so size and digest describe exactly
  // what is later written to the tar.
  Error Write(std::string_view data) override {
    buf_.append(data);
    sha_.Update(data);
    return {};
  }
  std::string& data() { return buf_; }
  std::string Hex() { return sha_.HexDigest(); }

 private:
  std::string buf_;
  digest::Sha256 sha_;
};

// Seconds of `t` rounded to the nearest whole second (halves up).
int64_t RoundedSeconds(const timeutil::Time& t) { return t.Unix() + (t.Nanosecond() >= 500000000 ? 1 : 0); }

// All entries of an artifact share one mtime and are readable by the owner only (0600), as they
// can hold secrets.
tar::Header EntryHeader(const std::string& name, int64_t size, int64_t mtime) {
  tar::Header h;
  h.name = name;
  h.type = tar::kTypeRegular;
  h.mode = 0600;
  h.size = size;
  h.mtime = mtime;
  return h;
}

// The value may arrive signed or unsigned. An unsigned one above INT64_MAX, such as
// 9223372036854775808, is an error instead of wrapping to a negative number. Null is an error too,
// so callers filter it out first.
Result<int64_t> IntField(const value::Value& v, std::string_view key) {
  if (v.is_int()) return v.as_int();
  if (v.is_uint() && v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_uint());
  return Errorf("%s: want an integer, got %s", key, value::KindName(v.kind()));
}

// Null reads as the empty string, so callers need to check only that the key is present.
Result<std::string> StringField(const value::Value& v, std::string_view key) {
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return std::string();
  return Errorf("%s: want a string, got %s", key, value::KindName(v.kind()));
}

}  // namespace

std::string EncodeManifest(const Manifest& m) {
  json::Writer w({.indent = "  "});
  w.BeginObject();
  w.Key("format_version").Int(m.FormatVersion);
  w.Key("taken_at").String(m.TakenAt.FormatRFC3339Nano());
  if (!m.ClusterName.empty()) w.Key("cluster_name").String(m.ClusterName);
  w.Key("components");
  // DecodeManifest skips a null list, so an empty manifest survives the round trip.
  if (m.Components.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ComponentEntry& c : m.Components) {
      w.BeginObject();
      w.Key("name").String(c.Name);
      w.Key("path").String(c.Path);
      w.Key("size").Int(c.Size);
      w.Key("sha256").String(c.SHA256Hex);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

// Checks types and the time format; version, sizes and digests are passed on as they stand. Absent
// keys keep the defaults of Manifest and ComponentEntry.
Result<Manifest> DecodeManifest(std::string_view text) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value doc, json::Decode(text));
  if (!doc.is_map()) return Errorf("want a JSON object, got %s", value::KindName(doc.kind()));
  Manifest m;
  if (const value::Value* v = doc.find("format_version"); v && !v->is_null()) {
    ZELTRA_ASSIGN_OR_RETURN(m.FormatVersion, IntField(*v, "format_version"));
  }
  // Null is skipped here because StringField would turn it into an empty string, which would then
  // go to the time parser.
  if (const value::Value* v = doc.find("taken_at"); v && !v->is_null()) {
    ZELTRA_ASSIGN_OR_RETURN(std::string s, StringField(*v, "taken_at"));
    auto t = timeutil::ParseRFC3339(s);
    if (!t.ok()) return Errorf("taken_at: %w", t.error());
    m.TakenAt = *t;
  }
  if (const value::Value* v = doc.find("cluster_name")) {
    ZELTRA_ASSIGN_OR_RETURN(m.ClusterName, StringField(*v, "cluster_name"));
  }
  if (const value::Value* v = doc.find("components"); v && !v->is_null()) {
    if (!v->is_list()) return Errorf("components: want an array, got %s", value::KindName(v->kind()));
    for (const value::Value& item : v->as_list()) {
      if (!item.is_map()) return Errorf("components: want objects, got %s", value::KindName(item.kind()));
      ComponentEntry c;
      if (const value::Value* f = item.find("name")) {
        ZELTRA_ASSIGN_OR_RETURN(c.Name, StringField(*f, "name"));
      }
      if (const value::Value* f = item.find("path")) {
        ZELTRA_ASSIGN_OR_RETURN(c.Path, StringField(*f, "path"));
      }
      if (const value::Value* f = item.find("size"); f && !f->is_null()) {
        ZELTRA_ASSIGN_OR_RETURN(c.Size, IntField(*f, "size"));
      }
      if (const value::Value* f = item.find("sha256")) {
        ZELTRA_ASSIGN_OR_RETURN(c.SHA256Hex, StringField(*f, "sha256"));
      }
      // Appended even when fields were absent, and in the order of the document.
      m.Components.push_back(std::move(c));
    }
  }
  return m;
}

Result<std::unique_ptr<byteio::WriteCloser>> NewEncryptingWriter(byteio::Writer* dst, const Encrypter* enc) {
  if (!dst) return Error::New("backup: NewEncryptingWriter: dst must not be nil");
  // The plain writer only refers to `dst`, so `dst` must outlive it. The same holds for `src` in
  // NewDecryptingReader.
  if (!enc) return std::unique_ptr<byteio::WriteCloser>(std::make_unique<nopWriteCloser>(*dst));
  auto w = enc->Wrap(*dst);
  if (!w.ok()) return Errorf("backup: wrap encrypter: %w", w.error());
  return std::move(*w);
}

Result<std::unique_ptr<byteio::Reader>> NewDecryptingReader(byteio::Reader* src, const Decrypter* dec) {
  if (!src) return Error::New("backup: NewDecryptingReader: src must not be nil");
  if (!dec) return std::unique_ptr<byteio::Reader>(std::make_unique<Passthrough>(*src));
  auto r = dec->Wrap(*src);
  if (!r.ok()) return Errorf("backup: wrap decrypter: %w", r.error());
  return std::move(*r);
}

std::shared_ptr<logging::Logger> DefaultLogger() {
  // Built on the first call and then shared by the managers that use the default.
  static const auto logger =
      std::make_shared<logging::Logger>(logging::NewCLILogger("info", std::cerr, {.logfmt_time = true}));
  return logger;
}

// Like the other source options, it replaces an earlier value, and a null source means that the
// component is left out of the artifact.
Option WithStorage(std::shared_ptr<StorageBackup> s) {
  return [s](managerOptions& o) { o.storage = s; };
}
Option WithJetStream(std::shared_ptr<JetStreamBackup> s) {
  return [s](managerOptions& o) { o.jetstream = s; };
}
Option WithEtcd(std::shared_ptr<EtcdBackup> s) {
  return [s](managerOptions& o) { o.etcd = s; };
}
Option WithConfig(std::shared_ptr<ConfigCollector> c) {
  return [c](managerOptions& o) { o.config = c; };
}
Option WithSecrets(std::shared_ptr<SecretsBackup> s) {
  return [s](managerOptions& o) { o.secrets = s; };
}
Option WithClusterMetadata(std::shared_ptr<ClusterMetadata> c) {
  return [c](managerOptions& o) { o.cluster = c; };
}
Option WithClock(std::function<timeutil::Time()> clock) {
  return [clock](managerOptions& o) {
    // A null clock keeps the default, as CreateBackup calls the clock without checking it.
    if (clock) o.clock = clock;
  };
}
Option WithLogger(std::shared_ptr<logging::Logger> logger) {
  return [logger](managerOptions& o) {
    if (logger) o.logger = logger;
  };
}
Option WithClusterName(std::string name) {
  return [name](managerOptions& o) { o.clusterName = name; };
}

Result<std::unique_ptr<BackupManager>> NewBackupManager(std::vector<Option> opts) {
  managerOptions o;
  // Defaults go in first so that options can override them.
  o.clock = [] { return timeutil::Time::Now(); };
  o.logger = DefaultLogger();
  for (const Option& fn : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (fn) fn(o);
  }
  return std::make_unique<BackupManager>(std::move(o));
}

Result<Manifest> BackupManager::CreateBackup(const context::Context& ctx, byteio::Writer* w) {
  if (!w) return Error::New("backup: CreateBackup: writer must not be nil");
  tar::Writer tw([w](std::string_view data) { return w->Write(data); });

  Manifest m;
  m.FormatVersion = kFormatVersion;
  // The clock is read once, so the manifest's time and the mtimes of all entries agree.
  m.TakenAt = opts_.clock().UTC();
  m.ClusterName = opts_.clusterName;
  // Tar headers get whole seconds: 10.5 s becomes 11, 10.499999999 s becomes 10.
  const int64_t mtime = RoundedSeconds(m.TakenAt);

  // One component: produced whole (the header needs its size), hashed in
  // the same pass, then written as one entry.
  auto component = [&](const std::string& name, const std::string& entry,
                       const std::function<Error(byteio::Writer&)>& produce) -> Error {
    HashingBuffer buf;
    // Returns before the header is written, so a source that fails halfway leaves nothing of its
    // component in the tar.
    if (Error e = produce(buf)) return e;
    const int64_t size = static_cast<int64_t>(buf.data().size());
    if (Error e = tw.WriteHeader(EntryHeader(entry, size, mtime))) return Errorf("tar header %q: %w", entry, e);
    if (Error e = tw.Write(buf.data())) return Errorf("tar body %q: %w", entry, e);
    // Recorded only once the body is written, so the manifest lists no entry that is missing from
    // the stream.
    m.Components.push_back({name, entry, size, buf.Hex()});
    return {};
  };
  // Adapts one source object to `component`: `op` is the member function to call on it, and a null
  // source is skipped without an error or a manifest entry.
  auto source = [&](const std::string& name, const std::string& entry, auto& src, auto op) -> Error {
    if (!src) return {};
    if (Error e = component(name, entry, [&](byteio::Writer& out) { return ((*src).*op)(ctx, out); })) {
      return Errorf("backup: %s: %w", name, e);
    }
    return {};
  };

  // The order of these calls is the order of the entries in the tar and in the manifest. The first
  // error returns from CreateBackup.
  ZELTRA_TRY(source("storage", "components/storage.bin", opts_.storage, &StorageBackup::Dump));
  ZELTRA_TRY(source("jetstream", "components/jetstream.tar", opts_.jetstream, &JetStreamBackup::Snapshot));
  ZELTRA_TRY(source("etcd", "components/etcd.snapshot", opts_.etcd, &EtcdBackup::Snapshot));
  // Handled apart from the others because one collector can yield several files. Each becomes its
  // own entry, all named "config" and told apart by path: server.yaml goes to
  // components/config/server.yaml. An empty list adds nothing.
  if (opts_.config) {
    auto files = opts_.config->Collect(ctx);
    if (!files.ok()) return Errorf("backup: config collect: %w", files.error());
    for (const ConfigFile& f : *files) {
      Error e = component("config", std::string(kConfigPrefix) + f.Name,
                          [&](byteio::Writer& out) { return out.Write(f.Body); });
      if (e) return Errorf("backup: config %q: %w", f.Name, e);
    }
  }
  ZELTRA_TRY(source("secrets", "components/secrets.bin", opts_.secrets, &SecretsBackup::Copy));
  ZELTRA_TRY(source("cluster", "components/cluster.snapshot", opts_.cluster, &ClusterMetadata::Write));

  // Encoded last, when all sizes and digests are known. The manifest does not list itself.
  const std::string manifest = EncodeManifest(m);
  if (Error e = tw.WriteHeader(EntryHeader(std::string(kManifestName), static_cast<int64_t>(manifest.size()), mtime)))
    return Errorf("backup: tar header manifest: %w", e);
  if (Error e = tw.Write(manifest)) return Errorf("backup: tar body manifest: %w", e);
  // Close ends the archive with the tar trailer; `w` itself stays open for the caller to finish.
  if (Error e = tw.Close()) return Errorf("backup: close tar: %w", e);

  opts_.logger->Info(ctx, "backup: artifact written",
                     {{"components", static_cast<int64_t>(m.Components.size())}, {"cluster_name", m.ClusterName}});
  return m;
}

}  // namespace zeltra::backup
