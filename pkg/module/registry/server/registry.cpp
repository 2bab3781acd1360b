/*
 * Publishes module versions into a storage and answers which ones exist. A version is four objects
 * in one directory, of which the signature is optional, and it counts as published once its
 * info.json exists. PublishSigned checks the upload, locks the version and writes the directory in
 * one call. Reads of the list go through index, which keeps a sorted view of each module and
 * checks it against the storage before using it again. mu_ guards the table of publication locks
 * and index_mu_ the kept indexes.
 */
#include "pkg/module/registry/server/registry.h"

#include <algorithm>

#include "pkg/json/json.h"
#include "pkg/module/cas/hash.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/manifest/package.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::module::registry::server {

namespace mf = ::zeltra::module::manifest;

namespace {

std::string key(std::string_view name, std::string_view version, std::string_view file) {
  return pathutil::Join({name, version, file});
}

// The whole of an open object, in a buffer of its size when that is known.
Result<std::string> readObject(storage::Object& obj) {
  return byteio::ReadAll(obj, obj.Size() > 0 ? static_cast<size_t>(obj.Size()) : 0);
}

// The normal form used for directories and comparisons: v1.2 gives 1.2.0. Text that is no version
// gives an empty string, which callers have to check for.
std::string canonical(std::string_view version) {
  auto v = semver::Parse(version);
  return v.ok() ? v->String() : "";
}

// Why the package does not carry the uploaded manifest, or no error.
Error checkPackage(const mf::Manifest& uploaded, std::string_view zip) {
  auto zr = ::zeltra::zip::Reader::Open(zip);
  if (!zr.ok()) return Errorf("%w: package: %w", ErrInvalidModule, zr.error());
  // The comparison below must see what every reader of the package sees.
  if (Error err = zr->CheckEntries()) return Errorf("%w: package: %w", ErrInvalidModule, err);
  const ::zeltra::zip::Entry* e = zr->Find(mf::kManifestFile);
  if (!e) return Errorf("%w: package has no %s", ErrInvalidModule, mf::kManifestFile);
  // The limit applies to the unpacked manifest, so a small archive cannot unfold into an
  // arbitrarily large one here.
  auto raw = zr->Read(*e, mf::kMaxManifestBytes);
  if (!raw.ok()) return Errorf("%w: package: %s: %w", ErrInvalidModule, mf::kManifestFile, raw.error());
  auto inside = mf::UnmarshalManifest(*raw);
  if (!inside.ok()) return Errorf("%w: package: %w", ErrInvalidModule, inside.error());

  // All differences are collected before the error is made, so the publisher sees them together,
  // as in "name, capabilities".
  std::vector<std::string_view> differ;
  if (inside->Name != uploaded.Name) differ.push_back("name");
  std::string want = canonical(uploaded.Version);
  // Two invalid versions would both be empty and compare equal, so an empty one counts as a
  // difference.
  if (want.empty() || canonical(inside->Version) != want) differ.push_back("version");
  if (inside->Capabilities != uploaded.Capabilities) differ.push_back("capabilities");
  if (inside->Dependencies != uploaded.Dependencies) differ.push_back("dependencies");
  if (!differ.empty()) {
    return Errorf("%w: uploaded manifest differs from the package's %s in %s", ErrInvalidModule, mf::kManifestFile,
                  strutil::Join(differ, ", "));
  }
  return {};
}

}  // namespace

// The file names in these four keys must match the ones PublishSigned writes, or a stored object
// would not be found again.
std::string manifestKey(std::string_view name, std::string_view version) { return key(name, version, "manifest.yaml"); }
std::string zipKey(std::string_view name, std::string_view version) { return key(name, version, "module.zip"); }
std::string sigKey(std::string_view name, std::string_view version) { return key(name, version, "module.sig"); }
std::string infoKey(std::string_view name, std::string_view version) { return key(name, version, "info.json"); }

// Written by hand to fix the order of the members and keep the record compact; Quote does the
// escaping.
std::string encodeInfo(const versionInfo& info) {
  return "{\"version\":" + json::Quote(info.Version) + ",\"time\":" + json::Quote(info.Time.FormatRFC3339Nano()) +
         ",\"hash\":" + json::Quote(info.Hash) + "}";
}

// Reads a record leniently: a member that is absent or null keeps its default, and unknown ones
// are ignored. A member of another type is an error, as with {"version":3}.
Result<versionInfo> decodeInfo(std::string_view data) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value doc, json::Decode(data));
  if (!doc.is_map()) return Error::New("info is not a JSON object");
  versionInfo info;
  auto text = [&](std::string_view member, std::string& out) -> Error {
    const value::Value* v = doc.find(member);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Errorf("member %q is not a string", member);
    out = v->as_string();
    return {};
  };
  std::string time;
  ZELTRA_TRY(text("version", info.Version));
  ZELTRA_TRY(text("time", time));
  ZELTRA_TRY(text("hash", info.Hash));
  if (!time.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(info.Time, timeutil::ParseRFC3339(time));
  }
  return info;
}

// Holds the lock of one version for as long as the object lives. Locks are made on demand and
// counted, so the table holds entries just for publications that are running or waiting.
class Registry::VersionLock {
 public:
  VersionLock(Registry& reg, std::string key) : reg_(reg), key_(std::move(key)) {
    {
      std::lock_guard<std::mutex> l(reg_.mu_);
      auto& slot = reg_.publishing_[key_];
      if (!slot.first) slot.first = std::make_shared<std::mutex>();
      // Counted before waiting, so the holder that leaves sees this user and does not erase the
      // entry; a later publication would otherwise create a second mutex for the same version.
      ++slot.second;
      mu_ = slot.first;
    }
    // Taken after mu_ is released, so waiting for one version does not block publications of
    // others.
    mu_->lock();
  }
  ~VersionLock() {
    mu_->unlock();
    std::lock_guard<std::mutex> l(reg_.mu_);
    auto it = reg_.publishing_.find(key_);
    // The last user removes the entry. The mutex itself lives until the last shared pointer to it
    // is gone.
    if (--it->second.second == 0) reg_.publishing_.erase(it);
  }
  VersionLock(const VersionLock&) = delete;
  VersionLock& operator=(const VersionLock&) = delete;

 private:
  Registry& reg_;
  std::string key_;
  std::shared_ptr<std::mutex> mu_;
};

Registry::Registry(std::shared_ptr<storage::Storage> st, RegistryOptions opts)
    : st_(std::move(st)), opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = [] { return timeutil::Time::Now(); };
}

// Checks everything that needs no storage first, then does the lookup and the write under the
// version's lock, so that of two equal publications the second sees the first one's record.
Error Registry::PublishSigned(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                              std::string_view signature) {
  auto m = mf::UnmarshalManifest(manifest);
  if (!m.ok()) return Errorf("%w: %v", ErrInvalidModule, m.error());
  if (Error err = m->Validate()) return Errorf("%w: %v", ErrInvalidModule, err);
  if (zip.empty()) return Errorf("%w: empty module zip", ErrInvalidModule);
  ZELTRA_TRY(checkPackage(*m, zip));

  const std::string& name = m->Name;
  auto parsed = semver::Parse(m->Version);
  if (!parsed.ok()) return Errorf("%w: %v", ErrInvalidModule, parsed.error());
  const std::string version = parsed->String();
  // Versions that differ only in build metadata share one lock: they are
  // one version.
  VersionLock lock(*this, name + "@" + version.substr(0, version.find('+')));

  // The exact directory is the cheap test. The listing in hasEqualVersion is needed for the rest,
  // such as 1.0.0+b2 when 1.0.0 is stored.
  ZELTRA_ASSIGN_OR_RETURN(bool exists, st_->Exists(ctx, infoKey(name, version)));
  if (!exists) {
    ZELTRA_ASSIGN_OR_RETURN(exists, hasEqualVersion(ctx, name, *parsed));
  }
  if (exists) return Errorf("%w: %s@%s", ErrVersionExists, name, m->Version);

  std::string info = encodeInfo({m->Version, opts_.Now().UTC(), cas::HashBytes(zip)});
  // The whole version directory at once: what a failed publication left
  // there (a signature, say) goes with it.
  std::vector<storage::NamedObject> objects = {{"manifest.yaml", manifest}, {"module.zip", zip}};
  if (!signature.empty()) objects.push_back({"module.sig", signature});
  // The record goes last, after the objects it vouches for, and holds the version as the manifest
  // spells it.
  objects.push_back({"info.json", info});
  return st_->PutAll(ctx, pathutil::Join({name, version}), objects);
}

// The level's names are enough to find the candidates: only those need
// their record looked for.
Result<bool> Registry::hasEqualVersion(const context::Context& ctx, std::string_view name, const semver::Version& v) {
  ZELTRA_ASSIGN_OR_RETURN(storage::Levels levels, st_->ListLevels(ctx, name));
  for (const std::string& dir : levels.Names) {
    auto p = semver::Parse(dir);
    // Compare ignores build metadata, so 1.0.0 and 1.0.0+b2 give 0 here.
    if (!p.ok() || p->Compare(v) != 0) continue;
    ZELTRA_ASSIGN_OR_RETURN(bool published, st_->Exists(ctx, infoKey(name, dir)));
    if (published) return true;
  }
  return false;
}

// Tells whether a kept index still holds: the stamp of the module's level must be unchanged, and
// no directory that lacked a record may have gained one.
Result<bool> Registry::current(const context::Context& ctx, std::string_view name, const ModuleIndex& idx) {
  ZELTRA_ASSIGN_OR_RETURN(std::string stamp, st_->Stamp(ctx, name));
  if (stamp != idx.stamp) return false;
  // A record written into a directory that was there already changes no
  // entry of the module's level.
  for (const std::string& v : idx.pending) {
    ZELTRA_ASSIGN_OR_RETURN(bool published, st_->Exists(ctx, infoKey(name, v)));
    if (published) return false;
  }
  return true;
}

Result<std::shared_ptr<const Registry::ModuleIndex>> Registry::index(const context::Context& ctx,
                                                                     std::string_view name) {
  // The name becomes part of storage keys, so it is checked before any lookup.
  if (!mf::ValidModuleName(name)) return Errorf("%w: bad module name %q", ErrModuleNotFound, name);
  const std::string module(name);
  std::shared_ptr<const ModuleIndex> kept;
  {
    // The shared lock covers just the copy of the pointer. The index is not changed once kept, so
    // it can be used after the lock is gone.
    std::shared_lock<std::shared_mutex> l(index_mu_);
    if (auto it = indexes_.find(module); it != indexes_.end()) kept = it->second;
  }
  if (kept) {
    ZELTRA_ASSIGN_OR_RETURN(bool still, current(ctx, name, *kept));
    if (still) return kept;
  }

  ZELTRA_ASSIGN_OR_RETURN(storage::Levels levels, st_->ListLevels(ctx, name));
  auto idx = std::make_shared<ModuleIndex>();
  // The stamp comes with the listing itself; one read later could hide a change made in between.
  idx->stamp = std::move(levels.Stamp);
  for (const std::string& dir : levels.Names) {
    auto v = semver::Parse(dir);
    if (!v.ok()) continue;
    ZELTRA_ASSIGN_OR_RETURN(bool published, st_->Exists(ctx, infoKey(name, dir)));
    if (published) {
      idx->versions.push_back(*v);
    } else {
      // Remembered so that current can notice when the record arrives.
      idx->pending.push_back(dir);
    }
  }
  semver::Sort(idx->versions);
  // The text of the list answer is built once here, and versionList returns a copy of it.
  for (const semver::Version& v : idx->versions) idx->list += v.String() + "\n";
  {
    std::unique_lock<std::shared_mutex> l(index_mu_);
    // Without a stamp a later change could not be detected, so nothing is kept and the next call
    // lists again.
    if (idx->stamp.empty()) {
      indexes_.erase(module);
    } else {
      indexes_[module] = idx;
    }
  }
  return std::shared_ptr<const ModuleIndex>(std::move(idx));
}

Result<std::vector<semver::Version>> Registry::versions(const context::Context& ctx, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<const ModuleIndex> idx, index(ctx, name));
  // A module with no published version is reported as not found, even if directories for it exist.
  if (idx->versions.empty()) return Errorf("%w: module %q", ErrModuleNotFound, name);
  return idx->versions;
}

Result<std::string> Registry::versionList(const context::Context& ctx, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<const ModuleIndex> idx, index(ctx, name));
  if (idx->versions.empty()) return Errorf("%w: module %q", ErrModuleNotFound, name);
  return idx->list;
}

Result<versionInfo> Registry::readInfo(const context::Context& ctx, std::string_view name, std::string_view version) {
  ZELTRA_ASSIGN_OR_RETURN(std::string raw, getBytes(ctx, infoKey(name, version)));
  auto info = decodeInfo(raw);
  if (!info.ok()) return Errorf("registry: corrupt info for %s@%s: %w", name, version, info.error());
  return info;
}

// Only a missing object becomes ErrModuleNotFound. Other storage failures pass unchanged, so a
// broken storage is not mistaken for an absent version.
Result<std::unique_ptr<storage::Object>> Registry::openObject(const context::Context& ctx, std::string_view key) {
  auto obj = st_->Get(ctx, key);
  if (!obj.ok()) {
    if (obj.error().Is(storage::ErrObjectNotFound)) return Errorf("%w: %s", ErrModuleNotFound, key);
    return obj.error();
  }
  return std::move(*obj);
}

Result<std::string> Registry::getBytes(const context::Context& ctx, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::unique_ptr<storage::Object> obj, openObject(ctx, key));
  return readObject(*obj);
}

Result<std::string> Registry::SignatureBytes(const context::Context& ctx, std::string_view name,
                                             std::string_view version) {
  ZELTRA_ASSIGN_OR_RETURN(std::unique_ptr<storage::Object> obj, OpenSignature(ctx, name, version));
  return readObject(*obj);
}

Result<std::unique_ptr<storage::Object>> Registry::OpenSignature(const context::Context& ctx, std::string_view name,
                                                                 std::string_view version) {
  if (!mf::ValidModuleName(name)) return Errorf("%w: bad module name %q", ErrModuleNotFound, name);
  return openObject(ctx, sigKey(name, version));
}

}  // namespace zeltra::module::registry::server
