/*
 * Turns calls for a module's versions, manifest, package or signature into GET requests below one
 * base URL, and an upload into a single multipart POST. Requests go through Do, which sets the
 * body limit and hands back whatever status arrived; the calling method then maps that status to
 * an error or a result. ListVersions falls back on FetchZip when the registry gives no hash. The
 * hashes it computes that way, kept under a mutex, are the only state that changes between calls.
 */
#include "pkg/module/registry/client.h"

#include <utility>

#include "pkg/ids/ids.h"
#include "pkg/json/json.h"
#include "pkg/module/cas/hash.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::registry {

namespace {

// Names end up in request paths: only names of the module-name form are
// sent, so a manifest cannot steer a request elsewhere on the server.
Error CheckName(const std::string& name) {
  // Wrapping ErrModuleNotFound makes a malformed name look like a missing module to callers that
  // test with Is.
  if (!manifest::ValidModuleName(name)) return Errorf("%w: bad module name %q", ErrModuleNotFound, name);
  return {};
}

// For "acme/web", "1.2.0" and ".mod" this gives "/acme/web/@v/1.2.0.mod". Nothing is escaped, so
// callers check the name and parse the version first.
std::string VersionPath(const std::string& name, const std::string& version, std::string_view ext) {
  return "/" + name + "/@v/" + version + std::string(ext);
}

// The field and file names go into the header unescaped, so they must hold no quotes or line
// breaks; Publish passes literals only.
void AppendFilePart(std::string& body, const std::string& boundary, std::string_view field, std::string_view file,
                    std::string_view content) {
  body += "--" + boundary + "\r\n";
  body +=
      "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" + std::string(file) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(content);
  // This line break belongs to the next boundary line, not to the content, so the part's bytes
  // arrive unchanged.
  body += "\r\n";
}

}  // namespace

Client::Client(std::string_view base, ClientOptions opts) : opts_(std::move(opts)) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
  if (!opts_.HTTP) opts_.HTTP = httpclient::NewClient();
}

std::shared_ptr<Client> NewClient(std::string_view base, ClientOptions opts) {
  return std::make_shared<Client>(base, std::move(opts));
}

Result<Client::Answer> Client::Do(const context::Context& ctx, httpclient::Request req) const {
  req.MaxBodyBytes = kMaxResponseBytes;
  std::string op = req.Method == "POST" ? "Post" : "Get";
  std::string url = req.URL;
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, opts_.HTTP->Do(ctx, req));
  // A status that came with a broken or oversized body is dropped, so callers never see a partial
  // answer as a 200. Wrapping with %w keeps the cause testable with Is.
  if (resp.BodyError) return Errorf("%s %q: %w", op, url, resp.BodyError);
  return Answer{resp.StatusCode, std::move(resp.Body)};
}

Result<Client::Answer> Client::Get(const context::Context& ctx, const std::string& path) const {
  httpclient::Request req;
  req.Method = "GET";
  req.URL = base_ + path;
  return Do(ctx, std::move(req));
}

// Requests run one after another, and the first failure ends the listing without a partial result.
Result<std::vector<resolver::ModuleVersion>> Client::ListVersions(const context::Context& ctx,
                                                                  const std::string& name) {
  ZELTRA_TRY(CheckName(name));
  ZELTRA_ASSIGN_OR_RETURN(Answer list, Get(ctx, "/" + name + "/@v/list"));
  if (list.status == 404) return Errorf("%w: %s", ErrModuleNotFound, name);
  if (list.status != 200) return Errorf("registry: list %s: status %d", name, list.status);

  std::vector<resolver::ModuleVersion> out;
  for (std::string_view field : strutil::Fields(list.body)) {
    auto v = semver::Parse(field);
    if (!v.ok()) continue;
    // The key and the .info path use the text as listed, while FetchZip asks for the canonical
    // form: a listed "v1.2" is downloaded as 1.2.0.zip.
    std::string key = name + "@" + std::string(field);
    auto info = Get(ctx, VersionPath(name, std::string(field), ".info"));
    int status = info.ok() ? info->status : 0;
    // Even a 404 gives this plain error here, while a 404 for the list or the package wraps
    // ErrModuleNotFound.
    if (status != 200) return Errorf("registry: info %s@%s: status %d", name, field, status);

    std::string hash;
    // A body that is not JSON, or a hash that is absent, empty or no string, is no error: the hash
    // stays empty and the next two steps supply it.
    if (auto doc = json::Decode(info->body); doc.ok()) {
      if (const value::Value* h = doc->find("hash"); h && h->is_string()) hash = h->as_string();
    }
    if (hash.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = hashes_.find(key); it != hashes_.end()) hash = it->second;
    }
    if (hash.empty()) {
      // The mutex is not held during the download, so a slow package does not hold up other
      // listings.
      ZELTRA_ASSIGN_OR_RETURN(std::string zip, FetchZip(ctx, name, *v));
      hash = cas::HashBytes(zip);
      std::lock_guard<std::mutex> lock(mu_);
      hashes_[key] = hash;
    }
    out.push_back({*v, std::move(hash)});
  }
  if (out.empty()) return Errorf("%w: %s (no versions)", ErrModuleNotFound, name);
  return out;
}

Result<manifest::Manifest> Client::GetManifest(const context::Context& ctx, const std::string& name,
                                               const semver::Version& version) {
  ZELTRA_TRY(CheckName(name));
  std::string v = version.String();
  ZELTRA_ASSIGN_OR_RETURN(Answer a, Get(ctx, VersionPath(name, v, ".mod")));
  if (a.status == 404) return Errorf("%w: %s@%s", ErrModuleNotFound, name, v);
  if (a.status != 200) return Errorf("registry: mod %s@%s: status %d", name, v, a.status);
  return manifest::UnmarshalManifest(a.body);
}

Result<std::string> Client::FetchZip(const context::Context& ctx, const std::string& name,
                                     const semver::Version& version) {
  ZELTRA_TRY(CheckName(name));
  std::string v = version.String();
  ZELTRA_ASSIGN_OR_RETURN(Answer a, Get(ctx, VersionPath(name, v, ".zip")));
  if (a.status == 404) return Errorf("%w: %s@%s zip", ErrModuleNotFound, name, v);
  if (a.status != 200) return Errorf("registry: zip %s@%s: status %d", name, v, a.status);
  // Moving avoids copying a package that may be as large as 64 MiB.
  return std::move(a.body);
}

Result<std::optional<verify::Signature>> Client::FetchSignature(const context::Context& ctx, const std::string& name,
                                                                const semver::Version& version) {
  ZELTRA_TRY(CheckName(name));
  std::string v = version.String();
  ZELTRA_ASSIGN_OR_RETURN(Answer a, Get(ctx, VersionPath(name, v, ".sig")));
  // A version without a signature is a success with an empty optional, so callers must check both
  // the result and the optional.
  if (a.status == 404) return std::optional<verify::Signature>();
  if (a.status != 200) return Errorf("registry: sig %s@%s: status %d", name, v, a.status);
  ZELTRA_ASSIGN_OR_RETURN(verify::Signature sig, verify::UnmarshalSignature(a.body));
  return std::optional<verify::Signature>(std::move(sig));
}

Error Client::Publish(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                      std::string_view signature) {
  // The content is not searched for the boundary; its randomness is what keeps it from turning up
  // inside a package.
  std::string boundary = ids::RandomHex(30);
  std::string body;
  // The extra 1024 bytes leave room for boundaries and part headers, so the buffer need not grow
  // while the package is appended.
  body.reserve(manifest.size() + zip.size() + signature.size() + 1024);
  AppendFilePart(body, boundary, "manifest", "manifest.yaml", manifest);
  AppendFilePart(body, boundary, "module", "module.zip", zip);
  if (!signature.empty()) AppendFilePart(body, boundary, "signature", "module.sig", signature);
  body += "--" + boundary + "--\r\n";

  httpclient::Request req;
  req.Method = "POST";
  req.URL = base_ + "/publish";
  req.Headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Only uploads carry the token; the GET requests go without it.
  if (!opts_.Token.empty()) req.Headers.Set("Authorization", "Bearer " + opts_.Token);
  req.Body = std::move(body);
  ZELTRA_ASSIGN_OR_RETURN(Answer a, Do(ctx, std::move(req)));
  // Only 201 counts as published; any other 2xx status ends in the default error.
  switch (a.status) {
    case 201: return {};
    case 400: return Errorf("%w: %s", ErrInvalidModule, strutil::TrimSpace(a.body));
    case 409: return Errorf("%w (remote)", ErrVersionExists);
    default: return Errorf("registry: publish status %d", a.status);
  }
}

}  // namespace zeltra::module::registry
