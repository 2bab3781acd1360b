// A client of the S3 object-storage protocol on pkg/httpclient: objects
// written whole or streamed from a reader of unknown length (multipart
// upload), streamed downloads, and listings with continuation tokens.
// Requests are signed with AWS Signature Version 4, payloads included.
//
// Addressing: the public AWS endpoint is used with virtual-hosted buckets
// ("<bucket>.s3.<region>.amazonaws.com"; path style for bucket names with
// dots); any other endpoint with path style ("<endpoint>/<bucket>/<key>"),
// as S3-compatible servers expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::s3client {

// Connection settings.
struct Config {
  std::string AccessKey;
  // Used only to sign requests; never printed or logged.
  std::string SecretKey;
  // Empty: the bucket's region is asked of the service (a bucket that does
  // not say is taken to be in "us-east-1").
  std::string Region;
  // A host name with an optional port; empty means the public AWS
  // endpoint. A leading "http://" or "https://" is accepted and chooses
  // TLS itself, over UseSSL.
  std::string Endpoint;
  bool UseSSL = true;
};

// An error answer of the service, in the chain of every error that comes
// from one (errors::As<ServiceError>).
struct ServiceError {
  int StatusCode = 0;
  std::string Code;  // "NoSuchKey", "AccessDenied" ...
  std::string Message;
  std::string RequestID;
};

struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  timeutil::Time LastModified;
  std::string ETag;  // without its quotes
};

struct ListOptions {
  // Keys that begin with this; all keys below it, at any depth.
  std::string Prefix;
  // From the previous page; empty for the first.
  std::string ContinuationToken;
  // Keys per page; 0 leaves it to the service (at most 1000).
  int MaxKeys = 0;
};

struct ListPage {
  std::vector<ObjectInfo> Objects;  // in ascending key order
  bool IsTruncated = false;
  std::string NextContinuationToken;
};

struct UploadInfo {
  int64_t Size = 0;
  // Parts of a multipart upload; 0 when the stream went up in one request.
  int Parts = 0;
  std::string ETag;
};

struct CompletedPart {
  int Number = 0;
  std::string ETag;
};

// The bytes of one object as they arrive. The request starts when the
// reader is made; its failure (a missing key among them) is the error of
// the first Read. Close (or the destructor) stops the transfer.
class ObjectReader final : public byteio::Reader {
 public:
  struct Impl;
  explicit ObjectReader(std::unique_ptr<Impl> impl);
  ~ObjectReader() override;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  // Default: httpclient::NewClient().
  std::shared_ptr<httpclient::Client> HTTP;
  // Size of each part of a streamed upload, and the largest stream sent in
  // one request; kept within 5 MiB and 5 GiB. A stream may have at most
  // 10000 parts.
  int64_t PartSize = int64_t{16} << 20;
  // Attempts of one request that the service answered with 500, 502, 503
  // or 504, or that broke off before an answer (never a download that has
  // begun, nor the completion of an upload); waits double from RetryDelay.
  int MaxAttempts = 3;
  std::chrono::nanoseconds RetryDelay = std::chrono::milliseconds(200);
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(30);
  // A request in which no byte moves for this long fails.
  std::chrono::nanoseconds StallTimeout = std::chrono::minutes(2);
  // The clock requests are signed with; default the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

inline constexpr int kMaxParts = 10000;

// Errors read "s3client: <operation> <bucket>/<key>: <cause>", the cause
// of a service answer being "<Code>: <Message> (status <n>)".
class Client : public std::enable_shared_from_this<Client> {
 public:
  // One object from bytes in memory.
  Result<UploadInfo> PutObject(const context::Context& ctx, const std::string& bucket, const std::string& key,
                               std::string_view body);
  // One object from a stream of unknown length, read to its end: a stream
  // shorter than a part goes up in one request, a longer one as a multipart
  // upload of PartSize parts. On any failure, a multipart upload begun is
  // aborted (as far as the service lets it) and no object is made; the
  // reader's own error is in the chain of what is returned.
  Result<UploadInfo> Upload(const context::Context& ctx, const std::string& bucket, const std::string& key,
                            byteio::Reader& src);
  // A download of the object as it is read; see ObjectReader, which keeps
  // the client alive. Only a bucket or key that cannot be addressed fails
  // here.
  Result<std::unique_ptr<ObjectReader>> GetObject(const context::Context& ctx, const std::string& bucket,
                                                  const std::string& key);
  // One page of the keys under a prefix.
  Result<ListPage> ListObjectsV2(const context::Context& ctx, const std::string& bucket, const ListOptions& opts);
  // Every key under the prefix, page after page.
  Result<std::vector<ObjectInfo>> ListAll(const context::Context& ctx, const std::string& bucket,
                                          const std::string& prefix, int page_size = 0);

  // The steps of a multipart upload, as Upload uses them.
  Result<std::string> CreateMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                            const std::string& key);
  // The part's ETag.
  Result<std::string> UploadPart(const context::Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int number, std::string_view data);
  // The object's ETag. An error answer sent with status 200 is an error.
  Result<std::string> CompleteMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                              const std::string& key, const std::string& upload_id,
                                              const std::vector<CompletedPart>& parts);
  Error AbortMultipartUpload(const context::Context& ctx, const std::string& bucket, const std::string& key,
                             const std::string& upload_id);

  int64_t PartSize() const { return opts_.PartSize; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const Config& cfg, ClientOptions opts);
  Client(Config cfg, ClientOptions opts);
  struct Call;
  Result<httpclient::Response> Send(const context::Context& ctx, const Call& call);
  Result<std::string> RegionOf(const context::Context& ctx, const std::string& bucket);
  Result<httpclient::Response> Attempt(const context::Context& ctx, const Call& call, const std::string& region,
                                       const std::string& payload_hash);
  // Attempt, again while the call may be repeated, the answer is worth
  // another try, attempts remain and the context lives; waits double from
  // RetryDelay. The error of a wait the context cut short.
  Result<httpclient::Response> AttemptWithRetries(const context::Context& ctx, const Call& call,
                                                  const std::string& region, const std::string& payload_hash);
  Error Failure(const Call& call, const httpclient::Response& resp) const;

  Config cfg_;
  ClientOptions opts_;
  bool aws_ = false;
  std::mutex mu_;
  std::map<std::string, std::string> regions_;  // bucket -> region, when Config.Region is empty
};

// "s3client: access key and secret key are required" when either is empty;
// "s3client: NewClient: ..." for an endpoint that is not a host name with
// an optional port. Nothing is sent.
Result<std::shared_ptr<Client>> NewClient(const Config& cfg, ClientOptions opts = {});

}  // namespace zeltra::s3client
