// Files cross between this layer and two independent implementations: the
// age command (Debian's package, X25519) and the npm package age-encryption
// (X25519 and the hybrid post-quantum type).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "pkg/age/age.h"
#include "pkg/age/age_testpeer.h"
#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::age {
namespace {

// Xorshift bytes that depend only on n and seed, so a failing size can be replayed. The + 1 gives
// seed 0 the state 1; a state of zero would yield zero bytes forever.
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

// Empty, tiny, one byte short of a chunk, exactly one and two chunks, and
// a few chunks with a short tail.
const size_t kSizes[] = {0, 1, 65535, 65536, 131072, 200003};

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A failed
// Encrypt gives an empty string, which then fails in whatever opens it.
std::string Seal(const Recipients& rs, const std::string& plain) {
  byteio::StringWriter out;
  auto w = Encrypt(out, rs);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (!w.ok()) return "";
  EXPECT_TRUE((*w)->Write(plain).ok());
  // A batch holds at least 16 chunks, or 1 MiB, so for the sizes used here the whole payload is
  // sealed and written by Close. Before it, out holds just the header and nonce.
  EXPECT_TRUE((*w)->Close().ok());
  return out.str();
}

// Errors come from two places: Decrypt reports a bad header or no matching key, and ReadAll
// reports a damaged payload, since chunk failures surface while reading.
Result<std::string> Open(const Identities& ids, const std::string& file) {
  byteio::StringReader src(file);
  ZELTRA_ASSIGN_OR_RETURN(auto r, Decrypt(src, ids));
  return byteio::ReadAll(*r);
}

class AgeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto age = process::LookPath("age");
    auto keygen = process::LookPath("age-keygen");
    // A missing age fails the test, unlike the npm fixture, which skips when node is absent. A
    // fatal failure in SetUp also keeps the test body from running with empty paths.
    ASSERT_TRUE(age.ok() && keygen.ok()) << "the age command is missing: scripts/setup.sh installs Debian's age";
    age_ = *age;
    keygen_ = *keygen;
  }

  // Runs a program; its standard output, or an error with standard error.
  Result<std::string> Run(const std::string& path, std::vector<std::string> args) {
    // Separate streams keep anything printed to standard error out of the result, which tests
    // compare byte for byte with the plaintext.
    process::Command cmd{.path = path, .args = std::move(args), .output = process::Command::Separate};
    ZELTRA_ASSIGN_OR_RETURN(auto out, process::Run(context::Context::Background(), cmd));
    if (!out.Success()) return Error::New(out.err);
    return out.out;
  }

  // A key file made by age-keygen, and its recipient.
  std::pair<std::string, std::string> KeygenFile(const std::string& name) {
    std::string path = dir_.Join(name);
    auto out = Run(keygen_, {"-o", path});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    auto pub = Run(keygen_, {"-y", path});
    EXPECT_TRUE(pub.ok());
    std::string r = *pub;
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return {path, r};
  }

  testsupport::TempDir dir_{"age-interop"};
  std::string age_, keygen_;
};

// Each file in the loop is sealed to two recipients, one key made by age-keygen and one made here,
// so age must find its stanza in either position and also read what IdentityFileText wrote.
TEST_F(AgeCommand, OurFilesOpenWithTheAgeCommand) {
  auto [their_key, their_recipient] = KeygenFile("theirs.txt");
  auto mine = X25519Identity::Generate();
  ASSERT_TRUE(mine.ok());
  std::string my_key = dir_.WriteFile("mine.txt", IdentityFileText(**mine, std::chrono::system_clock::now()), 0600);
  auto theirs = ParseRecipient(their_recipient);
  ASSERT_TRUE(theirs.ok()) << theirs.error().Message();

  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string plain = Payload(size, static_cast<unsigned>(size));
    std::string enc = dir_.WriteFile("file.age", Seal({*theirs, (*mine)->ToRecipient()}, plain));
    // Either recipient's key opens it, with age's own identity-file parser
    // reading the file written here.
    for (const auto& key : {their_key, my_key}) {
      auto out = Run(age_, {"-d", "-i", key, enc});
      ASSERT_TRUE(out.ok()) << key << ": " << out.error().Message();
      EXPECT_EQ(*out, plain) << key;
    }
  }

  // A key that is not a recipient is refused by age.
  auto [other_key, other_recipient] = KeygenFile("other.txt");
  std::string enc = dir_.WriteFile("file.age", Seal({*theirs}, "secret"));
  auto out = Run(age_, {"-d", "-i", other_key, enc});
  EXPECT_FALSE(out.ok());
}

TEST_F(AgeCommand, AgeFilesOpenHere) {
  auto [key1, r1] = KeygenFile("one.txt");
  auto [key2, r2] = KeygenFile("two.txt");
  auto [key3, r3] = KeygenFile("three.txt");
  // The comment and the blank line are there for age's -R parser to skip; the file names two
  // recipients.
  std::string recipients = dir_.WriteFile("recipients.txt", "# team\n" + r1 + "\n\n" + r2 + "\n");
  auto ids1 = LoadIdentityFile(key1), ids2 = LoadIdentityFile(key2), ids3 = LoadIdentityFile(key3);
  ASSERT_TRUE(ids1.ok() && ids2.ok() && ids3.ok()) << ids1.error().Message();

  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string plain = Payload(size, static_cast<unsigned>(size) + 7);
    std::string in = dir_.WriteFile("plain", plain);
    std::string enc = dir_.Join("file.age");
    ASSERT_TRUE(Run(age_, {"-R", recipients, "-o", enc, in}).ok());
    std::string file = dir_.ReadFile("file.age");
    for (const auto* ids : {&*ids1, &*ids2}) {
      auto got = Open(*ids, file);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, plain);
    }
    // The third key is no recipient of the file.
    auto wrong = Open(*ids3, file);
    // The mismatch shows in Decrypt, before any payload is read, so even the empty file reports
    // it.
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().Is(ErrNoIdentityMatch)) << wrong.error().Message();
  }
}

TEST_F(AgeCommand, DamagedFilesAreRefusedByBothSides) {
  auto [key, recipient] = KeygenFile("key.txt");
  auto ids = LoadIdentityFile(key);
  ASSERT_TRUE(ids.ok());
  auto r = ParseRecipient(recipient);
  ASSERT_TRUE(r.ok());
  // 150000 bytes make two full chunks and a tail of 18928 bytes (150000 - 2 * 65536), so there are
  // non-final chunks to damage as well as a final one.
  std::string plain = Payload(150000, 3);
  std::string in = dir_.WriteFile("plain", plain);
  ASSERT_TRUE(Run(age_, {"-r", recipient, "-o", dir_.Join("theirs.age"), in}).ok());
  const std::string theirs = dir_.ReadFile("theirs.age");
  const std::string ours = Seal({*r}, plain);
  // The matched text is 4 bytes, then come a space, 43 base64 characters for the 32-byte MAC and a
  // newline: 4 + 1 + 43 + 1 = 49. The result is the offset of the nonce. It is measured in age's
  // file but used on both, which works because a single X25519 recipient gives both headers the
  // same length.
  const size_t header = theirs.find("\n---") + 49;  // through the MAC line

  // Offsets past header count the 16-byte nonce and then sealed chunks of 65536 + 16 bytes. Byte
  // 70000 after the nonce is therefore 4448 bytes into the second chunk, and the cut after the
  // first chunk leaves a valid non-final chunk with nothing behind it. The MAC edit avoids the
  // last base64 character, which carries spare bits, so the text still decodes and the MAC
  // comparison itself fails.
  struct Damage {
    const char* what;
    std::function<std::string(std::string)> apply;
    const Error* kind;  // what decryption here reports
  } cases[] = {
      {"cut inside the header", [](std::string f) { return f.substr(0, 60); }, &ErrMalformedHeader},
      {"cut inside the nonce", [&](std::string f) { return f.substr(0, header + 8); }, &ErrMalformedHeader},
      {"cut after the first chunk", [&](std::string f) { return f.substr(0, header + 16 + 65536 + 16); }, &ErrPayload},
      {"cut inside the last chunk", [](std::string f) { return f.substr(0, f.size() - 100); }, &ErrPayload},
      {"last byte dropped", [](std::string f) { return f.substr(0, f.size() - 1); }, &ErrPayload},
      {"payload byte flipped", [&](std::string f) { f[header + 16 + 70000] ^= 1; return f; }, &ErrPayload},
      {"tag byte flipped", [](std::string f) { f[f.size() - 3] ^= 0x40; return f; }, &ErrPayload},
      {"header MAC changed", [&](std::string f) { f[header - 5] = f[header - 5] == 'A' ? 'B' : 'A'; return f; },
       &ErrHeaderMac},
      {"trailing data", [](std::string f) { return f + "x"; }, &ErrPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [origin, file] : {std::pair{"age", theirs}, std::pair{"ours", ours}}) {
      std::string bad = c.apply(file);
      byteio::StringReader src(bad);
      auto dec = Decrypt(src, *ids);
      // Header damage fails in Decrypt, but payload damage shows up only while reading, so after a
      // successful Decrypt the reader has to be drained to get the error.
      Error err = dec.ok() ? byteio::ReadAll(**dec).error() : dec.error();
      ASSERT_TRUE(err) << origin;
      EXPECT_TRUE(err.Is(*c.kind)) << origin << ": " << err.Message();
      // The age command agrees that the file is damaged.
      auto out = Run(age_, {"-d", "-i", key, dir_.WriteFile("bad.age", bad)});
      EXPECT_FALSE(out.ok()) << origin;
    }
  }
}

class NpmPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testpeer::Peer::Find();
    if (!peer_) GTEST_SKIP() << "node is not installed; the npm peer cannot run";
  }
  std::optional<testpeer::Peer> peer_;
};

TEST_F(NpmPeer, BothKeyTypesCrossBothWays) {
  for (const char* type : {"hybrid", "x25519"}) {
    SCOPED_TRACE(type);
    // Their key, our encryption.
    auto keys = peer_->Run({"keygen", type});
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    // The peer's keygen prints the identity on the first line and the recipient on the second; the
    // newline at the end is removed below.
    std::string their_identity = keys->substr(0, keys->find('\n'));
    std::string their_recipient = keys->substr(keys->find('\n') + 1);
    their_recipient.pop_back();
    auto r = ParseRecipient(their_recipient);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The identity's text parses here and names the same recipient.
    auto their_id_here = ParseIdentity(their_identity);
    ASSERT_TRUE(their_id_here.ok());
    EXPECT_EQ((*their_id_here)->ToRecipient()->String(), their_recipient);

    // Our key, their encryption.
    std::shared_ptr<const Identity> mine;
    // type is a const char*, so == against a literal would compare addresses; the std::string
    // makes it compare text.
    if (std::string(type) == "hybrid") {
      auto id = HybridIdentity::Generate();
      ASSERT_TRUE(id.ok());
      mine = *id;
      // ParseRecipient picks the hybrid type by this prefix.
      EXPECT_TRUE(mine->ToRecipient()->String().starts_with("age1pq1"));
    } else {
      auto id = X25519Identity::Generate();
      ASSERT_TRUE(id.ok());
      mine = *id;
    }
    auto derived = peer_->Run({"recipient", mine->String()});
    ASSERT_TRUE(derived.ok()) << derived.error().Message();
    EXPECT_EQ(*derived, mine->ToRecipient()->String() + "\n");

    for (size_t size : kSizes) {
      SCOPED_TRACE(size);
      std::string plain = Payload(size, static_cast<unsigned>(size) + 11);
      auto opened = peer_->Run({"decrypt", their_identity}, Seal({*r}, plain));
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ(*opened, plain);

      auto sealed = peer_->Run({"encrypt", mine->ToRecipient()->String()}, plain);
      ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
      auto got = Open({mine}, *sealed);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, plain);
    }
  }
}

TEST_F(NpmPeer, MixedRecipientsAndWrongIdentities) {
  auto hybrid = HybridIdentity::Generate();
  auto classic = X25519Identity::Generate();
  auto stranger = HybridIdentity::Generate();
  ASSERT_TRUE(hybrid.ok() && classic.ok() && stranger.ok());
  std::string plain = Payload(70000, 5);
  // One header carries stanzas of both types, so a reader has to pass over those that are not its
  // own.
  std::string file = Seal({(*hybrid)->ToRecipient(), (*classic)->ToRecipient()}, plain);
  // The peer opens it with either key; a key of neither fails there too.
  for (const auto& id : {(*hybrid)->String(), (*classic)->String()}) {
    auto out = peer_->Run({"decrypt", id}, file);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, plain);
  }
  EXPECT_FALSE(peer_->Run({"decrypt", (*stranger)->String()}, file).ok());

  auto sealed = peer_->Run({"encrypt", (*hybrid)->ToRecipient()->String()}, plain);
  ASSERT_TRUE(sealed.ok());
  // Neither identity fits: one has the right type but another key, the other has another type.
  // Both Unwrap calls must come back without a key rather than with an error, because Decrypt
  // returns an Unwrap error at once and would never reach ErrNoIdentityMatch.
  auto wrong = Open({*stranger, *classic}, *sealed);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrNoIdentityMatch)) << wrong.error().Message();
}

}  // namespace
}  // namespace zeltra::age
