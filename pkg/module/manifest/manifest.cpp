/*
 * Decodes, writes and validates module manifests. Decoding fills a Manifest and accepts keys it
 * does not know; writing builds a node tree through OrderedMapping, whose call order becomes the
 * key order of the text; validation is a separate step that stops at the first problem. Sizes,
 * rates, durations, versions and constraints stay text in the structs: validation parses them only
 * to see whether they are well formed and drops the parsed values. Each error gets a prefix on its
 * way out, so the final message reads from the manifest down to the setting.
 */
#include "pkg/module/manifest/manifest.h"

#include <algorithm>
#include <utility>

#include "pkg/duration/duration.h"
#include "pkg/module/manifest/size.h"
#include "pkg/semver/semver.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"
#include "pkg/yaml/decode.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::module::manifest {

namespace {

bool NamePartChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
bool NamePartStart(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The empty test must come first, since p[0] needs a character. The first character is held to the
// narrower set, so "2.x_y" passes and ".x" does not.
bool ValidNamePart(std::string_view p) {
  return !p.empty() && NamePartStart(p[0]) && std::all_of(p.begin(), p.end(), NamePartChar);
}

// Keys in the order given, for records whose fields are written in their
// declaration order rather than sorted.
class OrderedMapping {
 public:
  OrderedMapping() : node_(yaml::NodeKind::Mapping) {
    node_.tag = std::string(yaml::kMapTag);
    node_.style = yaml::Style::Block;
  }
  // Key and value become neighbours in the child list, which is how a mapping node stores a pair.
  // Nothing looks for an earlier equal key, so callers add each key once.
  void Add(std::string_view key, yaml::Node value) {
    node_.children.push_back(yaml::NodeOf(value::Value(key)));
    node_.children.push_back(std::move(value));
  }
  void Add(std::string_view key, const value::Value& v) { Add(key, yaml::NodeOf(v)); }
  // Leaving out empty text loses nothing: a missing key reads back as an empty string.
  void AddText(std::string_view key, const std::string& v) {
    if (!v.empty()) Add(key, value::Value(v));
  }
  // As with AddText, an empty list and a missing key are the same after reading back.
  void AddList(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    value::List l;
    for (const auto& s : v) l.emplace_back(s);
    Add(key, value::Value(std::move(l)));
  }
  bool empty() const { return node_.children.empty(); }
  // Moves the node out, so this comes last: afterwards neither Add nor empty() has a meaningful
  // node to work on.
  yaml::Node Take() { return std::move(node_); }

 private:
  yaml::Node node_;
};

// The order of these calls is the order in the text. Without any settings the result is a mapping
// with no children, which is written as {} and keeps the capability listed.
yaml::Node CapabilityNode(const CapabilityConfig& c) {
  OrderedMapping m;
  m.AddList("paths", c.Paths);
  m.AddList("denied_paths", c.DeniedPaths);
  m.AddText("max_file_size", c.MaxFileSize);
  m.AddList("domains", c.Domains);
  m.AddText("max_request_size", c.MaxRequestSize);
  m.AddText("max_response_size", c.MaxResponseSize);
  m.AddList("commands", c.Commands);
  m.AddText("working_dir", c.WorkingDir);
  m.AddList("env", c.Env);
  m.AddList("secret_paths", c.SecretPaths);
  m.AddText("rate_limit", c.RateLimit);
  m.AddText("timeout", c.Timeout);
  return m.Take();
}

// Takes the same twelve keys that CapabilityNode writes. A setting added in one place only would
// be lost when a manifest is written and read back.
void DecodeCapability(yaml::Decoder& d, const yaml::Node& n, CapabilityConfig* c) {
  yaml::StrictMapping m(d, n, "manifest.CapabilityConfig");
  m.Field("paths", &c->Paths)
      .Field("denied_paths", &c->DeniedPaths)
      .Field("max_file_size", &c->MaxFileSize)
      .Field("domains", &c->Domains)
      .Field("max_request_size", &c->MaxRequestSize)
      .Field("max_response_size", &c->MaxResponseSize)
      .Field("commands", &c->Commands)
      .Field("working_dir", &c->WorkingDir)
      .Field("env", &c->Env)
      .Field("secret_paths", &c->SecretPaths)
      .Field("rate_limit", &c->RateLimit)
      .Field("timeout", &c->Timeout);
}

}  // namespace

// Cuts at the first slash. For "acme/hello/extra" the second part is "hello/extra", which fails
// because NamePartChar does not include a slash; for "acme/" it is empty and fails too.
bool ValidModuleName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return ValidNamePart(name.substr(0, slash)) && ValidNamePart(name.substr(slash + 1));
}

bool KnownCapability(std::string_view name) {
  return std::find(std::begin(kCapabilityNames), std::end(kCapabilityNames), name) != std::end(kCapabilityNames);
}

Result<Manifest> UnmarshalManifest(std::string_view data) {
  Manifest m;
  Error err = yaml::Unmarshal(
      data, "manifest.Manifest",
      [&](yaml::StrictMapping& s) {
        s.Field("name", &m.Name)
            .Field("version", &m.Version)
            .Field("type", &m.Type)
            .Field("entrypoint", &m.Entrypoint)
            .Field("description", &m.Description)
            .Field("author", &m.Author)
            .Field("license", &m.License);
        s.Field("capabilities", [&](yaml::Decoder& d, const yaml::Node& n) {
          d.DecodeMap(n, "map[string]manifest.CapabilityConfig",
                      [&](yaml::Decoder& d2, const std::string& key, const yaml::Node& v) {
                        // Begins with empty settings and is stored under its key even if v
                        // supplies none, so "kv:" and "log: {}" both count as listed.
                        CapabilityConfig c;
                        DecodeCapability(d2, v, &c);
                        m.Capabilities[key] = std::move(c);
                      });
        });
        s.Field("limits", [&](yaml::Decoder& d, const yaml::Node& n) {
          yaml::StrictMapping l(d, n, "manifest.Limits");
          l.Field("timeout", &m.Limits.Timeout).Field("memory", &m.Limits.Memory).Field("cpu", &m.Limits.CPU);
        });
        // Constraints are read as text: a bare 2 in the YAML arrives as "2".
        s.Field("dependencies", &m.Dependencies);
      },
      yaml::DecodeOptions{.known_fields = false});
  // An empty document is an empty manifest, which validation then refuses.
  if (err && err != yaml::ErrEndOfInput) return Errorf("manifest: parse: %w", err);
  return m;
}

Result<std::string> MarshalManifest(const Manifest* m) {
  if (!m) return Error::New("manifest: nil manifest");
  OrderedMapping top;
  // These four are written even when empty, unlike the optional texts after them.
  top.Add("name", value::Value(m->Name));
  top.Add("version", value::Value(m->Version));
  top.Add("type", value::Value(m->Type));
  top.Add("entrypoint", value::Value(m->Entrypoint));
  top.AddText("description", m->Description);
  top.AddText("author", m->Author);
  top.AddText("license", m->License);
  if (!m->Capabilities.empty()) {
    OrderedMapping caps;
    // The map hands out names in sorted order, so OrderedMapping keeps them sorted here.
    for (const auto& [name, cfg] : m->Capabilities) caps.Add(name, CapabilityNode(cfg));
    top.Add("capabilities", caps.Take());
  }
  OrderedMapping limits;
  limits.AddText("timeout", m->Limits.Timeout);
  limits.AddText("memory", m->Limits.Memory);
  // Zero is also the default, so it counts as not set; an explicit "cpu: 0" is dropped in writing
  // and still reads back as 0.
  if (m->Limits.CPU != 0) limits.Add("cpu", value::Value(m->Limits.CPU));
  // empty() has to be asked before Take() moves the node away.
  if (!limits.empty()) top.Add("limits", limits.Take());
  if (!m->Dependencies.empty()) {
    OrderedMapping deps;
    for (const auto& [name, constraint] : m->Dependencies) deps.Add(name, value::Value(constraint));
    top.Add("dependencies", deps.Take());
  }
  yaml::Node doc(yaml::NodeKind::Document);
  doc.children.push_back(top.Take());
  return yaml::EmitNode(doc, yaml::EmitOptions{.indent = 4});
}

// Does not know which capability the settings belong to, so a malformed max_file_size is refused
// under "kv" just as under "fs.read".
Error ValidateCapabilityConfig(const CapabilityConfig& c) {
  // Points at the fields instead of copying them. With several bad sizes, the order here decides
  // which one is reported.
  const std::pair<std::string_view, const std::string*> sizes[] = {
      {"max_file_size", &c.MaxFileSize},
      {"max_request_size", &c.MaxRequestSize},
      {"max_response_size", &c.MaxResponseSize},
  };
  for (const auto& [key, text] : sizes) {
    // Empty means not set. Blank text such as two spaces is not empty, so it reaches ParseSize and
    // is refused there.
    if (text->empty()) continue;
    if (auto r = ParseSize(*text); !r.ok()) return Errorf("%s: %w", key, r.error());
  }
  if (!c.RateLimit.empty()) {
    if (auto r = ParseRate(c.RateLimit); !r.ok()) return Errorf("rate_limit: %w", r.error());
  }
  if (!c.Timeout.empty()) {
    // A number needs its unit: "5s" passes, "5" fails with a missing unit.
    if (auto r = duration::Parse(c.Timeout); !r.ok()) return Errorf("timeout: %w", r.error());
  }
  return {};
}

Error ValidateLimits(const Limits& l) {
  if (!l.Timeout.empty()) {
    if (auto r = duration::Parse(l.Timeout); !r.ok()) return Errorf("timeout: %w", r.error());
  }
  if (!l.Memory.empty()) {
    if (auto r = ParseSize(l.Memory); !r.ok()) return Errorf("memory: %w", r.error());
  }
  // Zero has to pass, being the value of a manifest without a cpu limit.
  if (l.CPU < 0) return Errorf("cpu %g must be >= 0", l.CPU);
  return {};
}

Error Validate(const Manifest* m) {
  if (!m) return Error::New("manifest: nil manifest");
  if (!ValidModuleName(m->Name)) return Errorf("manifest: name %q must be namespaced lowercase vendor/pkg", m->Name);
  if (auto v = semver::Parse(m->Version); !v.ok()) {
    return Errorf("manifest: version %q is not valid semver: %w", m->Version, v.error());
  }
  // Tested before the general comparison below, which would otherwise report the reserved type as
  // unknown.
  if (m->Type == kTypeWasm) return Errorf("manifest: type %q is reserved for v1.1; v1.0 is starlark-only", m->Type);
  if (m->Type != kTypeStarlark) return Errorf("manifest: type %q unknown (want %q)", m->Type, kTypeStarlark);
  // Trimming serves this test only: a blank entrypoint is refused, while a valid one keeps its
  // text as written.
  if (strutil::TrimSpace(m->Entrypoint).empty()) return Error::New("manifest: entrypoint is required");
  for (const auto& [name, cfg] : m->Capabilities) {
    if (!KnownCapability(name)) return Errorf("manifest: unknown capability %q", name);
    // The inner error already names the setting, so the parts join up as: manifest: capability
    // "http.get": rate_limit: and then the cause.
    if (Error err = ValidateCapabilityConfig(cfg)) return Errorf("manifest: capability %q: %w", name, err);
  }
  if (Error err = ValidateLimits(m->Limits)) return Errorf("manifest: limits: %w", err);
  for (const auto& [name, constraint] : m->Dependencies) {
    if (!ValidModuleName(name)) return Errorf("manifest: dependency name %q must be namespaced vendor/pkg", name);
    if (auto c = semver::NewConstraint(constraint); !c.ok()) {
      return Errorf("manifest: dependency %q constraint %q invalid: %w", name, constraint, c.error());
    }
  }
  return {};
}

// The namespace prefix selects the free function; without it the lookup would stop at this member,
// which takes no argument.
Error Manifest::Validate() const { return manifest::Validate(this); }

}  // namespace zeltra::module::manifest
