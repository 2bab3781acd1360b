/*
 * Builds a small command tree, feeds it argument lists and compares what ran, the error returned
 * and the text printed. App owns the tree together with the streams and variables it writes to. A
 * test constructs an App, may adjust its root, then calls Run, which stores the arguments and
 * executes from the root. Nothing resets the captured output between runs, so table cases and loop
 * passes build a fresh App. The completion tests check the protocol's answers first, then the
 * generated scripts, partly by handing them to real shells.
 */
#include "pkg/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/tempdir.h"

namespace zeltra::command {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A small program: root with a persistent flag and a run of its own, and
// sub-commands covering each argument rule.
struct App {
  // The tree keeps pointers to the streams and flag variables below, and the recorded runs capture
  // `this`, so an App must stay where it was constructed.
  std::unique_ptr<Command> root;
  std::ostringstream out, err;
  std::string ran;  // "<command path>:<args joined by ,>"
  std::string config;
  std::string output;
  std::string name;
  // Counts occurrences instead of holding a value: -VVV leaves 3 here.
  int verbose = 0;

  // The order of the AddCommand calls is part of the expectations. Tests reach "get" as
  // Commands()[0], and the suggestions for an empty word come out in this order.
  App() {
    root = std::make_unique<Command>("app", "App root");
    root->version = "1.2.3";
    // Persistent, so it is accepted before or after a sub-command's name and writes to the same
    // variable either way.
    root->PersistentFlags().StringVar(&config, "config", "", "", "path to config");
    // With a run and sub-commands together, no arguments gives the record "app:", while an unknown
    // first word is still an error.
    root->run = Recorder();
    root->set_out(&out);
    root->set_err(&err);

    auto get = std::make_unique<Command>("get <id>", "Get one thing");
    get->aliases = {"g", "fetch"};
    get->args = ExactArgs(1);
    get->Flags().StringVar(&output, "output", "o", "table", "output format");
    get->Flags().CountVar(&verbose, "verbose", "V", "more output");
    get->run = Recorder();
    root->AddCommand(std::move(get));

    // The required flags are marked "type" first, yet the expected message reads "name", "type",
    // so the message order cannot be the order of marking.
    auto create = std::make_unique<Command>("create", "Create a thing");
    create->Flags().StringVar(&name, "name", "", "", "the name");
    // Not bound to a member, because the tests only care whether the flag was given, not what it
    // holds.
    create->Flags().String("type", "", "", "the type");
    (void)create->MarkFlagRequired("type");
    (void)create->MarkFlagRequired("name");
    create->args = NoArgs();
    create->run = Recorder();
    root->AddCommand(std::move(create));

    auto list = std::make_unique<Command>("list [filter]", "List things");
    list->args = MaximumNArgs(1);
    list->run = Recorder();
    root->AddCommand(std::move(list));

    auto add = std::make_unique<Command>("add", "Add things");
    add->args = MinimumNArgs(2);
    add->run = Recorder();
    root->AddCommand(std::move(add));

    auto between = std::make_unique<Command>("between", "One or two");
    between->args = RangeArgs(1, 2);
    between->run = Recorder();
    root->AddCommand(std::move(between));

    auto color = std::make_unique<Command>("color", "Pick a color");
    color->valid_args = {"red", "green", "blue"};
    // The count is checked before the word. "color rad" passes ExactArgs(1) and then fails
    // OnlyValidArgs, which adds the suggestion "red".
    color->args = MatchAll({ExactArgs(1), OnlyValidArgs()});
    color->run = Recorder();
    root->AddCommand(std::move(color));

    // The group has no run, so calling it prints its help. Its leaf sets no argument rule and
    // therefore accepts extra words: "group leaf a" records "app group leaf:a".
    auto group = std::make_unique<Command>("group", "A group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->run = Recorder();
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));

    auto fail = std::make_unique<Command>("fail", "Always fails");
    // Returns its error without touching `ran`, so a failing run leaves the record empty.
    fail->run = [](Command&, const Args&) { return Error::New("it broke"); };
    root->AddCommand(std::move(fail));

    auto secret = std::make_unique<Command>("secret", "Hidden one");
    secret->hidden = true;
    secret->run = Recorder();
    root->AddCommand(std::move(secret));
  }

  // Returns a run that overwrites `ran` with the command's path and arguments. The colon is
  // written even without arguments, so "app list:" means the command ran with none, while "" means
  // nothing ran.
  RunFunc Recorder() {
    return [this](Command& cmd, const Args& args) -> Error {
      ran = cmd.CommandPath() + ":";
      // The comma goes before every argument but the first: a, b and c become "a,b,c".
      for (size_t i = 0; i < args.size(); ++i) ran += (i ? "," : "") + args[i];
      return {};
    };
  }

  // Always starts at the root, as a program would. Output is appended to `out` and `err` and bound
  // variables keep their values, so a second call on the same App sees leftovers of the first.
  Error Run(std::vector<std::string> args) {
    root->set_args(std::move(args));
    return root->Execute();
  }
};

struct ParseCase {
  std::vector<std::string> args;
  std::string ran;    // expected record of the run ("" when nothing ran)
  std::string error;  // expected error text ("" for success)
};

// Holds no state; the test body creates the App, which gives each table row its own tree.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, RunsOrFailsWithMessage) {
  const ParseCase& c = GetParam();
  App app;
  // With both switches on, the returned error is the sole carrier of the message, and anything
  // found in `err` is a failure.
  app.root->silence_errors = true;
  app.root->silence_usage = true;
  Error err = app.Run(c.args);
  EXPECT_EQ(err ? err.Message() : "", c.error);
  EXPECT_EQ(app.ran, c.ran);
  EXPECT_EQ(app.err.str(), "") << "a silenced root prints nothing itself";
}

// Some rows depend on how short flags combine. In "-oz" the o takes the rest as its value, so the
// command runs with output "z". In "-Vz" the V is counted and takes no value, so z is looked up as
// another flag and the error names what is left, "-z". "lisst" is one edit from "list", and "grou"
// is a prefix of "group". The empty word is a prefix of every name, so it brings up the visible
// commands in the order added, with "completion" last.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(
        ParseCase{{}, "app:", ""},
        ParseCase{{"get", "x"}, "app get:x", ""},
        ParseCase{{"g", "x"}, "app get:x", ""},
        ParseCase{{"fetch", "x"}, "app get:x", ""},
        ParseCase{{"get"}, "", "accepts 1 arg(s), received 0"},
        ParseCase{{"get", "a", "b"}, "", "accepts 1 arg(s), received 2"},
        ParseCase{{"list", "a", "b"}, "", "accepts at most 1 arg(s), received 2"},
        ParseCase{{"list"}, "app list:", ""},
        ParseCase{{"add", "a"}, "", "requires at least 2 arg(s), only received 1"},
        ParseCase{{"add", "a", "b", "c"}, "app add:a,b,c", ""},
        ParseCase{{"between"}, "", "accepts between 1 and 2 arg(s), received 0"},
        ParseCase{{"between", "a", "b", "c"}, "", "accepts between 1 and 2 arg(s), received 3"},
        ParseCase{{"create", "extra", "--name", "n", "--type", "t"}, "", "unknown command \"extra\" for \"app create\""},
        ParseCase{{"create"}, "", "required flag(s) \"name\", \"type\" not set"},
        ParseCase{{"create", "--type", "t"}, "", "required flag(s) \"name\" not set"},
        // A required flag given an empty value counts as set.
        ParseCase{{"create", "--type=", "--name", ""}, "app create:", ""},
        ParseCase{{"color", "red"}, "app color:red", ""},
        ParseCase{{"color", "rad"}, "", "invalid argument \"rad\" for \"app color\"\n\nDid you mean this?\n\tred\n"},
        ParseCase{{"nosuch"}, "", "unknown command \"nosuch\" for \"app\""},
        ParseCase{{"lisst"}, "", "unknown command \"lisst\" for \"app\"\n\nDid you mean this?\n\tlist\n"},
        ParseCase{{"grou"}, "", "unknown command \"grou\" for \"app\"\n\nDid you mean this?\n\tgroup\n"},
        // Hidden commands are neither suggested nor listed, but they run.
        ParseCase{{"secrt"}, "", "unknown command \"secrt\" for \"app\""},
        ParseCase{{"secret"}, "app secret:", ""},
        ParseCase{{""}, "",
                  "unknown command \"\" for \"app\"\n\nDid you mean this?\n\tget\n\tcreate\n\tlist\n\tadd\n\t"
                  "between\n\tcolor\n\tgroup\n\tfail\n\tcompletion\n"},
        // Flags before the sub-command hide nothing: the command is still found.
        ParseCase{{"--config", "c.yaml", "get", "x"}, "app get:x", ""},
        ParseCase{{"--config", "c.yaml", "nosuch", "apply"}, "", "unknown command \"nosuch\" for \"app\""},
        ParseCase{{"get", "x", "--config", "c.yaml"}, "app get:x", ""},
        ParseCase{{"group", "leaf", "a"}, "app group leaf:a", ""},
        ParseCase{{"fail"}, "", "it broke"},
        ParseCase{{"get", "x", "--nope"}, "", "unknown flag: --nope"},
        ParseCase{{"get", "x", "-z"}, "", "unknown shorthand flag: 'z' in -z"},
        ParseCase{{"get", "x", "-oz"}, "app get:x", ""},
        ParseCase{{"get", "x", "-Vz"}, "", "unknown shorthand flag: 'z' in -z"},
        ParseCase{{"get", "x", "--output"}, "", "flag needs an argument: --output"},
        ParseCase{{"get", "x", "-o"}, "", "flag needs an argument: 'o' in -o"},
        ParseCase{{"get", "x", "--verbose=abc"}, "",
                  "invalid argument \"abc\" for \"-V, --verbose\" flag: strconv.ParseInt: parsing \"abc\": invalid "
                  "syntax"},
        ParseCase{{"get", "--", "-x"}, "app get:-x", ""},
        ParseCase{{"get", "x", "---bad"}, "", "bad flag syntax: ---bad"},
        // The version flag belongs to the root only.
        ParseCase{{"get", "x", "--version"}, "", "unknown flag: --version"}));

// The sub-command parses the root's persistent flag, yet the value must land in the variable the
// root bound. The arguments also mix three forms: "=value", a separate value and a repeated short
// flag.
TEST(CommandTest, PersistentFlagAfterSubCommandSetsRootValue) {
  App app;
  ASSERT_FALSE(app.Run({"get", "x", "--config=c.yaml", "-o", "json", "-VVV"}));
  EXPECT_EQ(app.config, "c.yaml");
  EXPECT_EQ(app.output, "json");
  EXPECT_EQ(app.verbose, 3);
  // "get" was added first. Its own flag set must report "config" as changed, since parsing merges
  // the ancestors' persistent flags into it. "help" exists there as well but was not given, so it
  // stays unchanged.
  Command* get = app.root->Commands()[0];
  EXPECT_TRUE(get->Flags().Changed("config"));
  EXPECT_TRUE(get->Flags().Changed("output"));
  EXPECT_FALSE(get->Flags().Changed("help"));
}

// The message and the usage go to the error stream only. Just the beginning is compared, because
// the flag list follows.
TEST(CommandTest, UnsilencedErrorPrintsErrorLineAndUsage) {
  App app;
  Error err = app.Run({"get"});
  ASSERT_TRUE(err);
  EXPECT_THAT(app.err.str(), StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n  app get <id> [flags]\n"));
  EXPECT_EQ(app.out.str(), "");
}

// An unknown command gets a one-line pointer to --help instead of the whole usage text, so the
// full output can be compared.
TEST(CommandTest, UnsilencedUnknownCommandPointsAtHelp) {
  App app;
  ASSERT_TRUE(app.Run({"nosuch"}));
  EXPECT_EQ(app.err.str(), "Error: unknown command \"nosuch\" for \"app\"\nRun 'app --help' for usage.\n");
}

// The two switches work separately: dropping the usage keeps the "Error: " line. The switch is set
// on the root and still covers the failing sub-command.
TEST(CommandTest, SilenceUsageKeepsErrorLine) {
  App app;
  app.root->silence_usage = true;
  ASSERT_TRUE(app.Run({"fail"}));
  EXPECT_EQ(app.err.str(), "Error: it broke\n");
}

TEST(CommandTest, VersionFlagLongAndShort) {
  for (const char* flag : {"--version", "-v"}) {
    App app;
    // The template replaces the default text completely; neither the name nor the version is added
    // to it.
    app.root->version_template = "app 1.2.3\ncommit: abc\nbuilt:  now\n";
    ASSERT_FALSE(app.Run({flag}));
    EXPECT_EQ(app.out.str(), "app 1.2.3\ncommit: abc\nbuilt:  now\n") << flag;
    EXPECT_EQ(app.ran, "") << "--version runs nothing else";
  }
  // Without a template the text is built from name and version: "app" and "1.2.3" give "app
  // version 1.2.3".
  App app;
  ASSERT_FALSE(app.Run({"--version"}));
  EXPECT_EQ(app.out.str(), "app version 1.2.3\n");
}

// A program flag that already uses -v keeps it, and --version is then offered without a short
// form. Help is called directly, with no run before it, so it has to add the default flags itself.
TEST(CommandTest, VersionFlagWithoutShortWhenVIsTaken) {
  App app;
  app.root->PersistentFlags().Bool("verbose-all", "v", false, "loud");
  app.root->Help();
  std::string help = app.out.str();
  // The six spaces fill the column where "-v, " would otherwise stand.
  EXPECT_THAT(help, HasSubstr("      --version "));
  EXPECT_THAT(help, Not(HasSubstr("-v, --version")));
  EXPECT_THAT(help, HasSubstr("  -v, --verbose-all "));
}

// Compares the whole text, so column widths count too. Commands are listed by name although "get"
// was added first, the hidden "secret" is missing, and the built-in "completion" and "help" appear
// among the program's own.
TEST(CommandTest, HelpOfRoot) {
  App app;
  ASSERT_FALSE(app.Run({"--help"}));
  EXPECT_EQ(app.out.str(),
            "App root\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  add         Add things\n"
            "  between     One or two\n"
            "  color       Pick a color\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  create      Create a thing\n"
            "  fail        Always fails\n"
            "  get         Get one thing\n"
            "  group       A group\n"
            "  help        Help about any command\n"
            "  list        List things\n"
            "\n"
            "Flags:\n"
            "      --config string   path to config\n"
            "  -h, --help            help for app\n"
            "  -v, --version         version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // The root has a run of its own, and --help must keep it from being called.
  EXPECT_EQ(app.ran, "");
}

// Three ways of asking must give the same text. "get -h" lacks the required id and still succeeds,
// so help comes before the argument rule. "--config" is listed under the global flags because the
// root defines it.
TEST(CommandTest, HelpOfSubCommandShowsAliasesAndGlobalFlags) {
  // Only the first element spells out its type; the element type is deduced from it, and the plain
  // braces after it convert to that type.
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "get"}, {"get", "-h"}, {"get", "x", "--help"}}) {
    App app;
    ASSERT_FALSE(app.Run(args));
    EXPECT_EQ(app.out.str(),
              "Get one thing\n"
              "\n"
              "Usage:\n"
              "  app get <id> [flags]\n"
              "\n"
              "Aliases:\n"
              "  get, g, fetch\n"
              "\n"
              "Flags:\n"
              "  -h, --help            help for get\n"
              "  -o, --output string   output format (default \"table\")\n"
              "  -V, --verbose count   more output\n"
              "\n"
              "Global Flags:\n"
              "      --config string   path to config\n");
    EXPECT_EQ(app.ran, "");
  }
}

// Calling a group is not an error. Its usage has only the "[command]" line, without the "[flags]"
// line that a runnable root shows as well.
TEST(CommandTest, GroupWithoutRunPrintsHelp) {
  App app;
  ASSERT_FALSE(app.Run({"group"}));
  EXPECT_THAT(app.out.str(), StartsWith("A group\n\nUsage:\n  app group [command]\n\nAvailable Commands:\n  leaf"));
}

// An unknown topic is reported on the error stream, followed by the usage, but Execute still
// returns success.
TEST(CommandTest, HelpOfUnknownTopic) {
  App app;
  ASSERT_FALSE(app.Run({"help", "nosuch"}));
  EXPECT_THAT(app.err.str(), StartsWith("Unknown help topic [`nosuch`]\nUsage:\n"));
}

// A value stored in the context given to ExecuteContext must be readable through cmd.context()
// inside the run of a sub-command.
TEST(CommandTest, ContextReachesRun) {
  App app;
  static const context::Key<std::string> kKey{"k"};
  std::string seen;
  // Replaces the recording run of "get", the first command added. The lambda refers to locals of
  // this test, which outlive the execution below.
  app.root->Commands()[0]->run = [&](Command& cmd, const Args&) -> Error {
    const std::string* v = cmd.context().Value(kKey);
    seen = v ? *v : "";
    return {};
  };
  app.root->set_args({"get", "x"});
  ASSERT_FALSE(app.root->ExecuteContext(context::WithValue(context::Context(), kKey, std::string("hello"))));
  EXPECT_EQ(seen, "hello");
}

// Each hook appends one letter, so the string shows the order: root's persistent pre-run, the
// command's pre-run, run and post-run, then root's persistent post-run. "sub" defines no
// persistent hooks, so those of its parent are used.
TEST(CommandTest, HooksRunInOrder) {
  auto root = std::make_unique<Command>("app");
  std::string order;
  root->persistent_pre_run = [&](Command&, const Args&) { order += "P"; return Error(); };
  root->persistent_post_run = [&](Command&, const Args&) { order += "Q"; return Error(); };
  auto sub = std::make_unique<Command>("sub");
  sub->pre_run = [&](Command&, const Args&) { order += "p"; return Error(); };
  sub->run = [&](Command&, const Args&) { order += "r"; return Error(); };
  sub->post_run = [&](Command&, const Args&) { order += "q"; return Error(); };
  root->AddCommand(std::move(sub));
  root->set_args({"sub"});
  ASSERT_FALSE(root->Execute());
  EXPECT_EQ(order, "PprqQ");
}

// Neither --x nor -y is defined anywhere, so parsing would reject them. Here they must arrive
// unchanged and in order, with only the command's own name removed.
TEST(CommandTest, DisableFlagParsingPassesEverything) {
  auto root = std::make_unique<Command>("app");
  Args got;
  auto sub = std::make_unique<Command>("raw");
  sub->disable_flag_parsing = true;
  sub->run = [&](Command&, const Args& a) { got = a; return Error(); };
  root->AddCommand(std::move(sub));
  root->set_args({"raw", "--x", "-y", "z"});
  ASSERT_FALSE(root->Execute());
  EXPECT_EQ(got, (Args{"--x", "-y", "z"}));
}

// A root without sub-commands and without an argument rule takes any words, whereas App's root
// would reject "a" as an unknown command.
TEST(CommandTest, RootWithoutSubCommandsTakesArguments) {
  auto root = std::make_unique<Command>("solo");
  Args got;
  root->run = [&](Command&, const Args& a) { got = a; return Error(); };
  root->set_args({"a", "b"});
  ASSERT_FALSE(root->Execute());
  EXPECT_EQ(got, (Args{"a", "b"}));
}

// --- completion ------------------------------------------------------------

struct CompleteCase {
  // Starts with the protocol word; the last element is the word being completed, and "" means the
  // cursor stands on a new, empty word.
  std::vector<std::string> args;
  std::string out;
};

class CompleteTest : public ::testing::TestWithParam<CompleteCase> {};

// Even the row with an unknown command must succeed here, because the protocol reports that
// failure through its last line, ":1", and not through the returned error.
TEST_P(CompleteTest, Answers) {
  App app;
  app.root->silence_errors = true;
  ASSERT_FALSE(app.Run(GetParam().args));
  EXPECT_EQ(app.out.str(), GetParam().out);
  EXPECT_EQ(app.ran, "") << "completion runs no command";
}

// ":4" tells the shell not to fall back to file names and ":0" leaves the choice to it. "g" yields
// "get" and "group" but no aliases. After "-o json", "--output" is left out while the counting
// "--verbose" is still offered. "color" offers its valid_args in the order declared, and "get x"
// has nothing left to offer.
INSTANTIATE_TEST_SUITE_P(
    Table, CompleteTest,
    ::testing::Values(
        CompleteCase{{"__complete", "g"}, "get\tGet one thing\ngroup\tA group\n:4\n"},
        CompleteCase{{"__completeNoDesc", "g"}, "get\ngroup\n:4\n"},
        CompleteCase{{"__complete", "h"}, "help\tHelp about any command\n:4\n"},
        CompleteCase{{"__complete", "group", ""}, "leaf\tA leaf\n:4\n"},
        CompleteCase{{"__complete", "get", "--o"}, "--output\toutput format\n:4\n"},
        CompleteCase{{"__complete", "get", "-"},
                     "--config\tpath to config\n--help\thelp for get\n-h\thelp for get\n--output\toutput format\n-o\t"
                     "output format\n--verbose\tmore output\n-V\tmore output\n:4\n"},
        // A flag already given is not offered again, unless it repeats.
        CompleteCase{{"__completeNoDesc", "get", "-o", "json", "--"}, "--config\n--help\n--verbose\n:4\n"},
        // After a flag that takes a value: the shell's own completion.
        CompleteCase{{"__complete", "get", "--output", ""}, ":0\n"},
        CompleteCase{{"__complete", "color", ""}, "red\ngreen\nblue\n:4\n"},
        CompleteCase{{"__complete", "get", "x", ""}, ":0\n"},
        CompleteCase{{"__complete", "nosuch", ""}, ":1\n"}));

// Only the exact protocol words are recognised; a longer word that merely begins with one is an
// ordinary unknown command.
TEST(CompletionTest, NotDispatchedAsCommandWithoutProtocolWord) {
  App app;
  app.root->silence_errors = true;
  EXPECT_EQ(app.Run({"__completeX"}).Message(), "unknown command \"__completeX\" for \"app\"");
}

TEST(CompletionTest, ScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    App app;
    ASSERT_FALSE(app.Run({"completion", shell}));
    std::string script = app.out.str();
    // The surrounding spaces matter: without them "__completeNoDesc" would match as well.
    EXPECT_THAT(script, HasSubstr(" __complete ")) << shell;
    EXPECT_THAT(script, HasSubstr("app")) << shell;
    // These are the markers of the script templates; one left behind would end up in the user's
    // shell.
    for (const char* placeholder : {"@NAME@", "@IDENT@", "@REQ@"})
      EXPECT_THAT(script, Not(HasSubstr(placeholder))) << shell;
    App nodesc;
    ASSERT_FALSE(nodesc.Run({"completion", shell, "--no-descriptions"}));
    EXPECT_THAT(nodesc.out.str(), HasSubstr(" __completeNoDesc ")) << shell;
  }
  // Each shell is a sub-command of "completion" that takes no arguments, hence the full path "app
  // completion bash" in the message.
  App app;
  app.root->silence_errors = true;
  EXPECT_EQ(app.Run({"completion", "bash", "extra"}).Message(), "unknown command \"extra\" for \"app completion bash\"");
}

// The bash script must be valid shell and must complete through the program.
TEST(CompletionTest, BashScriptParsesAndCompletes) {
  // The hyphen in the name is deliberate: the script's function must be called
  // _zeltra_demo_complete, as the driver script below expects.
  auto root = std::make_unique<Command>("zeltra-demo", "demo");
  root->run = [](Command&, const Args&) { return Error(); };
  // AddCommand takes ownership and returns a plain pointer to the child, which allows the run to
  // be set afterwards.
  root->AddCommand(std::make_unique<Command>("alpha", "first"))->run = [](Command&, const Args&) { return Error(); };
  root->AddCommand(std::make_unique<Command>("beta", "second"))->run = [](Command&, const Args&) { return Error(); };
  std::ostringstream out;
  root->set_out(&out);
  root->set_args({"completion", "bash"});
  ASSERT_FALSE(root->Execute());
  testsupport::TempDir tmp;
  // A reference into `tmp`, which must therefore live until the last use of the directory.
  const std::string& dir = tmp.path();
  std::string script = dir + "/demo.bash";
  // The temporary stream closes at the end of the statement, so the file is complete before bash
  // reads it.
  std::ofstream(script) << out.str();
  // With -n bash only parses the script and runs none of it.
  ASSERT_EQ(std::system(("bash -n " + script).c_str()), 0);

  // A stand-in program that answers the protocol the way the tree does.
  std::string prog = dir + "/zeltra-demo";
  std::ofstream(prog) << "#!/bin/sh\n[ \"$1\" = __complete ] && printf 'alpha\\tfirst\\n:4\\n'\n";
  std::system(("chmod +x " + prog).c_str());
  std::string test = dir + "/run.bash";
  // Empty `complete` and `compopt` functions shadow the builtins, so the function can be called
  // outside an interactive completion. COMP_CWORD=1 selects "al" as the current word with no words
  // before it, so the program is called as "__complete al". Its answer must be cut down to
  // "alpha", without description or directive line.
  std::ofstream(test) << "complete() { :; }\ncompopt() { :; }\nsource " << script << "\n"
                      << "COMP_WORDS=(" << prog << " al)\nCOMP_CWORD=1\n_zeltra_demo_complete\n"
                      << "printf '%s\\n' \"${COMPREPLY[@]}\" > " << dir << "/result\n";
  ASSERT_EQ(std::system(("bash " + test).c_str()), 0);
  std::ifstream in(dir + "/result");
  std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(result, "alpha\n");
}

// zsh and fish are not always installed; where they are, their own parsers
// must accept the scripts.
TEST(CompletionTest, ZshAndFishScriptsParse) {
  struct Shell {
    const char* name;
    const char* check;
  } shells[] = {{"zsh", "zsh -n "}, {"fish", "fish -n "}};
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  int checked = 0;
  for (const auto& sh : shells) {
    // A non-zero status means the shell is not installed, and it is passed over.
    if (std::system((std::string("command -v ") + sh.name + " >/dev/null 2>&1").c_str()) != 0) continue;
    App app;
    ASSERT_FALSE(app.Run({"completion", sh.name}));
    std::string file = dir + "/script." + sh.name;
    std::ofstream(file) << app.out.str();
    // A non-fatal check, so a script rejected by zsh does not keep fish from being tried.
    EXPECT_EQ(std::system((sh.check + file).c_str()), 0) << sh.name;
    ++checked;
  }
  // Reports a skip instead of a pass when no shell was there to check anything.
  if (checked == 0) GTEST_SKIP() << "neither zsh nor fish is installed";
}

}  // namespace
}  // namespace zeltra::command
