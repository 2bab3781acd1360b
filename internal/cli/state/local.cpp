/*
 * Turns one YAML state file into an ordered list of declarations and a merged variable map, and
 * prints one or the other. Both commands go through CompileLocal, whose result feeds FormatCompile
 * or FormatVars, so printing variables also fails when the file does not validate or resolve. Each
 * command owns its flag values through a shared pointer held by its run closure, and reads the
 * output format from the group's globals when it runs. Errors are returned before anything is
 * written, so a failed run prints no partial result.
 */
#include "internal/cli/state/local.h"

#include <ostream>

#include "internal/statemgmt/module.h"
#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/render.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/validate.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::cli::state {

using statemgmt::DeclarationPtr;
using textfmt::Errorf;
using textfmt::Sprintf;

// The command keeps pointers into flags and fills them when it parses its arguments, so flags must
// live at least as long as that.
void RegisterLocalFlags(command::Command& cmd, LocalFlags* flags) {
  cmd.Flags().StringSliceVar(&flags->Variables, "variable", "", {}, "variable override (key=value); repeatable");
  cmd.Flags().StringSliceVar(&flags->Facts, "fact", "", {}, "agent fact (key=value); repeatable");
}

Result<std::optional<std::map<std::string, std::string>>> ParseKeyValues(const std::vector<std::string>& entries) {
  std::optional<std::map<std::string, std::string>> out;
  // Stays unset when no entry was given, which callers can tell apart from a map.
  if (entries.empty()) return out;
  out.emplace();
  for (const auto& e : entries) {
    // Only the first "=" splits: "a=b=c" gives key a with value "b=c", and "a=" gives a an empty
    // value. "=b" has its "=" at position 0 and is refused below.
    size_t eq = e.find('=');
    if (eq == std::string::npos) return Errorf("expected key=value, got %q", e);
    if (eq == 0) return Errorf("empty key in %q", e);
    (*out)[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

Result<InputYAML> ReadInputYAML(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("state: a YAML file is required");
  const std::string& path = args[0];
  auto data = yaml::ReadFile(path);
  if (!data.ok()) return Errorf("state: read %s: %w", path, data.error());
  // The base name is what follows the last slash: "states/web.yaml" gives "web.yaml", and a path
  // without a slash is kept whole.
  size_t slash = path.find_last_of('/');
  return InputYAML{std::move(*data), slash == std::string::npos ? path : path.substr(slash + 1)};
}

// The filter returns true for findings to keep. What remains can be judged without modules, and if
// nothing remains the result is the empty error, meaning success.
Error ValidateCompile(const statemgmt::StateFile& file) {
  statemgmt::Registry empty;
  // With no module registered every declaration has such a finding: they
  // are dropped as they are found, not kept and made into text first.
  statemgmt::ValidationError kept{statemgmt::Validator(&empty).Issues(
      &file, [](std::string_view field) { return field != "Module" && field != "State"; })};
  if (kept.issues.empty()) return {};
  return kept.ToError();
}

// The steps run in a fixed order and the first failure ends the compile. Flag errors get the
// flag's name in front, since both lists go through the same parser and would otherwise read
// alike.
Result<Compiled> CompileLocal(const std::vector<std::string>& args, const LocalFlags& flags) {
  ZELTRA_ASSIGN_OR_RETURN(InputYAML input, ReadInputYAML(args));
  auto vars = ParseKeyValues(flags.Variables);
  if (!vars.ok()) return Errorf("--variable: %w", vars.error());
  auto facts = ParseKeyValues(flags.Facts);
  if (!facts.ok()) return Errorf("--fact: %w", facts.error());

  ZELTRA_ASSIGN_OR_RETURN(statemgmt::StateFilePtr file, statemgmt::Parse(input.content));
  if (!file->includes.empty()) return Errorf("compile: includes not supported in v1.0; got %v", file->includes);
  // The outer value is the parse result and the inner optional tells whether any --variable was
  // given, hence the double dereference below.
  if (*vars) {
    if (!file->variables) file->variables.emplace();
    // Overrides go in before rendering, so the renderer receives the merged map. An override
    // replaces the file's value for the same key and is a string: "port=80" stores the text "80",
    // not a number.
    for (const auto& [k, v] : **vars) (*file->variables)[k] = value::Value(v);
  }
  // Stays empty without --fact; the renderer is handed a map either way.
  value::Map fact_map;
  if (*facts) {
    for (const auto& [k, v] : **facts) fact_map[k] = value::Value(v);
  }
  ZELTRA_ASSIGN_OR_RETURN(statemgmt::StateFilePtr rendered, statemgmt::NewRenderer().RenderStateFile(file, fact_map));
  // Validation sees the rendered declarations, not the templates, and comes before the resolver
  // orders them.
  ZELTRA_TRY(ValidateCompile(*rendered));
  ZELTRA_ASSIGN_OR_RETURN(auto order, statemgmt::Resolver().Resolve(rendered.get()));
  // The variables are taken from the rendered file and not from the parsed one.
  return Compiled{std::move(order), rendered->variables};
}

std::string ParamSummary(const value::Map& params) {
  std::string s;
  // Walks the fixed key list and not the map, so the output order follows that list and other
  // parameters are left out.
  for (auto key : statemgmt::kRequisiteKeys) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    if (!s.empty()) s += ' ';
    s += Sprintf("%s=%v", key, it->second);
  }
  return s;
}

namespace {

json::EncodeOptions PlainJSON() {
  json::EncodeOptions o;
  o.escape_html = false;
  return o;
}

}  // namespace

std::string FormatCompile(const std::string& format, const std::vector<DeclarationPtr>& decls) {
  if (format == "json") {
    // Returns before the writer starts, which would otherwise produce an empty array.
    if (decls.empty()) return "null\n";
    json::Writer w(PlainJSON());
    w.BeginArray();
    for (const auto& d : decls) {
      w.BeginObject();
      w.Key("ID").String(d->id);
      w.Key("Module").String(d->module);
      w.Key("State").String(d->state);
      w.Key("Name").String(d->name);
      w.Key("Params").Value(value::Value(d->params));
      w.EndObject();
    }
    w.EndArray();
    return w.Finish() + "\n";
  }
  std::string out;
  for (size_t i = 0; i < decls.size(); ++i) {
    const auto& d = decls[i];
    // Numbers start at 1. An id "web" is padded with 29 spaces to 32 columns, and a longer id is
    // not cut but pushes the rest of the line right.
    out += Sprintf("%d. %-32s state=%-12s", i + 1, d->id, d->state);
    if (!d->params.empty()) out += " " + ParamSummary(d->params);
    out += "\n";
  }
  return out;
}

Result<std::string> FormatVars(const std::string& format, const std::optional<value::Map>& vars,
                               const std::string& key) {
  if (!key.empty()) {
    // A pointer tells a missing variable from one that is present with a null value; only the
    // missing one is an error.
    const value::Value* v = nullptr;
    if (vars) {
      auto it = vars->find(key);
      if (it != vars->end()) v = &it->second;
    }
    if (v == nullptr) return Errorf("state: variable %q not found", key);
    if (format == "json") {
      ZELTRA_ASSIGN_OR_RETURN(std::string text, json::Encode(*v, PlainJSON()));
      return text + "\n";
    }
    return textfmt::FormatValue(*v) + "\n";
  }
  if (format == "json") {
    // No map at all prints null, while a map that is present but empty goes to the encoder. In
    // text form both print nothing.
    if (!vars) return std::string("null\n");
    ZELTRA_ASSIGN_OR_RETURN(std::string text, json::Encode(value::Value(*vars), PlainJSON()));
    return text + "\n";
  }
  std::string out;
  if (vars) {
    for (const auto& [k, v] : *vars) out += Sprintf("%s=%v\n", k, v);
  }
  return out;
}

std::unique_ptr<command::Command> NewCompileCommand(const std::shared_ptr<GroupGlobals>& globals) {
  auto cmd = std::make_unique<command::Command>("compile <file>",
                                                "Compile a YAML state file locally (Parse → Render → Validate → Resolve)");
  cmd->long_desc =
      "Runs the full client-side pipeline and prints the ordered declaration list. Does not contact the server. "
      "Useful for verifying require chains and templating before submission.";
  cmd->args = command::ExactArgs(1);
  // Shared because the flag parser holds only a raw pointer to it. The closure stored in the
  // command keeps it alive as long as the command may run.
  auto flags = std::make_shared<LocalFlags>();
  RegisterLocalFlags(*cmd, flags.get());
  cmd->run = [globals, flags](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Compiled compiled, CompileLocal(args, *flags));
    c.out() << FormatCompile(globals->Output, compiled.declarations);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> NewVarsCommand(const std::shared_ptr<GroupGlobals>& globals) {
  auto vars = std::make_unique<command::Command>("vars", "Inspect compiled-state variables");
  auto get = std::make_unique<command::Command>("get <file> [<key>]",
                                                "Print the merged Variables map (or one value when a key is given)");
  get->long_desc =
      "Runs the client-side compile pipeline up to render and prints sf.Variables. Provide a key to print just that "
      "value (suitable for piping into other tools).";
  get->args = command::MinimumNArgs(1);
  auto flags = std::make_shared<LocalFlags>();
  RegisterLocalFlags(*get, flags.get());
  get->run = [globals, flags](command::Command& c, const command::Args& args) -> Error {
    // Only the file is passed on; the second argument is the key.
    ZELTRA_ASSIGN_OR_RETURN(Compiled compiled, CompileLocal({args[0]}, *flags));
    ZELTRA_ASSIGN_OR_RETURN(std::string text,
                            FormatVars(globals->Output, compiled.variables, args.size() > 1 ? args[1] : ""));
    c.out() << text;
    return {};
  };
  vars->AddCommand(std::move(get));
  return vars;
}

void AddLocalCommands(command::Command& group, const std::shared_ptr<GroupGlobals>& globals) {
  group.AddCommand(NewCompileCommand(globals));
  group.AddCommand(NewVarsCommand(globals));
}

}  // namespace zeltra::cli::state
