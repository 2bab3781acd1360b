/*
 * Tests RunProgram and the path helpers with small shell scripts in a temporary directory, and
 * with the built zeltractl. The scripts' paths contain a slash, so ProgramPath hands them through
 * unchanged. The probe script prints what reached it, which lets one comparison cover environment,
 * directory, arguments and input.
 */
#include "tests/support/program.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "pkg/version/version.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {
namespace {

// Tells what it was given: PATH, the two probe variables, the working
// directory, the arguments and standard input; a line on standard error;
// exit status 3.
const char kProbe[] =
    "#!/bin/sh\n"
    "echo \"path=$PATH\"\n"
    "echo \"leak=${ZELTRA_PROBE_LEAK-unset} keep=${ZELTRA_PROBE_KEEP-unset} plain=${PROBE_PLAIN-unset}\"\n"
    "echo \"dir=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"[$a]\"; done\n"
    "cat\n"
    "echo to-stderr >&2\n"
    "exit 3\n";

TEST(RunProgram, EnvironmentDirectoryInputAndStreams) {
  TempDir dir;
  std::string probe = dir.WriteFile("probe", kProbe, 0755);
  std::string work = dir.MakeDir("work");
  // The changes go into the test's own environment because that is where ProgramEnv starts from.
  ScopedEnv env;
  env.Set("ZELTRA_PROBE_LEAK", "from the developer");
  env.Set("PROBE_PLAIN", "inherited");
  env.Set("PATH", "/usr/bin:/bin");
  struct Case {
    const char* name;
    ProgramOptions opts;
    std::string out;
  };
  // The "[]" line shows that an empty argument is passed on, not dropped. Without stdin_data cat
  // reads /dev/null and adds nothing, so only the second case ends in "typed".
  const Case cases[] = {
      {"inherited environment",
       {},
       "path=" + ProgramDir() + ":/usr/bin:/bin\nleak=unset keep=unset plain=inherited\ndir=" + work + "\n[a b]\n[]\n"},
      {"entries over it, own PATH, input",
       {.env = {"ZELTRA_PROBE_KEEP=given", "PROBE_PLAIN=replaced", "PATH=/bin"}, .stdin_data = "typed\n"},
       "path=" + ProgramDir() + ":/bin\nleak=unset keep=given plain=replaced\ndir=" + work + "\n[a b]\n[]\ntyped\n"},
  };
  // Each case is copied because the table is const and the working directory is filled in here.
  for (auto c : cases) {
    c.opts.dir = work;
    ProgramResult r = RunProgram(probe, {"a b", ""}, c.opts);
    EXPECT_EQ(r.code, 3) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "to-stderr\n") << c.name;
  }
}

TEST(RunProgram, SignalledProgram) {
  TempDir dir;
  // In the script $$ is the shell's own process ID, so it ends itself with SIGKILL, which is
  // signal 9.
  std::string killed = dir.WriteFile("killed", "#!/bin/sh\nkill -KILL $$\n", 0755);
  ProgramResult r = RunProgram(killed, {});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.signal, 9);
}

TEST(RunProgram, TimeLimitEndsAProgramThatWaitsForever) {
  TempDir dir;
  // With exec, sleep takes over the shell's process, so the kill hits it directly and no child is
  // left holding the output streams open.
  std::string waits = dir.WriteFile("waits", "#!/bin/sh\nexec sleep 600\n", 0755);
  ProgramResult r = RunProgram(waits, {}, {.time_limit = std::chrono::milliseconds(200)});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.signal, 9);

  std::string quick = dir.WriteFile("quick", "#!/bin/sh\necho done\n", 0755);
  // A limit that is not reached must leave the exit status and output as they are.
  ProgramResult q = RunProgram(quick, {}, {.time_limit = std::chrono::seconds(30)});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out, "done\n");
}

TEST(RunProgram, NameComesFromTheBuild) {
  EXPECT_EQ(ProgramPath("zeltractl"), ProgramDir() + "/zeltractl");
  EXPECT_EQ(ProgramPath("/bin/true"), "/bin/true");
  EXPECT_EQ(ProgramDir(), std::string(ZELTRA_BINARY_DIR) + "/bin");
  EXPECT_EQ(ToolPath("cel-eval"), std::string(ZELTRA_BINARY_DIR) + "/tools/cel-eval");
  ProgramResult r = RunProgram("zeltractl", {"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves any later lines open.
  EXPECT_EQ(r.out.rfind("zeltractl " + version::Get().Version + "\n", 0), 0u) << r.out;
}

TEST(RunProgram, ProgramThatCannotStartFailsTheTest) {
  // The macro catches the failure that RunProgram adds, so this test passes only if exactly one is
  // raised and its message contains the given text.
  EXPECT_NONFATAL_FAILURE(
      {
        ProgramResult r = RunProgram("zeltra-no-such-program", {});
        EXPECT_EQ(r.code, -1);
      },
      "cannot run " + ProgramDir() + "/zeltra-no-such-program");
}

}  // namespace
}  // namespace zeltra::testsupport
