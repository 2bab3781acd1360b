/*
 * Writes a lock file as YAML text, reads such text back and checks the outcome. Writing builds a
 * node tree, one document holding one mapping, and passes it to the emitter; reading copies fields
 * out of the parsed mappings into the structs. Reading does not check meaning: a lock file may
 * decode without error and still hold an unsupported schema, a bad name or a malformed hash, which
 * come to light when Validate is called.
 */
#include "pkg/module/manifest/lockfile.h"

#include <utility>

#include "pkg/module/manifest/manifest.h"
#include "pkg/semver/semver.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"
#include "pkg/yaml/decode.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::module::manifest {

namespace {

yaml::Node Mapping() {
  yaml::Node n(yaml::NodeKind::Mapping);
  n.tag = std::string(yaml::kMapTag);
  n.style = yaml::Style::Block;
  return n;
}

// A mapping node holds keys and values alternately in one child list, so the two pushes belong
// together and in this order.
void Put(yaml::Node& m, std::string_view key, yaml::Node v) {
  m.children.push_back(yaml::NodeOf(value::Value(key)));
  m.children.push_back(std::move(v));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The size test comes first: 7 characters of prefix plus 64 digits make 71. Both letter cases
// pass.
bool LooksLikeHash(std::string_view h) {
  constexpr std::string_view kPrefix = "sha256:";
  if (h.size() != kPrefix.size() + 64 || h.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : h.substr(kPrefix.size())) {
    if (!IsHex(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> MarshalLockFile(const LockFile* l) {
  if (!l) return Error::New("lockfile: nil lockfile");
  yaml::Node top = Mapping();
  Put(top, "schema_version", yaml::NodeOf(value::Value(l->SchemaVersion)));
  yaml::Node mods = Mapping();
  // std::map iterates in key order, so equal lock files give equal text whatever the order of
  // insertion.
  for (const auto& [name, m] : l->Modules) {
    yaml::Node entry = Mapping();
    Put(entry, "version", yaml::NodeOf(value::Value(m.Version)));
    Put(entry, "hash", yaml::NodeOf(value::Value(m.Hash)));
    Put(mods, name, std::move(entry));
  }
  Put(top, "modules", std::move(mods));
  yaml::Node doc(yaml::NodeKind::Document);
  doc.children.push_back(std::move(top));
  return yaml::EmitNode(doc, yaml::EmitOptions{.indent = 4});
}

Result<LockFile> UnmarshalLockFile(std::string_view data) {
  LockFile l;
  // Overrides the struct's default of 1, so a text without schema_version reads as 0 and Validate
  // refuses it.
  l.SchemaVersion = 0;
  Error err = yaml::Unmarshal(
      data, "manifest.LockFile",
      [&](yaml::StrictMapping& s) {
        s.Field("schema_version", &l.SchemaVersion);
        s.Field("modules", [&](yaml::Decoder& d, const yaml::Node& n) {
          d.DecodeMap(n, "map[string]manifest.LockedModule",
                      [&](yaml::Decoder& d2, const std::string& key, const yaml::Node& v) {
                        // Starts empty for each module: a missing hash stays empty and fails
                        // LooksLikeHash later.
                        LockedModule m;
                        yaml::StrictMapping e(d2, v, "manifest.LockedModule");
                        e.Field("version", &m.Version).Field("hash", &m.Hash);
                        l.Modules[key] = std::move(m);
                      });
        });
      },
      yaml::DecodeOptions{.known_fields = false});
  // Empty input is no error here and returns schema 0 without modules.
  if (err && err != yaml::ErrEndOfInput) return Errorf("lockfile: parse: %w", err);
  return l;
}

Error Validate(const LockFile* l) {
  if (!l) return Error::New("lockfile: nil lockfile");
  if (l->SchemaVersion != kLockSchemaVersion) {
    return Errorf("lockfile: schema_version %d unsupported (want %d)", l->SchemaVersion, kLockSchemaVersion);
  }
  for (const auto& [name, m] : l->Modules) {
    if (!ValidModuleName(name)) return Errorf("lockfile: module name %q must be namespaced vendor/pkg", name);
    if (auto v = semver::Parse(m.Version); !v.ok()) {
      return Errorf("lockfile: %q version %q invalid semver: %w", name, m.Version, v.error());
    }
    if (!LooksLikeHash(m.Hash)) return Errorf("lockfile: %q hash %q must be sha256:<64 hex>", name, m.Hash);
  }
  return {};
}

// Unqualified, the name would find this member itself, which takes no argument.
Error LockFile::Validate() const { return manifest::Validate(this); }

}  // namespace zeltra::module::manifest
