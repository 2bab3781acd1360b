/*
 * Checks the tar.gz writer against the system's tar program, so the format is judged by an
 * independent reader. The first archive tests which calls the writer accepts and which it refuses,
 * and ends in an error on purpose. The second replaces it at the same path with complete entries,
 * which tar then lists, unpacks and lists again with owners and modes.
 */
#include "internal/cli/dorozaraz/targz.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::dorozaraz {
namespace {

// Keeps stdout and stderr apart, so the test can compare the listing exactly and also require that
// tar printed no warning.
process::Outcome Tar(const std::vector<std::string>& args) {
  auto r = process::Run(context::Context::Background(),
                        process::Command{.path = "tar", .args = args, .output = process::Command::Separate});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : process::Outcome{};
}

TEST(TarGzWriter, ReadsBackWithTar) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("a.tar.gz");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 120 + 1 + 60 = 181 bytes is too long for the 100-byte name field, but split at the slash it
  // fits the 155-byte prefix.
  std::string split_name = std::string(120, 'p') + "/" + std::string(60, 'n');  // fits with a ustar prefix
  // Neither half fits its field here: 200 is over 155 and 120 is over 100.
  std::string long_name = std::string(200, 'q') + "/" + std::string(120, 'r');  // needs a pax record
  std::string long_target = std::string(150, 't');
  {
    // An Error converts to true on failure, so ASSERT_FALSE means that the call succeeded.
    TarGzWriter w(fd);
    ASSERT_FALSE(w.WriteHeader({.name = "d", .type = '5', .mode = 0750, .uname = "someone", .gname = "grp", .mtime = 1700000000}));
    ASSERT_FALSE(w.WriteHeader({.name = "d/f", .type = '0', .mode = 0640, .size = 5, .mtime = 1700000000}));
    ASSERT_FALSE(w.Write("hel"));
    ASSERT_FALSE(w.Write("lo"));
    EXPECT_TRUE(w.Write("!"));  // beyond the announced size
    // The refused write must leave the writer usable: "d/f" already has its 3 + 2 = 5 bytes, so
    // the next header is accepted.
    ASSERT_FALSE(w.WriteHeader({.name = split_name, .type = '0', .mode = 0600, .size = 1}));
    ASSERT_FALSE(w.Write("x"));
    // An owner name of 40 bytes is over the 32-byte ustar field as well.
    ASSERT_FALSE(w.WriteHeader({.name = long_name, .type = '0', .mode = 0600, .uname = std::string(40, 'u'), .size = 0}));
    ASSERT_FALSE(w.WriteHeader({.name = "d/link", .type = '2', .mode = 0777, .linkname = long_target}));
    ASSERT_FALSE(w.WriteHeader({.name = "d/short", .type = '0', .size = 3}));
    EXPECT_TRUE(w.Close());  // the last entry is short
  }
  ::close(fd);
  // A short last entry is an error; write a sound archive for the read-back.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    TarGzWriter w(fd);
    ASSERT_FALSE(w.WriteHeader({.name = "d", .type = '5', .mode = 0750, .mtime = 1700000000}));
    ASSERT_FALSE(w.WriteHeader({.name = "d/f", .type = '0', .mode = 0640, .size = 5, .mtime = 1700000000}));
    ASSERT_FALSE(w.Write("hello"));
    ASSERT_FALSE(w.WriteHeader({.name = split_name, .type = '0', .mode = 0600, .size = 1}));
    ASSERT_FALSE(w.Write("x"));
    ASSERT_FALSE(w.WriteHeader({.name = long_name, .type = '0', .mode = 0600, .uname = std::string(40, 'u')}));
    ASSERT_FALSE(w.WriteHeader({.name = "d/link", .type = '2', .mode = 0777, .linkname = long_target}));
    ASSERT_FALSE(w.Close());
  }
  ::close(fd);
  auto list = Tar({"-tzf", path});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The directory is listed as "d", without a slash, because names are stored as given.
  EXPECT_EQ(list.out, "d\nd/f\n" + split_name + "\n" + long_name + "\nd/link\n");
  EXPECT_EQ(list.err, "");
  std::string out = tmp.MakeDir("x");
  // Run as root, tar would otherwise try to give the files the owners recorded in the headers.
  auto x = Tar({"-xzf", path, "-C", out, "--no-same-owner"});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(tmp.ReadFile("x/d/f"), "hello");
  char target[512] = {0};
  // readlink adds no terminating NUL; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink(tmp.Join("x/d/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), long_target);
  auto verbose = Tar({"-tvzf", path});
  // The slash right after the 40 letters shows that the owner name was not cut.
  EXPECT_NE(verbose.out.find("uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu/"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("drwxr-x---"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::cli::dorozaraz
