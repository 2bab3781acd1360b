/*
 * Checks Reader against archives written by the host's own tar and zip, and against damaged input.
 * RunTool builds an archive in a TempDir, ReadAll walks it with Open, Next and CopyTo, and the
 * first test compares what was collected with a table of expected entries. The second test drives
 * the reader by hand, because ReadAll reports an error as a test failure while damaged input has
 * to produce one. The host must provide tar with gzip and bzip2 support, zip, and a loadable
 * libarchive.
 */
#include "pkg/unarchive/unarchive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::unarchive {
namespace {

using extractpolicy::Kind;
using testsupport::TempDir;

// An ASSERT that fails here returns from this helper only; the calling test is marked failed but
// runs on.
void RunTool(const std::string& dir, std::string tool, std::vector<std::string> args) {
  process::Command cmd{.path = std::move(tool), .args = std::move(args), .dir = dir};
  cmd.output = process::Command::Separate;
  auto r = process::Run(context::Context(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
}

// What an entry must read as.
struct Want {
  Kind kind;
  uint32_t perm;
  std::string link;
  std::string content;  // files only
};

// The order vector keeps the sequence of the archive, which the maps lose by sorting; a name met
// twice would stay twice there but overwrite itself in the maps.
struct Read {
  std::vector<std::string> order;
  std::map<std::string, Entry> entries;
  std::map<std::string, std::string> content;
};

// Every entry of the archive at `path`, files copied out through CopyTo.
Read ReadAll(const TempDir& tmp, const std::string& path, Format format) {
  Read out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto r = Reader::Open(fd, format);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return out;
  while (true) {
    auto next = (*r)->Next();
    EXPECT_TRUE(next.ok()) << next.error().Message();
    if (!next.ok() || !*next) break;
    const Entry& e = **next;
    out.order.push_back(e.name);
    out.entries[e.name] = e;
    // Links, directories and special entries get no content record; the following Next moves past
    // them.
    if (e.kind != Kind::File) continue;
    std::string copy = tmp.Join("copy");
    // One scratch file serves every entry, so O_TRUNC must empty it: CopyTo counts offsets from
    // zero and expects to start at the beginning of the file.
    int w = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(w, 0);
    EXPECT_FALSE((*r)->CopyTo(w, copy));
    ::close(w);
    out.content[e.name] = tmp.ReadFile("copy");
  }
  ::close(fd);
  return out;
}

// Archives made by the host's tar and zip, read back in every format: the
// kinds, bits and link targets of their entries, and the content of files,
// a sparse one included.
TEST(Unarchive, ReadsWhatTheHostToolsWrite) {
  TempDir tmp;
  tmp.WriteFile("src/a.txt", "alpha\n", 0640);
  tmp.MakeDir("src/sub");
  ASSERT_EQ(::chmod(tmp.Join("src/sub").c_str(), 0750), 0);
  tmp.WriteFile("src/sub/b", "beta", 0600);
  ASSERT_EQ(::symlink("a.txt", tmp.Join("src/ln").c_str()), 0);
  ASSERT_EQ(::link(tmp.Join("src/a.txt").c_str(), tmp.Join("src/hl").c_str()), 0);
  // The umask applies to this mode and to that of the sparse file below, so the 0644 expected of
  // both needs a umask such as 022.
  ASSERT_EQ(::mkfifo(tmp.Join("src/fifo").c_str(), 0644), 0);
  // One MiB of hole, then a few bytes.
  std::string sparse = std::string(1 << 20, '\0') + "end";
  {
    int fd = ::open(tmp.Join("src/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Writing past the end of the empty file leaves the hole; the length becomes 1048576 + 3
    // bytes.
    ASSERT_EQ(::pwrite(fd, "end", 3, 1 << 20), 3);
    ::close(fd);
  }

  // Tar stores a directory's name with a trailing slash, and a second name of an already archived
  // inode as a hard link without content of its own.
  const std::map<std::string, Want> tar_wants = {
      {"a.txt", {Kind::File, 0640, "", "alpha\n"}}, {"sub/", {Kind::Directory, 0750, "", ""}},
      {"sub/b", {Kind::File, 0600, "", "beta"}},    {"ln", {Kind::SymbolicLink, 0777, "a.txt", ""}},
      {"hl", {Kind::HardLink, 0640, "a.txt", ""}},  {"fifo", {Kind::Special, 0644, "", ""}},
      {"sparse", {Kind::File, 0644, "", sparse}},
  };
  // Zip has no hard links, so the second name comes back as a full file with its own copy of the
  // content; the fifo is not given to zip at all.
  std::map<std::string, Want> zip_wants = tar_wants;
  zip_wants.erase("fifo");
  zip_wants["hl"] = {Kind::File, 0640, "", "alpha\n"};

  // a.txt must come before hl, or tar would store hl as the file and a.txt as the link. Naming sub
  // brings in sub/b by recursion.
  const std::vector<std::string> members = {"a.txt", "sub", "ln", "hl", "fifo", "sparse"};
  struct Case {
    const char* what;
    Format format;
    std::string file;
    std::string tool;
    std::vector<std::string> args;
    const std::map<std::string, Want>& wants;
  } cases[] = {
      {"tar, sparse members", Format::Tar, "out.tar", "tar", {"-cSf", "../out.tar"}, tar_wants},
      {"tar.gz", Format::TarGzip, "out.tgz", "tar", {"-czf", "../out.tgz"}, tar_wants},
      {"tar.bz2", Format::TarBzip2, "out.tbz", "tar", {"-cjf", "../out.tbz"}, tar_wants},
      {"zip", Format::Zip, "out.zip", "zip", {"-qry", "../out.zip"}, zip_wants},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    for (const std::string& m : members) {
      // The second lookup finds "sub" under its stored name "sub/"; "fifo" matches neither form in
      // the zip table and is left off the command line.
      if (c.wants.count(m) || c.wants.count(m + "/")) args.push_back(m);
    }
    RunTool(tmp.Join("src"), c.tool, args);
    Read got = ReadAll(tmp, tmp.Join(c.file), c.format);
    // Equal sizes rule out unexpected names, and since no table is empty they also make the
    // front() below valid.
    ASSERT_EQ(got.entries.size(), c.wants.size());
    EXPECT_EQ(got.order.front(), "a.txt");
    for (const auto& [name, want] : c.wants) {
      SCOPED_TRACE(name);
      auto it = got.entries.find(name);
      ASSERT_NE(it, got.entries.end());
      EXPECT_EQ(it->second.kind, want.kind);
      EXPECT_EQ(it->second.perm, want.perm);
      EXPECT_EQ(it->second.link, want.link);
      if (want.kind == Kind::File) {
        EXPECT_EQ(got.content[name], want.content);
      }
    }
  }
}

// A file that is not the archive it is said to be, or one cut short, fails
// with the library's text at the first step that meets the damage.
TEST(Unarchive, DamagedArchivesFail) {
  TempDir tmp;
  tmp.WriteFile("src/f", std::string(200000, 'x') + "end");
  RunTool(tmp.Join("src"), "tar", {"-czf", "../good.tgz", "f"});
  std::string good = tmp.ReadFile("good.tgz");
  struct Case {
    const char* what;
    Format format;
    std::string bytes;
  } cases[] = {
      {"not gzip", Format::TarGzip, "not gzip at all"},
      {"gzip cut short", Format::TarGzip, good.substr(0, good.size() / 2)},
      {"not bzip2", Format::TarBzip2, "not bzip2 either"},
      {"not tar", Format::Tar, std::string(1024, 'x')},
      {"not zip", Format::Zip, "PK not really"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = tmp.WriteFile("bad", c.bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Error failure;
    auto r = Reader::Open(fd, c.format);
    if (!r.ok()) failure = r.error();
    // Skipped when Open failed, so r is dereferenced only when it holds a reader. Reaching the end
    // of the archive without an error leaves failure empty, which the assertion after the loop
    // rejects.
    while (!failure) {
      auto next = (*r)->Next();
      if (!next.ok()) {
        failure = next.error();
        break;
      }
      if (!*next) break;
      int w = ::open(tmp.Join("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(w, 0);
      failure = (*r)->CopyTo(w, tmp.Join("copy"));
      ::close(w);
    }
    ::close(fd);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure.Message().empty());
  }
}

}  // namespace
}  // namespace zeltra::unarchive
