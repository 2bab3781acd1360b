/*
 * Serves module versions over HTTP from a map in memory. The constructor installs the routes,
 * Start binds a port and listens on a thread of its own, and the destructor stops and joins it.
 * Uploads to /publish and direct calls of Put both go through Impl::Publish and so meet the same
 * checks, while every other GET goes to Impl::Read. The server's handlers and the test's own calls
 * share Impl's maps, log and counters under its one mutex.
 */
#include "tests/moduleregistry/moduleregistry.h"

#include <httplib.h>

#include <thread>

#include "pkg/module/manifest/manifest.h"
#include "pkg/semver/semver.h"

namespace zeltra::testing {

namespace mf = ::zeltra::module::manifest;

namespace {

// The three parts exactly as uploaded; an empty sig means the version is unsigned.
struct Version {
  std::string manifest;
  std::string zip;
  std::string sig;
};

void Plain(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Handlers hold a plain pointer to this object, so it must stay in place until the server thread
// has been joined.
struct ModuleRegistry::Impl {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  // Not recursive: Publish and Read lock it themselves, so callers must not hold it.
  mutable std::mutex mu;
  // name -> canonical version -> content
  std::map<std::string, std::map<std::string, Version>> modules;
  std::vector<std::string> requests;
  int zip_downloads = 0;
  std::string last_auth;

  // The problem with an upload, or "" when it is stored.
  std::pair<int, std::string> Publish(const std::string& manifest, const std::string& zip, const std::string& sig) {
    auto m = mf::UnmarshalManifest(manifest);
    if (!m.ok()) return {400, "invalid module: registry: invalid module: " + m.error().Message()};
    if (Error err = m->Validate()) return {400, "invalid module: registry: invalid module: " + err.Message()};
    if (zip.empty()) return {400, "invalid module: registry: invalid module: empty module zip"};
    // Validate has to pass first, as the parse result is used unchecked. Storing the canonical
    // text makes two spellings of one version collide.
    std::string key = semver::Parse(m->Version)->String();
    std::lock_guard<std::mutex> l(mu);
    auto& versions = modules[m->Name];
    // A published version is not overwritten here; only Tamper replaces stored content.
    if (versions.count(key)) return {409, "version already exists"};
    versions[key] = Version{manifest, zip, sig};
    return {201, ""};
  }

  // Splits the path at "/@v/": "/acme/x/@v/list" gives the name "acme/x" and the action "list".
  void Read(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path.substr(1);
    size_t at = path.find("/@v/");
    if (at == std::string::npos || at == 0) return Plain(res, 400, "not a module-proxy path");
    std::string name = path.substr(0, at), action = path.substr(at + 4);
    if (action.empty() || !mf::ValidModuleName(name)) return Plain(res, 400, "invalid module name");
    // Held until the answer is filled in, because found points into the map.
    std::lock_guard<std::mutex> l(mu);
    auto mod = modules.find(name);
    if (action == "list") {
      if (mod == modules.end() || mod->second.empty()) return Plain(res, 404, "not found");
      std::vector<semver::Version> vs;
      for (const auto& [v, content] : mod->second) vs.push_back(*semver::Parse(v));
      // The map orders its keys as text, which puts 1.10.0 before 1.9.0; sorting as versions
      // corrects that.
      semver::Sort(vs);
      std::string body;
      for (const auto& v : vs) body += v.String() + "\n";
      return res.set_content(body, "text/plain; charset=utf-8");
    }
    for (std::string_view ext : {".info", ".mod", ".zip", ".sig"}) {
      if (!EndsWith(action, ext)) continue;
      // "1.2.0.zip" gives "1.2.0". The lookup is by exact text, so only the canonical spelling
      // finds a version.
      std::string version = action.substr(0, action.size() - ext.size());
      const Version* found = nullptr;
      if (mod != modules.end()) {
        auto v = mod->second.find(version);
        if (v != mod->second.end()) found = &v->second;
      }
      if (!found) return Plain(res, 404, "not found");
      if (ext == ".info") {
        return res.set_content("{\"Version\":\"" + version + "\",\"Time\":\"2024-05-01T12:00:00Z\"}\n",
                               "application/json");
      }
      if (ext == ".mod") return res.set_content(found->manifest, "application/x-yaml");
      if (ext == ".zip") {
        // Counts only downloads that found their version; one answered with 404 returned earlier.
        ++zip_downloads;
        return res.set_content(found->zip, "application/zip");
      }
      // An unsigned version answers as though the signature file did not exist.
      if (found->sig.empty()) return Plain(res, 404, "not found");
      return res.set_content(found->sig, "application/json");
    }
    Plain(res, 400, "unknown action");
  }
};

ModuleRegistry::ModuleRegistry() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // Headers and body go out in separate writes: without this, every answer
  // waits for the client's delayed acknowledgement.
  im->srv.set_tcp_nodelay(true);
  // Runs before routing, so requests that later fail are logged too. Returning Unhandled lets the
  // normal routes go on to answer.
  im->srv.set_pre_routing_handler([im](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> l(im->mu);
    im->requests.push_back(req.method + " " + req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  im->srv.Post("/publish", [im](const httplib::Request& req, httplib::Response& res) {
    {
      // The block frees the lock before Publish takes it again. The header is noted ahead of all
      // checks, so a refused upload replaces the previous value, and one without the header leaves
      // it empty.
      std::lock_guard<std::mutex> l(im->mu);
      im->last_auth = req.get_header_value("Authorization");
    }
    if (!req.is_multipart_form_data()) return Plain(res, 400, "invalid multipart body (or too large)");
    for (const char* part : {"manifest", "module"}) {
      if (!req.has_file(part)) return Plain(res, 400, std::string("missing ") + part + " part");
    }
    // The signature is the one optional part; without it the version is stored unsigned.
    std::string sig = req.has_file("signature") ? req.get_file_value("signature").content : "";
    auto [status, msg] = im->Publish(req.get_file_value("manifest").content, req.get_file_value("module").content, sig);
    if (status != 201) return Plain(res, status, msg);
    res.status = 201;
  });
  im->srv.Get(R"(/.*)", [im](const httplib::Request& req, httplib::Response& res) { im->Read(req, res); });
}

ModuleRegistry::~ModuleRegistry() {
  // stop() makes listen_after_bind return, which lets the join finish before Impl is freed.
  impl_->srv.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool ModuleRegistry::Start() {
  impl_->port = impl_->srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  // The port is bound before the thread starts, so URL() has its final value by the time Start
  // returns.
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
  // Waits at most 400 times 5 ms, about 2 seconds, for the listener to come up.
  for (int i = 0; i < 400 && !impl_->srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return impl_->srv.is_running();
}

std::string ModuleRegistry::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Also false for an empty zip or a version that is already there, since any status but 201 counts
// as failure.
bool ModuleRegistry::Put(const std::string& manifest, const std::string& zip, const std::string& signature) {
  return impl_->Publish(manifest, zip, signature).first == 201;
}

// Swaps the zip alone, leaving the manifest and signature as published, so they no longer belong
// to the content served.
bool ModuleRegistry::Tamper(const std::string& name, const std::string& version, const std::string& zip) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto mod = impl_->modules.find(name);
  if (mod == impl_->modules.end()) return false;
  auto v = mod->second.find(version);
  if (v == mod->second.end()) return false;
  v->second.zip = zip;
  return true;
}

int ModuleRegistry::ZipDownloads() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->zip_downloads;
}

std::vector<std::string> ModuleRegistry::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

void ModuleRegistry::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->requests.clear();
  // The download count restarts with the log; the last Authorization header is kept.
  impl_->zip_downloads = 0;
}

std::string ModuleRegistry::LastPublishAuthorization() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->last_auth;
}

}  // namespace zeltra::testing
