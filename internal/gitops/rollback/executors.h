// The three executor kinds: "git" reverts a branch by pushing a new commit,
// "argocd" syncs an Argo CD application to an earlier revision, "k8s" undoes
// a deployment's rollout. Each reads its settings from the record's
// Config, works out the target through resolveTarget and does the work
// through a client interface (gitexec and argoexec implement the first
// two; this program has no Kubernetes client).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/gitops/rollback/rollback.h"

namespace zeltra::gitops::rollback {

struct GitRevertRequest {
  std::string RepoURL;
  std::string Branch;
  std::string ToRevision;
  std::string Message;
  // Empty for none.
  std::string AuthToken;
};

struct GitRevertResult {
  std::string FromRevision;
  std::string ToRevision;
  std::string NewCommit;
};

class GitClient {
 public:
  virtual ~GitClient() = default;
  virtual errors::Result<std::string> LastKnownGood(const context::Context& ctx, const std::string& repoURL,
                                                    const std::string& branch, const std::string& authToken) = 0;
  virtual errors::Result<std::string> PreviousRevision(const context::Context& ctx, const std::string& repoURL,
                                                       const std::string& branch, const std::string& authToken) = 0;
  virtual errors::Result<GitRevertResult> Revert(const context::Context& ctx, const GitRevertRequest& req) = 0;
};

struct ArgoHistoryEntry {
  int64_t ID = 0;
  std::string Revision;
};

struct ArgoApp {
  std::string Name;
  // The revision in place now.
  std::string SyncRevision;
  // Oldest first.
  std::vector<ArgoHistoryEntry> History;
};

class ArgoClient {
 public:
  virtual ~ArgoClient() = default;
  virtual errors::Result<ArgoApp> GetApplication(const context::Context& ctx, const std::string& name) = 0;
  virtual Error SyncToRevision(const context::Context& ctx, const std::string& name, const std::string& revision) = 0;
};

struct K8sRevision {
  int64_t Revision = 0;
};

class K8sRolloutClient {
 public:
  virtual ~K8sRolloutClient() = default;
  // Oldest first.
  virtual errors::Result<std::vector<K8sRevision>> RevisionHistory(const context::Context& ctx,
                                                                   const std::string& ns,
                                                                   const std::string& deployment) = 0;
  // Revision 0 asks for the one before the current.
  virtual Error RolloutUndo(const context::Context& ctx, const std::string& ns, const std::string& deployment,
                            int64_t revision) = 0;
};

// Settings: repo_url (required), branch (default "main"), and the token:
// auth_token itself, or read when the rollback runs from the file named by
// auth_token_file or the variable named by auth_token_env; a local
// repository (IsLocalRepository) takes none.
class GitRevertExecutor final : public Executor {
 public:
  std::shared_ptr<GitClient> Client;

  Result Execute(const context::Context& ctx, const Config& config, const Request& req) override;
  errors::Result<std::string> GetLastKnownGood(const context::Context& ctx, const Config& config,
                                               const Request& req) override;
  errors::Result<std::string> GetPreviousRevision(const context::Context& ctx, const Config& config,
                                                  const Request& req) override;
  std::string Type() const override { return "git"; }
};

// Settings: app (default: the request's application).
class ArgoCDExecutor final : public Executor {
 public:
  std::shared_ptr<ArgoClient> Client;

  Result Execute(const context::Context& ctx, const Config& config, const Request& req) override;
  errors::Result<std::string> GetLastKnownGood(const context::Context& ctx, const Config& config,
                                               const Request& req) override;
  errors::Result<std::string> GetPreviousRevision(const context::Context& ctx, const Config& config,
                                                  const Request& req) override;
  std::string Type() const override { return "argocd"; }
};

// Settings: deployment (required), namespace (default "default").
class K8sRolloutExecutor final : public Executor {
 public:
  std::shared_ptr<K8sRolloutClient> Client;

  Result Execute(const context::Context& ctx, const Config& config, const Request& req) override;
  errors::Result<std::string> GetLastKnownGood(const context::Context& ctx, const Config& config,
                                               const Request& req) override;
  errors::Result<std::string> GetPreviousRevision(const context::Context& ctx, const Config& config,
                                                  const Request& req) override;
  std::string Type() const override { return "k8s"; }
};

// Whether git reaches `repoURL` on this host's file system rather than
// over a network: a "file://" URL, or a path (a text without "://" that is
// not the "host:path" form of ssh). Such a repository takes no token: none
// is read, checked or offered.
bool IsLocalRepository(std::string_view repoURL);

// Required non-empty text of an executor setting: "%w: %q is required",
// "%w: %q must be a string, got %T", "%w: %q must not be empty"
// (ErrInvalidExecutorConfig).
errors::Result<std::string> cfgString(const Config& config, std::string_view key);

}  // namespace zeltra::gitops::rollback
