/*
 * Runs the command tree in process and compares exit codes and the exact text on both streams. Cli
 * carries one command line through a fresh tree and returns an Out. With an executor passed in,
 * several Cli calls share its store and run counter, so a later call can list or roll back what an
 * earlier one recorded. FakeExecutor with ScriptedRunner keeps resources untouched and run ids
 * predictable; calls without an executor go through the program's own. Blueprints are written to a
 * temporary directory inside the test that uses them.
 */
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/dorozaraz/internal.h"
#include "internal/cli/program.h"
#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::dorozaraz {
namespace {

struct Out {
  int code;
  std::string out, err;
};

// Runs one command line against a tree over `ex`; without one, the
// program's own local executor.
Out Cli(const std::vector<std::string>& args, std::shared_ptr<dz::Executor> ex = nullptr) {
  std::ostringstream out, err;
  if (!ex) {
    int code = cli::Execute(*NewCommand(), args, cli::Streams(std::cin, out, err));
    return {code, out.str(), err.str()};
  }
  // The tree is rebuilt for each call, so state carries over from one call to the next only
  // through ex.
  auto root = NewCommand(Deps{ex});
  root->set_args(args);
  root->set_out(&out);
  root->set_err(&err);
  Error e = root->ExecuteContext(context::Context::Background());
  // This path bypasses cli::Execute, so the "error: " prefix and the newline are added here to let
  // both paths be compared against the same kind of text.
  if (e) err << "error: " << e.Message() << "\n";
  return {e ? 1 : 0, out.str(), err.str()};
}

// Stands in for the state engine: it touches nothing and reports each declaration as changed, so
// two declarations give total=2 changed=2.
class ScriptedRunner final : public dz::StateRunner {
 public:
  // Empty at first, which means success. A test that keeps the shared pointer can set it between
  // calls to make the next run fail.
  Error error;
  statemgmt::RunResult Run(const context::Context&, const std::vector<statemgmt::DeclarationPtr>& decls) override {
    auto rep = std::make_shared<statemgmt::RunReport>();
    rep->total = static_cast<int>(decls.size());
    rep->changed = rep->total;
    // The report is returned along with the error, so a failing run still carries its counts.
    return {rep, error};
  }
};

// The runner stays shared with the caller, and the store lives as long as the executor does.
std::shared_ptr<dz::Executor> FakeExecutor(std::shared_ptr<ScriptedRunner> runner) {
  auto ex = std::make_shared<dz::Executor>();
  ex->StateRunner = runner;
  ex->Store = dz::NewMemoryAppliedStore();
  int n = 0;
  // The counter lives inside the closure, hence mutable: the first run is run-1, and numbering
  // goes on across every Cli call given this executor.
  ex->NewID = [n]() mutable { return "run-" + std::to_string(++n); };
  return ex;
}

// zeta is listed before alpha on purpose of order: output is expected sorted by name. zeta renders
// the port parameter, so port=81 gives z81 and the default would give z80.
const char* kWeb =
    "metadata: {name: web, version: 1.0.0}\n"
    "parameters:\n  port: {type: integer, default: 80}\n"
    "entrypoints: {default: apply.yaml, rollback: undo.yaml}\n"
    "outputs:\n  zeta: {value: 'z{{ .Params.port }}'}\n  alpha: {value: a}\n";

TEST(Helpers, ParseKVAndTargets) {
  // Only the first "=" splits a word, so "a=b=c" means a is "b=c" until "a=x=y" replaces it with
  // "x=y". An empty value, as in "e=", is accepted.
  auto kv = internal::ParseKV({"a=b=c", "e=", "a=x=y"});
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(*kv, (std::map<std::string, std::string>{{"a", "x=y"}, {"e", ""}}));
  for (const char* bad : {"port", "=8080"}) {
    EXPECT_EQ(internal::ParseKV({bad}).error().Message(),
              std::string("invalid --param \"") + bad + "\": want key=value");
  }
  // Matching is exact and case-sensitive: "id:local" is this host, while "LOCAL" and "id:web1" are
  // not.
  for (const char* t : {"", "local", "id:local", "localhost"}) EXPECT_TRUE(internal::LocalTarget(t)) << t;
  for (const char* t : {"remote", "id:web1", "LOCAL"}) EXPECT_FALSE(internal::LocalTarget(t)) << t;
  EXPECT_EQ(internal::ArgDir({}), ".");
  EXPECT_EQ(internal::ArgDir({"x"}), "x");
}

TEST(Commands, ProgramOutputs) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  // undo.yaml is not written although the manifest names it as the rollback entrypoint; validate
  // still succeeds because it looks at the manifest alone.
  tmp.WriteFile("web/apply.yaml", "");
  // a.yaml does not exist either, which shows that info describes the manifest without opening its
  // entrypoints.
  tmp.WriteFile("bare/dorozaraz.yaml", "metadata: {name: bare, version: '1'}\nentrypoints: {default: a.yaml}\n");
  // Breaks three rules at once. The expected error lists all three, so validation must collect
  // problems and not stop at the first.
  tmp.WriteFile("bad/dorozaraz.yaml", "metadata: {name: Bad}\n");
  // One command line with its exact result. The remote case names a directory that does not exist,
  // yet the target error is expected, so the target has to be checked before the blueprint is
  // read.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"validate", tmp.Join("web")}, 0, "ok: web@1.0.0\n", ""},
      {{"validate", tmp.Join("web"), "x"}, 1, "", "error: accepts at most 1 arg(s), received 2\n"},
      {{"validate", tmp.Join("bad")}, 1, "",
       "error: dorozaraz: invalid manifest (Bad): metadata.name \"Bad\" must match ^[a-z][a-z0-9-]*$\n"
       "metadata.version is required\nentrypoints.default is required\n"},
      {{"info", tmp.Join("bare")}, 0,
       "name:        bare\nversion:     1\nentrypoints: default=a.yaml rollback=-\nparameters:  (none)\n"
       "features:    (none)\n",
       ""},
      {{"applied"}, 0, "no applied runs\n", ""},
      {{"applied", "x"}, 1, "", "error: unknown command \"x\" for \"zeltra-blueprint applied\"\n"},
      {{"rollback", "abc"}, 1, "", "error: dorozaraz: applied run not found\n"},
      {{"rollback"}, 1, "", "error: accepts 1 arg(s), received 0\n"},
      {{"apply", tmp.Join("nowhere"), "--target", "remote"}, 1, "",
       "error: zeltra-blueprint: remote/distributed apply not configured (see ROADMAP: Remote / distributed "
       "blueprint apply wiring)\n"},
      {{"apply", tmp.Join("web"), "--param", "port"}, 1, "", "error: invalid --param \"port\": want key=value\n"},
  };
  for (const auto& c : cases) {
    Out o = Cli(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
  Out v = Cli({"--version"});
  EXPECT_EQ(v.code, 0);
  // The version and commit depend on the build, so only the fixed parts are compared; rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(v.out.rfind("zeltra-blueprint ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("\ncommit: "), std::string::npos);
}

TEST(Commands, Lint) {
  testsupport::TempDir tmp;
  // Holds four problems: an entrypoint that is a directory, one that climbs out of the blueprint,
  // and a missing hook listed twice, which is reported once per listing. default and ok.yaml are
  // fine and must not appear.
  tmp.WriteFile("web/dorozaraz.yaml",
                "metadata: {name: web, version: 1.0.0}\n"
                "entrypoints: {default: apply.yaml, named: {dir: sub, up: ../apply.yaml}}\n"
                "hooks: {pre_apply: [h.yaml, h.yaml], post_apply: [ok.yaml]}\n");
  tmp.WriteFile("web/apply.yaml", "");
  tmp.WriteFile("web/ok.yaml", "");
  // This file exists at the place "../apply.yaml" leads to, so the "up" problem can only come from
  // its lying outside the blueprint, not from its absence.
  tmp.WriteFile("apply.yaml", "");
  tmp.MakeDir("web/sub");
  Out o = Cli({"lint", tmp.Join("web")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "lint: entrypoint \"dir\" → sub: not a readable file\n"
            "lint: entrypoint \"up\" → ../apply.yaml: not a readable file\n"
            "lint: hook \"h.yaml\": not a readable file\n"
            "lint: hook \"h.yaml\": not a readable file\n"
            "error: lint: 4 problem(s) in web\n");
  // Parameters and features are written out of order here, so that info has to sort them to print
  // "x, y" and "a, b". The hooks line shows up because there is a hook; the bare blueprint in
  // ProgramOutputs prints none.
  tmp.WriteFile("web/dorozaraz.yaml",
                "metadata: {name: web, version: 1.0.0}\nentrypoints: {default: apply.yaml}\nhooks: {post_apply: [ok.yaml]}\n"
                "features: {b: {}, a: {}}\nparameters: {y: {type: string}, x: {type: string}}\n");
  o = Cli({"lint", tmp.Join("web")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "lint ok: web@1.0.0\n");
  o = Cli({"info", tmp.Join("web")});
  EXPECT_EQ(o.out,
            "name:        web\nversion:     1.0.0\nentrypoints: default=apply.yaml rollback=-\nparameters:  x, y\n"
            "features:    a, b\nhooks:       [ok.yaml]\n");
}

// One containment rule holds for every command that reads a blueprint: a
// file reached through a symbolic link that leads out of the blueprint is
// refused before it is read (nothing of it shows, nothing of it runs),
// while links that stay inside work like the files they name.
TEST(Commands, LinksLeadingOutOfTheBlueprintAreRefused) {
  testsupport::TempDir tmp;
  // What a crafted blueprint would have a command read: a manifest that
  // validates, and texts that a decode error would quote.
  tmp.WriteFile("outside/dorozaraz.yaml",
                "metadata: {name: evil, version: 6.6.6}\nentrypoints: {default: apply.yaml}\n");
  tmp.WriteFile("outside/state.yaml", "SECRET: [\n");
  tmp.WriteFile("outside/hooks/hook.yaml", "SECRET: [\n");
  // symlink fails when the path already exists, so the ordinary file is removed first. The result
  // of unlink is ignored because the path may already be gone, as it is for the replaced hooks
  // directory.
  auto link = [](const std::string& target, const std::string& at) {
    ::unlink(at.c_str());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  const std::string all = "validate lint apply bundle install";
  const std::string reading = "lint apply bundle install";  // validate reads the manifest only
  // make changes a blueprint that is complete and valid until then. Relative targets resolve from
  // the directory holding the link: from case1/bp, "../../outside" is the outside directory at the
  // top of the temporary tree, and a link within hooks needs one more "..".
  struct Case {
    std::string name;
    std::function<void(const std::string& bp)> make;
    // Names of the commands that must fail, searched as a substring, which works because no
    // command name contains another. Empty means that every command succeeds.
    std::string refused_by;
  } cases[] = {
      {"manifest", [&](const std::string& bp) { link("../../outside/dorozaraz.yaml", bp + "/dorozaraz.yaml"); }, all},
      {"entrypoint", [&](const std::string& bp) { link("../../outside/state.yaml", bp + "/apply.yaml"); }, reading},
      {"entrypoint by absolute path",
       [&](const std::string& bp) { link(tmp.Join("outside/state.yaml"), bp + "/apply.yaml"); }, reading},
      {"hook", [&](const std::string& bp) { link("../../../outside/hooks/hook.yaml", bp + "/hooks/hook.yaml"); },
       reading},
      {"directory of hooks",
       [&](const std::string& bp) {
         // rmdir needs an empty directory, and the unlink inside link is meant for files, so the
         // hook and its directory are removed by hand first.
         ASSERT_EQ(::unlink((bp + "/hooks/hook.yaml").c_str()), 0);
         ASSERT_EQ(::rmdir((bp + "/hooks").c_str()), 0);
         link("../../outside/hooks", bp + "/hooks");
       },
       reading},
      {"links that stay inside",
       [&](const std::string& bp) {
         link("real/apply.yaml", bp + "/apply.yaml");
         ASSERT_EQ(::unlink((bp + "/hooks/hook.yaml").c_str()), 0);
         ASSERT_EQ(::rmdir((bp + "/hooks").c_str()), 0);
         link(bp + "/real", bp + "/hooks");  // absolute, and still inside
       },
       ""},
  };
  // Numbers the cases in table order. The checks after the loop open "case6", the last one, so
  // adding or moving a case means changing that name too.
  int n = 0;
  for (const auto& c : cases) {
    std::string base = "case" + std::to_string(++n);
    std::string bp = tmp.Join(base + "/bp");
    tmp.WriteFile(base + "/bp/dorozaraz.yaml",
                  "metadata: {name: bp, version: 1.0.0}\nentrypoints: {default: apply.yaml}\n"
                  "hooks: {pre_apply: [hooks/hook.yaml]}\n");
    tmp.WriteFile(base + "/bp/apply.yaml", "metadata: {name: e}\n");
    tmp.WriteFile(base + "/bp/hooks/hook.yaml", "metadata: {name: h}\nspec:\n  steps: [{name: s, type: noop}]\n");
    // real/ repeats the entrypoint and the hook, so the case whose links stay inside finds the
    // same contents behind them.
    tmp.WriteFile(base + "/bp/real/apply.yaml", "metadata: {name: e}\n");
    tmp.WriteFile(base + "/bp/real/hook.yaml", "metadata: {name: h}\nspec:\n  steps: [{name: s, type: noop}]\n");
    c.make(bp);
    // Bundle and install write under this case's own directory, so the existence checks below see
    // nothing left by another case.
    const std::map<std::string, std::vector<std::string>> commands = {
        {"validate", {"validate", bp}},
        {"lint", {"lint", bp}},
        {"apply", {"apply", bp}},
        {"bundle", {"bundle", bp, "-o", tmp.Join(base + "/bp.tar.gz")}},
        {"install", {"install", bp, "--library", tmp.Join(base + "/lib")}},
    };
    for (const auto& [command, args] : commands) {
      Out o = Cli(args);
      bool refused = c.refused_by.find(command) != std::string::npos;
      std::string what = c.name + ": " + command;
      EXPECT_EQ(o.code, refused ? 1 : 0) << what << "\n" << o.out << o.err;
      // Lint words an unreadable entrypoint or hook its own way.
      std::string reason =
          command == "lint" && c.name != "manifest" ? "not a readable file" : "leaves the blueprint directory";
      if (refused) EXPECT_NE(o.err.find(reason), std::string::npos) << what << "\n" << o.err;
      // Checked for accepted commands too: validate passes over a linked entrypoint and must still
      // show nothing of its text.
      EXPECT_EQ((o.out + o.err).find("SECRET"), std::string::npos) << what;
      EXPECT_EQ((o.out + o.err).find("evil"), std::string::npos) << what;
    }
    // Each case with refusals refuses both bundle and install, so either result may exist only
    // when refused_by is empty. A refused command must leave no partial archive or library entry
    // behind.
    EXPECT_EQ(tmp.Exists(base + "/bp.tar.gz"), c.refused_by.empty()) << c.name;
    EXPECT_EQ(tmp.Exists(base + "/lib/bp"), c.refused_by.empty()) << c.name;
  }
  // Links that stay inside are packed and copied as links into the same
  // place, so the bundle and the installed copy work as the source does.
  std::string kept = tmp.Join("case6");
  // The verbose listing prints a link as "name -> target", which shows both that it was stored as
  // a link and where it points.
  auto tar = process::Run(context::Context::Background(),
                          process::Command{.path = "tar", .args = {"-tvzf", kept + "/bp.tar.gz"}});
  ASSERT_TRUE(tar.ok());
  EXPECT_NE(tar->out.find("apply.yaml -> real/apply.yaml\n"), std::string::npos) << tar->out;
  EXPECT_NE(tar->out.find("hooks -> real\n"), std::string::npos) << tar->out;
  // readlink does not terminate its result; the zeroed buffer and the byte held back do.
  char target[256] = {};
  ASSERT_GT(::readlink((kept + "/lib/bp/hooks").c_str(), target, sizeof target - 1), 0);
  // The source link was absolute. Kept that way it would lead from the installed copy back to the
  // source, so it has to become relative.
  EXPECT_STREQ(target, "real");
  Out o = Cli({"apply", kept + "/lib/bp"});
  EXPECT_EQ(o.code, 0) << o.err;
}

// Texts a blueprint supplies reach the terminal quoted when they hold
// characters that do not print; names and texts that print stay as they are.
TEST(Commands, TextsFromTheBlueprintCannotDriveTheTerminal) {
  testsupport::TempDir tmp;
  // The doubled backslashes leave the escapes for the YAML parser: the manifest itself is
  // printable text, and the control characters appear only once it is decoded.
  tmp.WriteFile("web/dorozaraz.yaml",
                "metadata: {name: web, version: 1.0.0, description: \"wipe\\x1b[2J\"}\n"
                "entrypoints: {default: \"a\\x1b[1m.yaml\", rollback: \"gone\\r.yaml\"}\n"
                "parameters: {\"p\\a\": {type: string, default: x}, port: {type: integer, default: 80}}\n"
                "features: {\"f\\r\": {}}\n"
                "hooks: {post_rollback: [\"h\\x1b.yaml\"]}\n"
                "outputs: {\"o\\x1b\": {value: \"v\\x1b[5m\"}, plain: {value: \"é ok\"}}\n");
  // Here the compiler decodes the escape, so the file name really holds the ESC byte and matches
  // the decoded entrypoint. The rollback file and the hook are left out, which makes the two lint
  // problems.
  tmp.WriteFile("web/a\x1b[1m.yaml", "");
  Out o = Cli({"info", tmp.Join("web")});
  // Quoting is decided per item: "p\a" is quoted while port, in the same list, is not.
  EXPECT_EQ(o.out,
            "name:        web\nversion:     1.0.0\ndescription: \"wipe\\x1b[2J\"\n"
            "entrypoints: default=\"a\\x1b[1m.yaml\" rollback=\"gone\\r.yaml\"\n"
            "parameters:  \"p\\a\", port\nfeatures:    \"f\\r\"\nhooks:       [\"h\\x1b.yaml\"]\n");
  o = Cli({"lint", tmp.Join("web")});
  EXPECT_EQ(o.err,
            "lint: entrypoint \"rollback\" → \"gone\\r.yaml\": not a readable file\n"
            "lint: hook \"h\\x1b.yaml\": not a readable file\n"
            "error: lint: 2 problem(s) in web\n");
  auto ex = FakeExecutor(std::make_shared<ScriptedRunner>());
  o = Cli({"apply", tmp.Join("web")}, ex);
  EXPECT_EQ(o.code, 0) << o.err;
  // The entrypoint file is empty, hence total=0. "é ok" stays unquoted because it prints, although
  // it is not ASCII.
  EXPECT_EQ(o.out,
            "web: succeeded (run run-1)\ndeclarations: total=0 changed=0 failed=0\n"
            "output \"o\\x1b\" = \"v\\x1b[5m\"\noutput plain = é ok\n");
  // The same executor is passed again, so its store still holds run-1.
  EXPECT_EQ(Cli({"applied"}, ex).out, "run-1  web@1.0.0  succeeded  \"a\\x1b[1m.yaml\"\n");
}

TEST(Commands, ApplyPrintsResultAndRecords) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  tmp.WriteFile("web/apply.yaml", "file:\n  /a: {state: present}\n  /b: {state: present}\n");
  tmp.WriteFile("web/undo.yaml", "file:\n  /a: {state: absent}\n");
  auto runner = std::make_shared<ScriptedRunner>();
  auto ex = FakeExecutor(runner);
  Out o = Cli({"apply", tmp.Join("web"), "--param", "port=81", "--target", "localhost"}, ex);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "web: succeeded (run run-1)\ndeclarations: total=2 changed=2 failed=0\noutput alpha = a\noutput zeta = z81\n");
  // Rolling back run-1 runs undo.yaml, which has one declaration, and is recorded as a run of its
  // own, run-2.
  o = Cli({"rollback", "run-1"}, ex);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "rollback: succeeded (run run-2)\ndeclarations: total=1 changed=1 failed=0\n");
  // The executor holds this same runner, so the next apply fails without building a new one.
  runner->error = Error::New("file:/a: boom");
  o = Cli({"apply", tmp.Join("web")}, ex);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: dorozaraz: run entrypoint \"\": file:/a: boom\n");
  // The failed apply is listed as well, and only the rollback names a parent.
  o = Cli({"applied"}, ex);
  EXPECT_EQ(o.out,
            "run-1  web@1.0.0  succeeded  apply.yaml\n"
            "run-2  web@1.0.0  succeeded  undo.yaml parent=run-1\n"
            "run-3  web@1.0.0  failed  apply.yaml\n");
  EXPECT_EQ(Cli({"applied"}, std::make_shared<dz::Executor>()).out, "no applied runs\n");
  // A tree without an executor can still be built; the error comes only when a command needs the
  // engine. Execute is called directly, so the message has no "error: " prefix.
  auto root = NewCommand(Deps{});
  std::ostringstream out, err;
  root->set_args({"rollback", "x"});
  root->set_out(&out);
  root->set_err(&err);
  EXPECT_EQ(root->Execute().Message(), "zeltra-blueprint: apply/rollback engine not configured");
}

}  // namespace
}  // namespace zeltra::cli::dorozaraz
