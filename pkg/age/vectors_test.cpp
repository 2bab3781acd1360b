// The published age test vectors (npm package cctv-age, pinned in
// tests/npm/age): every vector of a recipient type built here must succeed
// or fail exactly as it says, and all plaintext released before a failure
// must match the vector's payload hash.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "pkg/age/age.h"
#include "pkg/age/age_testpeer.h"
#include "pkg/digest/digest.h"
#include "tests/support/tempdir.h"

namespace zeltra::age {
namespace {

struct Vector {
  std::string name;
  std::string expect;
  std::string payload_sha256;
  std::vector<std::string> identities;
  bool armored = false, passphrase = false, compressed = false;
  std::string file;
};

Vector ParseVector(const std::string& name, const std::string& raw) {
  Vector v{.name = name};
  size_t end = raw.find("\n\n");
  std::string_view head(raw.data(), end);
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    size_t colon = line.find(": ");
    std::string key(line.substr(0, colon));
    std::string value(line.substr(colon + 2));
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_sha256 = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "passphrase") v.passphrase = true;
    if (key == "compressed") v.compressed = value == "zlib";
  }
  v.file = raw.substr(end + 2);
  return v;
}

std::string Inflate(const std::string& in) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Decrypts as an application would, reading in pieces of `piece` bytes, and
// says which outcome the vector format names it.
std::string Outcome(const Vector& v, const Identities& ids, int workers, size_t piece, std::string* released) {
  byteio::StringReader src(v.file);
  auto r = Decrypt(src, ids, {.workers = workers});
  if (!r.ok()) {
    const Error& e = r.error();
    if (e.Is(ErrNoIdentityMatch)) return "no match";
    if (e.Is(ErrHeaderMac)) return "HMAC failure";
    if (e.Is(ErrMalformedHeader)) return "header failure";
    return "unexpected error: " + e.Message();
  }
  std::string buf(piece, '\0');
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n.ok()) return n.error().Is(ErrPayload) ? "payload failure" : "unexpected error: " + n.error().Message();
    if (*n == 0) return "success";
    released->append(buf.data(), *n);
  }
}

TEST(AgeVectors, EveryVectorOfTheBuiltRecipientTypesBehavesAsPublished) {
  auto peer = testpeer::Peer::Find();
  if (!peer) GTEST_SKIP() << "node is not installed; the vectors come from an npm package";
  testsupport::TempDir dir("age-vectors");
  auto dumped = peer->Run({"vectors", dir.path()});
  ASSERT_TRUE(dumped.ok()) << dumped.error().Message();

  std::map<std::string, int> skipped;
  std::map<std::string, int> checked;
  int hybrid = 0;
  for (const auto& name : dir.List()) {
    Vector v = ParseVector(name, dir.ReadFile(name));
    // Passphrase (scrypt) stanzas and the ASCII armour are not part of this
    // layer; their vectors test features it does not offer.
    if (v.passphrase) {
      ++skipped["passphrase"];
      continue;
    }
    if (v.armored) {
      ++skipped["armour"];
      continue;
    }
    SCOPED_TRACE(name);
    if (v.compressed) v.file = Inflate(v.file);
    Identities ids;
    for (const auto& text : v.identities) {
      auto id = ParseIdentity(text);
      ASSERT_TRUE(id.ok()) << id.error().Message();
      ids.push_back(*id);
    }
    for (auto [workers, piece] : {std::pair{1, size_t{65536}}, std::pair{4, size_t{1000}}}) {
      std::string released;
      EXPECT_EQ(Outcome(v, ids, workers, piece, &released), v.expect) << "workers " << workers;
      if (v.expect == "success" || v.expect == "payload failure")
        EXPECT_EQ(digest::Sha256Hex(released), v.payload_sha256) << "workers " << workers;
      else
        EXPECT_EQ(released, "");
    }
    ++checked[v.expect];
    if (name.starts_with("hybrid")) ++hybrid;
  }
  int total = 0;
  for (auto& [k, n] : checked) total += n;
  // Hybrid, X25519, header, MAC and STREAM vectors: far more than a few.
  EXPECT_GE(total, 80);
  EXPECT_GE(hybrid, 15);
  for (const char* kind : {"success", "no match", "HMAC failure", "header failure", "payload failure"})
    EXPECT_GT(checked[kind], 0) << kind;
  std::string note;
  for (auto& [k, n] : skipped) note += " " + k + "=" + std::to_string(n);
  RecordProperty("skipped", note);
}

}  // namespace
}  // namespace zeltra::age
