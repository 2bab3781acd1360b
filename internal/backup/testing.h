// Fakes and artifact builders shared by this package's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/backup/restore.h"
#include "pkg/digest/digest.h"
#include "pkg/tar/tar.h"
#include "pkg/tar/tar_testing.h"

namespace zeltra::backup::testing {

// A source of any kind: writes `body`, or fails with `err`.
struct FakeSource final : StorageBackup, JetStreamBackup, EtcdBackup, SecretsBackup, ClusterMetadata {
  std::string body;
  Error err;
  explicit FakeSource(std::string b, Error e = {}) : body(std::move(b)), err(std::move(e)) {}
  // The overrides below all funnel here, so one fake can stand in for whichever source a test
  // needs. A set `err` wins before a byte is written.
  Error Emit(byteio::Writer& w) {
    if (err) return err;
    return w.Write(body);
  }
  Error Dump(const context::Context&, byteio::Writer& w) override { return Emit(w); }
  Error Snapshot(const context::Context&, byteio::Writer& w) override { return Emit(w); }
  Error Copy(const context::Context&, byteio::Writer& w) override { return Emit(w); }
  Error Write(const context::Context&, byteio::Writer& w) override { return Emit(w); }
};

struct FakeCollector final : ConfigCollector {
  std::vector<ConfigFile> files;
  Error err;
  // A set `err` hides `files`; otherwise the caller gets a copy, so the fake can be collected from
  // repeatedly.
  Result<std::vector<ConfigFile>> Collect(const context::Context&) override {
    if (err) return err;
    return files;
  }
};

// Records what each restorer was given, in call order ("storage=<body>").
struct Recorder final : StorageRestore, JetStreamRestore, EtcdRestore, SecretsRestore, ClusterRestore, ConfigRestore {
  std::string name;
  // Not owned, so it must outlive the recorder. Recorders that share one vector show their calls
  // in a single order.
  std::vector<std::string>* calls;
  Error err;
  Recorder(std::string n, std::vector<std::string>* c, Error e = {})
      : name(std::move(n)), calls(c), err(std::move(e)) {}
  // The call is recorded before `err` is returned, so a restorer set to fail still appears in
  // `calls`. An unreadable stream records nothing.
  Error Restore(const context::Context&, byteio::Reader& r) override {
    auto body = byteio::ReadAll(r);
    if (!body.ok()) return body.error();
    calls->push_back(name + "=" + *body);
    return err;
  }
  // Adds one entry per file, such as `cfg:a=x`; an empty list leaves no trace in `calls`.
  Error Restore(const context::Context&, const std::vector<ConfigFile>& files) override {
    for (const ConfigFile& f : files) calls->push_back(name + ":" + f.Name + "=" + f.Body);
    return err;
  }
};

struct Raw {
  std::string name;
  std::string body;
  char type = tar::kTypeRegular;
};

// A tar stream of exactly these entries.
inline std::string TarOf(const std::vector<Raw>& entries) {
  std::string out;
  tar::Writer w(tar::testing::StringSink(&out));
  for (const Raw& e : entries) {
    tar::Header h;
    h.name = e.name;
    h.type = e.type;
    h.mode = e.type == tar::kTypeDir ? 0755 : 0600;
    // Only regular entries carry a body. For other types `body` is ignored and the size is 0, so
    // header and data agree.
    h.size = e.type == tar::kTypeRegular ? static_cast<int64_t>(e.body.size()) : 0;
    h.mtime = 1700000000;
    (void)w.WriteHeader(h);
    if (e.type == tar::kTypeRegular) (void)w.Write(e.body);
  }
  (void)w.Close();
  return out;
}

// The component entry that describes `body` at `path`.
inline ComponentEntry EntryFor(std::string name, std::string path, const std::string& body) {
  // Size and digest both come from `body`, so the entry matches those bytes by construction.
  return {std::move(name), std::move(path), static_cast<int64_t>(body.size()), digest::Sha256Hex(body)};
}

inline std::string ManifestWith(std::vector<ComponentEntry> comps, int64_t version = kFormatVersion) {
  Manifest m;
  m.FormatVersion = version;
  // A fixed time keeps the encoded text dependent on the arguments alone.
  m.TakenAt = timeutil::Time::Date(2024, 3, 1, 10, 20, 30);
  m.Components = std::move(comps);
  return EncodeManifest(m);
}

}  // namespace zeltra::backup::testing
