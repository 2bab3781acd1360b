/*
 * Exercises the reader with damaged, unusual and old-form archives, and the writer with misuse and
 * a failing sink. The reader tests mostly start from one small archive made by the real writer,
 * then cut it, change bytes or patch header fields, and compare the error text or the header that
 * comes back. A patched header gets a fresh checksum, because a stale one would be reported first
 * and hide the field under test. Positions follow from the 512-byte tar block, so changing the two
 * sample entries moves the offsets used by the other tests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "pkg/tar/format.h"
#include "pkg/tar/tar.h"
#include "pkg/tar/tar_testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::tar {
namespace {

using testing::ReadAll;
using testing::StringSink;

Header File(std::string name, int64_t size) {
  return Header{.name = std::move(name), .type = kTypeRegular, .mode = 0644, .size = size, .mtime = 1700000000};
}

// Two small files: headers at 0 and 1024, content at 512 and 1536, the
// end-of-archive blocks from 2048.
std::string Sound(bool gzip = false) {
  // The sizes 5 and 6 must match the content written, since the writer refuses both a surplus and
  // a shortfall. Without gzip the result is 3072 bytes, the last 1024 of them zero.
  std::string out;
  Writer w(StringSink(&out), {.gzip = gzip});
  EXPECT_FALSE(w.WriteHeader(File("one", 5)));
  EXPECT_FALSE(w.Write("first"));
  EXPECT_FALSE(w.WriteHeader(File("two", 6)));
  EXPECT_FALSE(w.Write("second"));
  EXPECT_FALSE(w.Close());
  return out;
}

// Writes `text` into the header block at `at` and seals its checksum again,
// so that only the change itself is wrong.
std::string Patch(std::string archive, size_t at, size_t field, std::string_view text) {
  // The bytes are overwritten in place with no check against the width of the field, so the caller
  // must pass text that fits. The archive comes in by value, which leaves the caller's copy
  // unpatched.
  std::memcpy(archive.data() + at + field, text.data(), text.size());
  char sum[8];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  // Seven bytes are copied, the digits and their NUL, so the last byte of the eight-byte field
  // keeps what the writer put there.
  std::snprintf(sum, sizeof sum, "%06o", static_cast<unsigned>(format::Checksum(archive.data() + at)));
  std::memcpy(archive.data() + at + format::kChecksum.off, sum, 7);
  return archive;
}

// A pax header block announcing `records`, then the records padded.
std::string PaxEntry(const std::string& records) {
  // The writer's interface offers no way to choose pax records, so they go in as the content of a
  // regular file whose type flag is changed afterwards. Callers append the archive whose first
  // entry the records shall apply to.
  std::string out;
  Writer w(StringSink(&out));
  EXPECT_FALSE(w.WriteHeader(File("x", static_cast<int64_t>(records.size()))));
  EXPECT_FALSE(w.Write(records));
  EXPECT_FALSE(w.Close());
  out = Patch(out, 0, format::kTypeFlag, "x");
  return out.substr(0, out.size() - 1024);  // without the end-of-archive blocks
}

TEST(TarReader, RefusesDamagedArchives) {
  std::string sound = Sound();
  std::string gz = Sound(true);
  struct Case {
    std::string what;
    std::string archive;
    bool gzip;
    const Error* kind;  // nullptr: not checked
    std::string text;
    ReaderOptions opts = {};
  };
  // A pax record opens with its own total length in decimal, which counts the digits, the blank
  // and the newline: 3 + 18 + 1 = 22 here. The other records in these tests follow the same sum
  // unless the length is what is being broken.
  std::string sparse_pax = PaxEntry("22 GNU.sparse.major=1\n") + sound;
  std::string gz_crc = gz;
  // The gzip trailer is 8 bytes, the CRC before the length, so this hits the third CRC byte. XOR
  // with a nonzero mask is certain to change it.
  gz_crc[gz_crc.size() - 6] ^= 0x55;  // inside the CRC of the trailer
  std::string gz_body = gz;
  gz_body[gz_body.size() / 2] ^= 0x55;
  // The cuts stop the reader in different states: 1124 bytes leave 100 bytes of the second header,
  // 515 leave 3 of the 5 content bytes, and 612 leave the whole content but just 95 of its 507
  // padding bytes.
  std::vector<Case> cases = {
      {"empty input", "", false, &ErrTruncated, "no end-of-archive marker"},
      {"cut inside a header", sound.substr(0, 1024 + 100), false, &ErrTruncated, "header cut short at offset 1024"},
      {"cut inside content", sound.substr(0, 512 + 3), false, &ErrTruncated, "entry content cut short"},
      {"cut inside padding", sound.substr(0, 512 + 100), false, &ErrTruncated, "bytes missing"},
      {"no end-of-archive blocks", sound.substr(0, 2048), false, &ErrTruncated, "no end-of-archive marker"},
      {"changed byte in a header", [&] {
         std::string a = sound;
         // This turns the name "two" into "tXo" without renewing the checksum, which is why Patch
         // is not used here.
         a[1024 + 1] = 'X';
         return a;
       }(),
       false, &ErrInvalidHeader, "at offset 1024: checksum mismatch"},
      {"garbage instead of a header", std::string(512, 'G') + sound.substr(512), false, &ErrInvalidHeader,
       "at offset 0: checksum mismatch"},
      {"size that is not octal", Patch(sound, 1024, format::kSize.off, "0000000009z"), false, &ErrInvalidHeader,
       "bad size field"},
      {"negative size", Patch(sound, 0, format::kSize.off, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe"), false,
       &ErrInvalidHeader, "negative number"},
      {"unknown magic", Patch(sound, 0, format::kMagic.off, "nope\0\0\0\0"), false, &ErrInvalidHeader,
       "unknown format"},
      {"data after a lone zero block", sound.substr(0, 1024) + std::string(512, '\0') + sound.substr(1024), false,
       &ErrInvalidHeader, "data after a zero block"},
      {"pax header over the limit", PaxEntry(std::string(200, '#')) + sound, false, &ErrInvalidHeader,
       "pax header of 200 bytes exceeds the limit of 100 bytes", {.max_extended_header = 100}},
      {"pax record with a wrong length", PaxEntry("99 path=a\n") + sound, false, &ErrInvalidHeader,
       "pax record: bad length"},
      {"pax record without newline", PaxEntry("10 path=ab") + sound, false, &ErrInvalidHeader,
       "pax record: not ended by a newline"},
      {"pax size that is not a number", PaxEntry("12 size=1x2\n") + sound, false, &ErrInvalidHeader,
       "pax record: bad size"},
      {"pax header before the end", PaxEntry("11 path=ab\n") + std::string(1024, '\0'), false, &ErrInvalidHeader,
       "extended header without its entry"},
      {"sparse entry", sparse_pax, false, &ErrInvalidHeader, "sparse files are not supported"},
      {"cut gzip stream", gz.substr(0, gz.size() / 2), true, &ErrTruncated, "the gzip stream ends early"},
      {"gzip stream without its trailer", gz.substr(0, gz.size() - 8), true, &ErrTruncated,
       "the gzip stream ends early"},
      {"damaged gzip checksum", gz_crc, true, nullptr, "tar: gzip: incorrect data check"},
      // Depending on where the damage lands, the decompressor or a header
      // checksum notices it.
      {"damaged gzip data", gz_body, true, nullptr, "tar: "},
      {"plain tar read as gzip", sound, true, nullptr, "tar: gzip: incorrect header check"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ReaderOptions opts = tc.opts;
    opts.gzip = tc.gzip;
    auto got = ReadAll(tc.archive, opts, 100);
    ASSERT_FALSE(got.ok());
    // Failures reported by the decompressor are compared by text alone.
    if (tc.kind) {
      EXPECT_TRUE(got.error().Is(*tc.kind)) << got.error().Message();
    }
    EXPECT_NE(got.error().Message().find(tc.text), std::string::npos) << got.error().Message();
  }
}

// The second header is damaged, so the first entry must still come out before the error. From then
// on Next repeats the same message and Read fails too, so a caller cannot resume in the middle of
// a broken archive.
TEST(TarReader, AnErrorStaysWithTheReader) {
  std::string a = Sound();
  a[1024 + 1] = 'X';
  Reader r(testing::StringSource(a));
  auto first = r.Next();
  ASSERT_TRUE(first.ok() && *first);
  auto second = r.Next();
  ASSERT_FALSE(second.ok());
  auto again = r.Next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), second.error().Message());
  char buf[8];
  EXPECT_FALSE(r.Read(buf, sizeof buf).ok());
}

TEST(TarReader, NumericFieldForms) {
  struct Case {
    std::string what;
    format::Field field;
    std::string text;
    // One type serves signed and unsigned fields; the uid is converted to it for the comparison.
    int64_t want;  // read back as the field's value
  };
  // A first byte of 0x80 marks a base-256 number whose remaining bytes are big-endian. In the far
  // mtime the 1 has seven bytes after it, giving 2 to the power 56; in the uid it has two, giving
  // 65536. Twelve 0xff bytes are -1 in two's complement.
  std::vector<Case> cases = {
      {"octal with leading blanks", format::kSize, std::string("      0005\0 ", 12), 5},
      {"octal ended by a blank", format::kSize, "00000000005 ", 5},
      {"base-256 size", format::kSize, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12), 5},
      {"base-256 negative mtime", format::kMtime, std::string(12, '\xff'), -1},
      {"base-256 mtime far away", format::kMtime, std::string("\x80\0\0\0\x01\0\0\0\0\0\0\0", 12),
       int64_t{1} << 56},
      {"all NUL uid", format::kUid, std::string(8, '\0'), 0},
      {"base-256 uid", format::kUid, std::string("\x80\0\0\0\0\x01\x00\x00", 8), 65536},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The size cases all decode to the true size, 5, because the reader needs it to find the
    // second header.
    std::string a = Patch(Sound(), 0, tc.field.off, tc.text);
    auto got = ReadAll(a);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);
    const Header& h = (*got)[0].header;
    int64_t value = tc.field.off == format::kSize.off    ? h.size
                    : tc.field.off == format::kMtime.off ? h.mtime
                                                         : static_cast<int64_t>(h.uid);
    EXPECT_EQ(value, tc.want);
    // Reaching the second entry's content shows that the patched field did not throw off the
    // position in the stream.
    EXPECT_EQ((*got)[1].content, "second");
  }
}

TEST(TarReader, OldStyleArchives) {
  // A header of the oldest form: no magic, type NUL, no owner names.
  std::string a = Sound();
  // The 72 bytes run on from the magic field: 8 for magic and version, then 32 each for the user
  // and group names.
  a = Patch(a, 0, format::kMagic.off, std::string(8 + 32 + 32, '\0'));
  a = Patch(a, 0, format::kTypeFlag, std::string(1, '\0'));
  // A lone zero block followed by the end of the input ends the archive.
  a = a.substr(0, a.size() - 512);
  auto got = ReadAll(a);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].header.type, kTypeRegular);
  EXPECT_EQ((*got)[0].content, "first");
}

TEST(TarReader, PaxRecordsOverrideTheHeader) {
  // The records are applied in order. The size of 12345678901 would run far past the input if it
  // stayed in force, so reading "first" correctly depends on the later empty record. The unknown
  // comment record must be ignored, not refused.
  std::string records = "16 path=renamed\n" "20 size=12345678901\n" "30 mtime=1700000000.000000001\n"
                        "12 uid=4242\n" "15 uname=alice\n" "21 comment=any thing\n" "8 size=\n";
  std::string a = PaxEntry(records) + Sound();
  auto got = ReadAll(a);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  Header want = File("renamed", 5);  // the empty size record withdraws the earlier one
  want.mtime_nsec = 1;
  want.uid = 4242;
  want.uname = "alice";
  EXPECT_EQ((*got)[0].header, want);
  EXPECT_EQ((*got)[1].header, File("two", 6));  // records apply to one entry only
}

TEST(TarReader, FailuresOfTheSourcePassThrough) {
  testsupport::TempDir tmp;
  // A directory can be opened for reading, but read on it fails, which gives a dependable source
  // error without a mock.
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Reader r(FdSource(fd, "backup.tar"));
  auto got = r.Next();
  ::close(fd);
  ASSERT_FALSE(got.ok());
  // The message is the source's own with no "tar: " in front, so an input that cannot be read
  // stays distinct from a damaged archive.
  EXPECT_EQ(got.error().Message(), "read backup.tar: is a directory");
}

TEST(TarWriter, RefusesWhatWouldBreakTheArchive) {
  struct Case {
    std::string what;
    // Each case drives a fresh writer and returns the error of the step under test, which is then
    // compared as a whole message.
    std::function<Error(Writer&)> steps;
    std::string text;
  };
  std::vector<Case> cases = {
      {"content beyond the size", [](Writer& w) {
         ZELTRA_TRY(w.WriteHeader(File("f", 2)));
         return w.Write("abc");
       },
       "tar: entry content too long"},
      {"content for a directory", [](Writer& w) {
         // A directory carries no content, so even one byte is refused although the header claims
         // a size of 5.
         ZELTRA_TRY(w.WriteHeader({.name = "d", .type = kTypeDir, .size = 5}));
         return w.Write("x");
       },
       "tar: entry content too long"},
      {"short content before the next header", [](Writer& w) {
         ZELTRA_TRY(w.WriteHeader(File("f", 4)));
         ZELTRA_TRY(w.Write("ab"));
         return w.WriteHeader(File("g", 0));
       },
       "tar: entry content short by 2 bytes"},
      {"short content at the end", [](Writer& w) {
         ZELTRA_TRY(w.WriteHeader(File("f", 4)));
         return w.Close();
       },
       "tar: entry content short by 4 bytes"},
      {"hard link", [](Writer& w) { return w.WriteHeader({.name = "h", .type = kTypeHardLink, .linkname = "f"}); },
       "tar: \"h\": cannot write an entry of type \"1\""},
      {"empty name", [](Writer& w) { return w.WriteHeader(File("", 0)); }, "tar: entry with an empty name"},
      {"NUL in a name", [](Writer& w) { return w.WriteHeader(File(std::string("a\0b", 3), 0)); },
       "tar: \"a\\x00b\": NUL byte in a header field"},
      {"negative size", [](Writer& w) { return w.WriteHeader(File("f", -1)); }, "tar: \"f\": negative size -1"},
      {"header after close", [](Writer& w) {
         ZELTRA_TRY(w.Close());
         return w.WriteHeader(File("f", 0));
       },
       "tar: write after close"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string out;
    Writer w(StringSink(&out));
    Error err = tc.steps(w);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), tc.text);
  }
}

TEST(TarWriter, ABrokenSinkStopsTheWriter) {
  int calls = 0;
  // The counter is captured by reference, so it still counts when the writer holds its own copy of
  // this function.
  Sink failing = [&calls](std::string_view) -> Error {
    ++calls;
    return Error::New("upload: connection reset");
  };
  // Content a compressor cannot hold back.
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 200000; ++i) {
    // The arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat after short periods. The first step gives 1103527590, whose top byte is 65,
    // so the noise starts with "A" on each run.
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    calls = 0;
    Writer w(failing, {.gzip = gzip});
    Error first = w.WriteHeader(File("f", static_cast<int64_t>(noise.size())));
    // With gzip the compressor may hold the header back, so the sink's error can surface in either
    // call. The test takes whichever comes first.
    if (!first) first = w.Write(noise);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), "upload: connection reset");
    int after_first = calls;
    // The three calls run in order while the list is built, before the first check.
    for (Error later : {w.Write("x"), w.WriteHeader(File("g", 0)), w.Close()}) {
      ASSERT_TRUE(later);
      EXPECT_EQ(later.Message(), first.Message());
    }
    // An unchanged count shows that the later errors came from the writer's memory and the sink
    // was not called again after it failed.
    EXPECT_EQ(calls, after_first);
  }
}

}  // namespace
}  // namespace zeltra::tar
