/*
 * Runs the age streams and key files end to end with freshly generated keys. Seal encrypts a
 * payload into a string and Open decrypts it again, with piece sizes and worker counts chosen by
 * the test, so that chunk edges, batch edges and threads meet in many combinations. Small readers
 * and writers stand in for slow, counted or failing streams. The later tests pin the exact error
 * texts, since the backup seams and the key file loaders pass them on to their callers.
 */
#include "pkg/age/age.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::age {
namespace {

// The plaintext bytes in one full chunk; on disk each chunk is 16 bytes longer because of its tag.
constexpr size_t kChunk = 65536;

// A xorshift generator: the same size and seed give the same bytes, so a failure can be repeated.
// The state must not be zero, since shifts and xors would keep it there; the added 1 makes seed 0
// start from 1.
std::string Payload(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Generation is not checked here: the Results are dereferenced directly, so a test that builds
// Keys relies on both Generate calls succeeding.
struct Keys {
  std::shared_ptr<const Identity> x25519, hybrid;
  Keys() {
    x25519 = *X25519Identity::Generate();
    hybrid = *HybridIdentity::Generate();
  }
};

// Hands out at most `step` bytes per read.
class Trickle final : public byteio::Reader {
 public:
  // Only a view of the data is kept, so the string behind it must outlive the reader.
  Trickle(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // At the end of the data the last term is 0, and a read of 0 bytes is how these readers signal
    // the end of the stream.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_, pos_ = 0;
};

// Writes `plain` in pieces of `piece` bytes, or, with `pull`, lets the
// writer read it from a source that gives `piece` bytes per read.
std::string Seal(const Recipients& rs, std::string_view plain, size_t piece, int workers, bool pull = false) {
  byteio::StringWriter out;
  auto w = Encrypt(out, rs, {.workers = workers});
  EXPECT_TRUE(w.ok()) << w.error().Message();
  // The pulled form goes through byteio::Copy, whose returned count must equal the payload's size.
  // It tests another route into the writer than the Write loop below, which is skipped when pull
  // is set.
  if (pull) {
    Trickle src(plain, piece);
    auto n = byteio::Copy(**w, src);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(*n, plain.size());
  }
  // A piece larger than the payload gives a single Write, because substr stops at the end. An
  // empty payload gives no Write at all, so Close alone has to produce its chunk.
  for (size_t p = 0; !pull && p < plain.size(); p += piece) EXPECT_TRUE((*w)->Write(plain.substr(p, piece)).ok());
  EXPECT_TRUE((*w)->Close().ok());
  // The string is taken after Close, since the final chunk is not written before then.
  return out.str();
}

Result<std::string> Open(const Identities& ids, const std::string& file, size_t piece, int workers) {
  // Declared before the reader so that it is destroyed after it: Decrypt needs its source to
  // outlive the reader, on the early error returns too.
  byteio::StringReader src(file);
  ZELTRA_ASSIGN_OR_RETURN(auto r, Decrypt(src, ids, {.workers = workers}));
  // The buffer size sets how much each Read may ask for. When a later Read fails, the plaintext
  // gathered so far is dropped and only the error is returned.
  std::string out, buf(piece, '\0');
  for (;;) {
    ZELTRA_ASSIGN_OR_RETURN(size_t n, r->Read(buf));
    if (n == 0) return out;
    out.append(buf, 0, n);
  }
}

// Past "\n", "--- ", 43 MAC characters, "\n" and the 16-byte nonce.
size_t PayloadStart(const std::string& file) { return file.find("\n---") + 49 + 16; }

TEST(Age, RoundTripsAcrossChunkAndBatchBoundaries) {
  Keys k;
  Recipients rs{k.x25519->ToRecipient(), k.hybrid->ToRecipient()};
  // Around one chunk, around the batch of one worker (16 chunks) and of
  // four (64 chunks).
  const size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk, 16 * kChunk, 16 * kChunk + 1,
                          64 * kChunk, 64 * kChunk + 5};
  // The pieces are chosen to fall on and off the chunk edges: 1 << 30 passes the whole payload at
  // once, 7777 and 9999 straddle edges, kChunk meets them exactly, and reads of 65537 bytes reach
  // one byte into the next chunk.
  struct Pattern {
    size_t write_piece, read_piece;
    int workers;
    bool pull;
  } patterns[] = {{1u << 30, 1u << 20, 1, false}, {7777, 1000, 3, false}, {kChunk, kChunk, 4, false},
                  {100003, 65537, 2, false},      {1u << 30, 4096, 4, true},  {70001, 1u << 20, 2, true},
                  {9999, 512, 1, true}};
  for (size_t size : sizes) {
    std::string plain = Payload(size, static_cast<unsigned>(size));
    for (const auto& p : patterns) {
      SCOPED_TRACE(testing::Message() << "size " << size << " workers " << p.workers << " write " << p.write_piece
                                      << (p.pull ? " pulled" : ""));
      std::string file = Seal(rs, plain, p.write_piece, p.workers, p.pull);
      // One tag per chunk; a payload that fills its last chunk exactly gets
      // no extra empty chunk, and an empty payload gets one empty chunk.
      size_t chunks = std::max<size_t>(1, (size + kChunk - 1) / kChunk);
      // For a size of 65537 the count is (65537 + 65535) / 65536 = 2 chunks, so 65537 + 32 = 65569
      // bytes must follow the nonce.
      EXPECT_EQ(file.size() - PayloadStart(file), size + 16 * chunks);
      // Each identity is tried alone, which shows that either recipient's stanza is enough to open
      // the file.
      for (const auto& id : {k.x25519, k.hybrid}) {
        // Writers with 1, 2, 3 and 4 workers are read back with 4, 3, 2 and 1. The two sides thus
        // differ in every pattern, and the file must not depend on how many threads made it.
        auto got = Open({id}, file, p.read_piece, std::max(1, 5 - p.workers));
        ASSERT_TRUE(got.ok()) << got.error().Message();
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(*got == plain);
      }
    }
  }
}

// A sink that counts and hashes, standing in for a file of any length.
class HashingSink final : public byteio::Writer {
 public:
  // The bytes are kept as well as counted, because the second half of the test decrypts them.
  Error Write(std::string_view d) override {
    size_ += d.size();
    data_ += d;
    return {};
  }
  uint64_t size_ = 0;
  std::string data_;
};

// A source that produces plaintext on demand and counts what was taken.
class CountingSource final : public byteio::Reader {
 public:
  explicit CountingSource(std::string data) : data_(std::move(data)) {}
  // pos_ advances by exactly what is handed out, so the test can read from it how far the
  // decrypting side has gone into the file.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos_ = 0;
  std::string data_;
};

TEST(Age, BytesFlowThroughWithoutWaitingForTheEnd) {
  Keys k;
  // 64 MiB is 1024 chunks. Four batches of 64 chunks are 16 MiB, so a writer that holds back no
  // more than that must have passed on at least 48 MiB before Close.
  const size_t size = 64 << 20;
  const std::string plain = Payload(size, 9);
  HashingSink sink;
  auto w = Encrypt(sink, {k.x25519->ToRecipient()}, {.workers = 4});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(plain).ok());
  // Only the batches in flight (four of 64 chunks at most) are held back
  // until Close.
  EXPECT_GE(sink.size_, size - 4 * 64 * kChunk);
  ASSERT_TRUE((*w)->Close().ok());

  CountingSource src(sink.data_);
  auto r = Decrypt(src, {k.x25519}, {.workers = 4});
  ASSERT_TRUE(r.ok());
  // One MiB is 16 chunks, a quarter of the first batch of 64. The bound checked below is a little
  // over 8 MiB, far less than the whole file, so a reader that loads everything first would fail
  // it.
  std::string first(1 << 20, '\0');
  ASSERT_TRUE(byteio::ReadFull(**r, first).ok());
  EXPECT_TRUE(first == plain.substr(0, first.size()));
  // Reading the first MiB consumed a batch and the one read ahead, not the
  // whole file.
  EXPECT_LE(src.pos_, 2 * 64 * (kChunk + 16) + 16384 + 4096);
  auto rest = byteio::ReadAll(**r);
  ASSERT_TRUE(rest.ok());
  // Comparing digests keeps a failure message to two short strings instead of two 64 MiB ones.
  EXPECT_EQ(digest::Sha256Hex(first + *rest), digest::Sha256Hex(plain));
}

class FailingWriter final : public byteio::Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  Error Write(std::string_view d) override {
    // A write that does not fit is refused whole and leaves the budget as it was, so a smaller
    // write after it could still succeed. An error that persists after the first failure therefore
    // has to be remembered by the age writer, not by this sink.
    if (d.size() > budget_) return Error::New("disk full");
    budget_ -= d.size();
    return {};
  }
  size_t budget_;
};

TEST(Age, WriterMisuseAndSinkFailuresAreReported) {
  Keys k;
  Recipients rs{k.x25519->ToRecipient()};
  byteio::StringWriter out;
  // Closed without a single Write: even an empty payload must close cleanly once, and only then do
  // further calls count as misuse.
  auto w = Encrypt(out, rs);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ((*w)->Write("late").Message(), "age: write after close");
  EXPECT_EQ((*w)->Close().Message(), "age: writer closed twice");

  // The header cannot be written at all.
  FailingWriter none(10);
  EXPECT_EQ(Encrypt(none, rs).error().Message(), "disk full");
  // The sink fails on the payload: the write that hits it, later writes
  // and Close all report it.
  FailingWriter some(2000);
  // One worker keeps the sink's writes on the caller's thread, so the Write that hits the full
  // disk can return the error itself. With more workers a background thread writes.
  auto w2 = Encrypt(some, rs, {.workers = 1});
  ASSERT_TRUE(w2.ok());
  // 17 chunks are one more than the batch of a single worker, which forces output during Write. A
  // payload that fitted in the batch could wait until Close.
  std::string big = Payload(17 * kChunk, 1);
  EXPECT_EQ((*w2)->Write(big).Message(), "disk full");
  EXPECT_EQ((*w2)->Write("x").Message(), "disk full");
  EXPECT_EQ((*w2)->Close().Message(), "disk full");

  byteio::StringWriter out3;
  EXPECT_EQ(Encrypt(out3, {}).error().Message(), "no recipients");

  // A source that fails part-way through a pulled copy.
  class Broken final : public byteio::Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      // The failure comes after nine chunks, before a batch of 16 or 64 is full, so it reaches the
      // writer with a batch partly filled.
      if (given_ >= 9 * kChunk) return Error::New("connection reset");
      size_t n = std::min(buf.size(), kChunk);
      std::fill_n(buf.data(), n, 'x');
      given_ += n;
      return n;
    }
    size_t given_ = 0;
  };
  for (int workers : {1, 4}) {
    byteio::StringWriter out4;
    auto w4 = Encrypt(out4, rs, {.workers = workers});
    ASSERT_TRUE(w4.ok());
    Broken src;
    // Copy must return the source's error unchanged. The writer is then destroyed without Close,
    // also in the case with background threads, and before out4, which it writes to.
    EXPECT_EQ(byteio::Copy(**w4, src).error().Message(), "connection reset") << workers;
  }
}

// The first stanza's argument cut to four characters.
std::string ShortenArgument(const std::string& file) {
  // Skips "-> " and the type to the space before the first argument, then replaces everything up
  // to the end of that line. The stanza's body stays as it was. "AAAA" is valid Base64 for three
  // bytes, so what fails is the length check and not the decoding.
  size_t arg = file.find(' ', file.find("-> ") + 3) + 1;
  return file.substr(0, arg) + "AAAA" + file.substr(file.find('\n', arg));
}

TEST(Age, DecryptionFailuresNameTheirKind) {
  Keys k;
  auto stranger = *X25519Identity::Generate();
  // Only the hybrid identity is addressed, so the X25519 identities in the table can find no
  // stanza of their own.
  std::string file = Seal({k.hybrid->ToRecipient()}, "hello", 100, 1);
  // The damaged stanza appears twice: its own identity type must refuse the header, while the
  // X25519 identity passes over a stanza of a foreign type and simply finds no match.
  struct Case {
    const char* what;
    std::string input;
    Identities ids;
    const Error* kind;
    const char* message;
  } cases[] = {
      {"wrong identity", file, {stranger, k.x25519}, &ErrNoIdentityMatch, "no identity matched any of the recipients"},
      {"no identities", file, {}, &ErrNoIdentityMatch, "no identity matched any of the recipients"},
      {"plain tar", std::string("manifest.json") + std::string(500, '\0'), {k.hybrid}, &ErrMalformedHeader,
       "header: not an age file of version \"age-encryption.org/v1\""},
      {"stanza of our type damaged", ShortenArgument(file), {k.hybrid}, &ErrMalformedHeader,
       "header: mlkem768x25519 stanza: enc is not 1120 bytes"},
      {"stanza of another type damaged", ShortenArgument(file), {k.x25519}, &ErrNoIdentityMatch,
       "no identity matched any of the recipients"},
      {"no payload", file.substr(0, PayloadStart(file)), {k.hybrid}, &ErrPayload, "payload: no chunks"},
  };
  for (const auto& c : cases) {
    byteio::StringReader src(c.input);
    auto r = Decrypt(src, c.ids);
    // Header and identity failures come from Decrypt, but a missing payload shows only when the
    // reader is used, because Decrypt stops after the nonce. The error is taken from whichever
    // step fails.
    Error err = r.ok() ? byteio::ReadAll(**r).error() : r.error();
    ASSERT_TRUE(err) << c.what;
    // The kind is checked through the wrapping as well as the text, since callers tell failures
    // apart with Is.
    EXPECT_TRUE(err.Is(*c.kind)) << c.what << ": " << err.Message();
    if (c.message) EXPECT_EQ(err.Message(), c.message) << c.what;
  }
}

TEST(Age, BackupSeamsCarryTheirMessages) {
  Keys k;
  byteio::StringWriter out;
  // The same sink is used again below, so the refused Wrap must not have written anything into it;
  // a stray byte would come before the header and spoil the file.
  EXPECT_EQ(Encrypter{}.Wrap(out).error().Message(), "age: Encrypter has no recipients");
  byteio::StringReader empty("");
  EXPECT_EQ(Decrypter{}.Wrap(empty).error().Message(), "age: Decrypter has no identities");

  Encrypter enc{{k.x25519->ToRecipient(), k.hybrid->ToRecipient()}};
  auto w = enc.Wrap(out);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("artifact").ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_FALSE(out.closed()) << "closing the age stream must leave the destination open";

  byteio::StringReader src(out.str());
  // The Decrypter is a temporary that is gone after this statement, so the reader must not depend
  // on it. The source, in contrast, has to stay alive until the reading is done.
  auto r = Decrypter{{k.hybrid}}.Wrap(src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*byteio::ReadAll(**r), "artifact");

  byteio::StringReader plain("not encrypted at all\n");
  EXPECT_EQ(Decrypter{{k.x25519}}.Wrap(plain).error().Message(),
            "age: decrypt: header: not an age file of version \"age-encryption.org/v1\"");
  // A new reader starts again from the header, since the first one has been consumed.
  byteio::StringReader other(out.str());
  auto wrong = Decrypter{{*X25519Identity::Generate()}}.Wrap(other);
  EXPECT_EQ(wrong.error().Message(), "age: decrypt: no identity matched any of the recipients");
  // The "age: decrypt: " prefix must wrap the error and not replace it, or this match would be
  // lost.
  EXPECT_TRUE(wrong.error().Is(ErrNoIdentityMatch));
}

TEST(Age, KeyFilesHoldCommentsBlankLinesAndSeveralKeys) {
  Keys k;
  std::string x = k.x25519->ToRecipient()->String(), h = k.hybrid->ToRecipient()->String();
  // Covers a line that ends in "\r\n", a line of spaces alone and a last line without a newline.
  // The keys must come back without the carriage return, or the comparisons below fail.
  auto rs = ParseRecipients("# backup keys\n\n" + x + "\r\n   \n" + h + "\n# end");
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ((*rs)[0]->String(), x);
  EXPECT_EQ((*rs)[1]->String(), h);

  // Two identity files joined together form one valid file, because their headings are comment
  // lines.
  auto ids = ParseIdentities(IdentityFileText(*k.x25519, std::chrono::system_clock::now()) +
                             IdentityFileText(*k.hybrid, std::chrono::system_clock::now()));
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0]->String(), k.x25519->String());
  EXPECT_EQ((*ids)[1]->String(), k.hybrid->String());

  // A fixed time pins the format: 9 March 2024 plus seven hours, with month, day and hour padded
  // to two digits.
  std::string text = IdentityFileText(*k.hybrid, std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{7});
  EXPECT_EQ(text, "# created: 2024-03-09T07:00:00Z\n# public key: " + h + "\n" + k.hybrid->String() + "\n");

  std::string secret = k.x25519->String();
  // The last character is swapped for another one of the Bech32 alphabet, Q or P, so the line
  // fails on its checksum and not on an invalid character. Testing for Q first ensures that the
  // text really changes.
  std::string damaged = secret.substr(0, secret.size() - 1) + (secret.back() == 'Q' ? "P" : "Q");
  struct Bad {
    std::string text;
    bool identities;
    std::string message;
  } bad[] = {
      {"# only comments\n\n", false, "no recipients found"},
      {"", true, "no identities found"},
      {x + "\n" + "ssh-ed25519 AAAAC3Nza key\n", false, "line 2: unknown recipient type"},
      {"\n" + x.substr(0, x.size() - 2) + "\n", false, "line 2: malformed recipient: bech32: invalid checksum"},
      {"# key\n" + damaged + "\n", true, "line 2: malformed secret key: bech32: invalid checksum"},
      {x + "\n", true, "line 1: unknown identity type"},
      {"AGE-PLUGIN-YUBIKEY-1XYZ\n", true, "line 1: unknown identity type"},
  };
  for (const auto& b : bad) {
    Error err = b.identities ? ParseIdentities(b.text).error() : ParseRecipients(b.text).error();
    EXPECT_EQ(err.Message(), b.message);
    EXPECT_EQ(err.Message().find(secret.substr(20)), std::string::npos) << "a secret leaked into an error";
  }
}

TEST(Age, LoadingKeyFilesReportsWhatWentWrong) {
  Keys k;
  testsupport::TempDir dir("age-keys");
  std::string recipients = dir.WriteFile("recipients.txt", k.x25519->ToRecipient()->String() + "\n");
  std::string identity = dir.WriteFile("key.txt", IdentityFileText(*k.hybrid, std::chrono::system_clock::now()), 0600);
  std::string comments = dir.WriteFile("comments.txt", "# nothing here\n");
  std::string folder = dir.MakeDir("folder");
  // A path inside the temporary directory that is never created.
  std::string missing = dir.Join("missing.txt");

  auto rs = LoadRecipientsFile(recipients);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ((*rs)[0]->String(), k.x25519->ToRecipient()->String());
  auto ids = LoadIdentityFile(identity);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ((*ids)[0]->String(), k.hybrid->String());

  // The loads run while this array is built, so the files and the folder above must exist by then.
  // A folder passes the opening step and fails when it is read, which is why its message says
  // "parse" and not "open".
  struct Case {
    Error err;
    std::string message;
  } cases[] = {
      {LoadRecipientsFile(missing).error(), "age: recipients file not found: " + missing},
      {LoadIdentityFile(missing).error(), "age: identity file not found: " + missing},
      {LoadRecipientsFile(comments).error(), "age: parse recipients \"" + comments + "\": no recipients found"},
      {LoadIdentityFile(comments).error(), "age: parse identity \"" + comments + "\": no identities found"},
      {LoadIdentityFile(recipients).error(), "age: parse identity \"" + recipients + "\": line 1: unknown identity type"},
      {LoadRecipientsFile(folder).error(),
       "age: parse recipients \"" + folder + "\": read " + folder + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.message);
}

// Recipients and identity files may come through pipes, as with process
// substitution (`--age-recipients <(age-keygen -y key.txt)`); a device in
// their place is refused at once, unopened.
TEST(Age, KeyFilesThroughAPipe) {
  Keys k;
  testsupport::TempDir dir("age-keys");
  std::string fifo = dir.Join("keys.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<Recipients> rs = Recipients();
  {
    // The block ends this writer before the same pipe is used for the identity file. The result is
    // declared outside so that it can be checked afterwards.
    testsupport::FifoWriter writer(fifo, "# piped\n" + k.x25519->ToRecipient()->String() + "\n");
    rs = LoadRecipientsFile(fifo);
  }
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  EXPECT_EQ((*rs)[0]->String(), k.x25519->ToRecipient()->String());

  Result<Identities> ids = Identities();
  {
    testsupport::FifoWriter writer(fifo, IdentityFileText(*k.hybrid, std::chrono::system_clock::now()));
    ids = LoadIdentityFile(fifo);
  }
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ((*ids)[0]->String(), k.hybrid->String());

  // Reading this device would never reach an end, so a loader that read first and checked later
  // would hang here instead of failing.
  EXPECT_EQ(LoadRecipientsFile("/dev/zero").error().Message(),
            "age: open recipients \"/dev/zero\": open /dev/zero: not a regular file or pipe");
  EXPECT_EQ(LoadIdentityFile("/dev/zero").error().Message(),
            "age: open identity \"/dev/zero\": open /dev/zero: not a regular file or pipe");
}

}  // namespace
}  // namespace zeltra::age
