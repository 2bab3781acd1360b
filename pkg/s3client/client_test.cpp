// The client against an S3-compatible server (s3rver, a real peer) and,
// for the answers that server never gives (failures part-way through an
// upload, region hints), against a scripted stand-in.
#include "pkg/s3client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/digest/digest.h"
#include "pkg/s3client/sigv4.h"
#include "tests/support/s3server.h"
#include "tests/support/tempdir.h"

namespace zeltra::s3client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int64_t kMiB = int64_t{1} << 20;

// Each byte depends on its offset alone, so the content is the same however the reads are cut up.
// The product is taken in unsigned 64-bit arithmetic, where wrapping is defined, and bits 13 to 20
// of it are kept: offset 0 gives 0, offset 1 gives 187, offset 2 gives 119.
uint8_t PatternByte(int64_t i) { return static_cast<uint8_t>((static_cast<uint64_t>(i) * 2654435761u) >> 13); }

// `size` bytes of a pattern, produced as they are read and hashed on the
// way; `at` is called once when `at_offset` bytes have been handed out.
class Generated final : public byteio::Reader {
 public:
  // With no callback the offset has no effect, so the default of -1 is just a filler.
  explicit Generated(int64_t size, int64_t at_offset = -1, std::function<void()> at = {})
      : size_(size), at_offset_(at_offset), at_(std::move(at)) {}
  // Returns 0 once pos_ reaches size_, which is how Drain recognises the end of a stream. A
  // pending callback shortens reads so that one of them ends exactly at at_offset_.
  Result<size_t> Read(std::span<char> buf) override {
    // The check comes before any bytes are made, so the callback runs at the start of the read
    // that follows the one reaching at_offset_. A stream that ends short of the offset, or is no
    // longer read, does not run it.
    if (at_ && pos_ >= at_offset_) {
      at_();
      // An empty function marks the callback as done; it also lifts the limit on read sizes below.
      at_ = nullptr;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    // While at_ is still set, pos_ is below at_offset_, so the distance is at least 1 and a read
    // before the end of the stream still makes progress. With pos_ at 16 MiB and at_offset_ at 24
    // MiB, a 16 MiB buffer gets 8 MiB, and the next Read runs the callback.
    if (at_)
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), std::max<int64_t>(1, at_offset_ - pos_)));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(PatternByte(pos_ + static_cast<int64_t>(i)));
    // Only the n bytes produced are hashed, not the whole buffer, so the digest matches what the
    // consumer was given.
    sha_.Update(std::string_view(buf.data(), n));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  // Covers the bytes handed out so far, so it equals the hash of the whole pattern only after the
  // stream has been read to its end.
  std::string Hex() { return sha_.HexDigest(); }

 private:
  int64_t size_;
  int64_t pos_ = 0;
  int64_t at_offset_;
  std::function<void()> at_;
  digest::Sha256 sha_;
};

// The whole object through a small buffer: its size and SHA-256.
std::pair<int64_t, std::string> Drain(byteio::Reader& r, Error* err) {
  digest::Sha256 sha;
  int64_t total = 0;
  std::string buf(64 << 10, '\0');
  while (true) {
    auto n = r.Read(buf);
    // On a failure the caller gets the count and hash of what arrived before it. On success *err
    // is not written, so callers pass a fresh Error and check that it is still unset.
    if (!n.ok()) {
      *err = n.error();
      break;
    }
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  return {total, sha.HexDigest()};
}

TEST(S3Config, NewClientChecksKeysAndEndpoint) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want_err;
  };
  const Case cases[] = {
      {"no_access_key", {"", "s", "", "", true}, "s3client: access key and secret key are required"},
      {"no_secret_key", {"a", "", "", "", true}, "s3client: access key and secret key are required"},
      {"aws", {"a", "s", "", "", true}, ""},
      {"host_port", {"a", "s", "", "minio.local:9000", false}, ""},
      {"http_scheme", {"a", "s", "", "http://127.0.0.1:9000/", true}, ""},
      {"https_scheme", {"a", "s", "", "https://s3.example.net", false}, ""},
      {"a_path",
       {"a", "s", "", "http://h/bucket", true},
       "s3client: NewClient: endpoint \"http://h/bucket\": want a host name with an optional port"},
      {"other_scheme",
       {"a", "s", "", "ftp://h", true},
       "s3client: NewClient: endpoint \"ftp://h\": want a host name with an optional port"},
      {"scheme_only",
       {"a", "s", "", "https://", true},
       "s3client: NewClient: endpoint \"https://\": want a host name with an optional port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewClient(tc.cfg);
    // An empty want_err marks a configuration that must be accepted. No server runs at these
    // endpoints, which works because NewClient sends nothing.
    if (tc.want_err.empty()) {
      EXPECT_TRUE(c.ok()) << c.error().Message();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), tc.want_err);
      // The secret is looked for with its quotes, since a bare "s" also occurs in "s3client". When
      // the secret is empty, a character absent from the messages is used instead.
      EXPECT_THAT(c.error().Message(), Not(HasSubstr(tc.cfg.SecretKey.empty() ? "\x01" : "\"s\"")));
    }
  }
}

// ---- a scripted stand-in for the answers s3rver never gives ----

struct Seen {
  std::string method, path, query, authorization, payload_hash;
  size_t body_size = 0;
  std::string body_hash;
};

// The handlers run on the server's own threads. They read fail_step and region_header without a
// lock, so a test sets these before it sends its first request; the record of requests is shared
// under mu_.
class ScriptedS3 {
 public:
  // Which request fails, and how.
  std::string fail_step;  // "create", "part2", "complete200"
  std::string region_header = "eu-central-1";

  ScriptedS3() {
    srv_.set_payload_max_length(size_t(64) << 20);
    // httplib passes HEAD requests to the GET handlers, so this one answers the client's HEAD
    // question about the bucket's region. Clearing region_header gives a bucket that does not say.
    srv_.Get("/bkt", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      if (!region_header.empty()) res.set_header("x-amz-bucket-region", region_header);
      res.status = 200;
    });
    // Creating and completing a multipart upload are both a POST to the object's path; the
    // "uploads" parameter tells them apart.
    srv_.Post("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      if (req.has_param("uploads")) {
        if (fail_step == "create") return Fail(res, 403, "AccessDenied", "Access Denied");
        res.set_content("<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>",
                        "application/xml");
        return;
      }
      if (fail_step == "complete200") {
        res.status = 200;
        res.set_content(
            "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message>"
            "<RequestId>req-9</RequestId></Error>",
            "application/xml");
        return;
      }
      res.set_content("<CompleteMultipartUploadResult><ETag>\"whole\"</ETag></CompleteMultipartUploadResult>",
                      "application/xml");
    });
    // The failure depends only on the part number, so every repeat of part 2 fails too and the
    // client runs out of attempts.
    srv_.Put("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      if (fail_step == "part2" && req.get_param_value("partNumber") == "2") {
        return Fail(res, 500, "InternalError", "We encountered an internal error. Please try again.");
      }
      res.set_header("ETag", "\"etag-" + req.get_param_value("partNumber") + "\"");
    });
    srv_.Delete("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.status = 204;
    });
    // The port is bound before the thread starts, so Endpoint() is valid as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // The server must be stopped first: listen_after_bind keeps the thread busy until then, and join
  // would wait for it without end.
  ~ScriptedS3() {
    srv_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Hands out a copy made under the lock, so a test can walk through it without holding up the
  // handlers.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Called first in each handler, so requests that are then answered with an error are recorded as
  // well. The query is rebuilt from the parsed parameters, which httplib keeps sorted by name: a
  // part shows as "partNumber=2&uploadId=u-1" whatever order it was sent in. Hashing is done
  // before the lock is taken.
  void Note(const httplib::Request& req) {
    Seen s{req.method,
           req.path,
           "",
           req.get_header_value("Authorization"),
           req.get_header_value("x-amz-content-sha256"),
           req.body.size(),
           digest::Sha256Hex(req.body)};
    for (const auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
  }
  static void Fail(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + msg +
                        "</Message><RequestId>req-1</RequestId></Error>",
                    "application/xml");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// 5 MiB is the smallest part size the client accepts, which keeps multipart streams short. With
// three attempts, the two waits are 1 ms and 2 ms.
ClientOptions Quick() {
  ClientOptions o;
  o.PartSize = 5 * kMiB;
  o.RetryDelay = 1ms;
  return o;
}

TEST(S3Upload, AFailurePartWayAbortsTheUploadAndNamesTheServiceCode) {
  struct Case {
    std::string fail_step;
    std::string want_code;
    int want_status;
    bool want_abort;
    std::string want_text;
  };
  // A failed creation expects no abort, because there is no upload ID yet to abort. The other two
  // steps fail after "u-1" was given out.
  const Case cases[] = {
      {"create", "AccessDenied", 403, false,
       "s3client: CreateMultipartUpload bkt/obj.tar: AccessDenied: Access Denied (status 403)"},
      {"part2", "InternalError", 500, true,
       "s3client: UploadPart bkt/obj.tar: InternalError: We encountered an internal error. Please try again. "
       "(status 500)"},
      {"complete200", "InternalError", 200, true,
       "s3client: CompleteMultipartUpload bkt/obj.tar: InternalError: We encountered an internal error. "
       "(status 200)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fail_step);
    ScriptedS3 fake;
    fake.fail_step = tc.fail_step;
    auto c = NewClient({"AKID", "secret", "", fake.Endpoint(), true}, Quick());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // 11 MiB at 5 MiB a part makes three parts, so there is a part 2 to fail and the completion
    // step is reached when the parts succeed.
    Generated src(11 * kMiB);
    auto r = (*c)->Upload(context::Context(), "bkt", "obj.tar", src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want_text);
    const ServiceError* se = r.error().As<ServiceError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, tc.want_code);
    EXPECT_EQ(se->StatusCode, tc.want_status);

    auto seen = fake.seen();
    bool aborted = std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
      return s.method == "DELETE" && s.path == "/bkt/obj.tar" && s.query == "uploadId=u-1";
    });
    EXPECT_EQ(aborted, tc.want_abort);
    int part2 = static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
      return s.method == "PUT" && s.query.find("partNumber=2") != std::string::npos;
    }));
    if (tc.fail_step == "part2") {
      EXPECT_EQ(part2, 3) << "a 500 answer is tried again, three times in all";
    }
    for (const Seen& s : seen) {
      // Every request but the region question is signed for the region
      // the bucket named, and carries the hash of exactly what was sent.
      if (s.method != "HEAD") {
        EXPECT_THAT(s.authorization, HasSubstr("/eu-central-1/s3/aws4_request"));
      }
      EXPECT_THAT(s.authorization, HasSubstr("Credential=AKID/"));
      EXPECT_THAT(s.authorization, Not(HasSubstr("secret")));
      // Compares the hash the client declared with one computed from the body that arrived.
      EXPECT_EQ(s.payload_hash, s.body_hash) << s.method << " " << s.path << "?" << s.query;
    }
  }
}

TEST(S3Upload, PartsFollowThePartSize) {
  ScriptedS3 fake;
  auto c = NewClient({"AKID", "secret", "us-west-2", fake.Endpoint(), true}, Quick());
  ASSERT_TRUE(c.ok());
  Generated src(11 * kMiB);
  auto r = (*c)->Upload(context::Context(), "bkt", "dir/obj.tar", src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // 11 MiB is cut into 5 + 5 + 1 MiB.
  EXPECT_EQ(r->Parts, 3);
  EXPECT_EQ(r->Size, 11 * kMiB);
  EXPECT_EQ(r->ETag, "whole");
  std::vector<size_t> part_sizes;
  for (const Seen& s : fake.seen()) {
    EXPECT_NE(s.method, "HEAD") << "a region given is not asked for";
    EXPECT_THAT(s.authorization, HasSubstr("/us-west-2/s3/aws4_request"));
    if (s.method == "PUT") part_sizes.push_back(s.body_size);
  }
  const size_t five = static_cast<size_t>(5 * kMiB);
  // The record is in order of arrival, so this also requires the parts to be sent one after
  // another, with the short one last.
  EXPECT_EQ(part_sizes, (std::vector<size_t>{five, five, static_cast<size_t>(kMiB)}));
}

TEST(S3Addressing, KeysThatCannotBeSentAsAPathAreRefused) {
  // The exact messages below can only come from the key check: a request that was really sent
  // would fail with a different cause.
  auto c = NewClient({"AKID", "secret", "us-east-1", "127.0.0.1:1", false});
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"", "s3client: PutObject b: key must not be empty"},
      {"a/../b", "s3client: PutObject b/a/../b: key \"a/../b\" has a \".\" or \"..\" segment"},
      {"./x", "s3client: PutObject b/./x: key \"./x\" has a \".\" or \"..\" segment"},
  };
  for (const Case& tc : cases) {
    auto r = (*c)->PutObject(context::Context(), "b", tc.key, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

// ---- against s3rver ----

class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the test body does not run where the server is
    // unavailable.
    if (!s3_.Available()) GTEST_SKIP() << s3_.why();
    ASSERT_TRUE(s3_.Start(tmp_.Join("s3"), {"backups"})) << s3_.why();
    auto c = NewClient(Cfg());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }
  // The region is left empty, so these tests also go through the region question against a real
  // server.
  Config Cfg() const {
    return {testsupport::S3Server::kAccessKey, testsupport::S3Server::kSecretKey, "", s3_.Endpoint(), false};
  }

  // Declared before s3_ and therefore destroyed after it, so the server's directory outlasts the
  // server object.
  testsupport::TempDir tmp_;
  testsupport::S3Server s3_;
  std::shared_ptr<Client> client_;
  context::Context ctx_;
};

TEST_F(S3rverTest, FiftyMiBStreamGoesUpInPartsAndComesBackWhole) {
  const int64_t size = 50 * kMiB;
  Generated src(size);
  auto up = client_->Upload(ctx_, "backups", "big/stream.tar", src);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  const int64_t part = client_->PartSize();
  // Rounds up: 50 MiB in the default 16 MiB parts gives 16 + 16 + 16 + 2, four parts.
  EXPECT_EQ(up->Parts, static_cast<int>((size + part - 1) / part));
  EXPECT_EQ(up->Size, size);

  auto rd = client_->GetObject(ctx_, "backups", "big/stream.tar");
  ASSERT_TRUE(rd.ok()) << rd.error().Message();
  Error err;
  auto [got_size, got_hash] = Drain(**rd, &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got_size, size);
  EXPECT_EQ(got_hash, src.Hex());
}

TEST_F(S3rverTest, SmallStreamsGoUpInOneRequest) {
  // All of these are below the default part size, and the empty stream must still create an object
  // that can be read back.
  for (int64_t size : {int64_t{0}, int64_t{1}, 3 * kMiB}) {
    SCOPED_TRACE(size);
    Generated src(size);
    auto up = client_->Upload(ctx_, "backups", "small.tar", src);
    ASSERT_TRUE(up.ok()) << up.error().Message();
    EXPECT_EQ(up->Parts, 0);
    auto rd = client_->GetObject(ctx_, "backups", "small.tar");
    ASSERT_TRUE(rd.ok());
    Error err;
    auto [got_size, got_hash] = Drain(**rd, &err);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got_size, size);
    EXPECT_EQ(got_hash, src.Hex());
  }
}

TEST_F(S3rverTest, ListingPagesThroughContinuationTokens) {
  // In ascending byte order, as the service lists them ("." sorts before "e").
  const std::vector<std::string> keys = {"nightly/a.tar", "nightly/b.tar", "nightly/d.tar.age", "nightly/deep/c.tar",
                                         "nightly/e"};
  for (size_t i = 0; i < keys.size(); ++i) {
    // Written last key first, so ascending order in the listing cannot come from the order of
    // writing. The key at index j gets j + 1 bytes: the first pass writes index 4 with 5 bytes.
    ASSERT_TRUE(client_->PutObject(ctx_, "backups", keys[keys.size() - 1 - i], std::string(keys.size() - i, 'x')).ok());
  }
  // Lies outside "nightly/": it must be missing from the listing under that prefix and adds one to
  // the listing of the whole bucket.
  ASSERT_TRUE(client_->PutObject(ctx_, "backups", "other/z.tar", "z").ok());

  auto first = client_->ListObjectsV2(ctx_, "backups", {.Prefix = "nightly/", .MaxKeys = 2});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->IsTruncated);
  EXPECT_FALSE(first->NextContinuationToken.empty());
  EXPECT_EQ(first->Objects.size(), 2u);

  // Five keys at two a page take three pages, 2 + 2 + 1, so a token is followed twice.
  auto all = client_->ListAll(ctx_, "backups", "nightly/", 2);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), keys.size());
  const timeutil::Time now = timeutil::Time::Now();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*all)[i].Key, keys[i]);
    EXPECT_EQ((*all)[i].Size, static_cast<int64_t>(i + 1));
    // Allows for some difference between the clocks, but a timestamp misread by a whole hour, as
    // with a wrong time zone, would fail.
    EXPECT_LT(std::chrono::abs(now.Sub((*all)[i].LastModified)), std::chrono::minutes(5));
  }
  auto whole = client_->ListAll(ctx_, "backups", "");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), keys.size() + 1);
}

TEST_F(S3rverTest, FailuresOfTheFetchShowAtTheFirstRead) {
  auto rd = client_->GetObject(ctx_, "backups", "no/such.tar");
  ASSERT_TRUE(rd.ok()) << "opening sends nothing that can fail";
  char buf[16];
  auto n = (*rd)->Read(buf);
  ASSERT_FALSE(n.ok());
  const ServiceError* se = n.error().As<ServiceError>();
  ASSERT_NE(se, nullptr) << n.error().Message();
  EXPECT_EQ(se->Code, "NoSuchKey");
  EXPECT_EQ(se->StatusCode, 404);
  EXPECT_THAT(n.error().Message(), HasSubstr("s3client: GetObject backups/no/such.tar: NoSuchKey: "));

  // A refused access key must come back as a ServiceError too, with the service's own code.
  Config wrong = Cfg();
  wrong.AccessKey = "NOBODY";
  auto other = NewClient(wrong);
  ASSERT_TRUE(other.ok());
  auto up = (*other)->PutObject(ctx_, "backups", "x", "y");
  ASSERT_FALSE(up.ok());
  ASSERT_NE(up.error().As<ServiceError>(), nullptr) << up.error().Message();
  EXPECT_EQ(up.error().As<ServiceError>()->Code, "InvalidAccessKeyId");
}

TEST_F(S3rverTest, ClosingEarlyStopsTheDownload) {
  Generated src(40 * kMiB);
  ASSERT_TRUE(client_->Upload(ctx_, "backups", "big.tar", src).ok());
  auto rd = client_->GetObject(ctx_, "backups", "big.tar");
  ASSERT_TRUE(rd.ok());
  char buf[1024];
  auto n = (*rd)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_GT(*n, 0u);
  (*rd)->Close();  // returns although most of the object was never read
  // A read after Close must be an error and not 0, which a caller would take for the end of the
  // object.
  auto again = (*rd)->Read(buf);
  EXPECT_FALSE(again.ok());
}

TEST_F(S3rverTest, AServerGoneMidUploadFailsTheUpload) {
  // The server stops when 24 MiB have been read, halfway through the second 16 MiB part. The
  // upload has then outgrown a single request but has parts left to send, so the error is expected
  // from UploadPart.
  Generated src(60 * kMiB, 24 * kMiB, [this] { s3_.Stop(); });
  auto up = client_->Upload(ctx_, "backups", "lost.tar", src);
  ASSERT_FALSE(up.ok());
  EXPECT_THAT(up.error().Message(), HasSubstr("s3client: UploadPart backups/lost.tar: "));
}

}  // namespace
}  // namespace zeltra::s3client
