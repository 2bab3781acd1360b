/*
 * Runs the blueprint commands end to end and checks their exit codes, their text and the files
 * they leave behind. Most steps go through Cli, which runs a new command tree in this process with
 * captured streams; tests that depend on the working directory start the built program with
 * testsupport::RunProgram. Bundles are read back by Listing through the system's tar, so what was
 * written is judged by another reader. Steps inside a test build on the files left by earlier
 * steps, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/program.h"
#include "internal/dorozaraz/features.h"
#include "internal/statemgmt/parse.h"
#include "pkg/process/process.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::dorozaraz {
namespace {

// Output and errors are kept apart so that a test can match an error line exactly, with no result
// text mixed in.
struct Out {
  int code;
  std::string out, err;
};

// Takes the words that follow the program name. The command tree is built anew for each call, so
// flag values parsed in one call cannot carry over into the next.
Out Cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = cli::Execute(*NewCommand(), args, cli::Streams(std::cin, out, err));
  return {code, out.str(), err.str()};
}

const char* kWeb = "metadata: {name: web, version: 1.0.0}\nentrypoints: {default: apply.yaml}\n";

// "type name" lines of a bundle, read back by tar.
std::vector<std::string> Listing(const std::string& bundle) {
  // Separate keeps tar's error text out of r->out, which is parsed line by line below.
  auto r = process::Run(context::Context::Background(),
                        process::Command{.path = "tar", .args = {"-tzvf", bundle}, .output = process::Command::Separate});
  // EXPECT and a return by hand, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->err : r.error().Message());
  std::vector<std::string> out;
  if (!r.ok()) return out;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    // "-rw------- root/root 12 2026-01-01 00:00 name[ -> target]"
    std::istringstream f(line);
    // Five fields are read and dropped except for the first letter of perm, the entry type. What
    // remains of the line keeps its leading space, so "-rw------- root/root 1 2026-01-01 00:00
    // hooks/a.yaml" becomes "- hooks/a.yaml", and a link keeps its " -> target".
    std::string perm, owner, size, date, time, rest;
    f >> perm >> owner >> size >> date >> time;
    std::getline(f, rest);
    out.push_back(perm.substr(0, 1) + rest);
  }
  return out;
}

// The files are written out of order (b before a) to show that the listing is sorted, with a
// directory ahead of its contents. The symlink must be stored as a link and not as a copy of
// hooks/a.yaml.
TEST(Bundle, ListsEntriesInWalkOrder) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  tmp.WriteFile("web/apply.yaml", "file: {}\n");
  tmp.WriteFile("web/hooks/b.yaml", "x");
  tmp.WriteFile("web/hooks/a.yaml", "x");
  ASSERT_EQ(::symlink("hooks/a.yaml", tmp.Join("web/zero").c_str()), 0);
  std::string out = tmp.Join("web/web.tar.gz");  // written inside the packed tree
  // A file already stands at the output path, so the walk could meet it; the listing below shows
  // that it is not packed.
  tmp.WriteFile("web/web.tar.gz", "old bundle");
  Out o = Cli({"bundle", tmp.Join("web"), "-o", out});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "bundled web@1.0.0 → " + out + "\n");
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"- apply.yaml", "- dorozaraz.yaml", "d hooks", "- hooks/a.yaml",
                                                    "- hooks/b.yaml", "l zero -> hooks/a.yaml"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Tests only the bits of group and others: none may be set on the bundle.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // No temporary file is left behind.
  EXPECT_EQ(tmp.List("web").size(), 5u);
}

// The output named with -o is a link: the link stays and the file it
// names gets the bundle; inside the packed tree, neither goes into it.
TEST(Bundle, OutputThroughALinkKeepsTheLink) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  tmp.WriteFile("web/apply.yaml", "file: {}\n");
  tmp.WriteFile("web/dist/real.tar.gz", "old bundle");
  ASSERT_EQ(::symlink("dist/real.tar.gz", tmp.Join("web/current.tar.gz").c_str()), 0);
  tmp.WriteFile("elsewhere/real.tar.gz", "old bundle");
  ASSERT_EQ(::symlink("elsewhere/real.tar.gz", tmp.Join("out.tar.gz").c_str()), 0);
  // One run of bundle: the link given to -o, the file it points to, and the entries expected in
  // that file afterwards.
  struct Case {
    std::string link, target;
    std::vector<std::string> listing;
  };
  // In the first case link and target both lie in the packed tree and both are left out, while
  // dist stays as an empty directory. In the second the output lies outside, so current.tar.gz and
  // dist/real.tar.gz are ordinary entries and are packed.
  const Case cases[] = {
      {"web/current.tar.gz", "web/dist/real.tar.gz", {"- apply.yaml", "d dist", "- dorozaraz.yaml"}},
      {"out.tar.gz",
       "elsewhere/real.tar.gz",
       {"- apply.yaml", "l current.tar.gz -> dist/real.tar.gz", "d dist", "- dist/real.tar.gz", "- dorozaraz.yaml"}},
  };
  for (const auto& [link, target, want] : cases) {
    SCOPED_TRACE(link);
    Out o = Cli({"bundle", tmp.Join("web"), "-o", tmp.Join(link)});
    ASSERT_EQ(o.code, 0) << o.err;
    struct stat st {};
    // lstat looks at the link itself; stat further down follows it to the file that received the
    // bundle.
    ASSERT_EQ(::lstat(tmp.Join(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Listing(tmp.Join(target)), want);
    ASSERT_EQ(::stat(tmp.Join(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // No temporary file is left beside either target.
  EXPECT_EQ(tmp.List("web/dist"), std::vector<std::string>{"real.tar.gz"});
  EXPECT_EQ(tmp.List("elsewhere"), std::vector<std::string>{"real.tar.gz"});
}

// A pipe named as the output (as /dev/stdout may be) gets the bundle and
// stays a pipe.
TEST(Bundle, OutputIntoAPipe) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  tmp.WriteFile("web/apply.yaml", "file: {}\n");
  std::string fifo = tmp.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is open first, so the bundle's open for writing does not
  // wait; a bundle this small fits the pipe's buffer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Out o = Cli({"bundle", tmp.Join("web"), "-o", fifo});
  // Read only after Cli has returned: by then the writer has closed its end, so the loop gets the
  // buffered bytes and then 0. If the command failed before it opened the pipe, the first read
  // gives 0 as well and the loop still ends.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(reader);
  // Checked after the loop and the close, so a failed run does not leave the read end open.
  ASSERT_EQ(o.code, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Listing takes a path, so the bytes from the pipe go into a regular file first.
  std::string copy = tmp.WriteFile("copy.tar.gz", got);
  EXPECT_EQ(Listing(copy), (std::vector<std::string>{"- apply.yaml", "- dorozaraz.yaml"}));
  EXPECT_EQ(tmp.List(), (std::vector<std::string>{"copy.tar.gz", "pipe", "web"}));
}

TEST(Bundle, RefusesSpecialFilesAndInvalidBlueprints) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  ASSERT_EQ(::mkfifo(tmp.Join("web/pipe").c_str(), 0600), 0);
  std::string out = tmp.Join("web.tar.gz");
  Out o = Cli({"bundle", tmp.Join("web"), "--output", out});
  // The walk meets the pipe after work on the bundle may have begun, so the test also asks that
  // neither the output nor a temporary file remains: web is the only entry left in the directory.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: bundle: pipe: refusing to pack a named pipe\n");
  EXPECT_FALSE(tmp.Exists("web.tar.gz"));
  EXPECT_EQ(tmp.List().size(), 1u);  // no temporary left

  // A manifest with a name but no version or entrypoints. Only the start of the message is
  // matched, not the reasons that follow it.
  tmp.WriteFile("bad/dorozaraz.yaml", "metadata: {name: bad}\n");
  o = Cli({"bundle", tmp.Join("bad"), "-o", tmp.Join("bad.tar.gz")});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("dorozaraz: invalid manifest (bad)"), std::string::npos);
  EXPECT_FALSE(tmp.Exists("bad.tar.gz"));
}

// Without -o the bundle is named from the manifest, web and 1.0.0 giving web-1.0.0.tar.gz, and
// goes to the working directory. The program is therefore started with tmp as its directory,
// rather than changing the directory of the test process.
TEST(Bundle, DefaultNameInWorkingDirectory) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kWeb);
  auto r = testsupport::RunProgram("zeltra-dorozaraz", {"bundle", "web"}, {.dir = tmp.path()});
  EXPECT_EQ(r.out, "bundled web@1.0.0 → web-1.0.0.tar.gz\n");
  EXPECT_EQ(Listing(tmp.Join("web-1.0.0.tar.gz")), std::vector<std::string>{"- dorozaraz.yaml"});
}

TEST(Library, InstallUpdateRemove) {
  testsupport::TempDir tmp;
  // The source modes are wider than the library may keep, so a copy that took them over would fail
  // the mode checks below.
  tmp.WriteFile("web/dorozaraz.yaml", kWeb, 0644);
  tmp.WriteFile("web/old.yaml", "x", 0755);
  tmp.MakeDir("web/sub", 0777);
  std::string lib = tmp.Join("lib");
  Out o = Cli({"install", tmp.Join("web"), "--library", lib});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "installed web@1.0.0 → " + lib + "/web\n");
  struct stat st {};
  ASSERT_EQ(::stat((lib + "/web/old.yaml").c_str(), &st), 0);
  // Whatever remains after masking is a bit the copy should not have: 0755 would leave 0155, while
  // 0600 leaves 0. For the directory the limit is 0750, so 0777 would leave 0027.
  EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
  ASSERT_EQ(::stat((lib + "/web/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);

  o = Cli({"install", tmp.Join("web"), "--library", lib});
  EXPECT_EQ(o.err, "error: web already in library (use update): " + lib + "/web\n");

  ::unlink(tmp.Join("web/old.yaml").c_str());
  // old.yaml is gone from the source by now. Its absence from the library afterwards shows that
  // update replaces the entry and does not merge into it.
  o = Cli({"update", tmp.Join("web"), "--library", lib});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "updated web@1.0.0 → " + lib + "/web\n");
  EXPECT_FALSE(tmp.Exists("lib/web/old.yaml"));

  // A copy that fails leaves the old entry as it was.
  ASSERT_EQ(::mkfifo(tmp.Join("web/pipe").c_str(), 0600), 0);
  o = Cli({"update", tmp.Join("web"), "--library", lib});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: copy: pipe: refusing to copy a named pipe\n");
  // web alone in the library means that the failed update left no half-made copy beside it.
  EXPECT_EQ(tmp.List("lib"), std::vector<std::string>{"web"});
  EXPECT_TRUE(tmp.Exists("lib/web/dorozaraz.yaml"));
  ::unlink(tmp.Join("web/pipe").c_str());

  // Links that lead out of the blueprint are refused; what they name is
  // never copied.
  for (const char* target : {"/dev/zero", "..", "../lib/web/dorozaraz.yaml"}) {
    ::unlink(tmp.Join("web/link").c_str());
    // An absolute path, the parent directory and an existing file outside are all refused with the
    // same text, which names the link and not its target.
    ASSERT_EQ(::symlink(target, tmp.Join("web/link").c_str()), 0);
    o = Cli({"update", tmp.Join("web"), "--library", lib});
    EXPECT_EQ(o.err, "error: copy: link: dorozaraz: path \"link\" leaves the blueprint directory\n") << target;
  }
  ::unlink(tmp.Join("web/link").c_str());
  // This target would lie inside the blueprint but does not exist, so the error comes from stat
  // and not from the check on leaving the directory.
  ASSERT_EQ(::symlink("nowhere", tmp.Join("web/link").c_str()), 0);
  o = Cli({"update", tmp.Join("web"), "--library", lib});
  EXPECT_EQ(o.err, "error: copy: link: stat " + tmp.Join("web/link") + ": no such file or directory\n");
  EXPECT_TRUE(tmp.Exists("lib/web/dorozaraz.yaml"));
  ::unlink(tmp.Join("web/link").c_str());

  o = Cli({"remove", "web", "--library", lib});
  EXPECT_EQ(o.out, "removed web from " + lib + "\n");
  EXPECT_FALSE(tmp.Exists("lib/web"));
  o = Cli({"remove", "web", "--library", lib});
  EXPECT_EQ(o.err, "error: web not in library: lstat " + lib + "/web: no such file or directory\n");
  // Joined to the library path, "../web" would name the source blueprint, which exists here; the
  // name pattern has to stop it before any path is used.
  for (const char* bad : {"../web", "a/b", ".."}) {
    o = Cli({"remove", bad, "--library", lib});
    EXPECT_EQ(o.err, std::string("error: invalid blueprint name \"") + bad + "\": must match ^[a-z][a-z0-9-]*$\n");
  }
}

// The default library is blueprints under the working directory, which here is the blueprint
// itself. The copy must leave the library out, or update would pack the earlier entry into the new
// one.
TEST(Library, DefaultLibraryInsideTheBlueprint) {
  testsupport::TempDir tmp;
  tmp.WriteFile("dorozaraz.yaml", kWeb);
  tmp.WriteFile("apply.yaml", "");
  for (const char* verb : {"install", "update"}) {
    auto r = testsupport::RunProgram("zeltra-dorozaraz", {verb, "."}, {.dir = tmp.path()});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(tmp.List("blueprints"), std::vector<std::string>{"web"});
  EXPECT_EQ(tmp.List("blueprints/web"), (std::vector<std::string>{"apply.yaml", "dorozaraz.yaml"}));
  // The library being the blueprint directory itself.
  Out o = Cli({"install", tmp.path(), "--library", tmp.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  // With the library given as the blueprint directory, blueprints is an ordinary subdirectory and
  // is copied; only the new entry web is kept out of itself.
  EXPECT_EQ(tmp.List("web"), (std::vector<std::string>{"apply.yaml", "blueprints", "dorozaraz.yaml"}));
}

TEST(Init, ScaffoldValidatesAndRendersMarker) {
  testsupport::TempDir tmp;
  // The parent a does not exist yet, so init has to create it. The blueprint's name comes from the
  // last part of the path.
  std::string dir = tmp.Join("a/web");
  Out o = Cli({"init", dir});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "scaffolded blueprint \"web\" in " + dir + "\n");
  EXPECT_EQ(tmp.ReadFile("a/web/README.md"),
            "# web\n\nScaffolded by `zeltra-blueprint init`. Edit `dorozaraz.yaml`\nand `apply.yaml`, then "
            "`zeltra-blueprint validate`.\n");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("a/web/apply.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
  EXPECT_EQ(Cli({"validate", dir}).out, "ok: web@0.1.0\n");
  EXPECT_EQ(Cli({"lint", dir}).out, "lint ok: web@0.1.0\n");

  // What apply would do, without touching the host: render and parse the
  // entrypoint with the default parameters.
  auto m = dz::Load(dir);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto params = m->ResolveParams({});
  ASSERT_TRUE(params.ok());
  auto ep = dz::resolveEntrypoint(*m, "");
  ASSERT_TRUE(ep.ok());
  auto text = dz::RenderState(ep->content, params->Values, {});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto file = statemgmt::Parse(*text);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // The scaffold must render to exactly one file declaration, with the blueprint's name in both
  // its path and its content.
  ASSERT_EQ((*file)->declarations.size(), 1u);
  EXPECT_EQ((*file)->declarations[0]->id, "file:/etc/web.marker");
  EXPECT_EQ((*file)->declarations[0]->params.at("content").as_string(), "web deployed\n");

  // Existing files, or links in their place, are never overwritten.
  o = Cli({"init", dir});
  EXPECT_EQ(o.code, 1);
  // Matched only up to the directory, so the test does not depend on which scaffold file is found
  // first.
  EXPECT_NE(o.err.find("refusing to overwrite existing " + dir + "/"), std::string::npos) << o.err;
  tmp.MakeDir("b");
  // The link points to a file that does not exist. A check that followed it would see nothing in
  // the way, and the write would then create victim.
  ASSERT_EQ(::symlink(tmp.Join("victim").c_str(), tmp.Join("b/README.md").c_str()), 0);
  o = Cli({"init", tmp.Join("b"), "--name", "x"});
  EXPECT_NE(o.err.find("refusing to overwrite existing " + tmp.Join("b") + "/README.md"), std::string::npos) << o.err;
  EXPECT_FALSE(tmp.Exists("victim"));
}

// With no argument the directory is ".", which offers no name, so a fixed one is used.
TEST(Init, DefaultName) {
  testsupport::TempDir tmp;
  auto r = testsupport::RunProgram("zeltra-dorozaraz", {"init"}, {.dir = tmp.path()});
  EXPECT_EQ(r.out, "scaffolded blueprint \"my-blueprint\" in .\n");
  EXPECT_NE(tmp.ReadFile("dorozaraz.yaml").find("  name: my-blueprint\n"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::cli::dorozaraz
