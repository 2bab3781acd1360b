/*
 * Loads one policy source file into an engine built for the run and evaluates it in-process. Both
 * commands go through TransientEngine, which reads the file, settles its type, registers it under
 * a fixed ID and returns the engine with that ID. The eval path then parses --input and renders
 * the result as text or JSON; the validate path evaluates an input that holds just a timestamp and
 * lets ValidationVerdict sort the outcome. A DENY is a successful evaluation on both paths, so
 * errors are left for runs that could not finish.
 */
#include "internal/cli/policy/local.h"

#include "internal/cli/cpclient/cpclient.h"
#include "internal/policy/builtin.h"
#include "internal/policy/builtin_settings.h"
#include "internal/policy/cel.h"
#include "internal/policy/rego.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::policy {

namespace engine = ::zeltra::policy;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Leads the message for a bad output format, as in policy: invalid --output "yaml".
constexpr char kPrefix[] = "policy";

// The engine's words for a JSON kind ("list", not "array"), so the
// messages of --input read like the rule settings'.
using engine::JSONKind;

// Absent and null both give nullopt, while {} gives an engaged, empty map, so the two stay
// distinguishable in the input.
Result<std::optional<value::Map>> ObjectField(const value::Map& doc, std::string_view key) {
  const value::Value* v = value::FindFold(doc, key);
  if (v == nullptr || v->is_null()) return std::optional<value::Map>();
  if (!v->is_map()) return Errorf("%q: want an object, got %s", key, JSONKind(*v));
  return std::optional<value::Map>(v->as_map());
}

// Absent, null and "" all come back as the empty string; unlike ObjectField, the caller cannot
// tell them apart.
Result<std::string> StringField(const value::Map& doc, std::string_view key) {
  const value::Value* v = value::FindFold(doc, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("%q: want a string, got %s", key, JSONKind(*v));
  return v->as_string();
}

struct Transient {
  std::shared_ptr<const engine::Engine> engine;
  std::string id;
};

// One policy table holding the file's policy, and an engine with the three
// evaluators.
Result<Transient> TransientEngine(const std::string& path, const std::string& type_flag) {
  // The read comes before type detection, so a missing file is reported as a read error even when
  // its extension is unknown too.
  auto code = fsutil::ReadNamedInput(path);
  if (!code.ok()) return Errorf("read %s: %w", path, code.error());
  ZELTRA_ASSIGN_OR_RETURN(audit::PolicyType type, DetectType(path, type_flag));
  engine::Policy p;
  p.ID = kTransientID;
  p.Name = pathutil::Base(path);
  p.Type = type;
  p.Category = engine::kCategoryCustom;
  p.Severity = audit::Severity::High;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = *std::move(code);
  p.Enabled = true;
  auto reg = std::make_shared<engine::Registry>();
  // Registration refuses a blank source but does not compile: "resource.kind ==" passes here and
  // fails later, in Evaluate.
  if (Error err = reg->RegisterPolicy(p)) return Errorf("invalid policy shape: %w", err);
  ZELTRA_ASSIGN_OR_RETURN(
      auto eng,
      engine::NewEngine(
          reg, {
                   engine::WithEvaluator(audit::kPolicyTypeOPA, engine::NewOPAEvaluator()),
                   engine::WithEvaluator(audit::kPolicyTypeCEL, std::make_shared<engine::CELEvaluator>()),
                   engine::WithEvaluator(audit::kPolicyTypeBuiltin, std::make_shared<engine::BuiltinEvaluator>()),
               }));
  // The ID must equal p.ID above, since Evaluate looks the policy up by it.
  return Transient{std::move(eng), kTransientID};
}

// An empty string means the flag was not given, for both fields.
struct EvalFlags {
  std::string input, type;
};

Error RunEval(command::Command& cmd, const GroupGlobals& globals, const std::string& path, const EvalFlags& f) {
  // Checked first, so a bad -o fails before any file is read.
  ZELTRA_TRY(cpclient::ValidateOutput(kPrefix, globals.Output));
  ZELTRA_ASSIGN_OR_RETURN(Transient t, TransientEngine(path, f.type));
  timeutil::Time now = timeutil::Time::NowUTC();
  engine::EvaluationInput input;
  if (!f.input.empty()) {
    auto text = fsutil::ReadNamedInput(f.input);
    if (!text.ok()) return Errorf("read --input %s: %w", f.input, text.error());
    // Syntax errors and wrongly typed fields both return here and share the prefix below.
    auto parsed = ParseLocalInput(*text);
    if (!parsed.ok()) return Errorf("--input is not valid JSON: %w", parsed.error());
    input = *std::move(parsed);
  }
  // Zero after parsing covers a run without --input, a null document and a missing timestamp. The
  // fallback has to follow the parse, which replaces the whole input.
  if (input.Timestamp.IsZero()) input.Timestamp = now;
  auto r = t.engine->Evaluate(cmd.context(), t.id, input);
  if (!r.ok()) return Errorf("evaluation failed: %w", r.error());
  // ValidateOutput has already refused formats other than table and json, so the fall-through
  // below is the table.
  if (globals.Output == "json") {
    ZELTRA_ASSIGN_OR_RETURN(std::string line, ResultJSON(*r));
    return cpclient::WriteText(cmd.out(), line + "\n");
  }
  return cpclient::WriteText(cmd.out(), ResultText(*r));
}

// Compiling happens inside Evaluate, so validate has to run the policy to check it. The verdict
// itself is dropped: a policy that denies is still valid.
Error RunValidate(command::Command& cmd, const std::string& path, const std::string& type_flag) {
  ZELTRA_ASSIGN_OR_RETURN(Transient t, TransientEngine(path, type_flag));
  // Resource stays unset, so a CEL policy that reads resource.kind without a has() guard fails
  // here and is reported as invalid.
  engine::EvaluationInput input;
  input.Timestamp = timeutil::Time::NowUTC();
  ZELTRA_TRY(ValidationVerdict(t.engine->Evaluate(cmd.context(), t.id, input)));
  return cpclient::WriteText(cmd.out(), "valid\n");
}

constexpr char kTypeHelp[] = "force policy type: opa | cel | builtin";

}  // namespace

Error ValidationVerdict(const Result<engine::EvaluationResult>& r) {
  if (r.ok()) return {};
  // Limit errors arrive wrapped in ErrInvalidPolicy as well, so that test alone would blame the
  // policy for running out of memory or time. IsResourceLimit separates the two.
  if (r.error().Is(engine::ErrInvalidPolicy) && !engine::IsResourceLimit(r.error())) {
    return Errorf("invalid: %w", r.error());
  }
  // Not a fault of the policy (the engine's own failure, or a limit of the
  // evaluation such as its deadline or memory): the check did not run to
  // its end, so it did not pass.
  return Errorf("evaluation failed: %w", r.error());
}

Result<audit::PolicyType> DetectType(std::string_view path, std::string_view type_flag) {
  // Only a truly empty flag falls back to the extension; a flag of two spaces is parsed and
  // refused.
  if (!type_flag.empty()) {
    auto t = audit::ParsePolicyType(type_flag);
    if (t.ok() && t->IsKnown()) return *t;
    return Errorf("--type %q is not opa|cel|builtin", type_flag);
  }
  // Cutting at the last slash keeps dots in directories out of it: "dir.old/policy" leaves
  // "policy", which has no extension, instead of ".old/policy".
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : strutil::ToLowerUnicode(last.substr(dot));
  if (ext == ".rego") return audit::kPolicyTypeOPA;
  if (ext == ".cel") return audit::kPolicyTypeCEL;
  if (ext == ".json") return audit::kPolicyTypeBuiltin;
  return Errorf("cannot infer policy type from %q; pass --type opa|cel|builtin", pathutil::Base(path));
}

Result<engine::EvaluationInput> ParseLocalInput(std::string_view text) {
  // Numbers are decoded as floats, so {"n":1} reaches the policy as 1.0 and not as an integer.
  ZELTRA_ASSIGN_OR_RETURN(value::Value doc, json::Decode(text, {.numbers_as_float = true}));
  engine::EvaluationInput in;
  if (doc.is_null()) return in;
  if (!doc.is_map()) return Errorf("want a JSON object, got %s", JSONKind(doc));
  const value::Map& m = doc.as_map();
  // Fields are checked in this order and the first bad one ends the parse, so a document with
  // several mistakes reports one at a time.
  ZELTRA_ASSIGN_OR_RETURN(in.Resource, ObjectField(m, "resource"));
  ZELTRA_ASSIGN_OR_RETURN(in.Action, StringField(m, "action"));
  ZELTRA_ASSIGN_OR_RETURN(in.User, StringField(m, "user"));
  ZELTRA_ASSIGN_OR_RETURN(in.Context, ObjectField(m, "context"));
  const value::Value* ts = value::FindFold(m, "timestamp");
  if (ts != nullptr && !ts->is_null()) {
    if (!ts->is_string()) return Errorf("%q: want an RFC 3339 string, got %s", "timestamp", JSONKind(*ts));
    auto t = timeutil::ParseRFC3339(ts->as_string());
    if (!t.ok()) return Errorf("%q: %w", "timestamp", t.error());
    in.Timestamp = *t;
  }
  return in;
}

Result<std::string> ResultJSON(const engine::EvaluationResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("PolicyID").String(r.PolicyID);
  w.Key("PolicyName").String(r.PolicyName);
  w.Key("Allowed").Bool(r.Allowed);
  w.Key("Violations");
  // An empty list is written as null, not [], and readers of the JSON must expect that.
  if (r.Violations.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const audit::Violation& v : r.Violations) {
      // The violation is already JSON text, so it goes in raw; String would quote it a second
      // time.
      ZELTRA_ASSIGN_OR_RETURN(std::string one, audit::MarshalJSON(v));
      w.Raw(one);
    }
    w.EndArray();
  }
  w.Key("Warnings");
  if (r.Warnings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& s : r.Warnings) w.String(s);
    w.EndArray();
  }
  w.Key("Message").String(r.Message);
  w.Key("Duration").Int(r.Duration.count());
  w.Key("EvaluatedAt").String(r.EvaluatedAt.UTC().FormatRFC3339Nano());
  w.EndObject();
  return w.Finish();
}

// Message and a violation's Path are left out of this form and appear only in the JSON.
std::string ResultText(const engine::EvaluationResult& r) {
  // The file name and what the policy says reach a terminal: control
  // characters in them arrive quoted.
  using textfmt::Printable;
  std::string out = Sprintf("%s  (policy %s, %s)\n", r.Allowed ? "ALLOW" : "DENY", Printable(r.PolicyName),
                            duration::Format(r.Duration));
  for (const audit::Violation& v : r.Violations) {
    out += Sprintf("  - [%s] %s: %s\n", v.Severity.String(), Printable(v.Rule), Printable(v.Message));
  }
  for (const std::string& w : r.Warnings) out += Sprintf("  ! warning: %s\n", Printable(w));
  return out;
}

std::unique_ptr<command::Command> NewEvalCommand(std::shared_ptr<const GroupGlobals> globals) {
  auto cmd =
      std::make_unique<command::Command>("eval <policy-file>", "Evaluate a policy source file locally (no server)");
  cmd->long_desc =
      "Read an OPA Rego / CEL / Builtin-JSON policy file and run it in-process against the --input document. "
      "A policy-authoring + CI tool \u2014 does not contact zeltra-server. Type is inferred from the extension "
      "(.rego/.cel/.json) or forced via --type.";
  cmd->args = command::ExactArgs(1);
  // The flag parser keeps raw pointers into this object and writes them after this function has
  // returned. The run callback's captured copy keeps it alive until then; a local variable would
  // dangle.
  auto f = std::make_shared<EvalFlags>();
  cmd->Flags().StringVar(&f->input, "input", "", "", "JSON file with {resource,action,user,context,timestamp}");
  cmd->Flags().StringVar(&f->type, "type", "", "", kTypeHelp);
  // ExactArgs(1) above is what guarantees that args[0] exists.
  cmd->run = [globals, f](command::Command& c, const command::Args& args) { return RunEval(c, *globals, args[0], *f); };
  return cmd;
}

// Takes no globals, so -o has no effect on validate, not even when its value is one that eval
// refuses.
std::unique_ptr<command::Command> NewValidateCommand() {
  auto cmd = std::make_unique<command::Command>("validate <policy-file>",
                                                "Compile-check a policy source file locally (no server)");
  cmd->long_desc =
      "Parse + compile an OPA Rego / CEL / Builtin-JSON policy file and report syntax / config errors. Exit "
      "non-zero on a compile error so it fits CI gates. Does not contact zeltra-server.";
  cmd->args = command::ExactArgs(1);
  auto type = std::make_shared<std::string>();
  cmd->Flags().StringVar(type.get(), "type", "", "", kTypeHelp);
  cmd->run = [type](command::Command& c, const command::Args& args) { return RunValidate(c, args[0], *type); };
  return cmd;
}

}  // namespace zeltra::cli::policy
