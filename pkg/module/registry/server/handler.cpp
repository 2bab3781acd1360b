#include "pkg/module/registry/server/handler.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>

#include <charconv>

#include "pkg/json/json.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/multipart/multipart.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::registry::server {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Where a publish request's Content-Type waits for the publish route (see
// Register).
constexpr char kUploadTypeHeader[] = "Zeltra-Registry-Upload-Type";
constexpr std::string_view kBadBody = "invalid multipart body (or too large)";
// What is read and thrown away of a body that is refused before it is
// read, so the client sees the answer rather than a reset connection;
// beyond that the connection is closed after the answer.
constexpr int64_t kDrainLimit = 256 * 1024;

Answer text(int status, std::string_view msg) { return {status, std::string(kTextType), std::string(msg) + "\n"}; }

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The declared body length: nothing when none was declared, -1 when the
// header does not hold a number.
std::optional<int64_t> contentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string v = req.get_header_value("Content-Length");
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  auto n = contentLength(req);
  return n && *n != 0;
}

void write(httplib::Response& res, Answer a) {
  res.status = a.Status;
  if (!a.ContentType.empty()) res.set_header("Content-Type", a.ContentType);
  res.body = std::move(a.Body);
}

// POST /publish: the access check, then the body counted as it arrives
// (and thrown away once it is refused), then the publication.
void servePublish(Handler& h, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  const int64_t max = h.maxUpload();
  std::optional<Answer> refused = h.Authorize(req.remote_addr, req.get_header_value("Authorization"));
  auto declared = contentLength(req);
  const bool bad_length = declared && *declared < 0;
  if (!refused && declared && (bad_length || *declared > max)) refused = text(400, kBadBody);

  std::string body;
  bool over = false;
  bool complete = !bad_length;
  // Without a declared length or chunks there is no body: reading one
  // would wait for the connection to close.
  if (hasBody(req) && !bad_length) {
    const bool keep = !refused;
    if (keep && declared) body.reserve(static_cast<size_t>(*declared));
    int64_t total = 0;
    complete = reader([&](const char* data, size_t n) {
      total += static_cast<int64_t>(n);
      if (keep && total <= max) {
        body.append(data, n);
        return true;
      }
      over = keep;
      body.clear();
      return total <= (keep ? max : 0) + kDrainLimit;
    });
  }
  if (!complete) res.set_header("Connection", "close");
  if (refused) return write(res, std::move(*refused));
  if (over || !complete) return write(res, text(400, kBadBody));
  write(res, h.Publish(context::Context(), req.get_header_value(kUploadTypeHeader), body));
}

}  // namespace

bool IsLoopback(std::string_view addr) {
  std::string s(addr);
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Handler::Handler(std::shared_ptr<Registry> reg, HandlerOptions opts)
    : reg_(std::move(reg)),
      opts_(std::move(opts)),
      max_upload_(opts_.MaxUpload > 0 ? opts_.MaxUpload : kDefaultMaxUpload) {}

std::shared_ptr<Handler> NewHandlerWithLimit(std::shared_ptr<Registry> reg, int64_t limit) {
  return std::make_shared<Handler>(std::move(reg), HandlerOptions{.MaxUpload = limit});
}

Answer Handler::Read(const context::Context& ctx, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t at = path.find("/@v/");
  if (at == std::string_view::npos || at == 0) return text(400, "not a module-proxy path");
  std::string_view name = path.substr(0, at);
  std::string_view action = path.substr(at + 4);
  if (action.empty() || !manifest::ValidModuleName(name)) return text(400, "invalid module name");

  auto failed = [&](const Error& err) {
    if (err.Is(ErrModuleNotFound)) return text(404, "not found");
    if (opts_.OnError) opts_.OnError(Sprintf("GET /%s", path), err);
    return text(500, "registry error");
  };

  if (action == "list") {
    auto vs = reg_->versions(ctx, name);
    if (!vs.ok()) return failed(vs.error());
    std::string body;
    for (const auto& v : *vs) body += v.String() + "\n";
    return {200, std::string(kTextType), std::move(body)};
  }

  std::string_view ext;
  for (std::string_view e : {".info", ".mod", ".zip", ".sig"}) {
    if (action.ends_with(e)) {
      ext = e;
      break;
    }
  }
  if (ext.empty()) return text(400, "unknown action");
  auto parsed = semver::Parse(action.substr(0, action.size() - ext.size()));
  if (!parsed.ok()) return text(400, "invalid version");
  const std::string version = parsed->String();

  if (ext == ".info") {
    auto info = reg_->readInfo(ctx, name, version);
    if (!info.ok()) return failed(info.error());
    return {200, "application/json",
            "{\"Version\":" + json::Quote(info->Version) + ",\"Time\":" + json::Quote(info->Time.FormatRFC3339Nano()) +
                "}\n"};
  }
  Result<std::string> bytes = ext == ".mod"   ? reg_->getBytes(ctx, manifestKey(name, version))
                              : ext == ".zip" ? reg_->getBytes(ctx, zipKey(name, version))
                                              : reg_->SignatureBytes(ctx, name, version);
  if (!bytes.ok()) return failed(bytes.error());
  std::string_view type = ext == ".mod" ? "application/x-yaml" : ext == ".zip" ? "application/zip" : "application/json";
  return {200, std::string(type), std::move(*bytes)};
}

std::optional<Answer> Handler::Authorize(std::string_view remote_addr, std::string_view authorization) const {
  if (opts_.PublishToken.empty()) {
    if (IsLoopback(remote_addr)) return std::nullopt;
    return text(403, "publishing is allowed from loopback clients only");
  }
  std::string_view given = strutil::TrimSpace(authorization);
  constexpr std::string_view scheme = "bearer ";
  if (given.size() > scheme.size() && strutil::EqualFold(given.substr(0, scheme.size()), scheme) &&
      sameToken(strutil::TrimSpace(given.substr(scheme.size())), opts_.PublishToken)) {
    return std::nullopt;
  }
  return text(401, "unauthorized");
}

Answer Handler::Publish(const context::Context& ctx, std::string_view content_type, std::string_view body) {
  auto form = multipart::ParseFormData(content_type, body);
  if (!form.ok()) return text(400, kBadBody);
  const multipart::Part* parts[2] = {form->File("manifest"), form->File("module")};
  if (!parts[0]) return text(400, "missing manifest part");
  if (!parts[1]) return text(400, "missing module part");
  const multipart::Part* sig = form->File("signature");
  Error err = reg_->PublishSigned(ctx, parts[0]->Data, parts[1]->Data, sig ? sig->Data : std::string_view());
  if (!err) return {201, "", ""};
  if (err.Is(ErrVersionExists)) return text(409, "version already exists");
  if (err.Is(ErrInvalidModule)) return text(400, "invalid module: " + err.Message());
  if (opts_.OnError) opts_.OnError("POST /publish", err);
  return text(500, "registry error");
}

void Handler::Register(httplib::Server& router) {
  // Everything but POST /publish is answered here, before the library reads
  // a request body into memory on its own.
  router.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" && req.path == "/publish") {
      // The library parses a multipart body itself, without saying how
      // many bytes it read; the upload limit counts the body as sent. So
      // the Content-Type moves aside and the route reads the raw body.
      // The request is the library's own non-const object for this
      // exchange, handed here as const.
      auto& headers = const_cast<httplib::Request&>(req).headers;
      headers.erase(kUploadTypeHeader);
      if (auto it = headers.find("Content-Type"); it != headers.end()) {
        std::string type = it->second;
        headers.erase("Content-Type");
        headers.emplace(kUploadTypeHeader, std::move(type));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.method == "GET" || req.method == "HEAD") {
      write(res, Read(context::Context(), req.path));
    } else {
      write(res, text(405, "method not allowed"));
      res.set_header("Allow", req.path == "/publish" ? "GET, HEAD, POST" : "GET, HEAD");
    }
    // An unread body would be taken for the next request.
    if (hasBody(req)) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  // A client that waits for "100 Continue" learns of a refusal before it
  // sends the body.
  router.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST" || req.path != "/publish") return 100;
    std::optional<Answer> refused = Authorize(req.remote_addr, req.get_header_value("Authorization"));
    auto n = contentLength(req);
    if (!refused && n && (*n < 0 || *n > max_upload_)) refused = text(400, kBadBody);
    if (!refused) return 100;
    int status = refused->Status;
    write(res, std::move(*refused));
    res.set_header("Connection", "close");
    return status;
  });

  router.Post("/publish", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { servePublish(*this, req, res, reader); });
}

}  // namespace zeltra::module::registry::server
