// Signatures checked against the worked examples that AWS publishes for
// S3 and for its general signing test suite, not only against ourselves.
#include "pkg/s3client/sigv4.h"

#include <gtest/gtest.h>

#include "pkg/digest/digest.h"

namespace zeltra::s3client {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point At(int64_t unix_seconds) { return Clock::time_point(std::chrono::seconds(unix_seconds)); }

// 2013-05-24T00:00:00Z, the date of the S3 examples.
const Clock::time_point kS3ExampleTime = At(1369353600);
const Credentials kS3ExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

TEST(SigV4, PublishedS3Examples) {
  struct Case {
    std::string name;
    SignInput in;
    std::string canonical_hash;  // empty where the example does not give it
    std::string signature;
  };
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  const std::string put_hash = digest::Sha256Hex("Welcome to Amazon S3.");
  const Case cases[] = {
      {"get_object_range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
         {"x-amz-date", date}},
        std::string(kEmptyPayloadHash)},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put_object",
       {"PUT",
        "/" + UriEncode("test$file.text", false),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", host},
         {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", put_hash}},
        put_hash},
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get_bucket_lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
        std::string(kEmptyPayloadHash)},
       "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list_objects",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
        std::string(kEmptyPayloadHash)},
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Canonical c = CanonicalRequest(tc.in);
    if (!tc.canonical_hash.empty()) {
      EXPECT_EQ(digest::Sha256Hex(c.Request), tc.canonical_hash) << c.Request;
    }
    std::string sts = StringToSign(kS3ExampleTime, "us-east-1", "s3", c.Request);
    EXPECT_EQ(Signature(kS3ExampleKeys.SecretKey, kS3ExampleTime, "us-east-1", "s3", sts), tc.signature);
    EXPECT_EQ(Authorization(kS3ExampleKeys, tc.in, kS3ExampleTime, "us-east-1", "s3"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.SignedHeaders + ", Signature=" + tc.signature);
  }
}

TEST(SigV4, CanonicalFormOfTheGetObjectExample) {
  SignInput in{"GET",
               "/test.txt",
               {},
               {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                {"x-amz-date", "20130524T000000Z"}},
               std::string(kEmptyPayloadHash)};
  Canonical c = CanonicalRequest(in);
  EXPECT_EQ(c.SignedHeaders, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(c.Request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(kS3ExampleTime, "us-east-1", "s3", c.Request),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

// From the general signature test suite (service "service", 2015-08-30).
TEST(SigV4, PublishedSuiteVectors) {
  const Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const Clock::time_point t = At(1440938160);
  struct Case {
    std::string name;
    Fields query;
    std::string signature;
  };
  const Case cases[] = {
      {"get-vanilla", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignInput in{"GET",
                 "/",
                 tc.query,
                 {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                 std::string(kEmptyPayloadHash)};
    EXPECT_EQ(AmzDate(t), "20150830T123600Z");
    Canonical c = CanonicalRequest(in);
    EXPECT_EQ(Signature(keys.SecretKey, t, "us-east-1", "service", StringToSign(t, "us-east-1", "service", c.Request)),
              tc.signature);
  }
}

TEST(SigV4, EncodingAndQueryOrder) {
  struct Case {
    std::string in;
    bool encode_slash;
    std::string want;
  };
  const Case cases[] = {
      {"backups/2024 01/a.tar", false, "backups/2024%2001/a.tar"},
      {"backups/2024 01/a.tar", true, "backups%2F2024%2001%2Fa.tar"},
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {"\xc3\xa9", false, "%C3%A9"},
  };
  for (const Case& tc : cases) EXPECT_EQ(UriEncode(tc.in, tc.encode_slash), tc.want) << tc.in;
  EXPECT_EQ(CanonicalQueryString({{"prefix", "a b/"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2F");
  EXPECT_EQ(CanonicalQueryString({{"uploads", ""}}), "uploads=");
}

TEST(SigV4, HeaderValuesAreTrimmedAndNamesFolded) {
  SignInput in{"GET", "/k", {}, {{"X-Amz-Meta-A", "  two   words  "}, {"HOST", "h"}}, std::string(kUnsignedPayload)};
  Canonical c = CanonicalRequest(in);
  EXPECT_EQ(c.SignedHeaders, "host;x-amz-meta-a");
  EXPECT_EQ(c.Request, "GET\n/k\n\nhost:h\nx-amz-meta-a:two words\n\nhost;x-amz-meta-a\nUNSIGNED-PAYLOAD");
}

}  // namespace
}  // namespace zeltra::s3client
