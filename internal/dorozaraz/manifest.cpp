/*
 * Turns a blueprint's manifest into a checked record, and raw parameter texts into typed values.
 * Load locates the manifest, reads it through the containment check, decodes it strictly and
 * validates it, stopping at the first stage that fails, while Validate itself gathers its problems
 * into one error. ResolveParams then works from the record: it converts texts, fills in defaults
 * and checks the result against a JSON Schema built from the declared parameters. Validate
 * compiles that same schema as a trial, so one that cannot compile is reported at load time.
 */
#include "internal/dorozaraz/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/jsonschema/jsonschema.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/regex/regex.h"
#include "pkg/semver/semver.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::dorozaraz {

using textfmt::Errorf;
using textfmt::Sprintf;

const Error ErrManifestNotFound = Error::New("dorozaraz: manifest not found");
const Error ErrInvalidManifest = Error::New("dorozaraz: invalid manifest");
const Error ErrUnknownParameter = Error::New("dorozaraz: unknown parameter");
const Error ErrParamCoercion = Error::New("dorozaraz: parameter coercion failed");
const Error ErrParamValidation = Error::New("dorozaraz: parameter validation failed");
const Error ErrUnknownFeature = Error::New("dorozaraz: unknown feature");
const Error ErrFeatureConflict = Error::New("dorozaraz: feature both enabled and disabled");
const Error ErrEntrypointNotDefined = Error::New("dorozaraz: entrypoint not defined");
const Error ErrInvalidNamespace = Error::New("dorozaraz: invalid namespace");
const Error ErrNoStateRunner = Error::New("dorozaraz: no state runner configured");
const Error ErrApplyFailed = Error::New("dorozaraz: apply failed");
const Error ErrHookRunnerRequired = Error::New("dorozaraz: hook runner required (manifest declares hooks)");
const Error ErrSecretResolverRequired =
    Error::New("dorozaraz: secret resolver required for source:secret parameter");
const Error ErrAppliedRunNotFound = Error::New("dorozaraz: applied run not found");

namespace {

// Compiled on the first call and kept for the life of the process. The object is never deleted, so
// it stays usable while other statics are being destroyed.
const regex::Regex& NameRegex() {
  static const regex::Regex* re = new regex::Regex(regex::Regex::MustCompile(kNamePattern));
  return *re;
}

// The match is exact and case-sensitive. An empty type is not in the list, so Validate reports a
// parameter that declares none.
bool KnownType(std::string_view t) {
  return std::find(std::begin(kParamTypes), std::end(kParamTypes), t) != std::end(kParamTypes);
}

// --- strict decoding --------------------------------------------------------

void DecodeStrings(yaml::Decoder& d, const yaml::Node& n, std::vector<std::string>* out) { d.Decode(n, out); }

// Fills *m as it goes and hands the outcome back through top.Finish(). The nested mappings are
// built on the decoder passed to them and are not finished separately. After an error *m may be
// partly filled, and Load throws it away.
void DecodeManifest(const yaml::Node& root, Manifest* m, Error* err) {
  yaml::StrictMapping top(root, "dorozaraz.Manifest");
  top.Field("metadata", [&](yaml::Decoder& d, const yaml::Node& n) {
    yaml::StrictMapping s(d, n, "dorozaraz.Metadata");
    s.Field("name", &m->Metadata.Name)
        .Field("version", &m->Metadata.Version)
        .Field("description", &m->Metadata.Description)
        .Field("labels", &m->Metadata.Labels);
  });
  top.Field("compatibility", [&](yaml::Decoder& d, const yaml::Node& n) {
    yaml::StrictMapping s(d, n, "dorozaraz.Compatibility");
    s.Field("min_zeltrane_version", &m->Compatibility.MinZeltraneVersion)
        .Field("platforms", &m->Compatibility.Platforms);
  });
  top.Field("dependencies", [&](yaml::Decoder& d, const yaml::Node& n) {
    yaml::StrictMapping s(d, n, "dorozaraz.Dependencies");
    s.Field("requires", &m->Dependencies.Requires).Field("requires_before", &m->Dependencies.RequiresBefore);
  });
  top.Field("features", [&](yaml::Decoder& d, const yaml::Node& n) {
    d.DecodeMap(n, "map[string]dorozaraz.Feature", [&](yaml::Decoder& d2, const std::string& key, const yaml::Node& v) {
      // The entry is created before its fields are read, so fields the document leaves out keep
      // the struct's defaults. References into a std::map stay valid while later keys are added.
      Feature& f = m->Features[key];
      yaml::StrictMapping s(d2, v, "dorozaraz.Feature");
      s.Field("description", &f.Description).Field("default", &f.Default).Field("states", &f.States);
    });
  });
  top.Field("entrypoints", [&](yaml::Decoder& d, const yaml::Node& n) {
    yaml::StrictMapping s(d, n, "dorozaraz.Entrypoints");
    s.Field("default", &m->Entrypoints.Default)
        .Field("rollback", &m->Entrypoints.Rollback)
        .Field("named", &m->Entrypoints.Named);
  });
  top.Field("parameters", [&](yaml::Decoder& d, const yaml::Node& n) {
    d.DecodeMap(n, "map[string]dorozaraz.ParamSpec", [&](yaml::Decoder& d2, const std::string& key, const yaml::Node& v) {
      // Min, Max and Default are optionals, so a limit that was never written stays distinct from
      // a limit of 0.
      ParamSpec& p = m->Parameters[key];
      yaml::StrictMapping s(d2, v, "dorozaraz.ParamSpec");
      s.Field("type", &p.Type)
          .Field("description", &p.Description)
          .Field("default", &p.Default)
          .Field("required", &p.Required)
          .Field("enum", &p.Enum)
          .Field("sensitive", &p.Sensitive)
          .Field("source", &p.Source)
          .Field("min", &p.Min)
          .Field("max", &p.Max)
          .Field("pattern", &p.Pattern);
    });
  });
  top.Field("outputs", [&](yaml::Decoder& d, const yaml::Node& n) {
    d.DecodeMap(n, "map[string]dorozaraz.OutputSpec", [&](yaml::Decoder& d2, const std::string& key, const yaml::Node& v) {
      OutputSpec& o = m->Outputs[key];
      yaml::StrictMapping s(d2, v, "dorozaraz.OutputSpec");
      s.Field("description", &o.Description).Field("value", &o.Value);
    });
  });
  top.Field("hooks", [&](yaml::Decoder& d, const yaml::Node& n) {
    yaml::StrictMapping s(d, n, "dorozaraz.Hooks");
    s.Field("pre_apply", [&](yaml::Decoder& d2, const yaml::Node& v) { DecodeStrings(d2, v, &m->Hooks.PreApply); })
        .Field("post_apply", [&](yaml::Decoder& d2, const yaml::Node& v) { DecodeStrings(d2, v, &m->Hooks.PostApply); })
        .Field("pre_rollback",
               [&](yaml::Decoder& d2, const yaml::Node& v) { DecodeStrings(d2, v, &m->Hooks.PreRollback); })
        .Field("post_rollback",
               [&](yaml::Decoder& d2, const yaml::Node& v) { DecodeStrings(d2, v, &m->Hooks.PostRollback); });
  });
  *err = top.Finish();
}

}  // namespace

// The whole name has to match: "my-app2" passes, while "", "2app", "My-app" and "my_app" do not.
bool ValidName(std::string_view name) { return NameRegex().FullMatch(name); }

Result<ManifestPath> resolveManifestPath(std::string_view path) {
  auto abs = pathutil::Abs(path);
  if (!abs.ok()) return Errorf("dorozaraz: resolve path: %w", abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    // errno is saved at once because building the messages may change it. ENOTDIR means a
    // component in the middle of the path is not a directory, which also counts as not found.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Errorf("%w: %s", ErrManifestNotFound, *abs);
    return Errorf("dorozaraz: stat %s: %w", *abs, fsutil::NewPathError("stat", *abs, e));
  }
  // stat follows links, but dir is taken from the path as given. A manifest that is itself a link
  // therefore belongs to the directory holding the link, and Load refuses it if it leads out of
  // there.
  if (S_ISDIR(st.st_mode)) return ManifestPath{pathutil::Join({*abs, "dorozaraz.yaml"}), *abs};
  return ManifestPath{*abs, pathutil::Dir(*abs)};
}

Result<Manifest> Load(std::string_view path) {
  ZELTRA_ASSIGN_OR_RETURN(ManifestPath mp, resolveManifestPath(path));
  // The manifest is a file of the blueprint like any other: it must not
  // lead out of the blueprint directory.
  auto text = ReadBlueprintFile(mp.dir, pathutil::Base(mp.manifest));
  if (!text.ok()) {
    // Covers a missing dorozaraz.yaml and a dangling link alike. Other failures keep their cause
    // in the chain, so a refusal can still be recognised as ErrLeavesBlueprint.
    if (fsutil::IsNotExist(text.error())) return Errorf("%w: %s", ErrManifestNotFound, mp.manifest);
    return Errorf("dorozaraz: open manifest: %w", text.error());
  }
  auto doc = yaml::Parse(*text);
  if (!doc.ok()) return Errorf("dorozaraz: decode %s: %w", mp.manifest, doc.error());
  // An empty document parses without error but has no content node, so this must come before the
  // dereference below.
  if (!doc->Content()) return Errorf("dorozaraz: decode %s: %w", mp.manifest, yaml::ErrEndOfInput);
  Manifest m;
  Error err;
  DecodeManifest(*doc->Content(), &m, &err);
  if (err) return Errorf("dorozaraz: decode %s: %w", mp.manifest, err);
  m.SourcePath = mp.dir;
  // A manifest that fails validation is not returned, so later steps may rely on the rules
  // Validate checks.
  ZELTRA_TRY(m.Validate());
  return m;
}

// Gives at most one problem per entry, the first that applies. With self "web" and the list db,
// web, db, it reports web as depending on itself and the second db as listed more than once. Each
// list is checked alone, so a name may stand in both requires and requires_before.
std::vector<std::string> validateDeps(std::string_view self, std::string_view field,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    if (n.empty()) {
      problems.push_back(Sprintf("dependencies.%s contains an empty name", field));
    } else if (!ValidName(n)) {
      problems.push_back(Sprintf("dependencies.%s: %q must match %s", field, n, kNamePattern));
    } else if (n == self) {
      problems.push_back(Sprintf("dependencies.%s: %q depends on itself", field, n));
    } else if (seen.count(n)) {
      problems.push_back(Sprintf("dependencies.%s: %q listed more than once", field, n));
    }
    // Inserted whatever the verdict, but a bad name repeated is reported for its pattern each
    // time, because that test comes before the duplicate test.
    seen.insert(n);
  }
  return problems;
}

std::vector<std::string> validateHookList(std::string_view phase, const std::vector<std::string>& list) {
  std::vector<std::string> problems;
  for (size_t i = 0; i < list.size(); ++i) {
    // The index counts from 0. Only emptiness is tested; whether the runbook exists is not looked
    // at.
    if (list[i].empty()) problems.push_back(Sprintf("hooks.%s[%d] is an empty runbook name", phase, static_cast<int>(i)));
  }
  return problems;
}

// Adds to one list instead of returning early, so the user sees the problems together. It looks at
// the record alone and opens no files: an entrypoint has to be named here, not to exist.
Error Manifest::Validate() const {
  std::vector<std::string> problems;
  const std::string& name = Metadata.Name;
  if (name.empty()) {
    problems.push_back("metadata.name is required");
  } else if (!ValidName(name)) {
    problems.push_back(Sprintf("metadata.name %q must match %s", name, kNamePattern));
  }
  if (Metadata.Version.empty()) {
    problems.push_back("metadata.version is required");
  } else if (auto v = semver::Parse(Metadata.Version); !v.ok()) {
    problems.push_back(Sprintf("metadata.version %q is not valid semver: %v", Metadata.Version, v.error()));
  }
  // Unlike metadata.version this one is optional, and an empty text is skipped.
  if (!Compatibility.MinZeltraneVersion.empty()) {
    if (auto v = semver::Parse(Compatibility.MinZeltraneVersion); !v.ok()) {
      problems.push_back(Sprintf("compatibility.min_zeltrane_version %q is not valid semver: %v",
                                 Compatibility.MinZeltraneVersion, v.error()));
    }
  }
  if (Entrypoints.Default.empty()) problems.push_back("entrypoints.default is required");
  for (const auto& [pname, p] : Parameters) {
    if (!KnownType(p.Type)) {
      problems.push_back(
          Sprintf("parameter %q: type %q is not one of string|integer|number|boolean|array|object", pname, p.Type));
    }
    if (!p.Source.empty() && p.Source != "secret") {
      problems.push_back(Sprintf("parameter %q: source %q must be empty or %q", pname, p.Source, "secret"));
    }
    if (p.Source == "secret" && !p.Sensitive) {
      problems.push_back(Sprintf("parameter %q: source: secret requires sensitive: true", pname));
    }
    // Needs both limits to be set. Equal limits are allowed and leave a single permitted value: 5
    // and 5 pass, 6 and 5 do not.
    if (p.Min && p.Max && *p.Min > *p.Max) {
      problems.push_back(Sprintf("parameter %q: min (%g) > max (%g)", pname, *p.Min, *p.Max));
    }
  }
  // The compiled schema is dropped; only the error matters. Without this trial, a constraint the
  // compiler refuses would first show up in ResolveParams.
  if (auto s = compileParamSchema(*this); !s.ok()) {
    problems.push_back(Sprintf("parameters: schema does not compile: %v", s.error()));
  }
  for (auto& p : validateDeps(name, "requires", Dependencies.Requires)) problems.push_back(std::move(p));
  for (auto& p : validateDeps(name, "requires_before", Dependencies.RequiresBefore)) problems.push_back(std::move(p));
  for (auto& p : validateHookList("pre_apply", Hooks.PreApply)) problems.push_back(std::move(p));
  for (auto& p : validateHookList("post_apply", Hooks.PostApply)) problems.push_back(std::move(p));
  for (auto& p : validateHookList("pre_rollback", Hooks.PreRollback)) problems.push_back(std::move(p));
  for (auto& p : validateHookList("post_rollback", Hooks.PostRollback)) problems.push_back(std::move(p));
  if (problems.empty()) return {};
  // Each problem is kept twice: as a line of the joined text for reading, and as its own Error
  // among the causes. The final wrap carries ErrInvalidManifest as well, so callers can test for
  // it. A missing name shows as "()".
  std::vector<Error> errs;
  std::string joined_text;
  for (const std::string& p : problems) {
    if (!joined_text.empty()) joined_text += "\n";
    joined_text += p;
    errs.push_back(Error::New(p));
  }
  Error joined = Error::WithCauses(joined_text, std::move(errs));
  return Errorf("%w (%s): %w", ErrInvalidManifest, name, joined);
}

// --- parameter schema ---------------------------------------------------------

Result<value::Value> toJSONValue(const value::Value& v) {
  ZELTRA_ASSIGN_OR_RETURN(std::string text, json::Encode(v));
  return json::Decode(text);
}

// Maps each parameter to a property. A required integer "port" with min 1 and max 65535 becomes
// {"type": "integer", "minimum": 1, "maximum": 65535} under properties, and "port" is added to the
// required list.
Result<jsonschema::Schema> compileParamSchema(const Manifest& m) {
  value::Map props;
  value::List required;
  for (const auto& [name, p] : m.Parameters) {
    value::Map member;
    // Constraints that are not set are left out, not written empty: an empty enum, for one, would
    // permit no value at all.
    if (!p.Type.empty()) member["type"] = p.Type;
    if (!p.Enum.empty()) member["enum"] = p.Enum;
    if (p.Min) member["minimum"] = *p.Min;
    if (p.Max) member["maximum"] = *p.Max;
    if (!p.Pattern.empty()) member["pattern"] = p.Pattern;
    props[name] = std::move(member);
    if (p.Required) required.push_back(name);  // map order is byte order
  }
  value::Map doc;
  doc["$schema"] = std::string(jsonschema::kDraft202012);
  doc["type"] = "object";
  doc["properties"] = std::move(props);
  doc["additionalProperties"] = false;
  if (!required.empty()) doc["required"] = std::move(required);
  ZELTRA_ASSIGN_OR_RETURN(value::Value converted, toJSONValue(value::Value(std::move(doc))));
  jsonschema::Compiler c;
  // The document has to be registered under the URL before Compile looks it up by the same name.
  ZELTRA_TRY(c.AddResource(std::string(kParamSchemaURL), std::move(converted)));
  return c.Compile(kParamSchemaURL);
}

// --- parameter resolution -----------------------------------------------------

namespace {

// Takes an optional sign and decimal digits, nothing else: "+7" and "007" give 7, while "", "-", "
// 7" and "0x7" are refused. *out is written only on success.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Wider than the result, so a digit can be added first and the bound checked afterwards: v is at
  // most 2^63 before each step, and ten times that still fits.
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // Allows a magnitude of 2^63, one more than INT64_MAX, because "-9223372036854775808" is a
    // valid int64. The check after the loop refuses the same digits without the minus.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

// Decimal or exponent notation, plus the special words NaN and Inf(inity)
// with an optional sign; out of range is refused.
bool ParseFloat64(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Handled before the character scan below, which would reject the letters.
  if (strutil::EqualFold(body, "inf") || strutil::EqualFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (strutil::EqualFold(body, "nan")) {
    *out = std::nan("");
    return true;
  }
  // Only digits, one point and one exponent: strtod alone would also take
  // hexadecimal forms and "nan(...)".
  bool digits = false, point = false, exp = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && !exp) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      // Steps over the exponent's sign, and the next line then requires something to follow, so
      // "1e" and "1e+" are refused while "1e+5" goes on to its digits.
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      if (i + 1 >= body.size()) return false;
    } else {
      return false;
    }
  }
  // Refuses a lone "." but lets ".5" and "5." through.
  if (!digits) return false;
  // strtod needs a terminated string, which a string_view does not promise. The copy is of s, so
  // the sign is included.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  // ERANGE can also be set for results that are too small, hence the second test: "1e999"
  // overflows to infinity and is refused, while "1e-999" is kept as zero or a tiny number. A
  // written "inf" has already returned above.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

}  // namespace

// Converts by declared type only; limits, enum and pattern are left to the schema check in
// ResolveParams. A string is taken as it is, even when empty.
Result<value::Value> coerce(std::string_view name, std::string_view type, std::string_view text, bool redact) {
  std::string shown = redact ? std::string("***") : std::string(text);
  if (type == "string") return value::Value(std::string(text));
  if (type == "integer") {
    int64_t v;
    if (!ParseInt64(text, &v)) return Errorf("%w: parameter %q: %q is not an integer", ErrParamCoercion, name, shown);
    return value::Value(v);
  }
  if (type == "number") {
    double v;
    if (!ParseFloat64(text, &v)) return Errorf("%w: parameter %q: %q is not a number", ErrParamCoercion, name, shown);
    return value::Value(v);
  }
  if (type == "boolean") {
    // Only these exact spellings count, so "yes", "on" and "tRUE" are errors.
    static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
    if (kTrue.count(text)) return value::Value(true);
    if (kFalse.count(text)) return value::Value(false);
    return Errorf("%w: parameter %q: %q is not a boolean", ErrParamCoercion, name, shown);
  }
  if (type == "array" || type == "object") {
    // Any valid JSON passes here, even an object given for an array parameter; the schema check
    // catches that mismatch later. The decoder's own error is left out of the message.
    auto v = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
    if (!v.ok()) return Errorf("%w: parameter %q: %q is not valid JSON %s", ErrParamCoercion, name, shown, type);
    return *v;
  }
  // Not reached for a manifest returned by Load, since Validate refuses types outside the list.
  return Errorf("%w: parameter %q: unsupported type %q", ErrParamCoercion, name, type);
}

Result<ResolvedParams> Manifest::ResolveParams(const std::map<std::string, std::string>& raw) const {
  // Done before any conversion, so a misspelt name is reported ahead of a bad value. The first
  // unknown name in map order is the one shown.
  for (const auto& [name, _] : raw) {
    if (!Parameters.count(name)) return Errorf("%w: %q", ErrUnknownParameter, name);
  }
  ResolvedParams out;
  for (const auto& [name, p] : Parameters) {
    // Only records the name. No secret is fetched here, and a value for the parameter still comes
    // from raw or its default.
    if (p.Source == "secret") out.Secret.push_back(name);
    auto it = raw.find(name);
    if (it != raw.end()) {
      ZELTRA_ASSIGN_OR_RETURN(out.Values[name], coerce(name, p.Type, it->second, p.Redact()));
    } else if (p.HasDefault()) {
      // A default skips coerce, so the text "80" given for an integer is not converted and fails
      // the schema. It is filled in before validation, which lets it satisfy a required parameter.
      out.Values[name] = *p.Default;
    }
  }
  std::sort(out.Secret.begin(), out.Secret.end());
  auto schema = compileParamSchema(*this);
  if (!schema.ok()) return Errorf("dorozaraz: build param schema: %w", schema.error());
  auto converted = toJSONValue(value::Value(out.Values));
  if (!converted.ok()) return Errorf("dorozaraz: encode params: %w", converted.error());
  // The check runs on the converted copy, while the caller receives the values as they were before
  // that conversion.
  Error verr = schema->Validate(*converted);
  if (verr) {
    const auto* ve = verr.As<jsonschema::ValidationError>();
    if (!ve) return Errorf("%w: %w", ErrParamValidation, verr);
    // The report names the failing keywords; values of sensitive
    // parameters are never quoted.
    std::string report = std::string(kParamSchemaURL) + ":";
    for (const auto& f : ve->failures) {
      std::string_view loc = f.instance_location;
      bool redact = false;
      if (loc.size() > 1) {
        // Cuts the parameter name out of the failure's location: "/db/port" has its second slash
        // at 3, so two characters from 1 give "db", and "/port" gives "port". A failure anywhere
        // inside a sensitive object is thus redacted too. An empty location belongs to the whole
        // set and names no parameter.
        std::string_view top = loc.substr(1, loc.find('/', 1) == std::string_view::npos ? std::string_view::npos
                                                                                          : loc.find('/', 1) - 1);
        auto it = Parameters.find(std::string(top));
        redact = it != Parameters.end() && it->second.Redact();
      }
      report += "\n  - " + f.Text(redact);
    }
    return Errorf("%w: %s", ErrParamValidation, report);
  }
  return out;
}

// Returns a copy and leaves Values unchanged. Pass the manifest the values were resolved from: it
// decides what is hidden, and a name it does not declare is shown as it is.
value::Map ResolvedParams::Redacted(const Manifest& m) const {
  value::Map out;
  for (const auto& [name, v] : Values) {
    auto it = m.Parameters.find(name);
    if (it != m.Parameters.end() && it->second.Redact()) {
      // Replaces the whole value, so a sensitive array or object also becomes this one string.
      out[name] = "***";
    } else {
      out[name] = v;
    }
  }
  return out;
}

}  // namespace zeltra::dorozaraz
