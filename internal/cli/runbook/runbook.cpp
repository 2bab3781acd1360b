/*
 * Builds the zeltra-runbook command tree and implements the in-memory store behind it. The execute
 * command loads a runbook, parses its inputs, runs it through the captured executor, then saves
 * and prints the record; status, list-executions and audit read records back from the same store.
 * The callbacks capture the executor and store by shared pointer, so both last as long as the
 * tree. The list and test commands use neither and work from files alone. Text that comes from a
 * runbook goes through Printable before it enters a report.
 */
#include "internal/cli/runbook/runbook.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include "internal/cli/program.h"
#include "internal/runbook/runbook.h"
#include "internal/runbook/steps/steps.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::cli::runbook {

namespace rb = ::zeltra::runbook;
using textfmt::Printable;

const Error ErrEngineNotConfigured = Error::New("zeltra-runbook: execution engine not configured");

// The lock covers the lookup and not the record: callers receive the stored pointer itself, so a
// change made through it is seen by all holders and is not guarded by mu_.
Result<ExecutionPtr> MemoryExecutionStore::Get(const context::Context&, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return Errorf("execution %q not found", id);
  return it->second;
}

Result<std::vector<ExecutionPtr>> MemoryExecutionStore::List(const context::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ExecutionPtr> out;
  // Save adds an ID to order_ and byID_ under one lock and nothing removes either, so this
  // operator[] finds an existing entry and does not insert a null one.
  for (const std::string& id : order_) out.push_back(byID_[id]);
  return out;
}

Error MemoryExecutionStore::Save(const context::Context&, ExecutionPtr e) {
  if (!e || e->ID.empty()) return Error::New("execution has no ID");
  std::lock_guard<std::mutex> lock(mu_);
  // Must run before the assignment below, which makes the ID present. Saving a, b and then a again
  // replaces the first record but leaves the order a, b.
  if (!byID_.count(e->ID)) order_.push_back(e->ID);
  // std::move is only a cast here; the pointer is emptied inside the assignment, after e->ID has
  // been read for the key.
  byID_[e->ID] = std::move(e);
  return {};
}

std::shared_ptr<MemoryExecutionStore> NewMemoryExecutionStore() { return std::make_shared<MemoryExecutionStore>(); }

std::shared_ptr<ExecutionStore> Deps::store() const { return Store ? Store : NewMemoryExecutionStore(); }

// Names and messages come from the runbook (and from what its steps met):
// each is shown quoted when it holds anything that does not print, so the
// report keeps one line per step and cannot drive the terminal.
void printExecution(std::ostream& out, const rb::Execution& e) {
  out << Sprintf("execution %s  runbook=%s  status=%s\n", e.ID, Printable(e.Runbook), e.Status);
  for (const rb::StepResult& s : e.Steps) {
    // Quoting happens before padding, so the column width counts the quotes and escapes that are
    // really printed.
    std::string line = Sprintf("  step %-20s %s", Printable(s.Name), s.Status);
    // The count appears from the second attempt on; a step that ran once or not at all has no
    // suffix.
    if (s.Attempts >= 2) line += Sprintf(" (attempts=%d)", s.Attempts);
    if (s.Error) line += "  err=" + Printable(s.Error.Message());
    out << line << "\n";
  }
  if (e.Error) out << "error: " << Printable(e.Error.Message()) << "\n";
}

namespace {

// Only a failure to read the directory itself is an error. A file that cannot be read or does not
// parse is left out silently, so one bad file does not spoil the listing.
Error listDir(std::ostream& out, const std::string& dir) {
  ZELTRA_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ReadDir(dir));
  std::vector<std::string> lines;
  for (const fsutil::DirEntry& entry : entries) {
    const std::string& name = entry.name;
    std::string path = pathutil::Join({dir, name});
    // A link is not a directory here, whatever it points at.
    if (entry.IsDir()) continue;
    // The match is case-sensitive. The size check comes first because the subtraction is unsigned:
    // for the name "a" and ".yaml", 1 - 5 would wrap to a huge offset.
    auto ends = [&](std::string_view suf) {
      return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (!ends(".yaml") && !ends(".yml")) continue;
    // Found, not named: whatever is not a regular file is skipped unread
    // (a FIFO would hold the listing for good).
    auto text = fsutil::ReadRegularFile(path, yaml::kMaxDocumentBytes);
    if (!text.ok()) continue;
    auto loaded = rb::Parse(path, *text);
    if (!loaded.ok()) continue;
    lines.push_back(Sprintf("%s\t%s", Printable(name), Printable(loaded->Metadata.Name)));
  }
  // Sorts the finished lines rather than the raw names, so a quoted file name is placed by its
  // opening quote.
  std::sort(lines.begin(), lines.end());
  if (lines.empty()) {
    out << "(no runbooks)\n";
    return {};
  }
  for (const std::string& l : lines) out << l << "\n";
  return {};
}

// Values stay strings; nothing here converts them to numbers or booleans. A repeated key
// overwrites the earlier value.
Result<value::Map> parseInputs(const std::vector<std::string>& raw) {
  value::Map inputs;
  for (const std::string& kv : raw) {
    // Splits at the first '=', so "a=b=c" gives key a and value "b=c", and "a=" gives an empty
    // value. "flag" has no '=' and "=x" has it at position 0, so both are refused.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) return Errorf("invalid --input %q: want key=value", kv);
    inputs[kv.substr(0, eq)] = value::Value(kv.substr(eq + 1));
  }
  return inputs;
}

// The date is dropped and the fraction is cut to milliseconds, not rounded: 42999999 ns prints as
// .042.
std::string clockText(const timeutil::Time& t) {
  timeutil::Civil c = t.Fields();
  return Sprintf("%02d:%02d:%02d.%03d", c.hour, c.minute, c.second, c.nanosecond / 1000000);
}

}  // namespace

std::unique_ptr<command::Command> NewCommand(std::shared_ptr<rb::Executor> executor,
                                             std::shared_ptr<ExecutionStore> store) {
  Deps deps{std::move(executor), std::move(store)};
  // Called once and captured by each callback that needs records. With no store supplied, a call
  // per callback would give each its own empty store, and status could not find what execute
  // saved.
  auto st = deps.store();
  auto exec = deps.Executor;

  auto root = NewPluginRoot(
      {.Name = "zeltra-runbook", .Short = "Zeltrane Core runbook CLI", .Silence = Silence::ErrorsAndUsage});

  auto list = std::make_unique<command::Command>("list [dir]", "List runbooks (*.yaml) in a directory");
  list->args = command::MaximumNArgs(1);
  list->run = [](command::Command& cmd, const command::Args& args) -> Error {
    return listDir(cmd.out(), args.empty() ? "." : args[0]);
  };
  root->AddCommand(std::move(list));

  auto execute = std::make_unique<command::Command>("execute <runbook.yaml>", "Execute a runbook");
  execute->args = command::ExactArgs(1);
  // The list is filled when flags are parsed, after this function has returned, so the callback
  // keeps the pointer and reads it at run time.
  auto* raw_inputs = execute->Flags().StringSlice("input", "", {}, "runbook input key=value (repeatable)");
  execute->run = [exec, st, raw_inputs](command::Command& cmd, const command::Args& args) -> Error {
    // Checked first, so a tree without an executor gives this error whether or not the file
    // exists.
    if (!exec) return ErrEngineNotConfigured;
    ZELTRA_ASSIGN_OR_RETURN(rb::Runbook book, rb::Load(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(value::Map inputs, parseInputs(*raw_inputs));
    const context::Context& ctx = cmd.context();
    // Execute returns a record as well as an error. The record is stored and printed before the
    // error is returned, so a failed run still shows its steps and can be looked up later.
    auto [execution, err] = exec->Execute(ctx, book, inputs);
    auto rec = std::make_shared<rb::Execution>(std::move(execution));
    (void)st->Save(ctx, rec);
    printExecution(cmd.out(), *rec);
    return err;
  };
  root->AddCommand(std::move(execute));

  auto status = std::make_unique<command::Command>("status <execution-id>", "Show a runbook execution's status");
  status->args = command::ExactArgs(1);
  // The result reflects the lookup, not the run: showing a failed execution still succeeds.
  status->run = [st](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(ExecutionPtr e, st->Get(cmd.context(), args[0]));
    printExecution(cmd.out(), *e);
    return {};
  };
  root->AddCommand(std::move(status));

  auto list_ex = std::make_unique<command::Command>("list-executions", "List recorded runbook executions");
  list_ex->args = command::NoArgs();
  list_ex->run = [st](command::Command& cmd, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto all, st->List(cmd.context()));
    if (all.empty()) {
      cmd.out() << "(no executions)\n";
      return {};
    }
    for (const auto& e : all) cmd.out() << Sprintf("%s  %s  %s\n", e->ID, Printable(e->Runbook), e->Status);
    return {};
  };
  root->AddCommand(std::move(list_ex));

  auto audit = std::make_unique<command::Command>("audit <execution-id>", "Print a runbook execution's audit trail");
  audit->args = command::ExactArgs(1);
  audit->run = [st](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(ExecutionPtr e, st->Get(cmd.context(), args[0]));
    cmd.out() << Sprintf("audit trail for execution %s (%s):\n", e->ID, Printable(e->Runbook));
    // Entries keep their stored order. One with an empty Step concerns the run as a whole and is
    // labelled "(execution)".
    for (const rb::TrailEntry& t : e->Trail) {
      cmd.out() << Sprintf("  %s  %-12s %s → %s  %s\n", clockText(t.At),
                           t.Step.empty() ? "(execution)" : Printable(t.Step), t.From, t.To, Printable(t.Note));
    }
    return {};
  };
  root->AddCommand(std::move(audit));

  auto test = std::make_unique<command::Command>(
      "test <runbook.yaml>", "Statically validate a runbook (load + validate + DAG cycle check)");
  test->args = command::ExactArgs(1);
  test->run = [](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(rb::Runbook book, rb::Load(args[0]));
    // No step is executed here, and the "ok" line is written only after both the load and the
    // cycle check have passed.
    ZELTRA_TRY(book.CheckDAG());
    cmd.out() << Sprintf("ok: %s (%d steps)\n", Printable(book.Metadata.Name),
                         static_cast<int64_t>(book.Spec.Steps.size()));
    return {};
  };
  root->AddCommand(std::move(test));
  return root;
}

// Each call makes a new store, so executions recorded through one tree are not visible in another.
// A process that runs a single command therefore starts with no records.
std::unique_ptr<command::Command> NewCommand() {
  auto reg = rb::NewRegistry();
  // The built-in step types into a new step-type table: a refusal is a fault of
  // this program that no input can cause.
  if (Error err = steps::RegisterAll(*reg, steps::Deps{})) {
    std::cerr << "zeltra-runbook: " << err.Message() << "\n";
    std::abort();
  }
  auto exec = std::make_shared<rb::Executor>();
  exec->Registry = reg;
  return NewCommand(exec, NewMemoryExecutionStore());
}

}  // namespace zeltra::cli::runbook
