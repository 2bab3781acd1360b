/*
 * Runs an HTTP server on a loopback port and a thread of its own, answering application reads from
 * a map of prepared JSON texts and recording sync posts. The setters, Syncs and Requests share one
 * mutex with the request handlers, so a test can change answers or read the records while the
 * server runs. Start installs the handlers, binds the port and returns once the server loop is
 * running; URL gives a usable address only after that. The destructor stops the loop and joins the
 * thread before the shared state goes away.
 */
#include "internal/gitops/testing/argocd.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "pkg/json/json.h"

namespace zeltra::gitops::testing {

// Kept behind a pointer so that the header does not need httplib. mu guards apps, token,
// syncStatus, syncs and requests; port is written by Start before the thread begins.
struct FakeArgoCD::Impl {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::string> apps;  // name -> JSON
  std::string token;
  int syncStatus = 200;
  std::vector<Sync> syncs;
  std::vector<std::string> requests;

  // The calling handler must already hold mu, since this reads token. An empty token turns the
  // check off. On a mismatch the 401 answer is already filled in, so the caller only has to
  // return.
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (token.empty() || req.get_header_value("Authorization") == "Bearer " + token) return true;
    res.status = 401;
    res.set_content("{\"error\":\"invalid session\"}\n", "application/json");
    return false;
  }
};

FakeArgoCD::FakeArgoCD() : impl_(std::make_unique<Impl>()) {}

FakeArgoCD::~FakeArgoCD() {
  // Not joinable when Start was never called or could not bind. Otherwise stop has to come first:
  // it makes listen_after_bind return, and join would wait forever without it.
  if (impl_->thread.joinable()) {
    impl_->srv.stop();
    impl_->thread.join();
  }
}

void FakeArgoCD::SetApp(const std::string& name, const std::string& syncRevision,
                        const std::vector<std::string>& history) {
  json::Writer w;
  w.BeginObject().Key("metadata").BeginObject().Key("name").String(name).EndObject();
  w.Key("status").BeginObject();
  w.Key("sync").BeginObject().Key("status").String("Synced").Key("revision").String(syncRevision).EndObject();
  w.Key("history").BeginArray();
  // Ids are list positions: history {"r1", "r2"} gives r1 id 0 and r2 id 1.
  for (size_t i = 0; i < history.size(); ++i) {
    w.BeginObject().Key("id").Int(static_cast<int64_t>(i)).Key("revision").String(history[i]).EndObject();
  }
  w.EndArray().EndObject().EndObject();
  // Taken only after the JSON is built, so handlers wait just for the map write, which replaces
  // any earlier answer for the name.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apps[name] = w.Finish();
}

void FakeArgoCD::SetRawApp(const std::string& name, const std::string& json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apps[name] = json;
}

void FakeArgoCD::RequireToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->token = token;
}

void FakeArgoCD::SetSyncStatus(int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->syncStatus = status;
}

bool FakeArgoCD::Start() {
  Impl* impl = impl_.get();
  // Runs ahead of routing, so requests that end in 401 or 404 are recorded too. Unhandled lets
  // routing go on, and the lock is released on return, before a route handler takes the same
  // mutex.
  impl->srv.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->requests.push_back(req.method + " " + req.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  impl->srv.Get(R"(/api/v1/applications/([^/]+))", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!impl->authorized(req, res)) return;
    auto it = impl->apps.find(req.matches[1]);
    if (it == impl->apps.end()) {
      res.status = 404;
      res.set_content("{\"error\":\"application not found\"}\n", "application/json");
      return;
    }
    res.set_content(it->second, "application/json");
  });
  impl->srv.Post(R"(/api/v1/applications/([^/]+)/sync)", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!impl->authorized(req, res)) return;
    // Recorded whatever status is answered next, so a sync refused through SetSyncStatus still
    // appears in Syncs. One stopped by the token check appears only in Requests.
    impl->syncs.push_back(
        Sync{req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("Authorization")});
    res.status = impl->syncStatus;
    res.set_content(impl->syncStatus == 200 ? "{}" : "{\"error\":\"sync refused\"}\n", "application/json");
  });
  impl->port = impl->srv.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return false;
  impl->thread = std::thread([impl] { impl->srv.listen_after_bind(); });
  // A stop() before the loop runs would be lost.
  while (!impl->srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string FakeArgoCD::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<FakeArgoCD::Sync> FakeArgoCD::Syncs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->syncs;
}

std::vector<std::string> FakeArgoCD::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace zeltra::gitops::testing
