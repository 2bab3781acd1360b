// The HTTP side of the module registry: the read routes below "/<name>/@v/"
// and POST /publish, over a Registry.
//
//   GET /<name>/@v/list          published versions, one per line, ascending
//   GET /<name>/@v/<v>.info      {"Version":..,"Time":..} and a newline
//   GET /<name>/@v/<v>.mod       the manifest
//   GET /<name>/@v/<v>.zip       the package
//   GET /<name>/@v/<v>.sig       the detached signature
//   POST /publish                multipart parts manifest, module, signature
//
// Errors are plain text, the message and a newline. The version in a read
// path must parse as a version before any storage key is built from it
// (400 "invalid version"), and reads use its canonical text. Other methods
// get 405.
//
// Publishing is an access right: with a publish token, a publish must
// carry it as "Authorization: Bearer <token>" (else 401); without one,
// only loopback clients may publish (others get 403). Both checks, and
// that of a declared length beyond the upload limit (400), come before
// any of the body is read; the body is then counted as it arrives and
// refused beyond the limit with 400. A body left unread ends the
// connection with the answer (pkg/httpserver).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/module/registry/server/registry.h"

namespace zeltra::module::registry::server {

// The upload limit when none is given: 64 MiB.
inline constexpr int64_t kDefaultMaxUpload = int64_t(64) << 20;

struct HandlerOptions {
  // The largest publish request body in bytes; 0 or less means
  // kDefaultMaxUpload.
  int64_t MaxUpload = 0;
  // The bearer token a publish must carry; empty means loopback clients
  // only. It never appears in an answer or a message.
  std::string PublishToken;
  // Told about every failure answered with 500 (what was asked, and why),
  // so the operator can see what the client cannot.
  std::function<void(std::string_view request, const Error& err)> OnError;
};

// An answer: status, Content-Type ("" for none) and body.
struct Answer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  // When set, the body is this stored object instead (a regular file of
  // known size), sent from its file.
  std::shared_ptr<storage::Object> Object;
};

class Handler {
 public:
  Handler(std::shared_ptr<Registry> reg, HandlerOptions opts);

  int64_t maxUpload() const { return max_upload_; }

  // The answer to a GET (or HEAD) of `path`, the request path with its
  // percent-escapes decoded.
  Answer Read(const context::Context& ctx, std::string_view path);
  // Whether a publish from `remote_addr` (a numeric address) with this
  // Authorization header value may go on: nothing, or the 401 or 403
  // answer.
  std::optional<Answer> Authorize(std::string_view remote_addr, std::string_view authorization) const;
  // The answer to a publish whose whole body (within the limit) is `body`.
  Answer Publish(const context::Context& ctx, std::string_view content_type, std::string_view body);

  // Answers one request: POST /publish, GET and HEAD of every path, 405
  // for every other method.
  void Serve(const httpserver::Request& req, httpserver::Body& body, httpserver::Response& res);

 private:
  std::shared_ptr<Registry> reg_;
  HandlerOptions opts_;
  int64_t max_upload_;
};

// A handler without a publish token, with `limit` as the upload limit (0
// or less means kDefaultMaxUpload).
std::shared_ptr<Handler> NewHandlerWithLimit(std::shared_ptr<Registry> reg, int64_t limit);

// Whether a numeric address is a loopback one: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(std::string_view addr);

}  // namespace zeltra::module::registry::server
