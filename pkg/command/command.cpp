/*
 * Runs a command line against a tree of commands in which a parent owns its children. ExecuteC
 * starts at the root and adds the default help and completion commands; Find then walks the words
 * down the tree and hands back the remaining arguments, and ExecuteSelf parses flags, applies the
 * argument rule and calls the hooks and the run function. Persistent flags are merged down into a
 * command's own set first, because telling a subcommand from a flag's value depends on which flags
 * are known. ErrHelp from ExecuteSelf ends as help text and success. Shell completion reuses the
 * same lookup on an unfinished line.
 */
#include "pkg/command/command.h"

#include <algorithm>
#include <iostream>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::command {

namespace {

using textfmt::Quote;

// Narrowest name column in the command list of UsageText; a longer child name widens it.
constexpr size_t kMinNamePadding = 11;
// Largest number of edits at which a name still counts as a likely typo. "hlep" is two
// substitutions away from "help", so it is still suggested.
constexpr int kSuggestionDistance = 2;
constexpr std::string_view kCompleteCmd = "__complete";
constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

// Edit distance, case-insensitive.
int Distance(std::string_view a, std::string_view b) {
  std::string x = strutil::ToLower(a), y = strutil::ToLower(b);
  // Two rows are enough, since a cell needs just the row above and its left neighbour. After the
  // swap prev holds the finished row, which is why the result is read from prev, also when `a` is
  // empty and the loop does not run.
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// False for an unknown flag as well as for one that needs a value, so TakesNextArg treats an
// unknown flag as taking the next argument.
bool HasNoOptDefVal(std::string_view name, FlagSet& flags) {
  Flag* f = flags.Lookup(name);
  return f && !f->no_opt_def_value.empty();
}

bool ShortHasNoOptDefVal(std::string_view name, FlagSet& flags) {
  Flag* f = flags.ShorthandLookup(name.substr(0, 1));
  return f && !f->no_opt_def_value.empty();
}

// True when `s` is a flag whose value is the next argument.
bool TakesNextArg(const std::string& s, FlagSet& flags) {
  // "--name=x" already carries its value.
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) return !HasNoOptDefVal(std::string_view(s).substr(2), flags);
  // Only a lone letter such as "-o" can take the next argument. A longer group such as "-ofile" is
  // treated as complete in itself.
  return s.starts_with("-") && s.size() == 2 && !ShortHasNoOptDefVal(std::string_view(s).substr(1), flags);
}

// Lets a throwaway set do the formatting, so a chosen subset of a command's flags gets the same
// layout as a full set.
std::string UsagesOf(const std::vector<std::shared_ptr<Flag>>& list) {
  FlagSet set;
  for (const auto& f : list) set.AddFlag(f);
  return set.Usages();
}

// False for an empty list too, which keeps UsageText from printing a heading with nothing under
// it.
bool AnyVisible(const std::vector<std::shared_ptr<Flag>>& list) {
  return std::any_of(list.begin(), list.end(), [](const auto& f) { return !f->hidden; });
}

}  // namespace

// --- argument rules --------------------------------------------------------

ArgsRule ArbitraryArgs() {
  // A default-constructed Error means success, here and in the other rules.
  return [](const Command&, const Args&) { return Error(); };
}

ArgsRule NoArgs() {
  return [](const Command& cmd, const Args& args) -> Error {
    if (!args.empty())
      return Error::New("unknown command " + Quote(args[0]) + " for " + Quote(cmd.CommandPath()));
    return {};
  };
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) != n)
      return Error::New("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    return {};
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) < n)
      return Error::New("requires at least " + std::to_string(n) + " arg(s), only received " +
                        std::to_string(args.size()));
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) > n)
      return Error::New("accepts at most " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    return {};
  };
}

// Both bounds are inclusive: RangeArgs(1, 3) accepts 1, 2 and 3 arguments and rejects 0 and 4.
ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Error {
    int n = static_cast<int>(args.size());
    if (n < min || n > max)
      return Error::New("accepts between " + std::to_string(min) + " and " + std::to_string(max) +
                        " arg(s), received " + std::to_string(n));
    return {};
  };
}

ArgsRule OnlyValidArgs() {
  return [](const Command& cmd, const Args& args) -> Error {
    // A command that lists no valid arguments accepts anything, rather than nothing.
    if (cmd.valid_args.empty()) return {};
    for (const auto& a : args) {
      if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), a) == cmd.valid_args.end()) {
        std::string sugg;
        for (const auto& v : cmd.valid_args) {
          // A candidate is offered when it is a near miss or when the argument is a prefix of it,
          // ignoring case. The match that accepts an argument above is exact, so a word in the
          // wrong case fails but is suggested.
          if (Distance(a, v) <= kSuggestionDistance || strutil::ToLower(v).starts_with(strutil::ToLower(a))) sugg += "\t" + v + "\n";
        }
        if (!sugg.empty()) sugg = "\n\nDid you mean this?\n" + sugg;
        return Error::New("invalid argument " + Quote(a) + " for " + Quote(cmd.CommandPath()) + sugg);
      }
    }
    return {};
  };
}

// Applies the rules in the order given and reports the first failure, so put the rule with the
// most helpful message first. An empty list accepts everything.
ArgsRule MatchAll(std::vector<ArgsRule> rules) {
  return [rules = std::move(rules)](const Command& cmd, const Args& args) -> Error {
    for (const auto& r : rules) ZELTRA_TRY(r(cmd, args));
    return {};
  };
}

// --- tree ------------------------------------------------------------------

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The tree owns the child, and the returned pointer stays good while other children are added,
  // because the vector moves the owning pointers and not the commands.
  return children_.back().get();
}

// Hands ownership back to the caller; dropping the result destroys the child. Looks at direct
// children only and returns null when the command is not among them.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      // Taken out of the slot before the erase, which would otherwise destroy the command.
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      // help_command_ is a plain pointer into children_, so it must not outlive the child's place
      // in the tree.
      if (help_command_ == child) help_command_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::SortedCommands() const {
  auto out = Commands();
  // The stable sort keeps children of equal name in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

// The first word of `use`: "help [command]" gives "help". Lookup, sorting and paths all build on
// this, so changing the first word renames the command.
std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (disable_flags_in_use_line) return line;
  auto* self = const_cast<Command*>(this);
  // Merging brings in the flags of the ancestors, so a command whose only flags are inherited
  // still gets "[flags]". It changes flags_, hence the const_cast.
  self->MergePersistentFlags();
  if (self->flags_.HasAvailable() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

// A command without a run function of its own counts as available when some child does, and the
// test recurses through the tree.
bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  // The help command does not count, so it cannot by itself make its parent look as if it had
  // subcommands. UsageText and Complete add it back explicitly.
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

// --- flags -----------------------------------------------------------------

void Command::MergePersistentFlags() {
  // Own persistent flags go in first, then those of the ancestors from the nearest up. The Flag
  // objects are shared, not copied, so a value parsed through a child is seen by the ancestor that
  // defined the flag. This runs many times per command, so adding a flag that is already present
  // has to stay harmless.
  for (const auto& f : persistent_.All()) flags_.AddFlag(f);
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) flags_.AddFlag(f);
  }
}

Error Command::MarkFlagRequired(std::string_view name) {
  MergePersistentFlags();
  return flags_.MarkRequired(name);
}

Error Command::MarkPersistentFlagRequired(std::string_view name) { return persistent_.MarkRequired(name); }

std::vector<std::shared_ptr<Flag>> Command::LocalFlagList() {
  MergePersistentFlags();
  std::vector<std::shared_ptr<Flag>> out;
  for (const auto& f : flags_.All()) {
    bool inherited = false;
    for (Command* p = parent_; p && !inherited; p = p->parent_) {
      Flag* pf = p->persistent_.Lookup(f->name);
      // Compares the objects, not the names: a flag that redefines an ancestor's persistent flag
      // under the same name is a different object and stays local.
      inherited = pf == f.get();
    }
    if (!inherited) out.push_back(f);
  }
  return out;
}

// The merged flags that LocalFlagList leaves out, so a flag appears either under "Flags" or under
// "Global Flags" in the usage, not both.
std::vector<std::shared_ptr<Flag>> Command::InheritedFlagList() {
  MergePersistentFlags();
  std::vector<std::shared_ptr<Flag>> out;
  auto local = LocalFlagList();
  for (const auto& f : flags_.All()) {
    if (std::find(local.begin(), local.end(), f) == local.end()) out.push_back(f);
  }
  return out;
}

void Command::InitDefaultHelpFlag() {
  // Merging before the lookup lets a persistent "help" flag of an ancestor take the place of the
  // default. The lookup also makes repeated calls harmless.
  MergePersistentFlags();
  if (flags_.Lookup("help")) return;
  std::string name = Name();
  flags_.Bool("help", "h", false, "help for " + (name.empty() ? std::string("this command") : name));
}

void Command::InitDefaultVersionFlag() {
  if (version.empty()) return;
  MergePersistentFlags();
  if (flags_.Lookup("version")) return;
  std::string name = Name();
  std::string usage = "version for " + (name.empty() ? std::string("this command") : name);
  // "-v" is claimed only when no other flag, own or inherited, uses it; otherwise the flag has
  // just its long form.
  flags_.Bool("version", flags_.ShorthandLookup("v") ? "" : "v", false, usage);
}

// --- streams and context -----------------------------------------------------

std::ostream& Command::out() const {
  // The nearest command with a stream of its own wins, so setting one on the root redirects the
  // whole tree except where a child overrides it.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::in() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->in_) return *c->in_;
  }
  return std::cin;
}

// Kept on the root alone, where ExecuteC stores it, so all commands of one tree see the same
// context.
const context::Context& Command::context() const { return Root()->ctx_; }

// --- finding -----------------------------------------------------------------

std::vector<std::string> Command::StripFlags(const std::vector<std::string>& args) {
  // Collects the words that could name a subcommand. It stops at "--", after which nothing names a
  // command, and keeps a lone "-" as a word.
  MergePersistentFlags();
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-") && s.size() > 1) {
      if (TakesNextArg(s, flags_)) {
        // With at most one argument left, that one is the flag's value and no word can follow.
        // {"--name", "x"} stops here, while {"--name", "x", "serve"} skips x and goes on to serve.
        if (args.size() - (i + 1) <= 1) break;
        ++i;
      }
      continue;
    }
    words.push_back(s);
  }
  return words;
}

Command* Command::FindNext(std::string_view word) const {
  for (const auto& c : children_) {
    // The match is exact and in the order added, so the first child wins when a name and an alias
    // collide.
    if (c->Name() == word || c->HasAlias(word)) return c.get();
  }
  return nullptr;
}

std::pair<Command*, Error> Command::Find(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  Command* c = this;
  std::vector<std::string> a = args;
  while (true) {
    // The default flags must be known here, or "--version x" would read x
    // as the flag's value.
    c->InitDefaultHelpFlag();
    // Merged flags differ per command, so both defaults are set up again at every level of the
    // descent.
    c->InitDefaultVersionFlag();
    auto words = c->StripFlags(a);
    if (words.empty()) break;
    Command* next = c->FindNext(words[0]);
    if (!next) break;
    // Drop the first occurrence of the word that is neither a flag nor a flag's value.
    for (size_t pos = 0; pos < a.size(); ++pos) {
      // Searching by position matters when a flag's value equals the command's name. With {"-f",
      // "add", "add"} and an -f that takes a value, the first "add" is skipped and the second
      // removed, leaving {"-f", "add"}.
      const std::string& s = a[pos];
      if (s == "--") break;
      if (s.starts_with("-") && s.size() > 1) {
        // Steps over the value here, and the loop's own increment then steps over the flag.
        if (TakesNextArg(s, c->flags_)) ++pos;
        continue;
      }
      if (s == words[0]) {
        a.erase(a.begin() + static_cast<long>(pos));
        break;
      }
    }
    c = next;
  }
  // What remains still holds the flags and any "--", ready for ExecuteSelf to parse.
  if (rest) *rest = a;
  // A command with its own argument rule judges stray words itself, later in ExecuteSelf; the
  // others get the default check now.
  if (!c->args) return {c, c->CheckFirstWord(c->StripFlags(a))};
  return {c, {}};
}

Error Command::CheckFirstWord(const std::vector<std::string>& args) const {
  if (!HasSubCommands()) return {};
  // Only a root with subcommands rejects an unknown word. A nested command receives it as a
  // positional argument.
  if (!HasParent() && !args.empty())
    return Error::New("unknown command " + Quote(args[0]) + " for " + Quote(CommandPath()) + FindSuggestions(args[0]));
  return {};
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  for (const auto& c : children_) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    if (Distance(typed, name) <= kSuggestionDistance || strutil::ToLower(name).starts_with(strutil::ToLower(typed))) {
      out.push_back(name);
    }
    for (const auto& s : c->suggest_for) {
      // suggest_for holds other words a user might type; they must match whole, apart from case,
      // and the command's real name is suggested.
      if (strutil::EqualFold(s, typed)) out.push_back(name);
    }
  }
  return out;
}

std::string Command::FindSuggestions(std::string_view arg) const {
  auto sugg = SuggestionsFor(arg);
  if (sugg.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : sugg) out += "\t" + s + "\n";
  return out;
}

// --- help ----------------------------------------------------------------------

std::string Command::UsageText() {
  MergePersistentFlags();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool subs = HasAvailableSubCommands();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    std::string names = Name();
    for (const auto& a : aliases) names += ", " + a;
    out += "\n\nAliases:\n  " + names;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subs) {
    size_t pad = kMinNamePadding;
    // The width is taken over all children, hidden ones too. With "get" and "completion" it stays
    // at 11, and a 14-letter name raises it to 14 for every row.
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : SortedCommands()) {
      if (c->IsAvailableCommand() || c->Name() == "help") out += "\n  " + Pad(c->Name(), pad) + " " + c->short_desc;
    }
  }
  auto local = LocalFlagList();
  // Trailing space is cut so that the sections stay one blank line apart, whatever the flag
  // listing ends with.
  if (AnyVisible(local)) out += "\n\nFlags:\n" + std::string(strutil::TrimRight(UsagesOf(local), strutil::kSpace));
  auto inherited = InheritedFlagList();
  if (AnyVisible(inherited)) out += "\n\nGlobal Flags:\n" + std::string(strutil::TrimRight(UsagesOf(inherited), strutil::kSpace));
  if (subs) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::HelpText() {
  std::string out;
  std::string text(strutil::TrimRight(long_desc.empty() ? short_desc : long_desc, strutil::kSpace));
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageText();
  return out;
}

void Command::Help() {
  // The default flags must exist before the text is built, or they would be absent from the flag
  // list.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  out() << HelpText();
}

void Command::InitDefaultHelpCmd() {
  // Without subcommands there is nothing to look up, and the help flag is enough.
  if (!HasSubCommands() || help_command_) return;
  for (const auto& c : children_) {
    if (c->Name() == "help") {
      // A child already named "help" is adopted instead of replaced, so IsAvailableCommand treats
      // it like the default one.
      help_command_ = c.get();
      return;
    }
  }
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_desc = "Shows the help of any command: " + Name() + " help [path to command].";
  help->run = [](Command& cmd, const Args& args) -> Error {
    Command* root = cmd.Root();
    // The path is looked up from the root, so "help remote add" describes the same command as
    // "remote add --help". With no arguments Find returns the root itself.
    auto [target, err] = root->Find(args, nullptr);
    if (!target || err) {
      std::string topics = "[";
      for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
      topics += "]";
      cmd.err() << "Unknown help topic " << topics << "\n";
      root->InitDefaultHelpFlag();
      cmd.err() << root->UsageText();
      // An unknown topic prints the root's usage to the error stream but still counts as success.
      return {};
    }
    target->Help();
    return {};
  };
  help_command_ = AddCommand(std::move(help));
}

// --- running -------------------------------------------------------------------

Error Command::ValidateRequiredFlags() {
  // With parsing off, no flag could have been marked as changed, so the check would reject every
  // call.
  if (disable_flag_parsing) return {};
  std::string missing;
  for (const auto& f : flags_.Sorted()) {
    // The separator closes one quote and opens the next: missing flags a and b give required
    // flag(s) "a", "b" not set.
    if (f->required && !f->changed) missing += (missing.empty() ? "" : "\", \"") + f->name;
  }
  if (!missing.empty()) return Error::New("required flag(s) \"" + missing + "\" not set");
  return {};
}

Error Command::ExecuteSelf(const std::vector<std::string>& args) {
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  // With parsing disabled the arguments go to the rule, the hooks and the run function unparsed,
  // flags included.
  std::vector<std::string> positional = args;
  if (!disable_flag_parsing) {
    ZELTRA_TRY(flags_.Parse(args));
    positional = flags_.Args();
    // Help is tested before the argument rule and required flags, so it works on an otherwise
    // incomplete line. "--help=false" does not trigger it.
    if (flags_.Changed("help") && *flags_.GetBool("help")) return ErrHelp;
    if (!version.empty() && flags_.Changed("version") && *flags_.GetBool("version")) {
      if (version_template.empty()) {
        out() << Name() << " version " << version << "\n";
      } else {
        out() << version_template;
      }
      return {};
    }
  }
  // A command that merely groups others shows its help; ExecuteC turns ErrHelp into that.
  if (!Runnable()) return ErrHelp;
  if (this->args) ZELTRA_TRY(this->args(*this, positional));
  // Just the nearest hook runs, so a command's own persistent hook replaces its ancestors' hooks.
  // It receives the command being run, not the one that defined the hook.
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      ZELTRA_TRY(p->persistent_pre_run(*this, positional));
      break;
    }
  }
  if (pre_run) ZELTRA_TRY(pre_run(*this, positional));
  // Comes after the pre-run hooks, so those run even when a required flag is missing, and must not
  // assume that it is set.
  ZELTRA_TRY(ValidateRequiredFlags());
  // A failing run returns here, so the post-run hooks see successful runs only.
  ZELTRA_TRY(run(*this, positional));
  if (post_run) ZELTRA_TRY(post_run(*this, positional));
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_post_run) {
      ZELTRA_TRY(p->persistent_post_run(*this, positional));
      break;
    }
  }
  return {};
}

// Adds the hidden completion command for a trial lookup and takes it out again unless the line
// really calls it. Left in place, it would give a childless root a subcommand, and CheckFirstWord
// would then reject that root's ordinary arguments.
void Command::InitCompleteCmd(const std::vector<std::string>& args) {
  auto complete = std::make_unique<Command>(std::string(kCompleteCmd) + " [command-line]",
                                            "Request shell completion choices for the specified command-line");
  complete->aliases = {std::string(kCompleteNoDescCmd)};
  complete->hidden = true;
  // The typed line must reach Complete untouched, flags included.
  complete->disable_flag_parsing = true;
  complete->disable_flags_in_use_line = true;
  // Complete reads the last argument without a check, so there has to be one.
  complete->args = MinimumNArgs(1);
  complete->run = [](Command& cmd, const Args& a) -> Error {
    Command* root = cmd.Root();
    // Both spellings lead to this same command, so the raw first argument tells which one was
    // used.
    bool with_desc = root->args_.empty() || root->args_[0] != kCompleteNoDescCmd;
    return root->Complete(a, with_desc);
  };
  Command* added = AddCommand(std::move(complete));
  auto [found, err] = Find(args, nullptr);
  if (err || found != added) RemoveCommand(added);
}

Error Command::Complete(const std::vector<std::string>& args, bool with_desc) {
  // The last argument is the word still being typed, possibly empty; those before it are finished.
  // {"serve", "--po"} looks up serve and then completes "--po".
  std::vector<std::string> trimmed(args.begin(), args.end() - 1);
  const std::string& to_complete = args.back();
  std::vector<std::string> completions;
  int directive = kCompDefault;
  std::vector<std::string> rest;
  auto [target, err] = Find(trimmed, &rest);
  if (err || !target) {
    this->err() << "completion error: " << (err ? err.Message() : "no command") << "\n";
    // Even a failure ends in a directive line, as a completed answer does, and returns success.
    out() << ":" << kCompError << "\n";
    return {};
  }
  target->InitDefaultHelpFlag();
  target->InitDefaultVersionFlag();
  FlagSet& flags = target->flags_;
  std::vector<std::string> positional = rest;
  bool after_dash = std::find(rest.begin(), rest.end(), "--") != rest.end();
  bool flag_value = false;
  if (!target->disable_flag_parsing) {
    // Parse what is typed so far to learn which flags are given; errors
    // only make the answer less precise.
    (void)flags.Parse(rest);
    positional = flags.Args();
    // True when the last finished word is a flag waiting for its value, as in {"--out", ""}. The
    // lookups are needed because TakesNextArg also says yes to unknown flags.
    if (!rest.empty() && !after_dash && TakesNextArg(rest.back(), flags) &&
        (flags.Lookup(std::string_view(rest.back()).substr(rest.back().starts_with("--") ? 2 : 1)) ||
         flags.ShorthandLookup(std::string_view(rest.back()).substr(1)))) {
      flag_value = true;
    }
  }
  if (flag_value) {
    // The word is a flag's value, so no candidates are offered and the default directive stands.
    directive = kCompDefault;
  } else if (!target->disable_flag_parsing && !after_dash && to_complete.starts_with("-")) {
    // Once "=" is typed the value is being completed, so no flag names are listed and the default
    // directive stays.
    if (to_complete.find('=') == std::string::npos) {
      for (const auto& f : flags.Sorted()) {
        if (f->hidden) continue;
        std::string t = f->value->Type();
        // These types can sensibly be given more than once, so they stay on offer after their
        // first use.
        bool repeatable = t == "stringSlice" || t == "stringArray" || t == "stringToString" || t == "count";
        if (f->changed && !repeatable) continue;
        // One candidate takes one output line, so just the first line of the usage text can be
        // shown.
        std::string usage = f->usage.substr(0, f->usage.find('\n'));
        if (("--" + f->name).starts_with(to_complete)) completions.push_back("--" + f->name + "\t" + usage);
        if (!f->shorthand.empty() && ("-" + f->shorthand).starts_with(to_complete))
          completions.push_back("-" + f->shorthand + "\t" + usage);
      }
      directive = kCompNoFileComp;
    }
  } else {
    // Subcommands are offered until a positional argument has been typed, since a command word
    // cannot usefully follow one.
    if (positional.empty() && target->HasSubCommands()) {
      for (Command* c : target->SortedCommands()) {
        if (!(c->IsAvailableCommand() || c == target->help_command_)) continue;
        if (c->Name().starts_with(to_complete)) completions.push_back(c->Name() + "\t" + c->short_desc);
      }
      directive = kCompNoFileComp;
    }
    for (const auto& v : target->valid_args) {
      if (v.starts_with(to_complete)) completions.push_back(v);
      // Set even for values that do not match, so a command with a fixed list of arguments does
      // not get file names suggested.
      directive = kCompNoFileComp;
    }
  }
  for (auto& c : completions) {
    if (!with_desc) c = c.substr(0, c.find('\t'));
    // An empty description leaves the tab at the end, and it is dropped here.
    if (!c.empty() && c.back() == '\t') c.pop_back();
    out() << c << "\n";
  }
  out() << ":" << directive << "\n";
  // Goes to the error stream because the other stream is the answer itself, with the directive as
  // its last line.
  this->err() << "Completion ended with directive: " << directive << "\n";
  return {};
}

void Command::InitDefaultCompletionCmd() {
  if (!HasSubCommands()) return;
  for (const auto& c : children_) {
    // A child of that name supplied by the program is left as it is.
    if (c->Name() == "completion") return;
  }
  std::string name = Name();
  auto completion = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->long_desc = "Prints a script that makes the shell complete the commands and flags of " + name +
                          ".\nSee the help of each shell's command for how to load it.\n";
  completion->args = NoArgs();
  struct Shell {
    const char* name;
    const char* load;
  };
  const Shell shells[] = {
      {"bash", "  source <(%s completion bash)\n"},
      {"zsh", "  source <(%s completion zsh)\n"},
      {"fish", "  %s completion fish | source\n"},
      {"powershell", "  %s completion powershell | Out-String | Invoke-Expression\n"},
  };
  for (const auto& sh : shells) {
    auto c = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    std::string load = sh.load;
    // Puts the root's name into the hint: for "app", the bash line becomes "source <(app
    // completion bash)".
    load.replace(load.find("%s"), 2, name);
    c->long_desc = std::string("Prints the completion script for ") + sh.name +
                   ".\n\nTo load completions in the current shell session:\n\n" + load;
    c->args = NoArgs();
    c->disable_flags_in_use_line = true;
    // The pointer is captured and read when the command runs, after flag parsing. Capturing the
    // value here would fix it at false.
    bool* no_desc = c->Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
    std::string shell = sh.name;
    c->run = [no_desc, shell](Command& cmd, const Args&) -> Error {
      std::string script = GenerateCompletion(*cmd.Root(), *no_desc ? shell + "-nodesc" : shell);
      cmd.out() << script;
      return {};
    };
    completion->AddCommand(std::move(c));
  }
  AddCommand(std::move(completion));
}

std::pair<Command*, Error> Command::ExecuteC(const context::Context& ctx) {
  // Execution starts at the root whichever command it is called on, and uses the root's stored
  // arguments.
  if (parent_) return Root()->ExecuteC(ctx);
  ctx_ = ctx;
  // These two come before InitCompleteCmd, because they add something only if subcommands exist,
  // and the hidden completion command would count as one.
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();
  std::vector<std::string> args = args_;
  InitCompleteCmd(args);

  std::vector<std::string> rest;
  auto [cmd, err] = Find(args, &rest);
  if (err) {
    Command* c = cmd ? cmd : this;
    // Only this command's own setting matters here, since no command was settled on to run.
    if (!silence_errors) {
      this->err() << "Error: " << err.Message() << "\n";
      this->err() << "Run '" << c->CommandPath() << " --help' for usage.\n";
    }
    return {c, err};
  }
  err = cmd->ExecuteSelf(rest);
  if (err) {
    // A request for help is not a failure: the text is printed and the caller sees success.
    if (err.Is(ErrHelp)) {
      cmd->Help();
      return {cmd, {}};
    }
    // Either the command or the root can silence the message, and the usage below separately. The
    // error is returned to the caller in both cases.
    if (!cmd->silence_errors && !silence_errors) cmd->err() << "Error: " << err.Message() << "\n";
    if (!cmd->silence_usage && !silence_usage) cmd->err() << cmd->UsageText() << "\n";
  }
  return {cmd, err};
}

Error Command::Execute() { return ExecuteC(context::Context()).second; }

Error Command::ExecuteContext(const context::Context& ctx) { return ExecuteC(ctx).second; }

}  // namespace zeltra::command
