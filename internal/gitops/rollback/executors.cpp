/*
 * Turns a rollback request into one call on a git, Argo CD or Kubernetes client. Execute checks
 * the client, reads the settings, has resolveTarget pick a revision, calls the client and fills in
 * a Result; a failing step ends the run through failf with the start time. resolveTarget is handed
 * the executor itself and may call back into GetPreviousRevision or GetLastKnownGood, which read
 * the settings again. That second read is why the git path passes a rewritten copy of its Config.
 */
#include "internal/gitops/rollback/executors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "pkg/fsutil/fsutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/field/field.h"

namespace zeltra::gitops::rollback {

namespace {

// A token file is small; anything bigger is a mistake.
constexpr size_t kMaxTokenFileBytes = 64 << 10;

// A signed decimal 64-bit integer, the whole text.
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so a single leading plus is dropped by
  // hand: "+7" gives 7, while "++7" and a lone "+" give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks matter: ec catches text with no digits and values beyond 64 bits, and the end
  // pointer catches trailing text, as in "12a", where parsing stops after 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Required and optional settings are both read through here, so a bad setting is reported under
// ErrInvalidExecutorConfig.
value::field::Reader settings(const Config& config) {
  return value::field::Reader(config, value::field::Wording::Setting(ErrInvalidExecutorConfig));
}

// Text of an optional setting; another kind counts as absent.
std::string optString(const Config& config, std::string_view key) { return settings(config).TextOr(key, ""); }

struct gitSettings {
  std::string repoURL;
  std::string branch;
  std::string token;
};

// The token the settings hold or point at, read now.
errors::Result<std::string> authToken(const Config& config) {
  // The order is the precedence: the token itself, then the file, then the variable. The first
  // non-empty setting decides, and if its source fails the later ones are not tried.
  if (std::string token = optString(config, kAuthTokenKey); !token.empty()) return token;
  if (std::string path = optString(config, kAuthTokenFileKey); !path.empty()) {
    auto data = fsutil::ReadNamedInput(path, kMaxTokenFileBytes);
    if (!data.ok()) return Errorf("%w: read auth token file: %w", ErrInvalidExecutorConfig, data.error());
    // Surrounding white space goes, since a token file commonly ends in a newline: "  from-file\n"
    // becomes "from-file". A file with nothing else in it is an error rather than a run without a
    // token.
    std::string token = std::string(strutil::TrimSpace(*data));
    if (token.empty()) return Errorf("%w: auth token file %s is empty", ErrInvalidExecutorConfig, path);
    return token;
  }
  if (std::string name = optString(config, kAuthTokenEnvKey); !name.empty()) {
    // A named variable that is unset or empty is an error. The text is copied at once because
    // getenv's pointer belongs to the environment, which a later setenv may change.
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return Errorf("%w: auth token variable %s is not set", ErrInvalidExecutorConfig, name);
    return std::string(v);
  }
  // No token setting at all is valid, and the empty string stands for it.
  return std::string();
}

// repo_url is read first because it decides whether a token is looked for at all.
errors::Result<gitSettings> readGit(const Config& config) {
  gitSettings s;
  ZELTRA_ASSIGN_OR_RETURN(s.repoURL, cfgString(config, "repo_url"));
  s.branch = optString(config, "branch");
  // An absent branch, an empty one and one that is not text all end up as "main".
  if (s.branch.empty()) s.branch = "main";
  // A local repository takes no token: one that can no longer be read
  // (a variable unset since) does not stop it either.
  if (!IsLocalRepository(s.repoURL)) {
    ZELTRA_ASSIGN_OR_RETURN(s.token, authToken(config));
  }
  return s;
}

struct k8sSettings {
  std::string ns;
  std::string deployment;
};

errors::Result<k8sSettings> readK8s(const Config& config) {
  k8sSettings s;
  ZELTRA_ASSIGN_OR_RETURN(s.deployment, cfgString(config, "deployment"));
  s.ns = optString(config, "namespace");
  if (s.ns.empty()) s.ns = "default";
  return s;
}

// The result is empty when both the setting and the request's application are; Execute turns that
// into an error before it calls the client.
std::string argoName(const Config& config, const Request& req) {
  std::string name = optString(config, "app");
  return name.empty() ? req.Application : name;
}

value::Value dataOf(std::initializer_list<std::pair<const char*, std::string>> entries) {
  value::Map m;
  for (const auto& [k, v] : entries) m.emplace(k, value::Value(v));
  return value::Value(std::move(m));
}

}  // namespace

bool IsLocalRepository(std::string_view repoURL) {
  if (repoURL.empty()) return false;
  if (size_t sep = repoURL.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = repoURL.substr(0, sep);
    // The length is checked first because this form of std::equal reads four characters of "file"
    // whatever the scheme's length. The cast is needed because tolower is undefined for a negative
    // char.
    return scheme.size() == 4 && std::equal(scheme.begin(), scheme.end(), "file", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  }
  // git reads "host:path" (a colon before any slash) as an ssh address.
  size_t colon = repoURL.find(':');
  // With "./host:app.git" the slash at 1 comes before the colon at 6, so it is a path. With
  // "git.example:app.git" find returns npos for the slash, which is not below the colon's index,
  // so it is remote.
  return colon == std::string_view::npos || repoURL.find('/') < colon;
}

errors::Result<std::string> cfgString(const Config& config, std::string_view key) {
  return settings(config).NonEmptyString(key);
}

// --- git ----------------------------------------------------------------------

Result GitRevertExecutor::Execute(const context::Context& ctx, const Config& config, const Request& req) {
  const auto start = context::Clock::now();
  if (!Client) return failf(start, ErrExecutorClientNotConfigured, "git: no client configured");
  auto s = readGit(config);
  if (!s.ok()) return failf(start, s.error(), Sprintf("git: %v", s.error()));
  // The token is read once: a file that is a pipe holds it only once, so
  // finding the target goes on with the token read here.
  Config resolved = config;
  // GetPreviousRevision and GetLastKnownGood call readGit on this copy and find the token under
  // auth_token, without touching the file or variable again. An empty token needs no rewrite: the
  // repository is local or no token setting is filled in, and a second read gives the same.
  if (!s->token.empty()) {
    resolved.erase(std::string(kAuthTokenFileKey));
    resolved.erase(std::string(kAuthTokenEnvKey));
    resolved[std::string(kAuthTokenKey)] = value::Value(s->token);
  }
  auto target = resolveTarget(ctx, *this, resolved, req);
  if (!target.ok()) return failf(start, target.error(), Sprintf("git: resolve target: %v", target.error()));
  std::string message = req.Reason.empty() ? "rollback to " + *target : req.Reason;
  // The request is filled by position, and its members are all strings, so a changed order would
  // still compile. The "Revert: " prefix goes before the given reason and the default text alike.
  auto res = Client->Revert(ctx, GitRevertRequest{s->repoURL, s->branch, *target, "Revert: " + message, s->token});
  if (!res.ok()) return failf(start, res.error(), Sprintf("git: revert failed: %v", res.error()));
  Result r;
  r.Success = true;
  // The revision reported is the client's, which may be written differently from the target asked
  // for.
  r.Message = "git: reverted " + s->branch + " to " + res->ToRevision;
  r.FromRevision = res->FromRevision;
  r.ToRevision = res->ToRevision;
  r.Data = dataOf({{"new_commit", res->NewCommit}, {"branch", s->branch}});
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

errors::Result<std::string> GitRevertExecutor::GetLastKnownGood(const context::Context& ctx, const Config& config,
                                                                const Request&) {
  // This can be called without Execute, so it checks the client for itself.
  if (!Client) return ErrExecutorClientNotConfigured;
  ZELTRA_ASSIGN_OR_RETURN(gitSettings s, readGit(config));
  return Client->LastKnownGood(ctx, s.repoURL, s.branch, s.token);
}

errors::Result<std::string> GitRevertExecutor::GetPreviousRevision(const context::Context& ctx, const Config& config,
                                                                   const Request&) {
  if (!Client) return ErrExecutorClientNotConfigured;
  ZELTRA_ASSIGN_OR_RETURN(gitSettings s, readGit(config));
  return Client->PreviousRevision(ctx, s.repoURL, s.branch, s.token);
}

// --- Argo CD ------------------------------------------------------------------

Result ArgoCDExecutor::Execute(const context::Context& ctx, const Config& config, const Request& req) {
  const auto start = context::Clock::now();
  if (!Client) return failf(start, ErrExecutorClientNotConfigured, "argocd: no client configured");
  std::string name = argoName(config, req);
  if (name.empty()) return failf(start, ErrInvalidExecutorConfig, "argocd: application name is required");
  // Fetched before the sync, because FromRevision has to be the revision in place before the
  // change. It also makes an unknown application fail before a target is looked for.
  auto app = Client->GetApplication(ctx, name);
  if (!app.ok()) return failf(start, app.error(), Sprintf("argocd: get application: %v", app.error()));
  auto target = resolveTarget(ctx, *this, config, req);
  if (!target.ok()) return failf(start, target.error(), Sprintf("argocd: resolve target: %v", target.error()));
  if (Error err = Client->SyncToRevision(ctx, name, *target)) {
    return failf(start, err, Sprintf("argocd: sync to %s failed: %v", *target, err));
  }
  Result r;
  r.Success = true;
  r.Message = "argocd: synced " + name + " to " + *target;
  r.FromRevision = app->SyncRevision;
  r.ToRevision = *target;
  r.Data = dataOf({{"application", name}});
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

errors::Result<std::string> ArgoCDExecutor::GetPreviousRevision(const context::Context& ctx, const Config& config,
                                                                const Request& req) {
  if (!Client) return ErrExecutorClientNotConfigured;
  ZELTRA_ASSIGN_OR_RETURN(ArgoApp app, Client->GetApplication(ctx, argoName(config, req)));
  // The last entry is the deployment in place.
  if (app.History.size() < 2) return ErrInvalidExecutorConfig;
  // For a history of r1, r2, r3 this is r2. The size check above also keeps the unsigned
  // subtraction from wrapping round.
  return app.History[app.History.size() - 2].Revision;
}

// A history entry holds an ID and a revision but no sign of health, so the last known good is
// taken to be the previous one.
errors::Result<std::string> ArgoCDExecutor::GetLastKnownGood(const context::Context& ctx, const Config& config,
                                                             const Request& req) {
  return GetPreviousRevision(ctx, config, req);
}

// --- Kubernetes ---------------------------------------------------------------

Result K8sRolloutExecutor::Execute(const context::Context& ctx, const Config& config, const Request& req) {
  const auto start = context::Clock::now();
  if (!Client) {
    return failf(start, ErrExecutorClientNotConfigured,
                 "k8s: no client configured (Kubernetes client adapter deferred)");
  }
  auto s = readK8s(config);
  if (!s.ok()) return failf(start, s.error(), Sprintf("k8s: %v", s.error()));
  int64_t revision = 0;
  // The previous strategy skips resolveTarget and leaves revision at 0, by which RolloutUndo picks
  // the earlier one itself; no history is fetched. Other strategies need a number, so "v2" fails
  // here before the rollout is touched.
  if (req.Strategy != StrategyPrevious) {
    auto target = resolveTarget(ctx, *this, config, req);
    if (!target.ok()) return failf(start, target.error(), Sprintf("k8s: resolve target: %v", target.error()));
    auto n = parseInt64(*target);
    if (!n) return failf(start, ErrInvalidExecutorConfig, Sprintf("k8s: revision %q is not an integer", *target));
    revision = *n;
  }
  if (Error err = Client->RolloutUndo(ctx, s->ns, s->deployment, revision)) {
    return failf(start, err, Sprintf("k8s: rollout undo failed: %v", err));
  }
  // Zero names no actual revision, so the result says "previous". FromRevision stays empty because
  // RolloutUndo returns nothing but an error.
  std::string label = revision == 0 ? "previous" : std::to_string(revision);
  Result r;
  r.Success = true;
  r.Message = "k8s: rolled back " + s->ns + "/" + s->deployment + " to " + label;
  r.ToRevision = label;
  r.Data = dataOf({{"namespace", s->ns}, {"deployment", s->deployment}});
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

errors::Result<std::string> K8sRolloutExecutor::GetPreviousRevision(const context::Context& ctx,
                                                                    const Config& config, const Request&) {
  if (!Client) return ErrExecutorClientNotConfigured;
  ZELTRA_ASSIGN_OR_RETURN(k8sSettings s, readK8s(config));
  ZELTRA_ASSIGN_OR_RETURN(std::vector<K8sRevision> history, Client->RevisionHistory(ctx, s.ns, s.deployment));
  if (history.size() < 2) return ErrInvalidExecutorConfig;
  // A history of 4, 5, 6 gives "5". It is returned as text to fit the Executor interface, and
  // Execute parses it back to a number.
  return std::to_string(history[history.size() - 2].Revision);
}

errors::Result<std::string> K8sRolloutExecutor::GetLastKnownGood(const context::Context& ctx, const Config& config,
                                                                 const Request& req) {
  return GetPreviousRevision(ctx, config, req);
}

}  // namespace zeltra::gitops::rollback
