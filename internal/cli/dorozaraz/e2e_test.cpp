// The programs as a user runs them: zeltra-dorozaraz directly and through
// zeltractl, on the shipped example blueprint, writing only under a
// temporary directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::dorozaraz {
namespace {

// Joined by the compiler, so ZELTRA_SOURCE_DIR must be defined as a string literal by the build.
const std::string kExample = ZELTRA_SOURCE_DIR "/examples/dorozaraz";

// Each call starts a new process, so only files carry over between calls. Tests that name a
// blueprint by a relative path pass the temporary directory as dir.
testsupport::ProgramResult Exec(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  return testsupport::RunProgram(program, std::move(args), {.dir = dir});
}

// Returns line n, counted from zero, without its newline, or an empty string when the text has
// fewer lines. For "a\nb\n" and n=1, start moves from 0 to 2 and the next newline is at 3, which
// gives "b".
std::string Line(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 0; i < n && start != std::string::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  return text.substr(start, text.find('\n', start) - start);
}

TEST(EndToEnd, ScaffoldThenExampleApply) {
  testsupport::TempDir tmp;
  // What init writes has to pass validate and lint with no editing.
  auto o = Exec("zeltra-dorozaraz", {"init", "web"}, tmp.path());
  EXPECT_EQ(o.code, 0) << o.err;
  o = Exec("zeltra-dorozaraz", {"validate", "web"}, tmp.path());
  EXPECT_EQ(o.out, "ok: web@0.1.0\n");
  o = Exec("zeltra-dorozaraz", {"lint", "web"}, tmp.path());
  EXPECT_EQ(o.out, "lint ok: web@0.1.0\n");

  std::string root = tmp.MakeDir("root");
  o = Exec("zeltra-dorozaraz", {"apply", kExample, "--param", "root=" + root, "--param", "port=9090"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The run id is not known in advance, so only the text before it is compared.
  EXPECT_EQ(Line(o.out, 0).rfind("demo-web: succeeded (run ", 0), 0u) << o.out;
  EXPECT_EQ(Line(o.out, 1), "declarations: total=4 changed=4 failed=0");
  EXPECT_EQ(Line(o.out, 2), "output config = " + root + "/demo/app.conf");
  EXPECT_EQ(Line(o.out, 3), "output url = http://localhost:9090/");
  // Reads the files back, since the real modules run here and the printed counts alone would not
  // prove that port=9090 reached the disk.
  EXPECT_EQ(tmp.ReadFile("root/demo/app.conf"), "name=demo\nport=9090\n");
  EXPECT_EQ(tmp.ReadFile("root/demo/env"), "LOG_LEVEL=info\n");
  EXPECT_TRUE(tmp.Exists("root/demo/deployed-at"));

  // Converged: nothing to change the second time.
  o = Exec("zeltra-dorozaraz", {"apply", kExample, "--param", "root=" + root, "--param", "port=9090"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Line(o.out, 1), "declarations: total=4 changed=0 failed=0");

  // A feature turned off drops its declaration.
  o = Exec("zeltra-dorozaraz", {"apply", kExample, "--param", "root=" + root, "--disable", "stamp"});
  // The root still holds the files of the earlier runs. This call also leaves out port=9090, so
  // its parameters differ from theirs, and one of the three remaining declarations is expected to
  // change.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Line(o.out, 1), "declarations: total=3 changed=1 failed=0");

  // Runs live in one process only.
  o = Exec("zeltra-dorozaraz", {"applied"});
  EXPECT_EQ(o.out, "no applied runs\n");
  o = Exec("zeltra-dorozaraz", {"rollback", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: dorozaraz: applied run not found\n");

  // Parameters are checked before anything runs.
  o = Exec("zeltra-dorozaraz", {"apply", kExample, "--param", "root=relative"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("dorozaraz: parameter validation failed: "), std::string::npos) << o.err;
  // The case above gives root a value that is refused; this one leaves it out, which shows that
  // root has no default.
  o = Exec("zeltra-dorozaraz", {"apply", kExample});
  EXPECT_NE(o.err.find("at '': required: missing property \"root\""), std::string::npos) << o.err;
}

TEST(EndToEnd, FailingDeclarationReportsError) {
  testsupport::TempDir tmp;
  // A plain file sits where the example needs a directory. Unlike a permission bit, this stops the
  // run for the superuser too.
  tmp.WriteFile("root/demo", "a file where the directory should be");
  auto o = Exec("zeltra-dorozaraz", {"apply", kExample, "--param", "root=" + tmp.Join("root")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // Only the prefix is compared; the cause that follows it is left open.
  EXPECT_EQ(o.err.rfind("error: dorozaraz: run entrypoint \"\": ", 0), 0u) << o.err;
  // The failed apply must not replace what was in the way.
  EXPECT_EQ(tmp.ReadFile("root/demo"), "a file where the directory should be");
}

TEST(EndToEnd, ZeltractlDispatchAndBundle) {
  testsupport::TempDir tmp;
  // zeltractl hands the words after "dorozaraz" to that program, so the result reads the same as a
  // direct call.
  auto o = Exec("zeltractl", {"dorozaraz", "validate", kExample});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "ok: demo-web@1.0.0\n");
  o = Exec("zeltractl", {"dorozaraz", "info", kExample});
  EXPECT_NE(o.out.find("parameters:  app_name, log_level, port, root\n"), std::string::npos) << o.out;
  o = Exec("zeltra-dorozaraz", {"bundle", kExample, "-o", tmp.Join("demo.tar.gz")});
  ASSERT_EQ(o.code, 0) << o.err;
  auto tar = process::Run(context::Context::Background(),
                          process::Command{.path = "tar", .args = {"-tzf", tmp.Join("demo.tar.gz")}});
  ASSERT_TRUE(tar.ok());
  // Names are relative to the blueprint directory, sorted, with hooks ahead of its contents. The
  // whole listing is compared, so a stray file in the bundle fails the test as well.
  EXPECT_EQ(tar->out,
            "apply.yaml\ndorozaraz.yaml\nhooks\nhooks/post-apply.yaml\nhooks/pre-apply.yaml\nrollback.yaml\n");
}

}  // namespace
}  // namespace zeltra::cli::dorozaraz
