#include "internal/statemgmt/stdlib/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::archive {
namespace {

using testsupport::TempDir;

Declaration Decl(std::string name, value::Map params) {
  return testing::Decl("archive", std::move(name)).State("present").Params(params).Build();
}

struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  mode_t perm = 0644;
  std::string link;  // symlink target or hard-link source
};

// Writes a tar archive exactly as described, without any name checks.
void WriteTar(const std::string& path, const std::vector<TarEntry>& entries, const std::string& filter = "") {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(en, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (!e.content.empty() && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct ZipEntry {
  std::string name;
  int creator;
  uint32_t external;
  std::string content;
};

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A stored (uncompressed) zip with each entry's creating system and
// external attributes chosen by the test.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string body, cd;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
    uint32_t offset = static_cast<uint32_t>(body.size());
    Put32(body, 0x04034b50);
    Put16(body, 20);
    Put16(body, 0);
    Put16(body, 0);
    Put16(body, 0);
    Put16(body, 0x21);
    Put32(body, crc);
    Put32(body, static_cast<uint32_t>(e.content.size()));
    Put32(body, static_cast<uint32_t>(e.content.size()));
    Put16(body, static_cast<uint16_t>(e.name.size()));
    Put16(body, 0);
    body += e.name + e.content;
    Put32(cd, 0x02014b50);
    Put16(cd, static_cast<uint16_t>((e.creator << 8) | 20));
    Put16(cd, 20);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0x21);
    Put32(cd, crc);
    Put32(cd, static_cast<uint32_t>(e.content.size()));
    Put32(cd, static_cast<uint32_t>(e.content.size()));
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, e.external);
    Put32(cd, offset);
    cd += e.name;
  }
  std::string out = body + cd;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(cd.size()));
  Put32(out, static_cast<uint32_t>(body.size()));
  Put16(out, 0);
  return out;
}

mode_t PermOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
 protected:
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  std::unique_ptr<statemgmt::Module> m_ = New();
};

TEST(ArchiveParams, Validation) {
  auto m = New();
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  struct Case {
    std::string name;
    value::Map params;
    std::string err;
  } cases[] = {
      {"/a.tgz", {{"target", "/t"}}, ""},
      {"/a", {{"target", "/t"}, {"format", "TGZ"}}, ""},
      {"/a", {{"target", "/t"}, {"format", "tar.xz"}},
       "format: unknown value \"tar.xz\" (want auto, tar, tar.gz, tar.bz2 or zip)"},
      {"/a", {{"target", "/t"}, {"format", 1}}, "format: expected string, got int"},
      {"/a", {{"target", "/t"}, {"strip_components", "2"}}, ""},
      {"/a", {{"target", "/t"}, {"strip_components", 2.0}}, ""},
      {"/a", {{"target", "/t"}, {"strip_components", 1.5}}, "strip_components: expected a whole number, got 1.5"},
      {"/a", {{"target", "/t"}, {"strip_components", -1}}, "strip_components: must be >= 0, got -1"},
      {"/a", {{"target", "/t"}, {"strip_components", " 1"}}, "strip_components: expected an integer, got \" 1\""},
      {"/a", {{"target", "/t"}, {"strip_components", true}}, "strip_components: expected an integer, got bool"},
      {"", {{"target", "/t"}}, "archive file path (the declaration name) is required"},
      {"/a", {{"target", "  "}}, "target is required"},
      {"/a", {{"target", "/t"}, {"creates", "a\nb"}}, "creates must be a single line"},
      {"/a", {{"target", "/t"}, {"mode", "x"}},
       "unknown param \"mode\" (allowed: target, format, creates, strip_components, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.name, c.params);
    Error err = v->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  Declaration absent = Decl("/a", {{"target", "/t"}});
  absent.state = "absent";
  EXPECT_EQ(v->Validate(&absent).Message(), "invalid state \"absent\": the only supported state is \"present\"");
}

TEST(ArchiveEntryPaths, Sanitize) {
  struct Case {
    std::string name;
    int64_t strip;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"a/b.txt", 0, {"a", "b.txt"}, ""},
      {"/etc/passwd", 0, {"etc", "passwd"}, ""},
      {"dir\\file", 0, {"dir", "file"}, ""},
      {"./x//y/", 0, {"x", "y"}, ""},
      {"/", 0, {}, ""},
      {"./", 0, {}, ""},
      {"...", 0, {"..."}, ""},
      {"../etc/x", 1, {}, "archive entry \"../etc/x\" contains a '..' path component"},
      {"a/../b", 0, {}, "archive entry \"a/../b\" contains a '..' path component"},
      {"top/", 1, {}, ""},
      {"top/bin/tool", 1, {"bin", "tool"}, ""},
  };
  for (const auto& c : cases) {
    auto r = SanitizeEntryPath("/t", c.name, c.strip);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(ArchiveSentinel, Parse) {
  auto s = ParseSentinel("zeltrane-archive v1\nsource=/x\nsize=10\nmtime=-5\n");
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.size, 10);
  EXPECT_EQ(s.mtime_ns, -5);
  EXPECT_FALSE(ParseSentinel("zeltrane-archive v2\nsize=1\nmtime=1\n").valid);
  EXPECT_FALSE(ParseSentinel("zeltrane-archive v1\nsize=x\nmtime=1\n").valid);
  auto last = ParseSentinel("  zeltrane-archive v1 \nsize=1\nsize=bad\n size = 7 \nmtime=2\njunk\n");
  EXPECT_TRUE(last.valid);
  EXPECT_EQ(last.size, 7);
}

TEST_F(ArchiveTest, ExtractsConvergesAndNoticesChange) {
  std::string arc = dir_.Join("app-1.0.TGZ");
  WriteTar(arc, {{"top/", AE_IFDIR, "", 0750}, {"top/bin/tool", AE_IFREG, "#!/bin/sh\n", 0755},
                 {"top/README", AE_IFREG, "hi", 0}},
           "gzip");
  std::string target = dir_.Join("out/opt");
  Declaration d = Decl(arc, {{"target", target}, {"strip_components", 1}});
  EXPECT_EQ(Check(d).result->diff, "not yet extracted → extract " + arc + " into " + target);
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->comment, "extracted");
  EXPECT_EQ(dir_.ReadFile("out/opt/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(PermOf(target + "/bin/tool"), 0755u);
  EXPECT_EQ(PermOf(target + "/README"), 0644u);
  std::string sentinel = SentinelPath(target, arc);
  EXPECT_EQ(dir_.ReadFile(sentinel.substr(dir_.path().size() + 1)).rfind("zeltrane-archive v1\nsource=" + arc + "\n", 0),
            0u);
  EXPECT_TRUE(Check(d).result->matches);
  EXPECT_EQ(Apply(d).result->comment, "already converged");

  // Same bytes, new time: extracted again.
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, arc.c_str(), ts, 0), 0);
  EXPECT_EQ(Check(d).result->diff, "archive changed (size/mtime) → re-extract " + arc + " into " + target);
  ASSERT_FALSE(Apply(d).error);
  EXPECT_TRUE(Check(d).result->matches);
}

TEST_F(ArchiveTest, Bzip2AndPlainTarAndCreates) {
  std::string bz = dir_.Join("a.tar.bz2");
  WriteTar(bz, {{"f.txt", AE_IFREG, "bz", 0600}}, "bzip2");
  std::string target = dir_.Join("t");
  Declaration d = Decl(bz, {{"target", target}, {"creates", "f.txt"}});
  EXPECT_EQ(Check(d).result->diff, "creates path missing → extract " + bz + " into " + target);
  ASSERT_FALSE(Apply(d).error);
  EXPECT_EQ(dir_.ReadFile("t/f.txt"), "bz");
  EXPECT_EQ(PermOf(target + "/f.txt"), 0600u);
  // With creates no sentinel is written, and a missing archive is fine.
  EXPECT_EQ(dir_.List("t"), std::vector<std::string>{"f.txt"});
  ASSERT_EQ(::unlink(bz.c_str()), 0);
  EXPECT_TRUE(Check(d).result->matches);
  Declaration gone = Decl(bz, {{"target", target}});
  auto c = Check(gone);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(), "archive file " + bz + " does not exist");
}

TEST_F(ArchiveTest, UnknownNameFailsOnlyInApply) {
  std::string gz = dir_.WriteFile("data.gz", "x");
  Declaration d = Decl(gz, {{"target", dir_.Join("t")}});
  EXPECT_FALSE(Check(d).result->matches);
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "cannot infer archive format from \"" + gz + "\"; set format: explicitly");
  EXPECT_FALSE(dir_.Exists("t"));
}

TEST_F(ArchiveTest, CraftedEntriesAreSkippedOrRefused) {
  std::string outside = dir_.MakeDir("outside");
  std::string arc = dir_.Join("evil.tar");
  WriteTar(arc, {{"/etc/passwd", AE_IFREG, "root-ish"},
                 {"link", AE_IFLNK, "", 0777, "/etc/shadow"},
                 {"hard", AE_IFREG, "", 0644, "etc/passwd"},
                 {"dev", AE_IFCHR, "", 0600},
                 {"fifo", AE_IFIFO, "", 0600}});
  std::string target = dir_.Join("t");
  ASSERT_FALSE(Apply(Decl(arc, {{"target", target}})).error);
  EXPECT_EQ(dir_.ReadFile("t/etc/passwd"), "root-ish");
  auto listed = dir_.List("t");
  EXPECT_EQ(listed.size(), 2u);  // etc and the sentinel
  for (const auto& n : listed) EXPECT_TRUE(n == "etc" || n.rfind(".zeltrane-archive.", 0) == 0) << n;

  std::string dotdot = dir_.Join("dotdot.tar");
  WriteTar(dotdot, {{"ok", AE_IFREG, "1"}, {"../outside/x", AE_IFREG, "escaped"}});
  auto a = Apply(Decl(dotdot, {{"target", target}, {"strip_components", 1}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "archive entry \"../outside/x\" contains a '..' path component");
  EXPECT_TRUE(dir_.List("outside").empty());
  // No sentinel: the next check still wants to extract.
  EXPECT_FALSE(Check(Decl(dotdot, {{"target", target}})).result->matches);
}

TEST_F(ArchiveTest, PlantedLinksInsideTargetAreNeverFollowed) {
  std::string outside = dir_.MakeDir("outside");
  dir_.WriteFile("outside/victim", "original");
  std::string target = dir_.MakeDir("t");
  ASSERT_EQ(::symlink(outside.c_str(), (target + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (target + "/file").c_str()), 0);

  struct Case {
    std::string entry;
  } cases[] = {{"sub/evil"}, {"file"}, {"sub/deeper/x"}};
  for (const auto& c : cases) {
    std::string arc = dir_.Join("planted.tar");
    ::unlink(arc.c_str());
    WriteTar(arc, {{c.entry, AE_IFREG, "pwned"}});
    auto a = Apply(Decl(arc, {{"target", target}}));
    ASSERT_TRUE(a.error) << c.entry;
    EXPECT_EQ(a.error.Message(), "archive entry \"" + c.entry + "\" escapes the target directory");
  }
  EXPECT_EQ(dir_.ReadFile("outside/victim"), "original");
  EXPECT_EQ(dir_.List("outside"), std::vector<std::string>{"victim"});
  // A directory entry through the link is refused too.
  std::string arc = dir_.Join("dir.tar");
  WriteTar(arc, {{"sub/newdir/", AE_IFDIR, "", 0700}});
  auto a = Apply(Decl(arc, {{"target", target}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "archive entry \"sub/newdir/\" escapes the target directory");
  EXPECT_EQ(dir_.List("outside"), std::vector<std::string>{"victim"});
}

TEST_F(ArchiveTest, ZipModesFollowTheCreatingSystem) {
  constexpr int kFAT = 0, kUnix = 3, kNTFS = 11, kMacOS = 19, kOther = 7;
  std::string zip = dir_.WriteFile(
      "bundle.zip",
      MakeZip({
          {"bin/run", kUnix, (0100755u << 16), "run"},
          {"mac.txt", kMacOS, (0100600u << 16), "mac"},
          {"ro.txt", kFAT, 0x01, "ro"},
          {"rw.txt", kNTFS, 0x20, "rw"},
          {"fatdir/", kFAT, 0x10, ""},
          {"other.txt", kOther, 0xffffffff, "other"},
          {"evil-link", kUnix, (0120777u << 16), "/etc/shadow"},
          {"../up.txt", kUnix, (0100644u << 16), "x"},
      }));
  std::string target = dir_.Join("site");
  auto a = Apply(Decl(zip, {{"target", target}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "archive entry \"../up.txt\" contains a '..' path component");
  EXPECT_EQ(PermOf(target + "/bin/run"), 0755u);
  EXPECT_EQ(PermOf(target + "/mac.txt"), 0600u);
  EXPECT_EQ(PermOf(target + "/ro.txt"), 0444u);
  EXPECT_EQ(PermOf(target + "/rw.txt"), 0666u);
  EXPECT_EQ(PermOf(target + "/fatdir"), 0777u);
  EXPECT_EQ(PermOf(target + "/other.txt"), 0644u);
  EXPECT_EQ(dir_.ReadFile("site/other.txt"), "other");
  EXPECT_FALSE(dir_.Exists("site/evil-link"));
}

TEST_F(ArchiveTest, CorruptArchivesFailWithTheirFormat) {
  struct Case {
    std::string name, content, prefix;
  } cases[] = {
      {"bad.tgz", "not gzip at all", "gzip " + dir_.Join("bad.tgz") + ": "},
      {"bad.zip", "PK not really", "open zip " + dir_.Join("bad.zip") + ": "},
      {"bad.tar", std::string(1024, 'x'), "tar read: "},
  };
  for (const auto& c : cases) {
    std::string arc = dir_.WriteFile(c.name, c.content);
    auto a = Apply(Decl(arc, {{"target", dir_.Join("t-" + c.name)}}));
    ASSERT_TRUE(a.error) << c.name;
    EXPECT_EQ(a.error.Message().rfind(c.prefix, 0), 0u) << a.error.Message();
    EXPECT_FALSE(a.result->success);
    EXPECT_EQ(dir_.List("t-" + c.name), std::vector<std::string>{}) << "no sentinel after a failure";
  }
}

// As tar extracts an appended member over an earlier one, a path named
// twice (in any spelling) ends with the later entry's content.
TEST_F(ArchiveTest, APathNamedTwiceEndsWithTheLaterEntry) {
  std::string arc = dir_.Join("twice.tar");
  WriteTar(arc, {{"d/f", AE_IFREG, "first"},
                 {"other", AE_IFREG, "o"},
                 {"./d//f", AE_IFREG, "second"},
                 {"/d/f", AE_IFREG, "third"}});
  ASSERT_FALSE(Apply(Decl(arc, {{"target", dir_.Join("t")}})).error);
  EXPECT_EQ(dir_.ReadFile("t/d/f"), "third");
  EXPECT_EQ(dir_.ReadFile("t/other"), "o");
}

TEST_F(ArchiveTest, ExistingFileIsRewrittenInPlace) {
  std::string target = dir_.MakeDir("t");
  std::string f = dir_.WriteFile("t/f", "old old old");
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  dir_.WriteFile("t/keep", "mine");
  std::string arc = dir_.Join("a.tar");
  WriteTar(arc, {{"f", AE_IFREG, "new"}});
  ASSERT_FALSE(Apply(Decl(arc, {{"target", target}})).error);
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(dir_.ReadFile("t/f"), "new");
  EXPECT_EQ(dir_.ReadFile("t/keep"), "mine");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::archive
