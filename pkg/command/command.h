// The command tree every program of the suite is built on: nested commands
// with aliases, persistent and local flags, argument rules, generated help,
// a `help` command, shell completion (`completion bash|zsh|fish|powershell`
// and the hidden `__complete`/`__completeNoDesc` protocol) and `--version`.
//
// Programs print their own "error: " line; a root with silence_errors and
// silence_usage keeps the tree from printing "Error: ..." and the usage text
// itself. The texts of the tree's own errors are an interface of every
// program and must not change.
//
//   auto root = std::make_unique<command::Command>();
//   root->use = "zeltra-thing";
//   root->short_desc = "Does the thing";
//   auto* get = root->AddCommand(std::make_unique<command::Command>());
//   get->use = "get <id>";
//   get->args = command::ExactArgs(1);
//   get->run = [](command::Command& cmd, const std::vector<std::string>& args) -> Error { ... };
//   root->set_args(argv);
//   Error err = root->Execute();
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/command/flags.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::command {

class Command;

using Args = std::vector<std::string>;
using RunFunc = std::function<errors::Error(Command& cmd, const Args& args)>;
using ArgsRule = std::function<errors::Error(const Command& cmd, const Args& args)>;

// Argument rules, with the messages users see.
ArgsRule ArbitraryArgs();
// "unknown command %q for %q" (first argument, command path).
ArgsRule NoArgs();
// "accepts %d arg(s), received %d".
ArgsRule ExactArgs(int n);
// "requires at least %d arg(s), only received %d".
ArgsRule MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d".
ArgsRule MaximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d".
ArgsRule RangeArgs(int min, int max);
// Every argument must be one of the command's valid_args:
// "invalid argument %q for %q%s" (with suggestions).
ArgsRule OnlyValidArgs();
// All rules in order; the first failure is returned.
ArgsRule MatchAll(std::vector<ArgsRule> rules);

// Bit flags of the completion protocol's last line (":<n>").
enum CompletionDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
};

class Command {
 public:
  Command() = default;
  explicit Command(std::string use_line, std::string short_text = "") : use(std::move(use_line)), short_desc(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- what the program sets ---------------------------------------------
  // Usage line; its first word is the command's name ("get <id>").
  std::string use;
  std::vector<std::string> aliases;
  // Extra names that suggest this command when mistyped.
  std::vector<std::string> suggest_for;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  // Words accepted by OnlyValidArgs and offered by completion.
  std::vector<std::string> valid_args;
  // When set on the root, --version (and -v when free) prints the version text.
  std::string version;
  // The text printed for --version; empty means "<name> version <version>\n".
  std::string version_template;
  // Checked before the run; empty means arbitrary arguments, except on a
  // root with sub-commands, where an unknown first word is an error.
  ArgsRule args;
  // The first persistent_pre_run found from this command up to the root runs.
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc run;  // empty: the command only groups others and prints its help
  RunFunc post_run;
  RunFunc persistent_post_run;
  bool hidden = false;
  // Keep the tree from printing "Error: ..." / the usage text on failure
  // (a root's setting covers the whole tree).
  bool silence_errors = false;
  bool silence_usage = false;
  // Hand every argument, flags included, to the run unparsed.
  bool disable_flag_parsing = false;
  // Leave " [flags]" off the usage line.
  bool disable_flags_in_use_line = false;

  // --- tree ---------------------------------------------------------------
  Command* AddCommand(std::unique_ptr<Command> child);
  // Removes and returns a direct child; null when it is not one.
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Direct children in the order they were added.
  std::vector<Command*> Commands() const;
  Command* Parent() const { return parent_; }
  Command* Root();
  const Command* Root() const;
  bool HasParent() const { return parent_ != nullptr; }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;

  std::string Name() const;
  // Names from the root down: "zeltra-thing get".
  std::string CommandPath() const;
  // Full usage line: parent path, `use` and " [flags]".
  std::string UseLine() const;
  bool HasAlias(std::string_view name) const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, and either runnable or a group with something to show.
  bool IsAvailableCommand() const;

  // --- flags --------------------------------------------------------------
  // Local flags are defined here; while parsing it also holds this
  // command's and its ancestors' persistent flags.
  FlagSet& Flags() { return flags_; }
  // Flags inherited by the sub-commands (also accepted by this command).
  FlagSet& PersistentFlags() { return persistent_; }
  // Required: parsing fails with `required flag(s) "a", "b" not set` when
  // one is not given (an empty value counts as given).
  errors::Error MarkFlagRequired(std::string_view name);
  errors::Error MarkPersistentFlagRequired(std::string_view name);

  // --- running ------------------------------------------------------------
  void set_args(std::vector<std::string> args) { args_ = std::move(args); args_set_ = true; }
  void set_out(std::ostream* out) { out_ = out; }
  void set_err(std::ostream* err) { err_ = err; }
  void set_in(std::istream* in) { in_ = in; }
  // Streams, inherited from the parent; defaults are the process's own.
  std::ostream& out() const;
  std::ostream& err() const;
  std::istream& in() const;
  // The context handed to the running command.
  const context::Context& context() const;

  // Runs the tree from its root with the arguments given by set_args.
  errors::Error Execute();
  errors::Error ExecuteContext(const context::Context& ctx);
  // Like Execute, also telling which command ran (or failed).
  std::pair<Command*, errors::Error> ExecuteC(const context::Context& ctx = context::Context());

  // Finds the command named by the leading words of `args` and the
  // arguments left for it; the error is the root's unknown-command message,
  // beside the deepest command the words named.
  std::pair<Command*, errors::Error> Find(const std::vector<std::string>& args, std::vector<std::string>* rest);

  // Help and usage texts, and printing them to out().
  std::string HelpText();
  std::string UsageText();
  void Help();
  // "unknown command" suggestions: names within two edits or with the typed prefix.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // Adds the -h/--help and --version/-v flags (done before parsing; public
  // for callers that print help of a command that did not run).
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();

 private:
  void MergePersistentFlags();
  errors::Error ExecuteSelf(const std::vector<std::string>& args);
  errors::Error ValidateRequiredFlags();
  errors::Error CheckFirstWord(const std::vector<std::string>& args) const;
  std::string FindSuggestions(std::string_view arg) const;
  std::vector<std::string> StripFlags(const std::vector<std::string>& args);
  Command* FindNext(std::string_view word) const;
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();
  void InitCompleteCmd(const std::vector<std::string>& args);
  errors::Error Complete(const std::vector<std::string>& args, bool with_desc);
  std::vector<Command*> SortedCommands() const;
  // Own flags (local and persistent) and inherited ones, for help.
  std::vector<std::shared_ptr<Flag>> LocalFlagList();
  std::vector<std::shared_ptr<Flag>> InheritedFlagList();

  friend std::string GenerateCompletion(Command& root, std::string_view shell);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;       // everything this command accepts
  FlagSet persistent_;  // defined here, inherited below
  Command* help_command_ = nullptr;
  std::vector<std::string> args_;
  bool args_set_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  context::Context ctx_;
};

// The completion script for "bash", "zsh", "fish" or "powershell"; empty
// for another shell.
std::string GenerateCompletion(Command& root, std::string_view shell);

}  // namespace zeltra::command
