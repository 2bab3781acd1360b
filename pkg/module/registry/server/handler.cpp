/*
 * Answers the registry's HTTP requests from a Registry. Serve picks the route: an upload passes
 * through Authorize, the size checks and the body reading of servePublish before Handler::Publish
 * stores it, while Read answers GET and HEAD. These methods only build an Answer, and send writes
 * it out. Unexpected failures reach the client as a fixed text, with their cause going to OnError;
 * only the message of an invalid module is sent back.
 */
#include "pkg/module/registry/server/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "pkg/json/json.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/multipart/multipart.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::registry::server {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// One text for a malformed form, a failed read and a body over the limit, so the client cannot
// tell these apart.
constexpr std::string_view kBadBody = "invalid multipart body (or too large)";
constexpr int64_t kReadChunk = 64 * 1024;

Answer text(int status, std::string_view msg) { return {status, std::string(kTextType), std::string(msg) + "\n"}; }

// Differences are collected over the whole length instead of stopping at the first, so the time
// taken does not show how many leading bytes matched. Different lengths are refused at once.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void send(httpserver::Response& res, const Answer& a) {
  // An empty type, as in the 201 answer, sends no Content-Type header at all.
  if (!a.ContentType.empty()) res.SetHeader("Content-Type", a.ContentType);
  // A client gone before its answer leaves nobody to tell; a file cut
  // short under it ends the connection.
  if (a.Object) {
    (void)res.SendFile(a.Status, a.Object->Fd(), 0, a.Object->Size());
  } else {
    (void)res.Send(a.Status, a.Body);
  }
}

// POST /publish: the access check and the declared length before any of
// the body is read, then the body counted as it arrives. A refusal leaves
// the rest of the body unread, which ends the connection.
void servePublish(Handler& h, const httpserver::Request& req, httpserver::Body& body, httpserver::Response& res) {
  if (auto refused = h.Authorize(req.RemoteAddr, req.Header("Authorization"))) return send(res, *refused);
  const int64_t max = h.maxUpload();
  if (req.ContentLength > max) return send(res, text(400, kBadBody));
  std::string data;
  // The declared length has passed the limit check by now, so it cannot reserve more than the
  // limit.
  if (req.ContentLength > 0) data.reserve(static_cast<size_t>(req.ContentLength));
  while (!body.Complete()) {
    // One byte past the limit is enough to refuse.
    int64_t room = (req.ContentLength > 0 ? req.ContentLength : max + 1) - static_cast<int64_t>(data.size());
    size_t at = data.size();
    // Reads at most 64 KiB at a time: a declared 100,000 bytes is asked for as 65,536 and then
    // 34,464. The lower bound of 1 keeps the buffer from being empty when the expected bytes are
    // in but the body is not yet complete.
    size_t want = static_cast<size_t>(std::clamp<int64_t>(room, 1, kReadChunk));
    data.resize(at + want);
    auto n = body.Read(std::span<char>(data.data() + at, want));
    // Cuts the buffer back to what was really read, so that the size is a true count for the limit
    // check and no filler bytes reach the parser.
    data.resize(at + (n.ok() ? *n : 0));
    if (!n.ok() || static_cast<int64_t>(data.size()) > max) return send(res, text(400, kBadBody));
  }
  send(res, h.Publish(context::Context(), req.Header("Content-Type"), data));
}

}  // namespace

bool IsLoopback(std::string_view addr) {
  // inet_pton needs a zero-terminated string, which a string_view does not promise.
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

// The limit is read from the member opts_, as the parameter has been moved from. This relies on
// opts_ being declared before max_upload_ in the class.
Handler::Handler(std::shared_ptr<Registry> reg, HandlerOptions opts)
    : reg_(std::move(reg)),
      opts_(std::move(opts)),
      max_upload_(opts_.MaxUpload > 0 ? opts_.MaxUpload : kDefaultMaxUpload) {}

std::shared_ptr<Handler> NewHandlerWithLimit(std::shared_ptr<Registry> reg, int64_t limit) {
  return std::make_shared<Handler>(std::move(reg), HandlerOptions{.MaxUpload = limit});
}

// Splits at the first "/@v/": "/acme/web/@v/1.2.0.zip" gives the name "acme/web" and the action
// "1.2.0.zip". The name is checked before the Registry is asked for anything.
Answer Handler::Read(const context::Context& ctx, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t at = path.find("/@v/");
  if (at == std::string_view::npos || at == 0) return text(400, "not a module-proxy path");
  std::string_view name = path.substr(0, at);
  std::string_view action = path.substr(at + 4);
  if (action.empty() || !manifest::ValidModuleName(name)) return text(400, "invalid module name");

  // A missing module or version is an ordinary 404 and is not reported to OnError; any other error
  // is reported and answered with 500.
  auto failed = [&](const Error& err) {
    if (err.Is(ErrModuleNotFound)) return text(404, "not found");
    if (opts_.OnError) opts_.OnError(Sprintf("GET /%s", path), err);
    return text(500, "registry error");
  };

  if (action == "list") {
    auto list = reg_->versionList(ctx, name);
    if (!list.ok()) return failed(list.error());
    return {200, std::string(kTextType), std::move(*list)};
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
  // Storage keys use the canonical text, so "v1.2.mod" and "1.2.0.mod" open the same object.
  const std::string version = parsed->String();

  if (ext == ".info") {
    auto info = reg_->readInfo(ctx, name, version);
    if (!info.ok()) return failed(info.error());
    // This answer has no "hash" member, so Client::ListVersions downloads each version it has not
    // yet hashed.
    return {200, "application/json",
            "{\"Version\":" + json::Quote(info->Version) + ",\"Time\":" + json::Quote(info->Time.FormatRFC3339Nano()) +
                "}\n"};
  }
  auto obj = ext == ".mod"   ? reg_->openObject(ctx, manifestKey(name, version))
             : ext == ".zip" ? reg_->openObject(ctx, zipKey(name, version))
                             : reg_->OpenSignature(ctx, name, version);
  if (!obj.ok()) return failed(obj.error());
  std::string type(ext == ".mod" ? "application/x-yaml" : ext == ".zip" ? "application/zip" : "application/json");
  // An object backed by a file is handed on open, and send transmits it from its descriptor; any
  // other is read into memory first.
  if ((*obj)->Fd() >= 0) return {200, std::move(type), "", std::move(*obj)};
  auto bytes = byteio::ReadAll(**obj);
  if (!bytes.ok()) return failed(bytes.error());
  return {200, std::move(type), std::move(*bytes)};
}

std::optional<Answer> Handler::Authorize(std::string_view remote_addr, std::string_view authorization) const {
  // The loopback rule applies only without a token; once one is set, local clients must present it
  // too.
  if (opts_.PublishToken.empty()) {
    if (IsLoopback(remote_addr)) return std::nullopt;
    return text(403, "publishing is allowed from loopback clients only");
  }
  std::string_view given = strutil::TrimSpace(authorization);
  constexpr std::string_view scheme = "bearer ";
  // The length test comes first so that substr stays in range. A bare "Bearer " is trimmed to 6
  // characters, fails the test and gets 401. The scheme matches in any letter case, the token only
  // exactly.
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
  // A missing signature part is passed on as empty data, the same as an empty one.
  Error err = reg_->PublishSigned(ctx, parts[0]->Data, parts[1]->Data, sig ? sig->Data : std::string_view());
  if (!err) return {201, "", ""};
  if (err.Is(ErrVersionExists)) return text(409, "version already exists");
  // The message goes back to the client because it says what to correct in the upload.
  if (err.Is(ErrInvalidModule)) return text(400, "invalid module: " + err.Message());
  if (opts_.OnError) opts_.OnError("POST /publish", err);
  return text(500, "registry error");
}

void Handler::Serve(const httpserver::Request& req, httpserver::Body& body, httpserver::Response& res) {
  if (req.Method == "POST" && req.Path == "/publish") return servePublish(*this, req, body, res);
  if (req.Method == "GET" || req.Method == "HEAD") return send(res, Read(context::Context(), req.Path));
  // A DELETE of /publish is told that POST is allowed; a POST to any other path is told GET and
  // HEAD only.
  res.SetHeader("Allow", req.Path == "/publish" ? "GET, HEAD, POST" : "GET, HEAD");
  send(res, text(405, "method not allowed"));
}

}  // namespace zeltra::module::registry::server
