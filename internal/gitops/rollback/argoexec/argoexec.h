// The ArgoClient of the Argo CD executor over Argo CD's REST interface:
// GET <base>/api/v1/applications/<name> to read an application's sync
// revision and history, POST .../<name>/sync with {"prune":false,
// "revision":"<rev>"} to sync it. A token goes as "Authorization: Bearer"
// over https, or plain http to a loopback host only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/gitops/rollback/executors.h"

namespace zeltra::httpclient {
class Client;
}

namespace zeltra::gitops::rollback::argoexec {

// The most bytes of an answer read.
inline constexpr int64_t kMaxAnswerBytes = 1 << 20;

class Client final : public ArgoClient {
 public:
  std::string BaseURL;
  // Empty: no Authorization header.
  std::string Token;
  // None: a client made for the call with a 30 s time-out.
  std::shared_ptr<httpclient::Client> HTTP;

  // "decode application: %w" for an answer that is not the expected JSON.
  errors::Result<ArgoApp> GetApplication(const context::Context& ctx, const std::string& name) override;
  Error SyncToRevision(const context::Context& ctx, const std::string& name, const std::string& revision) override;

  // One request: the answer's body for a 2xx status, otherwise
  // "argocd %s %s: status %d: %s" (method, path, status, trimmed body).
  errors::Result<std::string> Do(const context::Context& ctx, const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body);
};

// The path of an application: its name percent-encoded, so that a name
// can never reach another part of the API.
std::string ApplicationPath(const std::string& name);

}  // namespace zeltra::gitops::rollback::argoexec
