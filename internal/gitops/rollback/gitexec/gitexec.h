// The GitClient of the git executor on libgit2: every operation works in a
// throw-away clone of one branch (fetched with its history and the tags
// pointing into it) in a fresh temporary directory, removed before the
// operation returns.
//
// With a token, the clone and the push authenticate by HTTP basic
// authentication as "zeltrane" with the token as password: over https, or
// plain http to a loopback host only. Credentials refused by the server
// are given up on after one try. A repository on this host's file system
// (IsLocalRepository) is reached without the token.
#pragma once

#include <string>

#include "internal/gitops/rollback/executors.h"

namespace zeltra::gitops::rollback::gitexec {

// The user name sent with a token.
inline constexpr const char* kTokenUser = "zeltrane";

class Client final : public GitClient {
 public:
  // Empty: "zeltrane-core".
  std::string AuthorName;
  // Empty: "zeltrane-core@localhost".
  std::string AuthorEmail;

  // A new commit on the branch whose tree is the target's and whose only
  // parent is the head, pushed as an ordinary update. Errors: "head: %w",
  // "resolve %q: %w", "commit %s: %w", "encode commit: %w",
  // "store commit: %w", "update ref: %w", "push: %w", and the clone's
  // "tempdir: %w" and "clone %s#%s: %w".
  errors::Result<GitRevertResult> Revert(const context::Context& ctx, const GitRevertRequest& req) override;
  // The head's first parent; "branch %q has no previous commit" without one.
  errors::Result<std::string> PreviousRevision(const context::Context& ctx, const std::string& repoURL,
                                               const std::string& branch, const std::string& authToken) override;
  // The newest tagged commit by committer time (annotated tags peeled to
  // their commit); without tags, PreviousRevision.
  errors::Result<std::string> LastKnownGood(const context::Context& ctx, const std::string& repoURL,
                                            const std::string& branch, const std::string& authToken) override;
};

}  // namespace zeltra::gitops::rollback::gitexec
