/*
 * Checks the zip writer and reader against each other and against the zip and unzip command-line
 * tools. Pack builds archives through Writer; tests then open them with Reader or ReadDirectory,
 * some after patching single fields in place at offsets counted from CentralStart. Archives with
 * symbolic links come from the zip tool or from Archive, since Writer records no Unix attributes.
 * A Reader only views the bytes given to Open, so an archive string must outlive its reader.
 */
#include "pkg/zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pkg/process/process.h"
#include "pkg/zip/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::zip {
namespace {

struct File {
  std::string name;
  std::string content;
};

// An Error is true when set, so EXPECT_FALSE means success; after a failure the bytes written so
// far are still returned.
std::string Pack(const std::vector<File>& files) {
  byteio::StringWriter out;
  Writer w(out);
  for (const File& f : files) {
    Error err = w.Add(f.name, f.content);
    EXPECT_FALSE(err) << err.Message();
  }
  Error err = w.Close();
  EXPECT_FALSE(err) << err.Message();
  return out.str();
}

// mt19937 yields a fixed sequence for a seed, so a test can call this again with the same n and
// seed for the expected content instead of keeping it. Such bytes barely compress.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Keeps standard output apart from error output, so out can be compared byte for byte. A nonzero
// exit is no failure here: callers check exit_code. A command that could not be run does fail the
// test.
process::Outcome RunTool(const std::string& dir, std::string tool, std::vector<std::string> args) {
  process::Command cmd{.path = std::move(tool), .args = std::move(args), .dir = dir};
  cmd.output = process::Command::Separate;
  auto r = process::Run(context::Context(), cmd);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : process::Outcome{};
}

// Zip fields are little-endian: bytes 0x50 0x4b read as 0x4b50. The casts through unsigned char
// keep a byte such as 0xff from being sign-extended to -1. There is no range check, so off + 1
// must lie inside b.
uint16_t U16At(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8));
}
uint32_t U32At(const std::string& b, size_t off) {
  return U16At(b, off) | (static_cast<uint32_t>(U16At(b, off + 2)) << 16);
}
// Overwrites four bytes in place, lowest first, so no other offset moves: 12345 (0x3039) becomes
// 39 30 00 00.
void PutU32At(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The end record takes the last 22 bytes and holds the directory's offset at byte 16. This is true
// only of archives without a trailing comment, as Pack makes them.
size_t CentralStart(const std::string& b) { return U32At(b, b.size() - 22 + 16); }

// Between them these reach several branches of the writer: empty content, a long run that shrinks
// to little, noise larger than the 64 KiB buffers, so it takes several passes, and a name outside
// ASCII, which sets the UTF-8 flag. Tests refer to entries by index, so their order matters.
const std::vector<File> kFiles = {
    {"manifest.yaml", "name: acme/hello\nversion: 0.1.0\n"},
    {"empty", ""},
    {"lib/util.star", std::string(100000, 'x') + "tail"},
    {"data/noise.bin", RandomBytes(300000, 7)},
    {"docs/\xc3\xa9t\xc3\xa9.md", "accents"},
};

TEST(Zip, RoundTripAndFirstExactName) {
  std::vector<File> files = kFiles;
  // Find must return the earlier of two equal names, and must not take the dotted name for the
  // same path: it compares bytes.
  files.push_back({"manifest.yaml", "second copy"});
  files.push_back({"./manifest.yaml", "dotted"});
  std::string archive = Pack(files);

  auto r = Reader::Open(archive);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Entries().size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const Entry& e = r->Entries()[i];
    EXPECT_EQ(e.name, files[i].name);
    EXPECT_EQ(e.method, kMethodDeflate);
    auto got = r->Read(e, 1 << 20);
    ASSERT_TRUE(got.ok()) << e.name << ": " << got.error().Message();
    EXPECT_EQ(*got, files[i].content) << e.name;
  }
  const Entry* m = r->Find("manifest.yaml");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*r->Read(*m, 1 << 20), kFiles[0].content);
  EXPECT_EQ(r->Find("Manifest.yaml"), nullptr);
  EXPECT_EQ(r->Find("manifest"), nullptr);
}

TEST(Zip, SameInputSameBytesWithoutTimesOrModes) {
  std::string a = Pack(kFiles);
  std::string b = Pack(kFiles);
  EXPECT_EQ(a, b);
  std::vector<File> changed = kFiles;
  changed[1].content = "x";
  EXPECT_NE(Pack(changed), a);

  // Every central record: made by MS-DOS 2.0, time and date zero, no extra
  // field, no external attributes.
  size_t off = CentralStart(a);
  for (size_t i = 0; i < kFiles.size(); ++i) {
    // Stops at a wrong signature, as a lost position would make the reads that follow meaningless.
    ASSERT_EQ(U32At(a, off), 0x02014b50u);
    EXPECT_EQ(U16At(a, off + 4), 20);
    EXPECT_EQ(U16At(a, off + 10), 8);   // Deflate
    EXPECT_EQ(U32At(a, off + 12), 0u);  // time and date
    EXPECT_EQ(U16At(a, off + 30), 0);   // extra
    EXPECT_EQ(U32At(a, off + 38), 0u);  // external attributes
    // A record is 46 fixed bytes plus its name, since extra field and comment are empty:
    // "manifest.yaml" has 13 bytes, so the second record starts 59 bytes after the first.
    off += 46 + U16At(a, off + 28);
  }
}

// The archive reads back with the standard unzip tool, contents intact.
TEST(Zip, ReadableByUnzip) {
  testsupport::TempDir tmp;
  std::string archive = Pack(kFiles);
  tmp.WriteFile("m.zip", archive);
  auto t = RunTool(tmp.path(), "unzip", {"-tq", "m.zip"});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  for (const File& f : {kFiles[0], kFiles[2], kFiles[3]}) {
    auto p = RunTool(tmp.path(), "unzip", {"-p", "m.zip", f.name});
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(p.out, f.content) << f.name;
  }
}

// Archives written by the zip tool in its other layouts: stored entries,
// data descriptors from a stream, and zip64 records.
TEST(Zip, ReadsArchivesOfTheZipTool) {
  testsupport::TempDir tmp;
  tmp.WriteFile("src/a.txt", "alpha alpha alpha alpha\n");
  tmp.WriteFile("src/sub/b.bin", RandomBytes(5000, 3));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"deflate", {"-rqX", "../out.zip", "."}},
      {"stored", {"-rqX0", "../out.zip", "."}},
      {"zip64", {"-rqXfz", "../out.zip", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // zip adds to an archive that already exists, so a leftover would carry the previous case's
    // entries into this one.
    std::remove(tmp.Join("out.zip").c_str());
    auto z = RunTool(tmp.Join("src"), "zip", c.args);
    ASSERT_EQ(z.exit_code, 0) << z.out << z.err;
    std::string archive = tmp.ReadFile("out.zip");
    auto r = Reader::Open(archive);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Entry* a = r->Find("a.txt");
    const Entry* b = r->Find("sub/b.bin");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*r->Read(*a, 1 << 20), "alpha alpha alpha alpha\n");
    EXPECT_EQ(*r->Read(*b, 1 << 20), RandomBytes(5000, 3));
  }

  // From standard input: one entry named "-" with a data descriptor.
  process::Command cmd{.path = "zip", .args = {"-q", "-", "-"}, .stdin_data = std::string("streamed\n")};
  cmd.output = process::Command::Separate;
  auto z = process::Run(context::Context(), cmd);
  ASSERT_TRUE(z.ok());
  ASSERT_EQ(z->exit_code, 0) << z->err;
  auto r = Reader::Open(z->out);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_NE(r->Find("-"), nullptr);
  EXPECT_EQ(*r->Read(*r->Find("-"), 100), "streamed\n");
}

TEST(Zip, CapsWhatItInflates) {
  // 64 MiB of zeros deflate to a few dozen KiB.
  std::string bomb = Pack({{"bomb", std::string(64 << 20, '\0')}, {"small", "ok"}});
  // Deflate shrinks by about 1032 to 1 at best, so 67108864 zeros still need some 65000 bytes.
  ASSERT_LT(bomb.size(), 200000u);
  auto r = Reader::Open(bomb);
  ASSERT_TRUE(r.ok());
  auto big = r->Read(*r->Find("bomb"), 1 << 20);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrTooLarge)) << big.error().Message();
  // The cap is inclusive: the two bytes of "ok" pass with a cap of 2 and fail with 1.
  EXPECT_EQ(*r->Read(*r->Find("small"), 2), "ok");
  EXPECT_TRUE(r->Read(*r->Find("small"), 1).error().Is(ErrTooLarge));

  // A central directory that understates the size does not lift the cap.
  std::string liar = bomb;
  size_t cd = CentralStart(liar);
  // Byte 24 of a central record is the uncompressed size, and the bomb's record is the first. With
  // 10 written there, the reader must still count what it really inflates, so the error wanted is
  // ErrTooLarge.
  PutU32At(liar, cd + 24, 10);
  auto lr = Reader::Open(liar);
  ASSERT_TRUE(lr.ok());
  auto lied = lr->Read(*lr->Find("bomb"), 1 << 20);
  ASSERT_FALSE(lied.ok());
  EXPECT_TRUE(lied.error().Is(ErrTooLarge)) << lied.error().Message();
}

TEST(Zip, DamagedArchives) {
  std::string good = Pack({{"a", std::string(5000, 'a') + "end"}});
  size_t cd = CentralStart(good);
  auto corrupt = [&](auto fn) {
    std::string b = good;
    fn(b);
    return b;
  };
  // at_open tells whether Open must refuse the archive or whether it opens and the fault shows on
  // reading the entry. Offsets from cd are in the only central record: 10 method, 16 CRC-32, 20
  // compressed size, 42 local header offset.
  struct Case {
    const char* name;
    std::string archive;
    Error want;
    bool at_open;
  } cases[] = {
      {"not a zip", "hello, world, this is not an archive", ErrFormat, true},
      {"empty", "", ErrFormat, true},
      {"truncated tail", good.substr(0, good.size() - 5), ErrFormat, true},
      {"directory out of range", corrupt([&](std::string& b) { PutU32At(b, b.size() - 22 + 16, 1u << 30); }), ErrFormat,
       true},
      {"huge entry count", corrupt([&](std::string& b) {
         // The low byte comes first, so the total entry count becomes 0x7fff, 32767 records that
         // the short directory cannot hold.
         b[b.size() - 22 + 10] = '\xff';
         b[b.size() - 22 + 11] = '\x7f';
       }),
       ErrFormat, true},
      {"bad checksum", corrupt([&](std::string& b) { PutU32At(b, cd + 16, 12345); }), ErrChecksum, false},
      {"unknown method", corrupt([&](std::string& b) { b[cd + 10] = 12; }), ErrAlgorithm, false},
      {"header offset out of range", corrupt([&](std::string& b) { PutU32At(b, cd + 42, 1u << 30); }), ErrFormat,
       false},
      {"data cut short", corrupt([&](std::string& b) { PutU32At(b, cd + 20, 4); }), ErrFormat, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader::Open(c.archive);
    if (c.at_open) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto got = r->Read(r->Entries()[0], 1 << 20);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
  }
}

// The directory read from a file, without the archive in memory, is the
// one Open finds: same entries, order and attributes; a damaged one fails
// the same way.
TEST(Zip, ReadDirectoryFromAFileMatchesOpen) {
  testsupport::TempDir tmp;
  tmp.WriteFile("src/a.txt", "alpha\n");
  tmp.WriteFile("src/sub/b.bin", RandomBytes(5000, 3));
  ASSERT_EQ(::symlink("a.txt", tmp.Join("src/link").c_str()), 0);
  std::vector<std::pair<std::string, std::string>> archives;  // what, bytes
  std::vector<File> files = kFiles;
  files.push_back({"manifest.yaml", "again"});
  archives.emplace_back("our writer", Pack(files));
  // The longest comment there can be puts the end record 64 KiB before the end.
  std::string commented = Pack(kFiles);
  // The end record's last two bytes are the comment's length, here 0xffff. With 65535 bytes
  // appended, the record begins 65557 bytes before the end, the farthest back a reader has to
  // look.
  commented[commented.size() - 2] = '\xff';
  commented[commented.size() - 1] = '\xff';
  commented += std::string(0xffff, 'c');
  archives.emplace_back("longest comment", commented);
  // -y stores links as links instead of following them; fz in the second set forces zip64 records.
  for (const char* flags : {"-rqy", "-rqyfz"}) {
    std::remove(tmp.Join("out.zip").c_str());
    auto z = RunTool(tmp.Join("src"), "zip", {flags, "../out.zip", "."});
    ASSERT_EQ(z.exit_code, 0) << z.out << z.err;
    archives.emplace_back(std::string("zip ") + flags, tmp.ReadFile("out.zip"));
  }
  for (const auto& [what, bytes] : archives) {
    SCOPED_TRACE(what);
    auto opened = Reader::Open(bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    ASSERT_FALSE(opened->Entries().empty());
    testsupport::TempDir dir;
    int fd = ::open(dir.WriteFile("x.zip", bytes).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = ReadDirectory(fd);
    ::close(fd);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    ASSERT_EQ(read->size(), opened->Entries().size());
    for (size_t i = 0; i < read->size(); ++i) {
      const Entry& a = (*read)[i];
      const Entry& b = opened->Entries()[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.made_by, b.made_by) << a.name;
      EXPECT_EQ(a.external_attributes, b.external_attributes) << a.name;
      EXPECT_EQ(a.header_offset, b.header_offset) << a.name;
      EXPECT_EQ(a.size, b.size) << a.name;
      // Only the tool's archives contain an entry named link; for all others IsSymlink must stay
      // false.
      EXPECT_EQ(a.IsSymlink(), a.name == "link") << a.name;
    }
  }

  std::string good = Pack({{"a", "x"}});
  for (const std::string& bad :
       {std::string("not a zip at all, but long enough to look"), std::string(), good.substr(0, good.size() - 5)}) {
    testsupport::TempDir dir;
    int fd = ::open(dir.WriteFile("bad.zip", bad).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = ReadDirectory(fd);
    ::close(fd);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().Is(ErrFormat)) << read.error().Message();
  }
}

// Entries that a reader could not take as files of their own below where
// the archive is read: one table of names and links.
TEST(Zip, UnsafeEntries) {
  using testing::Archive;
  struct Case {
    const char* what;
    // From inside zeltra::zip, testing names the package's own namespace, which hides the global
    // one of GoogleTest.
    std::vector<testing::TestEntry> entries;
    std::string error;  // "" for an archive that passes
  };
  const std::string unsafe = "zip: unsafe entry: ";
  // Names are judged by element, so "..x/y.." passes although both its elements contain two dots.
  // For a clash the later entry is named first, each in its own spelling: "lib//a.star" against
  // "lib/a.star".
  const Case cases[] = {
      {"plain tree", {{"manifest.yaml", "m"}, {"lib/a.star", "a"}, {"lib/b.star", "b"}, {"..x/y..", "dots"}}, ""},
      {"twice the same name",
       {{"manifest.yaml", "one"}, {"main.star", ""}, {"manifest.yaml", "two"}},
       unsafe + "\"manifest.yaml\": same path as \"manifest.yaml\""},
      {"the same path spelled twice",
       {{"lib/a.star", "1"}, {"lib//a.star", "2"}},
       unsafe + "\"lib//a.star\": same path as \"lib/a.star\""},
      {"the same path through a dot",
       {{"./main.star", "1"}, {"main.star", "2"}},
       unsafe + "\"main.star\": same path as \"./main.star\""},
      {"parent element", {{"../escape", "x"}}, unsafe + "\"../escape\": name has a \"..\" element"},
      {"parent element inside",
       {{"lib/../../escape", "x"}},
       unsafe + "\"lib/../../escape\": name has a \"..\" element"},
      {"parent element at the end", {{"lib/..", "x"}}, unsafe + "\"lib/..\": name has a \"..\" element"},
      {"absolute name", {{"/etc/cron.d/x", "x"}}, unsafe + "\"/etc/cron.d/x\": absolute name"},
      {"symbolic link", {{"main.star", "x"}, {"lib", "/etc", true}}, unsafe + "\"lib\": symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = Archive(c.entries);
    auto r = Reader::Open(archive);
    // Opening succeeds even for unsafe entries: the refusal comes from CheckEntries, so a caller
    // must ask for it.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Error err = r->CheckEntries();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(err.Is(ErrUnsafeEntry));
    EXPECT_EQ(err.Message(), c.error);
  }
}

// Links as the zip tool stores them, beside files and directories with
// their Unix modes, which pass.
TEST(Zip, LinksOfTheZipTool) {
  testsupport::TempDir tmp;
  tmp.WriteFile("src/a.txt", "alpha\n");
  tmp.WriteFile("src/sub/b.txt", "beta\n");
  ASSERT_EQ(::symlink("/etc/passwd", tmp.Join("src/link").c_str()), 0);
  for (bool links : {false, true}) {
    SCOPED_TRACE(links ? "links stored as links" : "links followed");
    std::remove(tmp.Join("out.zip").c_str());
    // a.txt and sub are named one by one so that link stays out; when links is set, the second run
    // adds it to the same archive.
    auto z = RunTool(tmp.Join("src"), "zip", {links ? "-rqy" : "-rq", "../out.zip", "a.txt", "sub"});
    ASSERT_EQ(z.exit_code, 0) << z.out << z.err;
    if (links) {
      z = RunTool(tmp.Join("src"), "zip", {"-qy", "../out.zip", "link"});
      ASSERT_EQ(z.exit_code, 0) << z.out << z.err;
    }
    std::string archive = tmp.ReadFile("out.zip");
    auto r = Reader::Open(archive);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The tool records Unix modes for files and for the sub directory as well, so this shows that
    // a Unix mode alone does not make an entry a link.
    for (const Entry& e : r->Entries()) EXPECT_EQ(e.IsSymlink(), e.name == "link") << e.name;
    Error err = r->CheckEntries();
    if (links) {
      EXPECT_EQ(err.Message(), "zip: unsafe entry: \"link\": symbolic link");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(Zip, WriterStates) {
  byteio::StringWriter out;
  Writer w(out);
  ASSERT_FALSE(w.Add("a", "1"));
  ASSERT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  EXPECT_TRUE(w.Add("b", "2"));
  auto r = Reader::Open(out.str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Entries().size(), 1u);

  // An empty archive is still an archive.
  byteio::StringWriter none;
  Writer w2(none);
  // With no entries Close writes just the 22-byte end record.
  ASSERT_FALSE(w2.Close());
  auto r2 = Reader::Open(none.str());
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->Entries().empty());
}

}  // namespace
}  // namespace zeltra::zip
