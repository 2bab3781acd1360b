// Modules run through the loader of `zeltra-module run`, over the real
// machine: commands, files and the program's logger.
#include "internal/module/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "pkg/fsutil/fsutil.h"
#include "pkg/module/manifest/package.h"
#include "tests/support/tempdir.h"

namespace zeltra::module {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own temporary directory and log buffer. Run packs a manifest and script into
// a zip, builds a loader whose logger writes to logs, and executes the zip; a test then inspects
// the returned output, the files in tmp or the captured text.
class LocalTest : public ::testing::Test {
 protected:
  // Packs a module with these capabilities and entry script.
  std::string Pack(const std::string& capabilities, const std::string& main) {
    // The capabilities text is pasted beneath its YAML key, so callers must pass lines that are
    // already indented.
    tmp.WriteFile(
        "mod/manifest.yaml",
        "name: acme/local\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\ncapabilities:\n" + capabilities);
    tmp.WriteFile("mod/main.star", main);
    std::string zip = tmp.Join("mod.zip");
    EXPECT_FALSE(manifest::PackDir(tmp.Join("mod"), zip));
    return zip;
  }

  Result<loader::ExecuteResult> Run(const std::string& capabilities, const std::string& main) {
    std::string zip = Pack(capabilities, main);
    // The Debug level lets all the records through; at a higher one the debug line checked in
    // FilesAndLogs would be dropped.
    auto log = logging::Logger(logging::NewTextHandler(logs, {.level = logging::Level::Debug}));
    // No verifier is given, so the load works only because verification is skipped.
    return BuildLoader(nullptr, log)->LoadAndExecute(context::Context(), zip, {}, {.SkipVerification = true});
  }

  testsupport::TempDir tmp;
  std::ostringstream logs;
};

TEST_F(LocalTest, CommandsGetOnlyTheEnvironmentTheyAreGiven) {
  testsupport::ScopedEnv env;
  env.Set("ZELTRA_API_KEY", "api-key-secret");
  env.Set("AWS_SECRET_ACCESS_KEY", "aws-secret");
  env.Set("MODULE_GREETING", "hello");
  // Setting LANG makes the final count predictable: PATH, LANG and MODULE_GREETING are the 3
  // variables expected, and NOT_SET_ANYWHERE, listed but unset, adds none.
  env.Set("LANG", "C.UTF-8");
  auto r = Run("  exec:\n    commands: [env]\n    env: [MODULE_GREETING, NOT_SET_ANYWHERE]\n",
               "def main(input):\n  out, err = exec_run('env')\n  return {'env': sorted(out.splitlines())}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string seen;
  for (const auto& line : r->Output.at("env").as_list()) seen += line.as_string() + "\n";
  EXPECT_THAT(seen, HasSubstr("MODULE_GREETING=hello\n"));
  EXPECT_THAT(seen, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(seen, HasSubstr("PATH="));
  EXPECT_THAT(seen, Not(HasSubstr("secret")));
  EXPECT_THAT(seen, Not(HasSubstr("NOT_SET_ANYWHERE")));
  EXPECT_EQ(r->Output.at("env").size(), 3u) << seen;
}

TEST_F(LocalTest, CommandFailuresAndTimeOuts) {
  // The cases fail at different points: a non-zero exit, a 100 ms limit against a 10 s sleep, a
  // program that cannot be found, and a secret read with no store behind it.
  struct Case {
    std::string caps, call, error;
  } cases[] = {
      {"  exec:\n    commands: [sh]\n", "exec_run('sh', ['-c', 'echo out; echo err >&2; exit 2'])",
       "Error: exec_run: exit status 2"},
      {"  exec:\n    commands: [sleep]\n    timeout: 100ms\n", "exec_run('sleep', ['10'])",
       "Error: exec_run: signal: killed"},
      {"  exec:\n    commands: [no-such-command-here]\n", "exec_run('no-such-command-here')",
       "Error: exec_run: exec: \"no-such-command-here\": executable file not found in $PATH"},
      {"  secrets.read:\n    secret_paths: ['app/*']\n", "secret_read('app/db')",
       "Error: secret_read: secrets.read: capability: host backend not wired"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.caps, "def main(input):\n  return " + c.call + "\n");
    ASSERT_FALSE(r.ok()) << c.call;
    const std::string& m = r.error().Message();
    // Compares just the last line of the message. With no newline, rfind gives npos, and npos + 1
    // wraps to 0, so the whole message is compared.
    EXPECT_EQ(m.substr(m.rfind('\n') + 1), c.error) << c.call;
    EXPECT_THAT(m, Not(HasSubstr("out"))) << "captured outputs stay out of the error";
  }
}

TEST_F(LocalTest, FilesAndLogs) {
  // The granted pattern and the written path both use the resolved root, so neither has a symbolic
  // link above the data directory.
  std::string root = *fsutil::RealPath(tmp.path());
  std::string existing = tmp.WriteFile("data/kept.txt", "old content", 0640);
  auto r =
      Run("  fs.write:\n    paths: ['" + root + "/data/*']\n  log: {}\n",
          "def main(input):\n  fs_write('" + root +
              "/data/kept.txt', 'new')\n"
              "  log('warning', 'careful')\n  log('warn', 'also')\n  log('debug', 'detail')\n  log('loud', 'other')\n"
              "  return {}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(tmp.ReadFile("data/kept.txt"), "new");
  struct stat st;
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  // The file started with mode 0640, so replacing its content must leave the permissions as they
  // were.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string text = logs.str();
  EXPECT_THAT(text, HasSubstr("level=WARN msg=careful"));
  EXPECT_THAT(text, HasSubstr("level=WARN msg=also"));
  EXPECT_THAT(text, HasSubstr("level=DEBUG msg=detail"));
  // 'loud' is no known level and falls back to Info.
  EXPECT_THAT(text, HasSubstr("level=INFO msg=other"));
}

TEST_F(LocalTest, VerificationNeedsAVerifier) {
  std::string zip = Pack("  kv: {}\n", "def main(input):\n  return {}\n");
  // The options are left at their defaults, without SkipVerification, so the missing verifier is
  // what stops the load.
  auto r = BuildLoader(nullptr)->Load(context::Context(), zip, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "loader: verification failed: missing verifier or signature");
  EXPECT_TRUE(r.error().Is(loader::ErrVerificationFailed));
}

}  // namespace
}  // namespace zeltra::module
