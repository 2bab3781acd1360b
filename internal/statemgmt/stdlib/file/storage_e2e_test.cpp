// A state file over the file, config, link, archive and git modules,
// applied by the engine's runner in a temporary root: it converges, and a
// second run changes nothing.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/stdlib/archive/archive.h"
#include "internal/statemgmt/stdlib/config/config.h"
#include "internal/statemgmt/stdlib/file/file.h"
#include "internal/statemgmt/stdlib/git/git.h"
#include "internal/statemgmt/stdlib/link/link.h"
#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The first test of r guards the second. The failure text is the command's output when it ran and
// failed, and the error when it could not be run. A failed assertion leaves this helper but not
// the calling test.
void Git(const std::string& git, std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = git;
  cmd.args = std::move(args);
  auto r = process::Run(context::Context::Background(), cmd);
  ASSERT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->out : r.error().Message());
}

// Writes an archive with a single executable file under the top directory tool-1.0. Stripping one
// path component turns tool-1.0/bin/tool into bin/tool, which is where the link declaration
// points. Format and filter have to be chosen before the archive is opened.
void WriteTarGz(const std::string& path) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  const std::string body = "#!/bin/sh\necho hi\n";
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "tool-1.0/bin/tool");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  // The size goes into the header, so it must be set before the header is written; here it is 18
  // bytes.
  archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
  archive_write_header(a, e);
  archive_write_data(a, body.data(), body.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

TEST(StorageStateFile, ConvergesAndSecondRunChangesNothing) {
  std::string git = kit::FindTool("git");
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  TempDir root, home;
  ScopedEnv env;
  // The empty home directory and the next variable keep the user's and the system's git settings
  // out of the test, and the prompt setting makes git fail instead of waiting for input. With no
  // settings to read, commit needs the names and addresses from the environment.
  env.Set("HOME", home.path());
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("GIT_TERMINAL_PROMPT", "0");
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.Set(k, "t");
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env.Set(k, "t@example.invalid");
  std::string bare = root.Join("src/repo.git");
  // The bare repository serves as the url of the git declaration. The seed clone exists to give it
  // a commit, and pushing HEAD:main fills the main branch whatever the clone's own branch is
  // called.
  Git(git, {"init", "-q", "--bare", "--initial-branch=main", bare});
  Git(git, {"clone", "-q", bare, root.Join("src/seed")});
  root.WriteFile("src/seed/README", "hello\n");
  Git(git, {"-C", root.Join("src/seed"), "add", "README"});
  Git(git, {"-C", root.Join("src/seed"), "commit", "-q", "-m", "init"});
  Git(git, {"-C", root.Join("src/seed"), "push", "-q", "origin", "HEAD:main"});
  std::string tarball = root.Join("src/tool-1.0.tar.gz");
  WriteTarGz(tarball);

  const std::string r = root.path();
  // Seven declarations: three files and one each for config, link, archive and git. The two
  // require entries put the directory before VERSION and app.ini, which are written inside it. The
  // link names no dependency on the archive that supplies its target.
  const std::string yaml =
      "file:\n"
      "  " + r + "/srv/app:\n    state: directory\n    mode: \"0750\"\n"
      "  " + r + "/srv/app/VERSION:\n    state: present\n    content: \"1.0\\n\"\n"
      "    require:\n      - file: " + r + "/srv/app\n"
      "  " + r + "/srv/current:\n    state: symlink\n    target: " + r + "/srv/app\n"
      "config:\n"
      "  " + r + "/srv/app/app.ini:\n    state: present\n    format: ini\n    section: server\n    key: port\n"
      "    value: 8080\n    require:\n      - file: " + r + "/srv/app\n"
      "link:\n"
      "  " + r + "/srv/bin-tool:\n    state: present\n    target: " + r + "/opt/tool/bin/tool\n"
      "archive:\n"
      "  " + tarball + ":\n    state: present\n    target: " + r + "/opt/tool\n    strip_components: 1\n"
      "git:\n"
      "  " + r + "/srv/checkout:\n    state: latest\n    url: " + bare + "\n";
  auto parsed = Parse(yaml);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  auto order = Resolver().Resolve(parsed->get());
  ASSERT_TRUE(order.ok()) << order.error().Message();
  auto registry = NewRegistry();
  // Register returns an error that is false on success. Each module is registered as a factory
  // under the name used as a top-level key in the state text.
  ASSERT_FALSE(registry->Register("file", [] { return stdlib::file::New(); }));
  ASSERT_FALSE(registry->Register("config", [] { return stdlib::config::New(); }));
  ASSERT_FALSE(registry->Register("link", [] { return stdlib::link::New(); }));
  ASSERT_FALSE(registry->Register("archive", [] { return stdlib::archive::New(); }));
  ASSERT_FALSE(registry->Register("git", [] { return stdlib::git::New(); }));
  Runner runner = NewRunner(registry);
  auto ctx = context::Context::Background();

  auto first = runner.Run(ctx, *order);
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_EQ(first.report->failed, 0);
  EXPECT_EQ(first.report->changed, 7);
  // The number 8080 from the state text is written without spaces around the equals sign, in a
  // section created for it.
  EXPECT_EQ(root.ReadFile("srv/app/app.ini"), "[server]\nport=8080\n");

  auto second = runner.Run(ctx, *order);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.report->changed, 0);
  EXPECT_EQ(second.report->failed, 0);
  // A total of 7 shows that the second run did look at the declarations, so zero changes does not
  // come from an empty run.
  EXPECT_EQ(second.report->total, 7);
  auto check = runner.Check(ctx, *order);
  ASSERT_TRUE(check.report);
  for (const auto& res : check.report->results) {
    ASSERT_TRUE(res.check) << res.decl_id;
    EXPECT_TRUE(res.check->matches) << res.decl_id << ": " << res.check->diff;
  }
  // Finding the script at bin/tool confirms that the top directory was stripped during extraction.
  EXPECT_EQ(root.ReadFile("opt/tool/bin/tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(root.ReadFile("srv/checkout/README"), "hello\n");
}

}  // namespace
}  // namespace zeltra::statemgmt
