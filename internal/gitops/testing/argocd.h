// A stand-in for Argo CD's application API on 127.0.0.1, for tests: it
// answers GET /api/v1/applications/<name> for the applications it is given
// (404 otherwise) and records every sync request as it arrived.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeltra::gitops::testing {

class FakeArgoCD {
 public:
  struct Sync {
    std::string path;
    std::string body;
    std::string contentType;
    std::string authorization;
  };

  FakeArgoCD();
  ~FakeArgoCD();
  FakeArgoCD(const FakeArgoCD&) = delete;
  FakeArgoCD& operator=(const FakeArgoCD&) = delete;

  // The application's sync revision and history revisions (oldest first).
  void SetApp(const std::string& name, const std::string& syncRevision, const std::vector<std::string>& history);
  // The application's answer as it is, for answers Argo CD would not give.
  void SetRawApp(const std::string& name, const std::string& json);
  // Requests without "Authorization: Bearer <token>" get 401.
  void RequireToken(const std::string& token);
  // Sync requests answer this status (200 by default).
  void SetSyncStatus(int status);

  bool Start();
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  std::vector<Sync> Syncs() const;
  // Every request as its method and target exactly as sent, in order.
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::gitops::testing
