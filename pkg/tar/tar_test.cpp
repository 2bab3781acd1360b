/*
 * Checks the writer and reader against each other and against the system's tar program, in plain
 * and gzip form. A shared table of headers is written and read back, one entry at a time and then
 * as a single archive, together with the kind of first header that each entry needs. Further tests
 * skip unread content, pass entries of several GiB through a buffer that stores zeros as counts,
 * let the system tar list and extract our output, and read what it writes in three formats. The
 * file system, through lstat, is the reference in that last test.
 */
#include "pkg/tar/tar.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "pkg/process/process.h"
#include "pkg/tar/tar_testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::tar {
namespace {

using testing::Entry;
using testing::ReadAll;
using testing::StringSink;
using testing::StringSource;

// Output and error text are kept apart so that a caller can demand that the error text be empty.
// If the program cannot be run, the test is marked as failed and a default outcome is returned, so
// the caller still has something to inspect.
process::Outcome Tar(const std::vector<std::string>& args) {
  auto r = process::Run(context::Context::Background(),
                        process::Command{.path = "tar", .args = args, .output = process::Command::Separate});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : process::Outcome{};
}

// One archive holding `entries`, each regular file filled with its content.
std::string Archive(const std::vector<Entry>& entries, WriterOptions opts = {}) {
  std::string out;
  Writer w(StringSink(&out), opts);
  for (const Entry& e : entries) {
    EXPECT_FALSE(w.WriteHeader(e.header)) << e.header.name;
    // Write is called for directories and links as well, with empty content, so the writer must
    // accept zero bytes for an entry that can carry none.
    EXPECT_FALSE(w.Write(e.content)) << e.header.name;
  }
  EXPECT_FALSE(w.Close());
  return out;
}

Header File(std::string name, int64_t size) {
  return Header{.name = std::move(name), .type = kTypeRegular, .mode = 0644, .size = size, .mtime = 1700000000};
}

struct RoundTrip {
  std::string what;
  Header header;
  // Whether the archive must open with a pax header. Checking this both ways catches a needless
  // extended header as well as a missing one.
  bool want_pax;
  bool subsecond = false;
};

// Most cases change one field of a common header and sit on either side of a ustar limit, so a
// failure points at one rule. A case that sets mtime_nsec must also set subsecond, or the value
// would not survive the trip.
std::vector<RoundTrip> RoundTrips() {
  // Ustar can split a name at a slash into a prefix of up to 155 bytes and a name of up to 100.
  // Here 120 and 60 fit.
  std::string split_name = std::string(120, 'p') + "/" + std::string(60, 'n');
  // Neither half fits: 200 is over the prefix limit and 120 over the name limit, so the single
  // slash does not help.
  std::string long_name = std::string(200, 'q') + "/" + std::string(120, 'r');
  Header regular{.name = "etc/app.conf", .type = kTypeRegular, .mode = 0640, .uid = 1000, .gid = 1001,
                 .uname = "app", .gname = "staff", .size = 11, .mtime = 1700000000};
  // Each change is made to a fresh copy, so the cases do not affect one another.
  auto with = [&](auto change) {
    Header h = regular;
    change(h);
    return h;
  };
  // The numeric limits come from the octal digits available. Seven digits hold a uid up to
  // 07777777, or 2097151, and the next value needs pax. Eleven digits hold an mtime below 2 to the
  // power 33, which is the value tried here. A name of 100 bytes or an owner of 32 fills its field
  // with no room for a NUL.
  return {
      {"regular file", regular, false},
      {"empty file", with([](Header& h) { h.size = 0; }), false},
      {"directory", {.name = "etc", .type = kTypeDir, .mode = 0755, .mtime = 1700000000}, false},
      {"symbolic link", {.name = "etc/current", .type = kTypeSymlink, .mode = 0777, .linkname = "app.conf"}, false},
      {"special mode bits", with([](Header& h) { h.mode = 07755; }), false},
      {"name of exactly 100 bytes", with([](Header& h) { h.name = std::string(100, 'n'); }), false},
      {"long name split at a slash", with([&](Header& h) { h.name = split_name; }), false},
      {"name too long to split", with([&](Header& h) { h.name = long_name; }), true},
      {"long name without a slash", with([](Header& h) { h.name = std::string(101, 'n'); }), true},
      {"non-ASCII name", with([](Header& h) { h.name = "donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.txt"; }), true},
      {"long link target",
       {.name = "l", .type = kTypeSymlink, .mode = 0777, .linkname = std::string(150, 't')},
       true},
      {"owner name of 32 bytes", with([](Header& h) { h.uname = std::string(32, 'u'); }), false},
      {"long owner name", with([](Header& h) { h.uname = std::string(40, 'u'); }), true},
      {"long group name", with([](Header& h) { h.gname = std::string(40, 'g'); }), true},
      {"largest octal uid", with([](Header& h) { h.uid = 07777777; }), false},
      {"large uid", with([](Header& h) { h.uid = 010000000; }), true},
      {"large gid", with([](Header& h) { h.gid = 4294967294u; }), true},
      {"negative mtime", with([](Header& h) { h.mtime = -86400; }), true},
      {"mtime beyond octal", with([](Header& h) { h.mtime = int64_t{1} << 33; }), true},
      {"sub-second mtime kept", with([](Header& h) { h.mtime_nsec = 123456789; }), true, true},
      {"sub-second mtime before 1970", with([](Header& h) {
         // The nanoseconds count forward even before the epoch, so -2 seconds and 500000000
         // nanoseconds mean 1.5 seconds before 1970.
         h.mtime = -2;
         h.mtime_nsec = 500000000;
       }),
       true, true},
      {"whole seconds with sub-second option", regular, false, true},
  };
}

// The content follows from the header's size alone, so writer and check agree without storing it:
// size 11 gives "abcdefghijk". Directories and links in the table have size 0 and get an empty
// string.
std::string ContentFor(const Header& h) {
  std::string c;
  for (int64_t i = 0; i < h.size; ++i) c += static_cast<char>('a' + i % 26);
  return c;
}

TEST(Tar, RoundTripsEveryKindOfHeader) {
  for (const RoundTrip& tc : RoundTrips()) {
    SCOPED_TRACE(tc.what);
    std::string content = ContentFor(tc.header);
    std::string plain = Archive({{tc.header, content}}, {.subsecond_times = tc.subsecond});
    ASSERT_GE(plain.size(), 512u);
    // Offset 156 is the type flag of a tar header, and 'x' marks a pax header. This is checked on
    // the plain archive, since the bytes of a gzip stream cannot be indexed this way.
    EXPECT_EQ(plain[156] == 'x', tc.want_pax) << "type of the first header";
    Header want = tc.header;
    want.mode &= 07777;
    for (bool gzip : {false, true}) {
      std::string archive = gzip ? Archive({{tc.header, content}}, {.gzip = true, .subsecond_times = tc.subsecond})
                                 : plain;
      // A chunk of 3 does not divide the 512-byte block, so pieces straddle header and content
      // boundaries, while 65536 is 128 whole blocks.
      for (size_t chunk : {size_t{3}, size_t{1} << 16}) {
        auto got = ReadAll(archive, {.gzip = gzip}, chunk);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].header, want);
        EXPECT_EQ((*got)[0].content, content);
      }
    }
  }
}

TEST(Tar, SubSecondTimesAreDroppedUnlessAsked) {
  Header h = File("f", 0);
  // One nanosecond short of the next second: the expected mtime is unchanged, so rounding up
  // instead of truncating would be noticed.
  h.mtime_nsec = 999999999;
  std::string archive = Archive({{h, ""}});
  EXPECT_NE(archive[156], 'x');
  auto got = ReadAll(archive);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)[0].header.mtime, h.mtime);
  EXPECT_EQ((*got)[0].header.mtime_nsec, 0);
}

TEST(Tar, OneArchiveOfEveryKindReadsBackInOrder) {
  std::vector<Entry> entries;
  for (const RoundTrip& tc : RoundTrips()) {
    // Sub-second cases are left out because this archive is written without that option and their
    // nanoseconds would be lost.
    if (!tc.subsecond) entries.push_back({tc.header, ContentFor(tc.header)});
  }
  for (bool gzip : {false, true}) {
    auto got = ReadAll(Archive(entries, {.gzip = gzip}), {.gzip = gzip}, 7);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      Header want = entries[i].header;
      want.mode &= 07777;
      // Entries with pax records stand next to plain ones here, so a value that leaked from one
      // entry into the next would show up as a difference.
      EXPECT_EQ((*got)[i].header, want);
      EXPECT_EQ((*got)[i].content, entries[i].content);
    }
  }
}

TEST(Tar, UnreadContentIsSkipped) {
  std::string archive = Archive({{File("a", 5000), std::string(5000, 'a')},
                                 {File("b", 3), "bbb"},
                                 {File("c", 700), std::string(700, 'c')}});
  // The first entry takes 5120 bytes with padding. After the 2 bytes read below, the next call to
  // Next has to pass 4998 bytes of content and 120 of padding, across many source pieces.
  Reader r(StringSource(archive, 100));
  auto a = r.Next();
  ASSERT_TRUE(a.ok() && *a);
  char buf[2];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "aa");
  auto b = r.Next();  // b's content is never read
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->name, "b");
  // Reading goes on from where this reader stands, so just the third entry is left.
  auto rest = testing::ReadAll(r);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].header.name, "c");
  EXPECT_EQ((*rest)[0].content, std::string(700, 'c'));
  // Asking again after the end must give the end once more, not an error.
  auto end = r.Next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

// Bytes where long runs of zeros are kept as counts, so that archives with
// entries of several GiB fit in a test.
class SparseBuffer {
 public:
  // The sink refers to this buffer, which must outlive it and any writer that holds it.
  Sink AsSink() {
    return [this](std::string_view data) -> Error {
      static const std::string zeros(1 << 20, '\0');
      // Short zero pieces, such as padding, stay literal so that they do not break the bytes into
      // many segments. The upper bound keeps the comparison inside the 1 MiB reference string; a
      // larger piece is simply stored as it is.
      bool all_zero = data.size() >= 4096 && data.size() <= zeros.size() &&
                      std::memcmp(data.data(), zeros.data(), data.size()) == 0;
      // Neighbouring pieces of the same kind are merged, so gigabytes of zeros written one piece
      // after another end up as a single count.
      if (all_zero && !segs_.empty() && segs_.back().zeros > 0) {
        segs_.back().zeros += static_cast<int64_t>(data.size());
      } else if (all_zero) {
        segs_.push_back({"", static_cast<int64_t>(data.size())});
      } else if (!segs_.empty() && segs_.back().zeros == 0) {
        segs_.back().bytes.append(data);
      } else {
        segs_.push_back({std::string(data), 0});
      }
      return {};
    };
  }
  Source AsSource() const {
    // The segments are copied, so the source stays valid and unchanged if the buffer is written to
    // later or goes away.
    auto segs = std::make_shared<std::vector<Seg>>(segs_);
    // The position is shared because a std::function may be copied, and the copies must continue
    // from the same place.
    auto pos = std::make_shared<std::pair<size_t, int64_t>>(0, 0);  // segment, offset in it
    return [segs, pos](char* buf, size_t n) -> Result<size_t> {
      // The names are bound to the shared pair itself, so advancing them lasts until the next
      // call.
      auto& [i, off] = *pos;
      while (i < segs->size()) {
        const Seg& s = (*segs)[i];
        int64_t len = s.zeros ? s.zeros : static_cast<int64_t>(s.bytes.size());
        // Moving on inside the loop, instead of returning 0, matters because 0 would tell the
        // reader that the input has ended. It also steps over an empty segment.
        if (off == len) {
          ++i;
          off = 0;
          continue;
        }
        // A read stops at the end of its segment and may return less than asked for, which the
        // contract of a source allows.
        size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - off));
        if (s.zeros) {
          std::memset(buf, 0, k);
        } else {
          std::memcpy(buf, s.bytes.data() + off, k);
        }
        off += static_cast<int64_t>(k);
        return k;
      }
      return size_t{0};
    };
  }
  // The first block of the archive, where a pax header would stand.
  char FirstTypeFlag() const { return segs_.empty() || segs_[0].bytes.size() < 512 ? 0 : segs_[0].bytes[156]; }

 private:
  // A segment is either a run of zeros, with a positive count and no bytes, or literal bytes with
  // a count of 0.
  struct Seg {
    std::string bytes;
    int64_t zeros;
  };
  std::vector<Seg> segs_;
};

TEST(Tar, EntriesOfSeveralGibibytes) {
  struct Case {
    int64_t size;
    bool want_pax;
  };
  // 4 GiB still fits the octal size field; 8 GiB does not.
  for (Case tc : {Case{int64_t{4} << 30, false}, Case{(int64_t{8} << 30) + 3, true}}) {
    SCOPED_TRACE(tc.size);
    const std::string tail = "end of the entry";
    SparseBuffer buf;
    {
      Writer w(buf.AsSink());
      ASSERT_FALSE(w.WriteHeader(File("big", tc.size)));
      static const std::string zeros(1 << 20, '\0');
      // The last 16 bytes are kept back for the tail, so the final piece of zeros is shorter:
      // 1048560 bytes for the 4 GiB entry.
      int64_t left = tc.size - static_cast<int64_t>(tail.size());
      while (left > 0) {
        size_t k = static_cast<size_t>(std::min<int64_t>(left, zeros.size()));
        ASSERT_FALSE(w.Write(std::string_view(zeros.data(), k)));
        left -= static_cast<int64_t>(k);
      }
      ASSERT_FALSE(w.Write(tail));
      ASSERT_FALSE(w.WriteHeader(File("after", 2)));
      ASSERT_FALSE(w.Write("ok"));
      ASSERT_FALSE(w.Close());
    }
    EXPECT_EQ(buf.FirstTypeFlag() == 'x', tc.want_pax);
    Reader r(buf.AsSource());
    auto h = r.Next();
    ASSERT_TRUE(h.ok() && *h) << (h.ok() ? "end" : h.error().Message());
    EXPECT_EQ((*h)->size, tc.size);
    std::vector<char> chunk(1 << 20);
    int64_t total = 0;
    std::string last;
    while (true) {
      auto n = r.Read(chunk.data(), chunk.size());
      ASSERT_TRUE(n.ok()) << n.error().Message();
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      // Keeps at most the last 16 bytes seen. With 16 held and 1048576 read, the joined string is
      // cut from position 1048576; a joined string shorter than 16 is kept from position 0. The
      // tail is thus found even when two reads share it.
      last = (last + std::string(chunk.data(), *n)).substr(std::max<size_t>(last.size() + *n, tail.size()) - tail.size());
    }
    EXPECT_EQ(total, tc.size);
    EXPECT_EQ(last, tail);
    // The small entry behind the big one is found only if the whole size and its padding were
    // counted correctly.
    auto rest = testing::ReadAll(r);
    ASSERT_TRUE(rest.ok()) << rest.error().Message();
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].content, "ok");
  }
}

TEST(Tar, SystemTarReadsOurArchives) {
  testsupport::TempDir tmp;
  std::string split_name = "d/" + std::string(120, 'p') + "/" + std::string(60, 'n');  // fits with a ustar prefix
  std::string long_name = "d/" + std::string(200, 'q') + "/" + std::string(120, 'r');  // needs a pax record
  std::string long_target = std::string(150, 't');
  std::string long_owner = std::string(40, 'u');
  std::vector<Entry> entries = {
      {{.name = "d", .type = kTypeDir, .mode = 0750, .uname = "someone", .gname = "grp", .mtime = 1700000000}, ""},
      {{.name = "d/f", .type = kTypeRegular, .mode = 0640, .size = 5, .mtime = 1600000000, .mtime_nsec = 250000000},
       "hello"},
      {{.name = split_name, .type = kTypeRegular, .mode = 0600, .size = 1}, "x"},
      {{.name = long_name, .type = kTypeRegular, .mode = 0604, .uname = long_owner, .size = 3}, "abc"},
      {{.name = "d/link", .type = kTypeSymlink, .mode = 0777, .linkname = long_target}, ""},
  };
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "tar.gz" : "tar");
    std::string path = tmp.Join(gzip ? "a.tar.gz" : "a.tar");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
      // The inner scope ends the writer before the descriptor is closed, because its sink still
      // refers to that descriptor.
      Writer w(FdSink(fd, path), {.gzip = gzip, .subsecond_times = true});
      for (const Entry& e : entries) {
        ASSERT_FALSE(w.WriteHeader(e.header));
        ASSERT_FALSE(w.Write(e.content));
      }
      ASSERT_FALSE(w.Close());
    }
    ::close(fd);
    std::string z = gzip ? "z" : "";
    auto list = Tar({"-t" + z + "f", path});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The directory is listed as "d" because the writer stores names as given, without a trailing
    // slash.
    EXPECT_EQ(list.out, "d\nd/f\n" + split_name + "\n" + long_name + "\nd/link\n");
    // Any warning about a header or a record would appear here, even with an exit code of 0.
    EXPECT_EQ(list.err, "");
    auto verbose = Tar({"--numeric-owner", "-tv" + z + "f", path});
    EXPECT_NE(verbose.out.find("drwxr-x---"), std::string::npos) << verbose.out;
    auto owners = Tar({"-tv" + z + "f", path});
    // The 40-byte owner does not fit the 32-byte ustar field, so finding it in the listing shows
    // that the pax record was understood.
    EXPECT_NE(owners.out.find(long_owner + "/"), std::string::npos) << owners.out;
    std::string out = tmp.MakeDir(gzip ? "xz" : "x");
    auto x = Tar({"-x" + z + "f", path, "-C", out, "--no-same-owner"});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.header.name);
      std::string p = out + "/" + e.header.name;
      struct stat st {};
      // lstat looks at the link itself; its target does not exist, so following it would fail.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      if (e.header.type == kTypeSymlink) {
        // readlink adds no NUL. The zeroed array and the byte held back end the string.
        char target[512] = {0};
        ASSERT_GT(::readlink(p.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), e.header.linkname);
        continue;
      }
      // None of the modes has a write bit for group or others, so a usual umask of 022 takes
      // nothing away on extraction.
      EXPECT_EQ(st.st_mode & 07777, e.header.mode);
      EXPECT_EQ(st.st_mtim.tv_sec, e.header.mtime);
      EXPECT_EQ(st.st_mtim.tv_nsec, e.header.mtime_nsec);
      if (e.header.type == kTypeRegular) {
        EXPECT_EQ(tmp.ReadFile(p.substr(tmp.path().size() + 1)), e.content);
      }
    }
  }
}

// A tree made with the file system and archived by the system tar, read
// back and compared with what lstat says about every file.
class SystemArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each thing created is also registered with Add, and that list decides what is touched,
    // archived and expected. Something made here but not added would go untested.
    root_ = tmp_.MakeDir("root");
    tmp_.MakeDir("root/dir", 0750);
    Add("dir");
    tmp_.WriteFile("root/dir/file.txt", "hello\n", 0640);
    Add("dir/file.txt");
    tmp_.WriteFile("root/dir/empty", "", 0600);
    Add("dir/empty");
    std::string bin;
    // The values repeat every 251 bytes, which does not fit the 512-byte block, so content shifted
    // by a block would differ. The length leaves 160 bytes in the last block.
    for (int i = 0; i < 100000; ++i) bin += static_cast<char>((i * 131) % 251);
    tmp_.WriteFile("root/dir/data.bin", bin, 0644);
    Add("dir/data.bin");
    tmp_.WriteFile("root/dir/\xc3\xa9t\xc3\xa9.txt", "utf-8\n", 0644);
    Add("dir/\xc3\xa9t\xc3\xa9.txt");
    ASSERT_EQ(::symlink("file.txt", (root_ + "/dir/link").c_str()), 0);
    Add("dir/link");
    ASSERT_EQ(::mkfifo((root_ + "/dir/fifo").c_str(), 0644), 0);
    Add("dir/fifo");
    ASSERT_EQ(::link((root_ + "/dir/file.txt").c_str(), (root_ + "/dir/hard").c_str()), 0);
    Add("dir/hard");
    // Beyond what plain ustar headers hold.
    long_dir_ = "dir/" + std::string(120, 'a');
    // The base name alone is 120 bytes, more than the 100 that ustar has after a split, so no
    // slash can make it fit.
    tmp_.MakeDir("root/" + long_dir_);
    Add(long_dir_, true);
    tmp_.WriteFile("root/" + long_dir_ + "/" + std::string(150, 'b'), "deep\n", 0644);
    Add(long_dir_ + "/" + std::string(150, 'b'), true);
    ASSERT_EQ(::symlink(std::string(150, 't').c_str(), (root_ + "/dir/longlink").c_str()), 0);
    Add("dir/longlink", true);
    // The times are set last because creating files changes the mtime of their directory. With -h
    // the links themselves are stamped instead of their targets.
    for (const auto& [name, unused] : names_) {
      auto touch = process::Run(
          context::Context::Background(),
          process::Command{.path = "touch", .args = {"-h", "-d", "2023-11-14 22:13:20.123456789", root_ + "/" + name}});
      ASSERT_TRUE(touch.ok() && touch->exit_code == 0) << name;
    }
  }

  void Add(const std::string& name, bool is_long = false) { names_[name] = is_long; }

  // The names the archive of `format` is made of.
  std::vector<std::string> Names(const std::string& format) const {
    std::vector<std::string> out;
    for (const auto& [name, is_long] : names_) {
      // The long names are left out for ustar, which cannot store them. The map keeps the result
      // sorted, which the final comparison relies on.
      if (!is_long || format != "ustar") out.push_back(name);
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  std::string long_dir_;
  std::map<std::string, bool> names_;
};

TEST_F(SystemArchive, ReaderTakesWhatSystemTarWrites) {
  struct passwd* pw = ::getpwuid(::getuid());
  std::string me = pw ? pw->pw_name : "";
  for (std::string format : {"gnu", "posix", "ustar"}) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(format + (gzip ? " gzip" : ""));
      std::string path = tmp_.Join(format + (gzip ? ".tar.gz" : ".tar"));
      // The archive path must directly follow the option ending in f. Without --no-recursion,
      // naming a directory would bring in its files a second time.
      std::vector<std::string> args = {"--format=" + format, gzip ? "-czf" : "-cf", path, "-C", root_,
                                       "--no-recursion"};
      std::vector<std::string> names = Names(format);
      args.insert(args.end(), names.begin(), names.end());
      auto made = Tar(args);
      ASSERT_EQ(made.exit_code, 0) << made.err;

      int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      Reader r(FdSource(fd, path), {.gzip = gzip});
      auto got = testing::ReadAll(r);
      ::close(fd);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      std::set<std::string> seen;
      for (const Entry& e : *got) {
        const Header& h = e.header;
        std::string name = h.name;
        // The system tar stores directories with a trailing slash, which is taken off to match the
        // registered names.
        if (name.ends_with('/')) name.pop_back();
        SCOPED_TRACE(name);
        seen.insert(name);
        struct stat st {};
        ASSERT_EQ(::lstat((root_ + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(h.mode, st.st_mode & 07777);
        EXPECT_EQ(h.uid, st.st_uid);
        EXPECT_EQ(h.uname, me);
        EXPECT_EQ(h.mtime, st.st_mtim.tv_sec);
        // Only the posix format has pax records to carry the fraction of a second; the other two
        // give whole seconds.
        EXPECT_EQ(h.mtime_nsec, format == "posix" ? st.st_mtim.tv_nsec : 0);
        // This comes before the file type test because lstat reports a hard link as a regular file
        // of 6 bytes, while its archive entry has size 0 and no content.
        if (h.type == kTypeHardLink) {
          // Whichever of the two names came second points at the first.
          EXPECT_TRUE(seen.count(h.linkname) == 1 && (name == "dir/hard" || name == "dir/file.txt")) << h.linkname;
          EXPECT_EQ(h.size, 0);
        } else if (S_ISREG(st.st_mode)) {
          EXPECT_EQ(h.type, kTypeRegular);
          EXPECT_EQ(h.size, st.st_size);
          EXPECT_EQ(e.content, tmp_.ReadFile("root/" + name));
        } else if (S_ISDIR(st.st_mode)) {
          EXPECT_EQ(h.type, kTypeDir);
        } else if (S_ISLNK(st.st_mode)) {
          EXPECT_EQ(h.type, kTypeSymlink);
          char target[512] = {0};
          ASSERT_GT(::readlink((root_ + "/" + name).c_str(), target, sizeof target - 1), 0);
          EXPECT_EQ(h.linkname, target);
        } else if (S_ISFIFO(st.st_mode)) {
          EXPECT_EQ(h.type, kTypeFifo);
        }
      }
      std::vector<std::string> want = Names(format);
      // Both sides are in byte order, so this fails if a name is missing or an unexpected one was
      // read.
      EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), want);
    }
  }
}

}  // namespace
}  // namespace zeltra::tar
