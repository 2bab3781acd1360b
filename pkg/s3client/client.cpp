/*
 * Talks to S3 or a compatible service: it signs requests, sends them over HTTP and turns the
 * answers into values or errors. An operation fills in a Call and hands it to Send, which finds
 * the bucket's region, hashes the body and lets AttemptWithRetries run Attempt until an answer is
 * good enough or the attempts run out. An answer with an unwanted status goes through Failure,
 * which builds the error. Upload drives the multipart calls in order (create, parts, complete) and
 * aborts on failure, while GetObject runs Send on its own thread and passes the body through a
 * pipe. The regions found so far are shared between threads under mu_.
 */
#include "pkg/s3client/client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "pkg/byteio/pipe.h"
#include "pkg/digest/digest.h"
#include "pkg/retry/retry.h"
#include "pkg/s3client/sigv4.h"
#include "pkg/s3client/xml.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::s3client {

namespace {

// S3 takes parts from 5 MiB to 5 GiB, and just the last part of an upload may be smaller. The
// int64_t matters for the upper bound, since 5 << 30 does not fit in a 32-bit int.
constexpr int64_t kMinPartSize = int64_t{5} << 20;
constexpr int64_t kMaxPartSize = int64_t{5} << 30;
// Answers held in memory (listings, errors) are never larger than this.
constexpr int64_t kMaxAnswer = int64_t{16} << 20;
// What an aborted upload may take before it is given up.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

// substr clamps the length, so an s shorter than p compares unequal and is not read past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ETags arrive as "abc" with the quotes included. One surrounding pair is removed; a lone quote or
// an unquoted text comes back unchanged.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// A short word for an answer without an XML error body (HEAD has none).
std::string CodeForStatus(int status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 307: return "TemporaryRedirect";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "Status" + std::to_string(status);
  }
}

// Statuses that may pass on their own. Other answers, 4xx among them, would come back the same, so
// they are final. Failures without any answer are judged in AttemptWithRetries.
bool Retryable(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

Error CheckBucket(const std::string& bucket) {
  if (bucket.empty()) return Error::New("bucket name must not be empty");
  // Attempt may put the bucket into the host name without encoding it, where any of these
  // characters would end the host part of the URL.
  if (bucket.find_first_of("/?#") != std::string::npos) return Errorf("invalid bucket name %q", bucket);
  return {};
}

// Keys are sent as a path: a "." or ".." segment would be folded away on
// the way and name another object, so such keys are refused.
Error CheckKey(const std::string& key) {
  // An empty key would turn the request into one on the bucket itself, because Attempt and Target
  // read it that way.
  if (key.empty()) return Error::New("key must not be empty");
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view seg =
        std::string_view(key).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole segments are compared: "a/../b" is refused, while "a..b" and "a//b" pass.
    if (seg == "." || seg == "..") return Errorf("key %q has a \".\" or \"..\" segment", key);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

}  // namespace

// One request to the service.
struct Client::Call {
  std::string Op;  // for messages: "PutObject"
  std::string Method = "GET";
  std::string Bucket;
  std::string Key;  // empty for bucket requests
  Fields Query;
  // A view, not a copy: the bytes must stay valid and unchanged until Send returns, as every
  // attempt reads them again.
  std::string_view Body;
  // Tells an empty body from no body: storing an empty object still sends a length of 0.
  bool HasBody = false;
  Fields Headers;  // beyond the signing ones
  // Set to false where a repeat could do harm or deliver bytes twice. It does not govern the
  // region lookup, which is a Call of its own.
  bool Retry = true;
  // For a download: where the answer's body goes.
  httpclient::SinkChooser Sink;

  std::string Target() const { return Key.empty() ? Bucket : Bucket + "/" + Key; }
};

// ---- ObjectReader ----

struct ObjectReader::Impl {
  std::unique_ptr<byteio::PipeReader> reader;
  context::CancelFunc cancel;
  // Also marks whether the reader is still open: Close joins it, after which it is no longer
  // joinable.
  std::thread fetch;
};

ObjectReader::ObjectReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A std::thread destroyed while joinable ends the program, so the destructor must go through
// Close. It therefore blocks until the fetch has stopped.
ObjectReader::~ObjectReader() { Close(); }

Result<size_t> ObjectReader::Read(std::span<char> buf) { return impl_->reader->Read(buf); }

void ObjectReader::Close() {
  // Makes a second Close, such as the destructor's after an explicit one, do nothing.
  if (!impl_->fetch.joinable()) return;
  // Unblocks a fetch waiting to hand over bytes, then stops the transfer.
  impl_->reader->CloseWithError({});
  // Covers a fetch that is not writing to the pipe, for example one still connecting or looking up
  // the region. It has to come before the join, which would otherwise wait for the network.
  impl_->cancel();
  impl_->fetch.join();
}

// ---- Client ----

Client::Client(Config cfg, ClientOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.HTTP) opts_.HTTP = httpclient::NewClient();
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  // A part size outside the service's limits is moved to the nearest one, so 0 becomes 5 MiB.
  opts_.PartSize = std::clamp(opts_.PartSize, kMinPartSize, kMaxPartSize);
  // AttemptWithRetries reads the answer of the last attempt without checking that there was one,
  // so at least one attempt must be made.
  opts_.MaxAttempts = std::max(1, opts_.MaxAttempts);
  // No endpoint means Amazon's own service: Attempt then derives the host from bucket and region
  // and uses TLS whatever UseSSL says.
  aws_ = cfg_.Endpoint.empty();
}

Result<std::shared_ptr<Client>> NewClient(const Config& in, ClientOptions opts) {
  if (in.AccessKey.empty() || in.SecretKey.empty())
    return Error::New("s3client: access key and secret key are required");
  Config cfg = in;
  std::string ep = cfg.Endpoint;
  if (StartsWith(ep, "http://")) {
    cfg.UseSSL = false;
    ep = ep.substr(7);
  } else if (StartsWith(ep, "https://")) {
    cfg.UseSSL = true;
    ep = ep.substr(8);
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  bool had_text = !cfg.Endpoint.empty();
  if ((had_text && ep.empty()) || ep.find_first_of("/?#@ \t\r\n") != std::string::npos ||
      ep.find("://") != std::string::npos) {
    return Errorf("s3client: NewClient: endpoint %q: want a host name with an optional port", cfg.Endpoint);
  }
  cfg.Endpoint = ep;
  // The client must be owned by a shared_ptr, because GetObject calls shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(opts)));
}

Result<std::string> Client::RegionOf(const context::Context& ctx, const std::string& bucket) {
  if (!cfg_.Region.empty()) return cfg_.Region;
  {
    // The lock is held for the lookup alone, not during the request below. Two threads may thus
    // ask for the same bucket at once, and the later answer is the one kept.
    std::lock_guard<std::mutex> l(mu_);
    auto it = regions_.find(bucket);
    if (it != regions_.end()) return it->second;
  }
  // A HEAD of the bucket, signed for the default region, tells it in a
  // header whatever else it answers.
  Call head{.Op = "HeadBucket", .Method = "HEAD", .Bucket = bucket};
  std::string region = "us-east-1";
  // The empty region makes Attempt use the global host. Going through AttemptWithRetries and not
  // Send matters: Send calls RegionOf and would recurse.
  Result<httpclient::Response> r = AttemptWithRetries(ctx, head, "", std::string(kEmptyPayloadHash));
  if (!r.ok()) return Errorf("s3client: %s %s: %w", head.Op, bucket, r.error());
  std::string said = r->Headers.Get("X-Amz-Bucket-Region");
  if (!said.empty()) region = said;
  std::lock_guard<std::mutex> l(mu_);
  regions_[bucket] = region;
  return region;
}

// Builds, signs and sends the request once. An answer with any status counts as a result here; an
// error means that no answer came. Since each retry calls this again, each gets a new date,
// signature and body position.
Result<httpclient::Response> Client::Attempt(const context::Context& ctx, const Call& call, const std::string& region,
                                             const std::string& payload_hash) {
  // An empty region only while the region is being found: the global
  // endpoint, signed for the default region.
  const std::string sign_region = region.empty() ? "us-east-1" : region;
  std::string host, path;
  std::string key_path = call.Key.empty() ? "" : UriEncode(call.Key, false);
  if (aws_) {
    std::string service_host = region.empty() ? "s3.amazonaws.com" : "s3." + region + ".amazonaws.com";
    // Amazon's wildcard certificate covers one label, so a bucket with a dot cannot go into the
    // host name. In eu-west-1, key "a/b" of bucket "logs" gives host
    // logs.s3.eu-west-1.amazonaws.com and path /a/b, while bucket "my.logs" gives host
    // s3.eu-west-1.amazonaws.com and path /my.logs/a/b.
    if (call.Bucket.find('.') == std::string::npos) {
      host = call.Bucket + "." + service_host;
      path = "/" + key_path;
    } else {
      host = service_host;
      path = "/" + UriEncode(call.Bucket, true) + (call.Key.empty() ? "" : "/" + key_path);
    }
  } else {
    host = cfg_.Endpoint;
    path = "/" + UriEncode(call.Bucket, true) + (call.Key.empty() ? "" : "/" + key_path);
  }
  const bool tls = aws_ || cfg_.UseSSL;
  std::string query = CanonicalQueryString(call.Query);

  // Read once for both the X-Amz-Date header and the signature. Two readings could fall into
  // different seconds, and the service would refuse the request.
  auto now = opts_.Now();
  SignInput in;
  in.Method = call.Method;
  in.CanonicalURI = path;
  in.Query = call.Query;
  in.Headers = {{"Host", host}, {"X-Amz-Date", AmzDate(now)}, {"X-Amz-Content-Sha256", payload_hash}};
  for (const auto& h : call.Headers) in.Headers.push_back(h);
  in.PayloadHash = payload_hash;

  httpclient::Request req;
  req.Method = call.Method;
  req.URL = std::string(tls ? "https://" : "http://") + host + path + (query.empty() ? "" : "?" + query);
  // The request gets its headers from the list that is signed, so a header added to the Call
  // reaches both. Authorization is computed from that list and so follows it.
  for (const auto& [k, v] : in.Headers) req.Headers.Add(k, v);
  req.Headers.Add("Authorization", Authorization({cfg_.AccessKey, cfg_.SecretKey}, in, now, sign_region, "s3"));
  // The signature covers the Host header and would not hold at another host. A redirect comes back
  // as an answer instead, and Failure names the region if the service tells it.
  req.FollowRedirects = false;
  req.ConnectTimeout = opts_.ConnectTimeout;
  req.StallTimeout = opts_.StallTimeout;
  if (call.Sink) {
    // The object's body streams to the sink; any other answer is an error
    // document, kept up to a bound.
    req.Sink = call.Sink;
  } else {
    req.MaxBodyBytes = kMaxAnswer;
  }
  if (call.HasBody) {
    // Shared so that copies of the Source function advance one position. It starts at 0 in each
    // Attempt, which lets a retry send the body from its beginning.
    auto offset = std::make_shared<size_t>(0);
    std::string_view body = call.Body;
    req.Source = [body, offset](char* buf, size_t n) -> Result<size_t> {
      size_t take = std::min(n, body.size() - *offset);
      std::copy_n(body.data() + *offset, take, buf);
      *offset += take;
      return take;
    };
    req.SourceLength = static_cast<int64_t>(body.size());
  }
  return opts_.HTTP->Do(ctx, req);
}

// Success means that the service answered, not that it agreed: callers must check StatusCode, and
// BodyError before they use the body.
Result<httpclient::Response> Client::Send(const context::Context& ctx, const Call& call) {
  if (Error e = CheckBucket(call.Bucket)) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), e);
  ZELTRA_ASSIGN_OR_RETURN(std::string region, RegionOf(ctx, call.Bucket));
  // Hashed once, ahead of the attempts, since the body is the same for all of them.
  const std::string payload_hash = call.HasBody ? digest::Sha256Hex(call.Body) : std::string(kEmptyPayloadHash);
  auto resp = AttemptWithRetries(ctx, call, region, payload_hash);
  if (!resp.ok()) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), resp.error());
  return resp;
}

Result<httpclient::Response> Client::AttemptWithRetries(const context::Context& ctx, const Call& call,
                                                        const std::string& region, const std::string& payload_hash) {
  std::optional<Result<httpclient::Response>> resp;
  // The wait doubles from RetryDelay with no upper limit: a delay of 200 ms and four attempts give
  // waits of 200, 400 and 800 ms.
  const retry::Policy policy{.Attempts = opts_.MaxAttempts, .Backoff = {.Base = opts_.RetryDelay}};
  Error waited = retry::Do(ctx, policy, nullptr, [&](int64_t) {
    resp = Attempt(ctx, call, region, payload_hash);
    const bool again = call.Retry && (!resp->ok() || Retryable((*resp)->StatusCode));
    // Once the context has ended, stopping here keeps the last answer or error; asking for another
    // attempt would replace it with the error of the wait.
    return again && !ctx.Done() ? retry::Next::Again : retry::Next::Stop;
  });
  if (waited) return waited;
  // When the attempts run out on a status such as 503, that answer is returned as a result and the
  // caller turns it into an error.
  return std::move(*resp);
}

// Takes each detail from the XML error document first, then from the status or headers, as the
// body may be missing or not XML. A refused upload reads like "s3client: PutObject b/k:
// AccessDenied: no access (status 403)".
Error Client::Failure(const Call& call, const httpclient::Response& resp) const {
  ServiceError se;
  se.StatusCode = resp.StatusCode;
  std::string region_hint;
  if (!resp.Body.empty()) {
    auto doc = ParseXML(resp.Body);
    if (doc.ok() && doc->Name == "Error") {
      se.Code = doc->ChildText("Code");
      se.Message = doc->ChildText("Message");
      se.RequestID = doc->ChildText("RequestId");
      region_hint = doc->ChildText("Region");
    }
  }
  if (se.Code.empty()) se.Code = CodeForStatus(resp.StatusCode);
  if (se.RequestID.empty()) se.RequestID = resp.Headers.Get("X-Amz-Request-Id");
  if (region_hint.empty()) region_hint = resp.Headers.Get("X-Amz-Bucket-Region");
  std::string text = se.Code;
  if (!se.Message.empty()) text += ": " + se.Message;
  text += Sprintf(" (status %d)", static_cast<int64_t>(resp.StatusCode));
  // Shown when it differs from the configured region, which points to a wrong setting. With no
  // region configured, any region the service names is shown.
  if (!region_hint.empty() && region_hint != cfg_.Region) text += Sprintf(" (the bucket is in region %q)", region_hint);
  // The payload carries status, code and request ID along with the text. se is moved from here, so
  // the text has to be finished before.
  Error cause = Error::WithPayload(std::move(text), std::move(se));
  return Errorf("s3client: %s %s: %w", call.Op, call.Target(), cause);
}

// Sends the whole body in one request. A retry is harmless to the result, as it stores the same
// bytes under the same key.
Result<UploadInfo> Client::PutObject(const context::Context& ctx, const std::string& bucket, const std::string& key,
                                     std::string_view body) {
  Call call{.Op = "PutObject", .Method = "PUT", .Bucket = bucket, .Key = key, .Body = body, .HasBody = true};
  if (Error e = CheckKey(key)) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), e);
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, Send(ctx, call));
  if (resp.StatusCode != 200) return Failure(call, resp);
  // A part count of 0 marks an object stored without a multipart upload.
  return UploadInfo{static_cast<int64_t>(body.size()), 0, Unquote(resp.Headers.Get("ETag"))};
}

Result<std::string> Client::CreateMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                                  const std::string& key) {
  Call call{.Op = "CreateMultipartUpload", .Method = "POST", .Bucket = bucket, .Key = key, .Query = {{"uploads", ""}}};
  if (Error e = CheckKey(key)) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), e);
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, Send(ctx, call));
  if (resp.StatusCode != 200) return Failure(call, resp);
  // The status can be 200 while the body was cut short, so this is checked before the body is
  // parsed.
  if (resp.BodyError) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), resp.BodyError);
  auto doc = ParseXML(resp.Body);
  if (!doc.ok()) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), doc.error());
  std::string id = doc->ChildText("UploadId");
  if (id.empty()) return Errorf("s3client: %s %s: the answer has no UploadId", call.Op, call.Target());
  return id;
}

Result<std::string> Client::UploadPart(const context::Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int number, std::string_view data) {
  Call call{.Op = "UploadPart",
            .Method = "PUT",
            .Bucket = bucket,
            .Key = key,
            .Query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
            .Body = data,
            .HasBody = true};
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, Send(ctx, call));
  if (resp.StatusCode != 200) return Failure(call, resp);
  // Returned with its quotes, unlike the ETags given to callers elsewhere, because
  // CompleteMultipartUpload sends it back as the service wrote it.
  std::string etag = resp.Headers.Get("ETag");
  if (etag.empty()) return Errorf("s3client: %s %s: part %d: the answer has no ETag", call.Op, call.Target(), number);
  return etag;
}

// The service wants the parts in ascending order of number; they are written in the order given.
Result<std::string> Client::CompleteMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                                    const std::string& key, const std::string& upload_id,
                                                    const std::vector<CompletedPart>& parts) {
  // The Call below holds a view of this string, so it must live until Send has returned.
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts) {
    body +=
        "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>" + EscapeXML(p.ETag) + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  // Not repeated after a broken connection: the first may have completed
  // the object, and a second would only report the upload gone.
  Call call{.Op = "CompleteMultipartUpload",
            .Method = "POST",
            .Bucket = bucket,
            .Key = key,
            .Query = {{"uploadId", upload_id}},
            .Body = body,
            .HasBody = true,
            .Headers = {{"Content-Type", "application/xml"}},
            .Retry = false};
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, Send(ctx, call));
  if (resp.StatusCode != 200) return Failure(call, resp);
  if (resp.BodyError) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), resp.BodyError);
  // The body decides whether the object exists, so it is parsed even though the status was 200. An
  // error found in it keeps that status in its text.
  auto doc = ParseXML(resp.Body);
  if (!doc.ok()) return Errorf("s3client: %s %s: %w", call.Op, call.Target(), doc.error());
  // The service may fail a completion after it has sent status 200.
  if (doc->Name == "Error") return Failure(call, resp);
  return Unquote(doc->ChildText("ETag"));
}

Error Client::AbortMultipartUpload(const context::Context& ctx, const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) {
  Call call{.Op = "AbortMultipartUpload",
            .Method = "DELETE",
            .Bucket = bucket,
            .Key = key,
            .Query = {{"uploadId", upload_id}}};
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  // 204 is the usual answer to an abort; 200 is accepted as well.
  if (resp->StatusCode != 204 && resp->StatusCode != 200) return Failure(call, *resp);
  return {};
}

// Reads one part ahead to choose the method. With 5 MiB parts, a 3 MiB stream becomes a single
// PutObject and a 12 MiB stream becomes parts of 5, 5 and 2 MiB. A stream of exactly 10 MiB gives
// two parts: the next read returns 0 and ends the loop without an empty part.
Result<UploadInfo> Client::Upload(const context::Context& ctx, const std::string& bucket, const std::string& key,
                                  byteio::Reader& src) {
  const std::string target = bucket + "/" + key;
  // Names are checked before the first read, so a bad one leaves the stream untouched.
  if (Error e = CheckKey(key)) return Errorf("s3client: Upload %s: %w", target, e);
  if (Error e = CheckBucket(bucket)) return Errorf("s3client: Upload %s: %w", target, e);
  const size_t part_size = static_cast<size_t>(opts_.PartSize);
  // The one buffer serves every part, which keeps memory at one part size but means a part must be
  // sent before the next is read.
  std::string buf(part_size, '\0');
  auto fill = [&]() -> Result<size_t> {
    auto n = byteio::ReadFull(src, buf);
    if (!n.ok()) return Errorf("s3client: Upload %s: read: %w", target, n.error());
    return n;
  };
  ZELTRA_ASSIGN_OR_RETURN(size_t n, fill());
  // A short count means the stream has ended. An empty stream comes through here too and stores an
  // empty object.
  if (n < part_size) return PutObject(ctx, bucket, key, std::string_view(buf).substr(0, n));

  // From here on the service holds an open upload, so each failure below must return through
  // give_up.
  ZELTRA_ASSIGN_OR_RETURN(std::string upload_id, CreateMultipartUpload(ctx, bucket, key));
  auto give_up = [&](Error err) -> Error {
    // Best effort, even when the caller's context has ended: parts left
    // behind are stored (and billed) until the upload is aborted.
    auto [actx, cancel] = context::WithTimeout(context::WithoutCancel(ctx), kAbortTimeout);
    (void)AbortMultipartUpload(actx, bucket, key, upload_id);
    cancel();
    // The caller gets the error that ended the upload; the outcome of the abort is dropped.
    return err;
  };
  std::vector<CompletedPart> parts;
  int64_t total = 0;
  while (n > 0) {
    // Checked when there is data for one more part, so a stream that exactly fills kMaxParts parts
    // still succeeds.
    if (parts.size() == static_cast<size_t>(kMaxParts)) {
      return give_up(Errorf("s3client: Upload %s: the stream is longer than %d parts of %d bytes", target,
                            static_cast<int64_t>(kMaxParts), opts_.PartSize));
    }
    int number = static_cast<int>(parts.size()) + 1;
    auto etag = UploadPart(ctx, bucket, key, upload_id, number, std::string_view(buf).substr(0, n));
    if (!etag.ok()) return give_up(etag.error());
    parts.push_back({number, *etag});
    total += static_cast<int64_t>(n);
    // A short part was the last, so the stream is not read again past its end.
    if (n < part_size) break;
    auto next = fill();
    if (!next.ok()) return give_up(next.error());
    n = *next;
  }
  auto etag = CompleteMultipartUpload(ctx, bucket, key, upload_id, parts);
  // An error here does not prove that the object is missing: the service may have completed it and
  // the answer been lost.
  if (!etag.ok()) return give_up(etag.error());
  return UploadInfo{total, static_cast<int>(parts.size()), *etag};
}

// Returns before the service has answered. Only a bad bucket or key is reported here; a missing
// object, a refused request or a broken transfer is passed on through the pipe.
Result<std::unique_ptr<ObjectReader>> Client::GetObject(const context::Context& ctx, const std::string& bucket,
                                                        const std::string& key) {
  const std::string target = bucket + "/" + key;
  if (Error e = CheckBucket(bucket)) return Errorf("s3client: GetObject %s: %w", target, e);
  if (Error e = CheckKey(key)) return Errorf("s3client: GetObject %s: %w", target, e);
  auto [pw, pr] = byteio::NewPipe();
  // A context of its own lets Close stop this download without ending the caller's context.
  auto [fctx, cancel] = context::WithCancel(ctx);
  auto impl = std::make_unique<ObjectReader::Impl>();
  impl->reader = std::move(pr);
  impl->cancel = cancel;
  std::shared_ptr<byteio::PipeWriter> writer = std::move(pw);
  // The thread can outlast this call and the caller's references, so it copies bucket and key and
  // holds the client through self.
  impl->fetch = std::thread([self = shared_from_this(), fctx = fctx, bucket, key, writer] {
    // No retry: bytes of a first attempt may already be with the reader, and a second would
    // deliver them again from the start.
    Call call{.Op = "GetObject", .Bucket = bucket, .Key = key, .Retry = false};
    call.Sink = [writer](const httpclient::Response& head) -> httpclient::BodySink {
      // Without a sink the body stays in the response, where Failure reads the error document; it
      // must not reach the reader as object data.
      if (head.StatusCode != 200) return {};
      return [writer](std::string_view chunk) { return writer->Write(chunk); };
    };
    auto resp = self->Send(fctx, call);
    if (!resp.ok()) return writer->CloseWithError(resp.error());
    if (resp->StatusCode != 200) return writer->CloseWithError(self->Failure(call, *resp));
    // A transfer that broke midway must end the pipe with an error, or a truncated object would
    // look complete.
    if (resp->BodyError) {
      return writer->CloseWithError(Errorf("s3client: %s %s: %w", call.Op, call.Target(), resp->BodyError));
    }
    writer->CloseWithError({});
  });
  return std::make_unique<ObjectReader>(std::move(impl));
}

Result<ListPage> Client::ListObjectsV2(const context::Context& ctx, const std::string& bucket,
                                       const ListOptions& opts) {
  Call call{.Op = "ListObjectsV2", .Bucket = bucket, .Query = {{"list-type", "2"}}};
  if (!opts.Prefix.empty()) call.Query.emplace_back("prefix", opts.Prefix);
  if (!opts.ContinuationToken.empty()) call.Query.emplace_back("continuation-token", opts.ContinuationToken);
  // Zero or less leaves the page size to the service.
  if (opts.MaxKeys > 0) call.Query.emplace_back("max-keys", std::to_string(opts.MaxKeys));
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, Send(ctx, call));
  if (resp.StatusCode != 200) return Failure(call, resp);
  auto fail = [&](const std::string& why) { return Errorf("s3client: %s %s: %s", call.Op, bucket, why); };
  if (resp.BodyError) return Errorf("s3client: %s %s: %w", call.Op, bucket, resp.BodyError);
  auto doc = ParseXML(resp.Body);
  if (!doc.ok()) return Errorf("s3client: %s %s: %w", call.Op, bucket, doc.error());
  if (doc->Name != "ListBucketResult") return fail("unexpected answer <" + doc->Name + ">");
  ListPage page;
  page.IsTruncated = doc->ChildText("IsTruncated") == "true";
  page.NextContinuationToken = doc->ChildText("NextContinuationToken");
  for (const Element* c : doc->All("Contents")) {
    ObjectInfo o;
    o.Key = c->ChildText("Key");
    std::string size = c->ChildText("Size");
    // The whole text must be a number: "", "12x" and values beyond 64 bits are refused, as is "-1"
    // by the sign check.
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), o.Size);
    if (ec != std::errc() || p != size.data() + size.size() || o.Size < 0) {
      return fail(Sprintf("key %q: invalid size %q", o.Key, size));
    }
    auto t = timeutil::ParseRFC3339(c->ChildText("LastModified"));
    if (!t.ok()) return fail(Sprintf("key %q: invalid LastModified %q", o.Key, c->ChildText("LastModified")));
    o.LastModified = *t;
    o.ETag = Unquote(c->ChildText("ETag"));
    page.Objects.push_back(std::move(o));
  }
  // Such a page could not be continued, as there is nothing to ask the next one with.
  if (page.IsTruncated && page.NextContinuationToken.empty())
    return fail("a truncated page without a continuation token");
  return page;
}

// Follows the continuation tokens and gathers all pages in memory. If one page fails, the entries
// gathered so far are dropped and the error is returned.
Result<std::vector<ObjectInfo>> Client::ListAll(const context::Context& ctx, const std::string& bucket,
                                                const std::string& prefix, int page_size) {
  std::vector<ObjectInfo> all;
  ListOptions opts{.Prefix = prefix, .MaxKeys = page_size};
  while (true) {
    ZELTRA_ASSIGN_OR_RETURN(ListPage page, ListObjectsV2(ctx, bucket, opts));
    for (ObjectInfo& o : page.Objects) all.push_back(std::move(o));
    if (!page.IsTruncated) return all;
    // Asking again with the same token would fetch the same page forever. The first page cannot
    // trip this: its request had an empty token, and ListObjectsV2 refuses a truncated page whose
    // next token is empty.
    if (page.NextContinuationToken == opts.ContinuationToken)
      return Errorf("s3client: ListObjectsV2 %s: the service repeated a continuation token", bucket);
    opts.ContinuationToken = page.NextContinuationToken;
  }
}

}  // namespace zeltra::s3client
