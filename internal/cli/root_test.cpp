/*
 * Exercises root commands and command groups inside the test process, by setting arguments,
 * executing the tree and comparing the captured output. An Error converts to true when it holds a
 * failure, so ASSERT_FALSE around Execute means success. Tests that reach the configuration loader
 * clear the environment first, because ZELTRA_ variables overlay the file and would change the
 * result. Output goes to string streams that the tests own and that must outlive the execution.
 */
#include "internal/cli/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/groups.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace zeltra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Clears ZELTRA_ variables so the bare run sees only defaults.
class CleanEnv {
 public:
  // Names are gathered first and unset afterwards, since unsetting while walking environ would
  // shift the array under the loop.
  CleanEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // The search from position 0 matches a prefix only. An entry "ZELTRA_X=1" is cut at the
      // equals sign and gives "ZELTRA_X".
      if (entry.rfind("ZELTRA_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env.Unset(n);
  }
  testsupport::ScopedEnv env;
};

// Fills the required Run in tests that look at something else; the empty Error means success.
Error Nothing(const context::Context&, const config::Config&, const logging::Logger&) { return {}; }

// Fixed values keep the expected text independent of the build. The two spaces after "built:" line
// its value up with the one after "commit:".
TEST(VersionTemplateTest, ThreeLines) {
  version::Info info{"0.5.0", "abcdef012", "2026-06-27T19:03:48Z"};
  EXPECT_EQ(versionTemplate("zeltra-policy", info),
            "zeltra-policy 0.5.0\ncommit: abcdef012\nbuilt:  2026-06-27T19:03:48Z\n");
}

TEST(AddVersionTest, PluginAnswersWithItsOwnName) {
  // The usage line has more than the name, so the test shows that the version text takes its first
  // word, "zeltra-policy", and leaves out "<command>".
  command::Command root("zeltra-policy <command>", "Policies");
  root.AddCommand(std::make_unique<command::Command>("eval", "Evaluate"))->run = [](command::Command&,
                                                                                  const command::Args&) {
    return Error();
  };
  AddVersion(root);
  std::ostringstream out, err;
  root.set_out(&out);
  root.set_err(&err);
  root.set_args({"--version"});
  ASSERT_FALSE(root.Execute());
  EXPECT_EQ(out.str(), versionTemplate("zeltra-policy", version::Get()));
  // AddVersion leaves error printing on.
  root.set_args({"nosuch"});
  // Here a true result is the expected one: the unknown command must fail, and its error must also
  // be printed.
  EXPECT_TRUE(root.Execute());
  EXPECT_THAT(err.str(), HasSubstr("Error: unknown command \"nosuch\" for \"zeltra-policy\""));
}

// Each call lacks just one required option, so the message proves which check stopped the program.
// A null pointer makes an empty function, which counts as a missing Run.
TEST(RootCommandTest, RequiredOptionsStopTheProgram) {
  EXPECT_DEATH(RootCommand({"", "s", "", Nothing}), "cli.RootCommand: Name is required");
  EXPECT_DEATH(RootCommand({"x", "s", "", nullptr}), "cli.RootCommand: Run is required");
}

TEST(RootCommandTest, SilencedWithPersistentConfigFlag) {
  auto root = RootCommand({"zeltractl", "Zeltrane Core operator CLI", "", Nothing});
  root->AddCommand(NewExecGroup());
  std::ostringstream out, err;
  root->set_out(&out);
  root->set_err(&err);
  // The flag stands after the subcommand, which works because it is persistent. No c.yaml is
  // written, yet this succeeds, as the file is loaded in the root's bare run and not for a group.
  root->set_args({"exec", "--config", "c.yaml"});
  EXPECT_FALSE(root->Execute());
  root->set_args({"nosuch"});
  // The failure is returned to the caller while standard error stays empty, so the caller has to
  // report it.
  EXPECT_EQ(root->Execute().Message(), "unknown command \"nosuch\" for \"zeltractl\"");
  EXPECT_EQ(err.str(), "");
  // Drops what the earlier executions printed, so the text matched below can come from the help
  // request alone.
  out.str("");
  root->set_args({"-h"});
  EXPECT_FALSE(root->Execute());
  EXPECT_THAT(out.str(),
              HasSubstr("      --config string   path to YAML config file (ZELTRA_-prefixed env vars overlay)\n"));
}

TEST(RootCommandTest, BareRunLogsAroundRunEvenOnFailure) {
  CleanEnv clean;
  std::string seen_id;
  auto root = RootCommand({"zeltractl", "s", "", [&](const context::Context& ctx, const config::Config& cfg,
                                                     const logging::Logger& log) -> Error {
                             seen_id = logging::CorrelationIDFromContext(ctx);
                             log.Info(ctx, "inside", {{"mode", cfg.Mode.value}});
                             // Failing here shows that the "stopped" record is written after an
                             // error too, and that the error is returned unchanged.
                             return Error::New("run failed");
                           }});
  std::ostringstream out;
  root->set_out(&out);
  root->set_args({});
  Error e = root->Execute();
  EXPECT_EQ(e.Message(), "run failed");
  EXPECT_THAT(seen_id, MatchesRegex("[0-9a-f]{32}"));
  std::string s = out.str();
  // One pattern covers the three records, which checks their order and the shared correlation id
  // together. The id was matched as hexadecimal digits above, so it can be put into the pattern
  // without escaping.
  EXPECT_THAT(s, MatchesRegex(".*\"msg\":\"starting\".*\"correlation_id\":\"" + seen_id +
                              "\"\\}\n.*\"msg\":\"inside\",\"mode\":\"development\",\"correlation_id\":\"" + seen_id +
                              "\"\\}\n.*\"msg\":\"stopped\",\"binary\":\"zeltractl\",\"correlation_id\":\"" + seen_id +
                              "\"\\}\n"));
}

TEST(RootCommandTest, ConfigFailureLogsNothing) {
  CleanEnv clean;
  testsupport::TempDir dir;
  bool ran = false;
  auto root = RootCommand({"zeltractl", "s", "", [&](const context::Context&, const config::Config&,
                                                     const logging::Logger&) -> Error {
                             ran = true;
                             return {};
                           }});
  std::ostringstream out;
  root->set_out(&out);
  // Levels are lower case, so "INFO" fails validation. The logger is built from the loaded
  // configuration, so a failure at this point leaves the output empty and Run uncalled.
  std::string bad = dir.WriteFile("c.yaml", "logging:\n  level: INFO\n");
  root->set_args({"--config", bad});
  EXPECT_EQ(root->Execute().Message(),
            "config: validate: logging: level: \"INFO\" (must be debug, info, warn, or error)");
  EXPECT_FALSE(ran);
  EXPECT_EQ(out.str(), "");
}

TEST(GroupsTest, UsageShortAndPersistentFlags) {
  struct Want {
    std::unique_ptr<command::Command> group;
    const char* name;
    const char* short_desc;
    // The one persistent flag text that differs between groups: exec also offers yaml, the other
    // two do not.
    const char* output_help;
  } wants[] = {
      {NewExecGroup(), "exec", "Execute commands across agents", "output format: table | json | yaml"},
      {NewStateGroup(), "state", "Declarative state management (apply / check / drift / compile)",
       "output format: table | json"},
      {NewAgentGroup(), "agent", "Inspect registered agents", "output format: table | json"},
  };
  for (auto& w : wants) {
    EXPECT_EQ(w.group->use, w.name);
    EXPECT_EQ(w.group->short_desc, w.short_desc);
    EXPECT_TRUE(w.group->aliases.empty());
    auto& f = w.group->PersistentFlags();
    // Stops the test if the flag is absent, before the pointer is dereferenced below.
    ASSERT_TRUE(f.Lookup("server"));
    EXPECT_EQ(f.Lookup("server")->def_value, "localhost:5397");
    EXPECT_EQ(f.Lookup("server")->usage, "control-plane gRPC address (host:port)");
    EXPECT_EQ(f.Lookup("api-key")->usage, "API key for authentication (or set ZELTRA_API_KEY)");
    EXPECT_EQ(f.Lookup("output")->shorthand, "o");
    EXPECT_EQ(f.Lookup("output")->def_value, "table");
    EXPECT_EQ(f.Lookup("output")->usage, w.output_help);
  }
}

TEST(GroupsTest, ExtensionAddsSubCommandsSharingGlobals) {
  std::shared_ptr<GroupGlobals> seen;
  std::string server_at_run;
  auto root = RootCommand({"zeltractl", "s", "", Nothing});
  root->AddCommand(NewStateGroup([&](command::Command& g, const std::shared_ptr<GroupGlobals>& globals) {
    seen = globals;
    auto apply = std::make_unique<command::Command>("apply", "Apply");
    // Holds the globals by shared pointer and reads them when the command runs. At the time the
    // tree is built the flags are not parsed, so copying the values here would miss them.
    apply->run = [globals, &server_at_run](command::Command&, const command::Args&) {
      server_at_run = globals->Server + "|" + globals->Output;
      return Error();
    };
    g.AddCommand(std::move(apply));
  }));
  // The group's flags are given after its subcommand and must reach the shared globals: "h:1" and
  // "json" come out joined as "h:1|json".
  root->set_args({"state", "apply", "--server", "h:1", "-o", "json"});
  ASSERT_FALSE(root->Execute());
  EXPECT_EQ(server_at_run, "h:1|json");
}

}  // namespace
}  // namespace zeltra::cli
