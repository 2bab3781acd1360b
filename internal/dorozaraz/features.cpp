/*
 * Provides the steps between a manifest and the declarations to run: settling feature switches,
 * reading an entrypoint, rendering its text, dropping gated declarations and moving the rest into
 * a namespace. Filtering has to precede namespacing, because gates are matched against the IDs as
 * the manifest writes them. Inputs are left unchanged: filtering builds a new file around the same
 * declaration records, namespacing builds new records.
 */
#include "internal/dorozaraz/features.h"

#include <set>

#include "internal/statemgmt/module.h"
#include "internal/statemgmt/render.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::dorozaraz {

using textfmt::Errorf;

Result<FeatureSwitches> EvaluateFeatures(const Manifest& m, const std::vector<std::string>& enable,
                                         const std::vector<std::string>& disable) {
  FeatureSwitches sw;
  // Seeding from the manifest gives each declared feature a key, so a template can test a feature
  // that is off without hitting a missing key.
  for (const auto& [name, f] : m.Features) sw[name] = f.Default;
  // A false switch cannot tell "disabled by the caller" from "off by default". Only the former
  // conflicts with enabling, so those names are kept separately.
  std::set<std::string> disabled;
  for (const std::string& name : disable) {
    if (!m.Features.count(name)) return Errorf("%w: %q", ErrUnknownFeature, name);
    disabled.insert(name);
    sw[name] = false;
  }
  for (const std::string& name : enable) {
    if (!m.Features.count(name)) return Errorf("%w: %q", ErrUnknownFeature, name);
    if (disabled.count(name)) return Errorf("%w: %q", ErrFeatureConflict, name);
    sw[name] = true;
  }
  return sw;
}

statemgmt::StateFilePtr FilterStateFile(const statemgmt::StateFilePtr& file, const Manifest& m,
                                        const FeatureSwitches& switches) {
  if (!file) return nullptr;
  // Turns the feature-to-IDs lists around into ID-to-features. An ID listed by both tls and debug
  // gets both names, and either of them being on keeps it.
  std::map<std::string, std::vector<std::string>> gates;
  for (const auto& [fname, f] : m.Features) {
    for (const std::string& id : f.States) gates[id].push_back(fname);
  }
  auto out = std::make_shared<statemgmt::StateFile>();
  out->metadata = file->metadata;
  out->includes = file->includes;
  out->variables = file->variables;
  for (const auto& d : file->declarations) {
    if (!d) continue;
    auto it = gates.find(d->id);
    bool keep = true;
    if (it != gates.end()) {
      // A gated declaration starts out dropped and one active feature brings it back; a feature
      // absent from switches counts as off.
      keep = false;
      for (const std::string& fname : it->second) {
        auto sw = switches.find(fname);
        if (sw != switches.end() && sw->second) keep = true;
      }
    }
    if (keep) out->declarations.push_back(d);
  }
  return out;
}

Result<std::string> RenderState(std::string_view text, const value::Map& params, const FeatureSwitches& switches) {
  value::Map features;
  for (const auto& [name, on] : switches) features[name] = on;
  value::Map data;
  data["Params"] = params;
  data["Features"] = std::move(features);
  // Built on the first call, shared afterwards and never deleted, so it is not torn down at
  // process exit.
  static const statemgmt::Renderer* renderer = new statemgmt::Renderer(statemgmt::NewRenderer());
  auto r = renderer->RenderString(text, value::Value(std::move(data)));
  if (!r.ok()) return Errorf("dorozaraz: render state: %w", r.error());
  return *r;
}

// "default" is no alias for "": it is looked up among the named entries like other names. A named
// entry called "rollback" is never reached, since that branch comes first.
Result<Entrypoint> resolveEntrypoint(const Manifest& m, std::string_view name) {
  std::string path;
  if (name.empty()) {
    path = m.Entrypoints.Default;
  } else if (name == "rollback") {
    path = m.Entrypoints.Rollback;
  } else if (auto it = m.Entrypoints.Named.find(std::string(name)); it != m.Entrypoints.Named.end()) {
    path = it->second;
  }
  // One check covers an unknown name and an entry whose path is empty.
  if (path.empty()) return Errorf("%w: %q", ErrEntrypointNotDefined, name);
  ZELTRA_ASSIGN_OR_RETURN(std::string joined, JoinBlueprintPath(m.SourcePath, path));
  auto content = ReadBlueprintFile(m.SourcePath, path);
  if (!content.ok()) {
    // Passed on without the "read entrypoint" prefix, so the message matches the one from
    // JoinBlueprintPath.
    if (errors::Is(content.error(), ErrLeavesBlueprint)) return content.error();
    return Errorf("dorozaraz: read entrypoint %q (%s): %w", name, joined, content.error());
  }
  return Entrypoint{path, std::move(*content)};
}

// Splits at the first colon: "file:/etc/app.conf" in "blue" becomes "file:blue//etc/app.conf", and
// "pkg" without a colon becomes "blue/pkg".
std::string namespaceID(std::string_view id, std::string_view ns) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::string(ns) + "/" + std::string(id);
  return std::string(id.substr(0, colon + 1)) + std::string(ns) + "/" + std::string(id.substr(colon + 1));
}

// The ids map leads from old to namespaced IDs. Elements that are not a single module-to-string
// pair, or that name an ID outside the map, are copied as they are, so references to other files
// survive.
value::Map rewriteParams(const value::Map& params, const std::map<std::string, std::string>& ids) {
  if (params.empty()) return params;
  value::Map out = params;
  for (std::string_view key : statemgmt::kRequisiteKeys) {
    auto it = out.find(key);
    if (it == out.end() || !it->second.is_list()) continue;
    value::List list;
    for (const value::Value& el : it->second.as_list()) {
      if (!el.is_map() || el.as_map().size() != 1) {
        list.push_back(el);
        continue;
      }
      const auto& [mod, res] = *el.as_map().begin();
      if (!res.is_string()) {
        list.push_back(el);
        continue;
      }
      auto found = ids.find(mod + ":" + res.as_string());
      if (found == ids.end()) {
        list.push_back(el);
        continue;
      }
      value::Map entry;
      // Cuts the module and its colon again: "file:blue//etc/app.conf" loses five characters and
      // leaves "blue//etc/app.conf", the form a requisite uses.
      entry[mod] = found->second.substr(mod.size() + 1);
      list.push_back(value::Value(std::move(entry)));
    }
    it->second = value::Value(std::move(list));
  }
  return out;
}

Result<statemgmt::StateFilePtr> Namespace(const statemgmt::StateFilePtr& file, std::string_view ns) {
  if (!file) return statemgmt::StateFilePtr();
  if (!ValidName(ns)) return Errorf("%w: %q must match %s", ErrInvalidNamespace, ns, kNamePattern);
  // All IDs are collected before the first rewrite, because a requisite may point to a declaration
  // further down.
  std::map<std::string, std::string> ids;
  for (const auto& d : file->declarations) {
    if (d) ids.emplace(d->id, namespaceID(d->id, ns));
  }
  auto out = std::make_shared<statemgmt::StateFile>();
  out->metadata = file->metadata;
  out->includes = file->includes;
  out->variables = file->variables;
  for (const auto& d : file->declarations) {
    if (!d) continue;
    auto nd = std::make_shared<statemgmt::Declaration>();
    nd->id = namespaceID(d->id, ns);
    nd->module = d->module;
    nd->state = d->state;
    // The name is not prefixed: instances differ in their IDs, while the declaration keeps the
    // name it was written with.
    nd->name = d->name;
    nd->params = rewriteParams(d->params, ids);
    out->declarations.push_back(std::move(nd));
  }
  return out;
}

}  // namespace zeltra::dorozaraz
