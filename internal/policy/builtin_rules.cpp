/*
 * Turns rule settings into functions that judge one input. Each builder here reads and checks its
 * settings first and returns an error if they are unusable; otherwise it returns a lambda that
 * holds copies of them, reads the input through the shared helpers and returns its findings, an
 * empty list meaning the input passes. The table at the end ties rule names to builders. The
 * lambdas keep the name as a view, so it must point to text that outlives the rule, as the
 * literals in the table do.
 */
#include "internal/policy/builtin_rules.h"

#include <cstdlib>
#include <iostream>
#include <set>
#include <utility>

#include "pkg/glob/glob.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;
using textfmt::Sprintf;
using Violations = std::vector<audit::Violation>;

// The name is copied into the violation, which therefore does not depend on the view passed in.
audit::Violation Finding(std::string_view name, audit::Severity severity, std::string message, std::string path,
                         std::string expected, std::string actual) {
  return audit::Violation{.Rule = std::string(name),
                          .Message = std::move(message),
                          .Severity = severity,
                          .Path = std::move(path),
                          .Expected = std::move(expected),
                          .Actual = std::move(actual),
                          .Remediation = ""};
}

namespace {

// Handed out by reference wherever a map is absent, so it has to outlive the callers' use of it; a
// local map would leave them with a dangling reference.
const value::Map kEmptyMap;

// The reference points into the optional itself when it is set, so it is valid only as long as the
// input is.
const value::Map& MapOf(const std::optional<value::Map>& m) { return m ? *m : kEmptyMap; }

// An absent key gives a null pointer, but a key whose value is null gives a pointer to that value.
// Callers therefore test both the pointer and the kind of value.
const value::Value* Entry(const value::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The resource's "labels" when it is an object; otherwise no labels.
const value::Map& Labels(const EvaluationInput& in) {
  const value::Value* l = Entry(MapOf(in.Resource), "labels");
  return l != nullptr && l->is_map() ? l->as_map() : kEmptyMap;
}

// A string value, or "" for anything else (absent included).
std::string Text(const value::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

// Any text other than "context" selects the resource, and the builders accept it without an error.
bool IsContext(std::string_view source) { return strutil::ToLowerUnicode(source) == "context"; }

// The input's context when `source` says "context" in any case, else the
// resource.
const value::Map& SourceMap(const EvaluationInput& in, std::string_view source) {
  return IsContext(source) ? MapOf(in.Context) : MapOf(in.Resource);
}

// true, a number equal to 1, or "1", "yes", "true" (trimmed, any case).
bool StrictTruthy(const value::Value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  // Only 1 counts as set; 2 or -1 does not.
  if (v->is_number()) return v->number() == 1;
  if (v->is_string()) {
    // Trimming and lowering come first, so " Yes " is compared as "yes".
    std::string s = strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(v->as_string()));
    return s == "1" || s == "yes" || s == "true";
  }
  // Null, lists and objects count as not set.
  return false;
}

// Text made up only of white space counts as blank, so a label of three spaces is treated as
// missing.
bool Blank(const std::string& s) { return strutil::TrimSpaceUnicode(s).empty(); }

// The comparison is exact, with no trimming or case folding: "Prod" does not match an allowed
// "prod".
bool OneOf(const std::vector<std::string>& allowed, const std::string& v) {
  for (const std::string& a : allowed) {
    if (a == v) return true;
  }
  return false;
}

std::string JoinBar(const std::vector<std::string>& v) { return strutil::Join(v, "|"); }

// ---- the rules ----

Result<CompiledRule> BuildRequireLabels(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> keys, s.Strings("keys"));
  // With no keys the loop below would never run and the rule would pass every input, so an empty
  // list is refused at build time.
  if (keys.empty()) return Error::New("require-labels needs a non-empty \"keys\"");
  return CompiledRule([name, keys](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    const value::Map& labels = Labels(in);
    for (const std::string& k : keys) {
      const value::Value* v = Entry(labels, k);
      // A label that is present but not a string falls through and is reported like a missing one.
      // Each key is judged separately, so an input lacking two of the labels gets two findings.
      if (v != nullptr && v->is_string() && !Blank(v->as_string())) continue;
      out.push_back(Finding(name, sev, Sprintf("required label %q is missing or empty", k), "resource.labels." + k,
                            "non-empty", ""));
    }
    return out;
  });
}

Result<CompiledRule> BuildRequireOwner(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field", "owner"));
  return CompiledRule([name, field](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // Text turns an absent or non-string label into "", so this one test covers missing, wrongly
    // typed and blank owners.
    if (Blank(Text(Entry(Labels(in), field)))) {
      out.push_back(Finding(name, sev, Sprintf("required owner label %q is missing or empty", field),
                            "resource.labels." + field, "non-empty", ""));
    }
    return out;
  });
}

Result<CompiledRule> BuildAllowedEnvironments(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field", "env"));
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> allowed, s.Strings("allowed"));
  // Nothing matches an empty list, so such a rule would refuse every input.
  if (allowed.empty()) return Error::New("allowed-environments needs a non-empty \"allowed\"");
  return CompiledRule([name, field, allowed](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // A missing or non-string label is judged as "" and is refused unless the list itself contains
    // an empty string. With allowed "dev" and "prod", a resource without the label gives the
    // message: environment "" is not allowed.
    std::string env = Text(Entry(Labels(in), field));
    if (!OneOf(allowed, env)) {
      out.push_back(Finding(name, sev, Sprintf("environment %q is not allowed", env), "resource.labels." + field,
                            JoinBar(allowed), env));
    }
    return out;
  });
}

// allowed-actions and allowed-users: one input field against a list.
template <class Pick>
Result<CompiledRule> BuildAllowedList(std::string_view name, const RuleSettings& s, const char* what, const char* path,
                                      Pick pick) {
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> allowed, s.Strings("allowed"));
  if (allowed.empty()) return Errorf("%s needs a non-empty \"allowed\"", name);
  // The arguments what and path are captured as bare pointers, so callers must pass string
  // literals or other text that outlives the rule.
  return CompiledRule([name, allowed, what, path, pick](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // Refers to the string inside the input, which is fine because v is used only during this call
    // and the finding takes a copy.
    const std::string& v = pick(in);
    if (!OneOf(allowed, v)) {
      out.push_back(Finding(name, sev, Sprintf("%s %q is not allowed", what, v), path, JoinBar(allowed), v));
    }
    return out;
  });
}

Result<CompiledRule> BuildAllowedActions(std::string_view name, const RuleSettings& s) {
  return BuildAllowedList(name, s, "action", "action",
                          [](const EvaluationInput& in) -> const std::string& { return in.Action; });
}

Result<CompiledRule> BuildAllowedUsers(std::string_view name, const RuleSettings& s) {
  return BuildAllowedList(name, s, "user", "user",
                          [](const EvaluationInput& in) -> const std::string& { return in.User; });
}

Result<CompiledRule> BuildDenyPrivileged(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field", "privileged"));
  ZELTRA_ASSIGN_OR_RETURN(std::string source, s.String("source"));
  return CompiledRule([name, field, source](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // An absent flag is not truthy and so passes. In require-approval the same absence is the
    // violation.
    if (StrictTruthy(Entry(SourceMap(in, source), field))) {
      // The actual value is given as "true" however the flag was written, so a flag of 1 or "yes"
      // is reported the same way.
      out.push_back(Finding(name, sev, Sprintf("privileged flag %q is set", field), field, "false", "true"));
    }
    return out;
  });
}

Result<CompiledRule> BuildNoRootExecution(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field"));
  ZELTRA_ASSIGN_OR_RETURN(std::string source, s.String("source"));
  return CompiledRule([name, field, source](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // The input's user is judged unless a field is configured and holds a string, which then takes
    // its place. A missing field or a value of another kind leaves the user as the subject.
    std::string subject = in.User;
    if (!field.empty()) {
      const value::Value* v = Entry(SourceMap(in, source), field);
      if (v != nullptr && v->is_string()) subject = v->as_string();
    }
    // On Unix, 0 is the user ID of root, so the text "0" is refused as well as the name.
    if (subject == "root" || subject == "0") {
      out.push_back(Finding(name, sev, "execution as root is not permitted", "user", "non-root", subject));
    }
    return out;
  });
}

Result<CompiledRule> BuildRequireApproval(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field", "approved"));
  ZELTRA_ASSIGN_OR_RETURN(std::string source, s.String("source", "context"));
  return CompiledRule([name, field, source](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // An absent context, an absent flag and a flag that is not truthy all end here as the same
    // violation.
    if (!StrictTruthy(Entry(SourceMap(in, source), field))) {
      out.push_back(
          Finding(name, sev, Sprintf("approval flag %q is not set", field), source + "." + field, "true", ""));
    }
    return out;
  });
}

Result<CompiledRule> BuildMaxConcurrent(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field", "concurrent"));
  ZELTRA_ASSIGN_OR_RETURN(double max, s.Number("max"));
  ZELTRA_ASSIGN_OR_RETURN(std::string source, s.String("source", "context"));
  return CompiledRule([name, field, max, source](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    const value::Value* v = Entry(SourceMap(in, source), field);
    std::string path = source + "." + field;
    // A count that cannot be read is a violation and not a pass. The limit itself is allowed: with
    // max 5, a count of 5 passes, while 6 gives "concurrency 6 exceeds max 5" with "<=5" expected.
    if (v == nullptr || !v->is_number()) {
      out.push_back(Finding(name, sev, Sprintf("field %q is missing or not numeric", field), path, "numeric", ""));
    } else if (v->number() > max) {
      out.push_back(Finding(name, sev, Sprintf("concurrency %g exceeds max %g", v->number(), max), path,
                            Sprintf("<=%g", max), Sprintf("%g", v->number())));
    }
    return out;
  });
}

Result<CompiledRule> BuildResourceQuota(std::string_view name, const RuleSettings& s) {
  ZELTRA_ASSIGN_OR_RETURN(std::string field, s.String("field"));
  ZELTRA_ASSIGN_OR_RETURN(double max, s.Number("max"));
  // Checked after both settings are read, so a "max" of the wrong type is reported before a
  // missing field.
  if (field.empty()) return Error::New("resource-quota needs a \"field\"");
  return CompiledRule([name, field, max](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    const value::Value* v = Entry(MapOf(in.Resource), field);
    std::string path = "resource." + field;
    // Text is not converted, so a value of "10" in quotes counts as not numeric. As in
    // max-concurrent, a value equal to the limit passes.
    if (v == nullptr || !v->is_number()) {
      out.push_back(
          Finding(name, sev, Sprintf("resource field %q is missing or not numeric", field), path, "numeric", ""));
    } else if (v->number() > max) {
      out.push_back(Finding(name, sev, Sprintf("%s %g exceeds quota %g", field, v->number(), max), path,
                            Sprintf("<=%g", max), Sprintf("%g", v->number())));
    }
    return out;
  });
}

// pattern-allow and pattern-deny: the resource field's text against globs.
Result<std::vector<glob::Glob>> BuildPatterns(std::string_view name, const RuleSettings& s, std::string* field) {
  // The field name goes out through the pointer because the return value carries the globs. It may
  // already be written when a later step fails, so callers use it only on success.
  ZELTRA_ASSIGN_OR_RETURN(*field, s.String("field"));
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> patterns, s.Strings("patterns"));
  if (field->empty()) return Errorf("%s needs a \"field\"", name);
  if (patterns.empty()) return Errorf("%s needs a non-empty \"patterns\"", name);
  std::vector<glob::Glob> globs;
  for (const std::string& p : patterns) {
    // Compiling the globs here makes a bad pattern an error of the build and leaves only matching
    // for evaluation. The first bad pattern ends the build.
    auto g = glob::Glob::Compile(p);
    if (!g.ok()) return Errorf("%s: bad glob %q: %v", name, p, g.error());
    globs.push_back(*std::move(g));
  }
  return globs;
}

Result<CompiledRule> BuildPatternAllow(std::string_view name, const RuleSettings& s) {
  std::string field;
  ZELTRA_ASSIGN_OR_RETURN(std::vector<glob::Glob> globs, BuildPatterns(name, s, &field));
  return CompiledRule([name, field, globs](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    // An absent or non-string field is matched as "", so the patterns decide whether it passes.
    std::string v = Text(Entry(MapOf(in.Resource), field));
    for (const glob::Glob& g : globs) {
      // One matching pattern is enough; the violation below is reached only when none matches.
      if (g.Match(v)) return out;
    }
    out.push_back(Finding(name, sev, Sprintf("%q matches no allowed pattern", v), "resource." + field,
                          "match an allowed pattern", v));
    return out;
  });
}

Result<CompiledRule> BuildPatternDeny(std::string_view name, const RuleSettings& s) {
  std::string field;
  ZELTRA_ASSIGN_OR_RETURN(std::vector<glob::Glob> globs, BuildPatterns(name, s, &field));
  return CompiledRule([name, field, globs](const EvaluationInput& in, audit::Severity sev) {
    Violations out;
    std::string v = Text(Entry(MapOf(in.Resource), field));
    for (const glob::Glob& g : globs) {
      // Patterns are tried in the order given until one matches.
      if (!g.Match(v)) continue;
      out.push_back(Finding(name, sev, Sprintf("%q matches a denied pattern", v), "resource." + field,
                            "match no denied pattern", v));
      // One violation is enough for the value, even if further patterns would match it too.
      break;
    }
    return out;
  });
}

// A rule can be named in a policy only if it is listed here, and BuiltinRuleNames returns the
// names in this order. The names are matched exactly, so changing one makes documents that use the
// old spelling fail to compile.
constexpr RuleEntry kRules[] = {
    {"require-labels", BuildRequireLabels},
    {"require-owner", BuildRequireOwner},
    {"allowed-environments", BuildAllowedEnvironments},
    {"allowed-actions", BuildAllowedActions},
    {"deny-privileged", BuildDenyPrivileged},
    {"allowed-users", BuildAllowedUsers},
    {"time-window", BuildTimeWindow},
    {"no-root-execution", BuildNoRootExecution},
    {"require-approval", BuildRequireApproval},
    {"max-concurrent", BuildMaxConcurrent},
    {"resource-quota", BuildResourceQuota},
    {"pattern-allow", BuildPatternAllow},
    {"pattern-deny", BuildPatternDeny},
};

// The lookup by name takes the first match, so a second entry with the same name could never be
// chosen; the program stops instead of running with it. The insert reports false in its second
// member when the name is already in the set.
bool CheckTable() {
  std::set<std::string_view> seen;
  for (const RuleEntry& e : kRules) {
    if (!seen.insert(e.name).second) {
      std::cerr << "policy: built-in rule " << e.name << " is listed twice\n";
      std::abort();
    }
  }
  return true;
}

}  // namespace

std::span<const RuleEntry> RuleTable() {
  // A static local is initialized once, even when several threads make the first call together, so
  // the check runs a single time and later calls skip it.
  static const bool checked = CheckTable();
  (void)checked;
  // The span refers to an array with static storage, so it stays valid for the whole run.
  return kRules;
}

}  // namespace zeltra::policy
