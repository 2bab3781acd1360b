// Blueprints: a directory with a manifest (dorozaraz.yaml) beside the
// entrypoint state-file templates and hook runbooks it names. This header
// holds the manifest record, its loading and structural validation, the
// parameter schema, and the resolution of raw --param texts into typed,
// schema-checked values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dorozaraz/files.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::jsonschema {
class Schema;
}

namespace zeltra::dorozaraz {

// Sentinel errors of the component; compare through the wrap chain.
extern const Error ErrManifestNotFound;        // "dorozaraz: manifest not found"
extern const Error ErrInvalidManifest;         // "dorozaraz: invalid manifest"
extern const Error ErrUnknownParameter;        // "dorozaraz: unknown parameter"
extern const Error ErrParamCoercion;           // "dorozaraz: parameter coercion failed"
extern const Error ErrParamValidation;         // "dorozaraz: parameter validation failed"
extern const Error ErrUnknownFeature;          // "dorozaraz: unknown feature"
extern const Error ErrFeatureConflict;         // "dorozaraz: feature both enabled and disabled"
extern const Error ErrEntrypointNotDefined;    // "dorozaraz: entrypoint not defined"
extern const Error ErrInvalidNamespace;        // "dorozaraz: invalid namespace"
extern const Error ErrNoStateRunner;           // "dorozaraz: no state runner configured"
extern const Error ErrApplyFailed;             // "dorozaraz: apply failed"
extern const Error ErrHookRunnerRequired;      // "dorozaraz: hook runner required (manifest declares hooks)"
extern const Error ErrSecretResolverRequired;  // "dorozaraz: secret resolver required for source:secret parameter"
extern const Error ErrAppliedRunNotFound;      // "dorozaraz: applied run not found"

// "^[a-z][a-z0-9-]*$": blueprint names, dependency names, namespaces.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9-]*$";
bool ValidName(std::string_view name);

// The parameter types, in the order messages list them.
inline constexpr std::string_view kParamTypes[] = {"string", "integer", "number", "boolean", "array", "object"};

// The resource name the parameter schema is compiled under.
inline constexpr std::string_view kParamSchemaURL = "mem://zeltrane/dorozaraz/params.json";

struct Metadata {
  std::string Name;
  std::string Version;
  std::string Description;
  std::map<std::string, std::string> Labels;
};

struct Compatibility {
  std::string MinZeltraneVersion;
  std::vector<std::string> Platforms;
};

struct Dependencies {
  std::vector<std::string> Requires;
  std::vector<std::string> RequiresBefore;
};

struct Feature {
  std::string Description;
  bool Default = false;
  // Declaration IDs (module:name) this feature gates.
  std::vector<std::string> States;
};

struct Entrypoints {
  std::string Default;
  std::string Rollback;
  std::map<std::string, std::string> Named;
};

struct ParamSpec {
  std::string Type;
  std::string Description;
  // Kept exactly as decoded; null counts as no default.
  std::optional<value::Value> Default;
  bool Required = false;
  value::List Enum;
  bool Sensitive = false;
  std::string Source;
  std::optional<double> Min;
  std::optional<double> Max;
  std::string Pattern;

  bool HasDefault() const { return Default && !Default->is_null(); }
  // Shown as "***" wherever a value would be printed.
  bool Redact() const { return Sensitive || Source == "secret"; }
};

struct OutputSpec {
  std::string Description;
  std::string Value;
};

struct Hooks {
  std::vector<std::string> PreApply;
  std::vector<std::string> PostApply;
  std::vector<std::string> PreRollback;
  std::vector<std::string> PostRollback;
};

struct ResolvedParams;

struct Manifest {
  dorozaraz::Metadata Metadata;
  dorozaraz::Compatibility Compatibility;
  dorozaraz::Dependencies Dependencies;
  std::map<std::string, Feature> Features;
  dorozaraz::Entrypoints Entrypoints;
  std::map<std::string, ParamSpec> Parameters;
  std::map<std::string, OutputSpec> Outputs;
  dorozaraz::Hooks Hooks;
  // Absolute path of the blueprint directory; set by Load.
  std::string SourcePath;

  // Every structural problem at once, wrapped as
  // "dorozaraz: invalid manifest (<name>): <problems, one per line>".
  Error Validate() const;

  // Raw --param texts to typed values: unknown names refused, texts
  // converted to their declared types, defaults filled in, the whole set
  // checked against the parameter schema.
  Result<ResolvedParams> ResolveParams(const std::map<std::string, std::string>& raw) const;
};

struct ResolvedParams {
  value::Map Values;
  // Names of every parameter declared with source "secret", sorted.
  std::vector<std::string> Secret;

  // Values with every sensitive or secret-source parameter shown as "***".
  value::Map Redacted(const Manifest& m) const;
};

// Reads the manifest at a blueprint directory (its dorozaraz.yaml) or at a
// manifest file of any name, decodes it strictly and validates it.
Result<Manifest> Load(std::string_view path);

// Internal steps, exposed for tests and for the other blueprint files.
struct ManifestPath {
  std::string manifest;
  std::string dir;
};
Result<ManifestPath> resolveManifestPath(std::string_view path);
std::vector<std::string> validateDeps(std::string_view self, std::string_view field,
                                      const std::vector<std::string>& names);
std::vector<std::string> validateHookList(std::string_view phase, const std::vector<std::string>& list);
Result<jsonschema::Schema> compileParamSchema(const Manifest& m);
// The value as the validator sees it: encoded as JSON text and decoded back.
Result<value::Value> toJSONValue(const value::Value& v);
// One raw text to the declared type. With `redact` the text is printed as
// "***" in messages.
Result<value::Value> coerce(std::string_view name, std::string_view type, std::string_view text, bool redact = false);

}  // namespace zeltra::dorozaraz
