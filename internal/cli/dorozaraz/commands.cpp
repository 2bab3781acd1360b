/*
 * Builds the blueprint command tree and carries out validate, lint, info, apply, rollback and
 * applied. Each builder returns a command whose run function loads a manifest, takes the engine
 * from Deps, or both, then prints to the command's streams and hands failures back as an Error.
 * The three engine commands hold copies of one Deps, so they work on the same executor and the
 * same store of runs. NewCommand without arguments sets up a local executor first and then builds
 * the same tree.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/dorozaraz/internal.h"
#include "internal/cli/program.h"
#include "internal/runbook/executor.h"
#include "internal/runbook/steps/steps.h"
#include "internal/statemgmt/stdlib/stdlib.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::dorozaraz {

using textfmt::Errorf;
using textfmt::Printable;
using textfmt::Sprintf;

// Every text a blueprint supplies (a description, a path, a parameter,
// feature or output name, a rendered output) is shown through Printable:
// as it is when it prints, quoted when it holds a control character.

namespace {

const char* kRemoteMessage =
    "zeltra-blueprint: remote/distributed apply not configured (see ROADMAP: Remote / distributed blueprint apply "
    "wiring)";

context::Context withContext(const command::Command& cmd) { return cmd.context(); }

Result<dz::Manifest> loadManifest(const std::vector<std::string>& args) { return dz::Load(internal::ArgDir(args)); }

// Keeps the field visible when nothing is set: with only a default entrypoint, info prints
// "default=apply.yaml rollback=-".
std::string orDash(const std::string& s) { return s.empty() ? "-" : Printable(s); }

// Returns copies in a fixed order of phases, so callers may change the list without touching the
// manifest. A path used in two phases appears twice.
std::vector<std::string> allHooks(const dz::Manifest& m) {
  std::vector<std::string> out;
  for (const auto* l : {&m.Hooks.PreApply, &m.Hooks.PostApply, &m.Hooks.PreRollback, &m.Hooks.PostRollback}) {
    out.insert(out.end(), l->begin(), l->end());
  }
  return out;
}

std::vector<std::string> featureNames(const dz::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, _] : m.Features) out.push_back(Printable(name));
  return out;  // map order is ascending
}

// Not strutil::Join: an empty name (YAML allows the key "") sorts first and
// is left out without a separator, as the listing has always shown it.
std::string joinSortedKeys(const std::vector<std::string>& names) {
  // "(none)" stands for an empty list only. The names "", "a", "b" give "a, b": the separator is
  // added once out holds text, so the empty first name adds nothing.
  if (names.empty()) return "(none)";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string joinSortedParams(const dz::Manifest& m) {
  std::vector<std::string> names;
  for (const auto& [name, _] : m.Parameters) names.push_back(Printable(name));
  return joinSortedKeys(names);
}

// The name is passed in because rollback has no manifest to take it from. The run id in the first
// line is what rollback expects as its argument.
void printResult(std::ostream& out, const std::string& name, const dz::ApplyResult& r) {
  out << Sprintf("%s: %s (run %s)\n", name, r.Status, r.RunID);
  // A result may come without a report; the line of counts is then left out.
  if (r.Report) {
    out << Sprintf("declarations: total=%d changed=%d failed=%d\n", r.Report->total, r.Report->changed,
                   r.Report->failed);
  }
  for (const auto& [k, v] : r.Outputs) {
    // The value is turned into text by %v first, since Printable works on the finished text.
    out << Sprintf("output %s = %s\n", Printable(k), Printable(Sprintf("%v", v)));
  }
}

// A file (not a directory) exists at the blueprint path, inside the
// blueprint once its links are followed.
bool readableFile(const std::string& dir, const std::string& rel) {
  auto p = dz::ResolveBlueprintPath(dir, rel);
  // A path that does not resolve counts as a missing file, so lint lists it as one more problem
  // and goes on to the next.
  if (!p.ok()) return false;
  struct stat st {};
  return ::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::unique_ptr<command::Command> newValidate() {
  auto c = std::make_unique<command::Command>("validate [dir]", "Load and structurally validate a blueprint manifest");
  c->args = command::MaximumNArgs(1);
  c->run = [](command::Command& cmd, const command::Args& args) -> Error {
    // The checks are made by dz::Load; a failure returns from here with its error, so "ok" is
    // printed only for a manifest that loaded. Looking for the files it names is left to lint.
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, loadManifest(args));
    cmd.out() << Sprintf("ok: %s@%s\n", m.Metadata.Name, m.Metadata.Version);
    return {};
  };
  return c;
}

std::unique_ptr<command::Command> newLint() {
  auto c = std::make_unique<command::Command>("lint [dir]",
                                              "Validate the manifest and that every entrypoint file is present");
  c->args = command::MaximumNArgs(1);
  c->run = [](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, loadManifest(args));
    std::map<std::string, std::string> eps;
    // An empty default or rollback means that the manifest does not set it, which is not a problem
    // by itself.
    if (!m.Entrypoints.Default.empty()) eps["default"] = m.Entrypoints.Default;
    if (!m.Entrypoints.Rollback.empty()) eps["rollback"] = m.Entrypoints.Rollback;
    for (const auto& [name, path] : m.Entrypoints.Named) eps[name] = path;
    // Problems are collected instead of stopping at the first, so one run shows them all.
    std::vector<std::string> problems;
    for (const auto& [name, path] : eps) {
      if (!readableFile(m.SourcePath, path)) {
        problems.push_back(Sprintf("entrypoint %q → %s: not a readable file", name, Printable(path)));
      }
    }
    for (const std::string& h : allHooks(m)) {
      // %q already quotes the path, so Printable is not needed here.
      if (!readableFile(m.SourcePath, h)) problems.push_back(Sprintf("hook %q: not a readable file", h));
    }
    if (problems.empty()) {
      cmd.out() << Sprintf("lint ok: %s@%s\n", m.Metadata.Name, m.Metadata.Version);
      return {};
    }
    // Hooks were added by phase; sorting gives an order that does not depend on that, with
    // "entrypoint" lines ahead of "hook" lines. The details go to the error stream, and the
    // returned error carries only the count, such as "lint: 2 problem(s) in web".
    std::sort(problems.begin(), problems.end());
    for (const auto& p : problems) cmd.err() << "lint: " << p << "\n";
    return Errorf("lint: %d problem(s) in %s", static_cast<int>(problems.size()), m.Metadata.Name);
  };
  return c;
}

std::unique_ptr<command::Command> newInfo() {
  auto c = std::make_unique<command::Command>("info [dir]", "Print a summary of a blueprint manifest");
  c->args = command::MaximumNArgs(1);
  c->run = [](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, loadManifest(args));
    std::ostream& out = cmd.out();
    out << Sprintf("name:        %s\n", m.Metadata.Name);
    out << Sprintf("version:     %s\n", m.Metadata.Version);
    // Description and hooks are left out when empty, while entrypoints, parameters and features
    // keep their line and show "-" or "(none)".
    if (!m.Metadata.Description.empty()) out << Sprintf("description: %s\n", Printable(m.Metadata.Description));
    out << Sprintf("entrypoints: default=%s rollback=%s\n", orDash(m.Entrypoints.Default),
                   orDash(m.Entrypoints.Rollback));
    out << Sprintf("parameters:  %s\n", joinSortedParams(m));
    out << Sprintf("features:    %s\n", joinSortedKeys(featureNames(m)));
    auto hooks = allHooks(m);
    // Each path is made printable before the list is formatted as a whole with %v. allHooks gave
    // copies, so the manifest keeps its own text.
    for (std::string& h : hooks) h = Printable(h);
    if (!hooks.empty()) out << Sprintf("hooks:       %v\n", hooks);
    return {};
  };
  return c;
}

// Flag values as typed on the command line; params holds raw "key=value" words until ParseKV
// splits them.
struct ApplyFlags {
  std::vector<std::string> params, enable, disable;
  std::string as, entrypoint, target;
};

std::unique_ptr<command::Command> newApply(Deps deps) {
  auto c = std::make_unique<command::Command>("apply [dir]", "Apply a blueprint");
  c->args = command::MaximumNArgs(1);
  // Shared because the flags write through pointers into this object when the command line is
  // parsed, and run reads it later, both after this function has returned. The copy of f in the
  // lambda keeps it alive as long as the command.
  auto f = std::make_shared<ApplyFlags>();
  c->Flags().StringArrayVar(&f->params, "param", "", {}, "parameter key=value (repeatable)");
  c->Flags().StringArrayVar(&f->enable, "enable", "", {}, "feature to enable (repeatable)");
  c->Flags().StringArrayVar(&f->disable, "disable", "", {}, "feature to disable (repeatable)");
  c->Flags().StringVar(&f->as, "as", "", "", "multi-instance namespace");
  c->Flags().StringVar(&f->entrypoint, "entrypoint", "", "", "named entrypoint (default: entrypoints.default)");
  c->Flags().StringVar(&f->target, "target", "", "", "apply target (v1.0: local only)");
  c->run = [deps, f](command::Command& cmd, const command::Args& args) -> Error {
    // Tested before anything else, so a target that is not local gets this message even when no
    // engine is set or the directory has no manifest.
    if (!internal::LocalTarget(f->target)) return Error::New(kRemoteMessage);
    ZELTRA_ASSIGN_OR_RETURN(auto ex, deps.engine());
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, loadManifest(args));
    ZELTRA_ASSIGN_OR_RETURN(auto raw, internal::ParseKV(f->params));
    dz::ApplyReturn r = ex->Apply(withContext(cmd), m, raw, f->enable, f->disable, f->as, f->entrypoint);
    // Result and error are looked at separately: a run that ends with both prints its status and
    // counts first, and the error still decides the outcome.
    if (r.result) printResult(cmd.out(), m.Metadata.Name, *r.result);
    return r.error;
  };
  return c;
}

std::unique_ptr<command::Command> newRollback(Deps deps) {
  auto c = std::make_unique<command::Command>("rollback <run-id>", "Roll back a recorded blueprint apply");
  c->args = command::ExactArgs(1);
  // Needs only the run id; no blueprint directory is read here, and the printed name is the fixed
  // word "rollback".
  c->run = [deps](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto ex, deps.engine());
    dz::ApplyReturn r = ex->Rollback(withContext(cmd), args[0]);
    if (r.result) printResult(cmd.out(), "rollback", *r.result);
    return r.error;
  };
  return c;
}

std::unique_ptr<command::Command> newApplied(Deps deps) {
  auto c = std::make_unique<command::Command>("applied", "List recorded blueprint applies");
  c->args = command::NoArgs();
  c->run = [deps](command::Command& cmd, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto ex, deps.engine());
    // An executor without a store is treated like an empty one, not as an error.
    if (!ex->Store) {
      cmd.out() << "no applied runs\n";
      return {};
    }
    ZELTRA_ASSIGN_OR_RETURN(auto runs, ex->Store->List(withContext(cmd)));
    if (runs.empty()) {
      cmd.out() << "no applied runs\n";
      return {};
    }
    for (const auto& r : runs) {
      // Added only for runs that have a parent: a ParentID of "r1" ends the line with "
      // parent=r1".
      std::string parent = r.ParentID.empty() ? "" : " parent=" + r.ParentID;
      cmd.out() << Sprintf("%s  %s@%s  %s  %s%s\n", r.ID, r.Dorozaraz, r.Version, r.Status, Printable(r.Entrypoint),
                           parent);
    }
    return {};
  };
  return c;
}

}  // namespace

// Called when a command runs and not when the tree is built, so validate, lint and info work
// without an executor. The shared pointer it returns keeps the executor alive for the caller.
Result<std::shared_ptr<dz::Executor>> Deps::engine() const {
  if (!Executor) return Error::New("zeltra-blueprint: apply/rollback engine not configured");
  return Executor;
}

std::string internal::ArgDir(const std::vector<std::string>& args) { return args.empty() ? "." : args[0]; }

bool internal::LocalTarget(std::string_view t) {
  return t.empty() || t == "local" || t == "id:local" || t == "localhost";
}

// Splits at the first "=", so "a=b=c" gives key a with value "b=c", and "a=" gives an empty value.
// "a" and "=x" are errors, and one bad entry rejects the whole list. When a key is repeated, the
// last value wins.
Result<std::map<std::string, std::string>> internal::ParseKV(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) return Errorf("invalid --param %q: want key=value", v);
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto root = cli::NewPluginRoot({.Name = "zeltra-blueprint",
                                  .Short = "Zeltrane Core blueprint authoring + apply CLI",
                                  .Silence = cli::Silence::ErrorsAndUsage});
  root->AddCommand(newValidate());
  root->AddCommand(newLint());
  root->AddCommand(newInfo());
  // Each of these three gets its own copy of deps, but the copies point to the same executor.
  root->AddCommand(newApply(deps));
  root->AddCommand(newRollback(deps));
  root->AddCommand(newApplied(deps));
  internal::AddAuthoringCommands(*root);
  return root;
}

// Fills both registries before the parts that use them are made. The first refusal returns its
// error, so a caller never gets an executor with only some of its modules or steps.
Result<std::shared_ptr<dz::Executor>> LocalExecutor() {
  auto modules = statemgmt::NewRegistry();
  ZELTRA_TRY(statemgmt::stdlib::RegisterAll(modules.get()));
  auto stepreg = runbook::NewRegistry();
  ZELTRA_TRY(steps::RegisterAll(*stepreg, steps::Deps{}));
  statemgmt::Runner runner = statemgmt::NewRunner(modules);
  auto rb = std::make_shared<runbook::Executor>();
  rb->Registry = stepreg;
  auto ex = std::make_shared<dz::Executor>();
  ex->StateRunner = std::make_shared<dz::EngineStateRunner>(std::move(runner));
  ex->Hooks = dz::NewRunbookHookRunner(rb);
  // The store is new on each call, so trees built by separate calls of NewCommand() do not share
  // one.
  ex->Store = dz::NewMemoryAppliedStore();
  return ex;
}

std::unique_ptr<command::Command> NewCommand() {
  auto ex = LocalExecutor();
  // Built-in tables into new kind tables: a refusal is a fault of this
  // program that no input can cause.
  if (!ex.ok()) {
    // This function returns a plain pointer with no room for an Error, and no command with its own
    // streams exists yet, so the reason goes to std::cerr before the program stops.
    std::cerr << "zeltra-blueprint: " << ex.error().Message() << "\n";
    std::abort();
  }
  return NewCommand(Deps{*ex});
}

}  // namespace zeltra::cli::dorozaraz
