/*
 * Turns the text settings of a manifest into ready limits, and applies those limits before an
 * operation reaches its host. The New functions parse the settings once, so a bad one fails
 * construction; a missing host is reported only by the call, except for Log, which falls back to
 * standard error. A call returns its first refusal, so the order of the checks decides which error
 * a caller sees and whether a rate token is spent. The state that changes between calls, the token
 * buckets and the key map, sits behind mutexes.
 */
#include "pkg/module/capability/objects.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "pkg/duration/duration.h"
#include "pkg/module/manifest/size.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::module::capability {

namespace {

// 0 (no limit) for an empty text, else the size.
Result<int64_t> SizeLimit(const std::string& text) {
  if (text.empty()) return int64_t{0};
  return manifest::ParseSize(text);
}

// Zero stands for no time-out: Exec::Run and HTTPCap::Call derive a context only for a count above
// 0.
Result<std::chrono::nanoseconds> Timeout(const std::string& text) {
  if (text.empty()) return std::chrono::nanoseconds{0};
  return duration::Parse(text);
}

bool ValidEnvName(std::string_view name) {
  // The cast keeps a byte above 0x7f from reaching isdigit as a negative int, which is undefined
  // behaviour.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Other 3xx codes, such as 304, are not followed: HTTPCap::Call hands them back as ordinary
// results.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Releases a derived context when the call that made it returns.
struct CancelOnExit {
  context::CancelFunc fn;
  ~CancelOnExit() {
    // fn stays empty when no time-out is configured; there is then no derived context to release.
    if (fn) fn();
  }
};

}  // namespace

// ---- shared pieces ----

Result<PathScope> PathScope::New(const std::vector<std::string>& paths, const std::vector<std::string>& denied) {
  PathScope s;
  // The tuples point into s, so both lists fill the scope through one loop; kind only names the
  // list in the error text.
  for (const auto& [list, kind, out] :
       {std::tuple{&paths, "allow-path", &s.allow_}, std::tuple{&denied, "deny-path", &s.deny_}}) {
    for (const std::string& p : *list) {
      auto g = glob::Glob::Compile(p, {.separator = '/'});
      if (!g.ok()) return Errorf("capability: invalid %s glob %q: %w", kind, p, g.error());
      out->push_back(std::move(*g));
    }
  }
  return s;
}

// The match is on the text alone, so the caller must pass a cleaned or resolved path. A path that
// fits both lists is Denied, and an empty allow list leaves nothing Allowed.
PathScope::Verdict PathScope::Match(std::string_view path) const {
  for (const glob::Glob& g : deny_)
    if (g.Match(path)) return Verdict::Denied;
  for (const glob::Glob& g : allow_)
    if (g.Match(path)) return Verdict::Allowed;
  return Verdict::Outside;
}

// "/data/x/../secret/y" is matched as "/data/secret/y", but a refusal quotes the first form, the
// one the caller knows.
Error PathScope::Check(std::string_view path) const { return Refusal(Match(pathutil::Clean(path)), path); }

Error PathScope::Refusal(Verdict v, std::string_view given) {
  switch (v) {
    case Verdict::Allowed: return {};
    case Verdict::Denied: return Errorf("%w: %q (denied)", ErrPathOutsideScope, given);
    case Verdict::Outside: break;
  }
  return Errorf("%w: %q", ErrPathOutsideScope, given);
}

// "100/m" gives 100 / 60, about 1.67 tokens a second. A period of zero or less gives rate 0
// instead of a division by zero, and such a bucket never refills.
TokenBucket::TokenBucket(int64_t count, std::chrono::nanoseconds period, Clock now)
    : capacity_(static_cast<double>(count)),
      tokens_(static_cast<double>(count)),
      rate_(period.count() > 0 ? static_cast<double>(count) / std::chrono::duration<double>(period).count() : 0),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  // Read here and not in the initializer list: last_ is declared before now_, so it would be
  // initialized while now_ does not exist yet.
  last_ = now_();
}

// There is no timer: each call first credits the time since the last one. With 2 per second and an
// empty bucket, 250 ms brings 0.5 tokens (refused) and another 250 ms brings 1.0 (granted, 0
// left).
bool TokenBucket::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // A clock that stands still or steps back changes neither tokens_ nor last_, so no token is lost
  // to it.
  if (elapsed > 0) {
    tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
    // last_ moves even when the call is then refused; the fraction earned so far is already kept
    // in tokens_.
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Result<std::shared_ptr<TokenBucket>> NewRateLimiter(std::string_view text, TokenBucket::Clock now) {
  // The null pointer is the unlimited case, so Log and HTTPCap test the pointer before they call
  // Allow.
  if (text.empty()) return std::shared_ptr<TokenBucket>();
  ZELTRA_ASSIGN_OR_RETURN(manifest::Rate r, manifest::ParseRate(text));
  return std::make_shared<TokenBucket>(r.Count, r.Period, std::move(now));
}

Error WithinSize(int64_t n, int64_t max) {
  // The limit itself still fits: with max 1024, n = 1024 passes and 1025 is refused.
  if (max <= 0 || n <= max) return {};
  return Errorf("%w: %d > %d", ErrSizeLimitExceeded, n, max);
}

// ---- kv ----

Result<std::shared_ptr<KV>> KV::New(const manifest::CapabilityConfig& cfg) {
  auto kv = std::make_shared<KV>();
  // The key limit goes through the size parser, so a setting of "1KB" means 1024 keys.
  auto max = SizeLimit(cfg.MaxFileSize);
  if (!max.ok()) return Errorf("kv max_keys: %w", max.error());
  kv->max_keys_ = *max;
  return kv;
}

std::pair<std::string, bool> KV::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return {"", false};
  // The value is copied while the lock is held, so the caller keeps no reference into a map that
  // another thread may change.
  return {it->second, true};
}

Error KV::Set(const std::string& key, const std::string& value) {
  // One exclusive lock covers the lookup, the count and the insertion; otherwise two threads could
  // both pass the count and exceed the limit.
  std::unique_lock lock(mu_);
  auto it = data_.find(key);
  // Replacing comes before the limit check because it adds no key, so a full store still accepts
  // updates.
  if (it != data_.end()) {
    it->second = value;
    return {};
  }
  // The size is taken before the insertion, hence >=: with a limit of 2 and 2 keys present, a
  // third is refused.
  if (max_keys_ > 0 && static_cast<int64_t>(data_.size()) >= max_keys_)
    return Errorf("%w: kv key count %d", ErrSizeLimitExceeded, max_keys_);
  data_.emplace(key, value);
  return {};
}

void KV::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  data_.erase(key);
}

size_t KV::Len() const {
  std::shared_lock lock(mu_);
  return data_.size();
}

// ---- log ----

namespace {

// A value of a key=value line, quoted when it would not read back as one.
std::string LineValue(std::string_view v) {
  // Spaces, control characters, quotes, "=" and the empty text force quoting. Through the cast,
  // bytes from 0x80 up compare above ' ', so UTF-8 text stays unquoted.
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && c != '"' && c != '=' && c != 0x7f;
  });
  return plain ? std::string(v) : Sprintf("%q", v);
}

class StderrLogger final : public Logger {
 public:
  void Log(const std::string& level, const std::string& message,
           const std::map<std::string, std::string>& fields) override {
    std::string name = level == "debug" ? "DEBUG" : level == "warn" ? "WARN" : level == "error" ? "ERROR" : "INFO";
    std::string line =
        "time=" + timeutil::Time::Now().UTC().FormatRFC3339Millis() + " level=" + name + " msg=" + LineValue(message);
    // The map iterates in key order, so the fields of a record come out sorted whatever order the
    // caller used.
    for (const auto& [k, v] : fields) line += " " + LineValue(k) + "=" + LineValue(v);
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    // One write per record, so that records of several threads never mix.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> NewStderrLogger() { return std::make_shared<StderrLogger>(); }

Result<std::shared_ptr<Log>> Log::New(std::shared_ptr<Logger> host, const manifest::CapabilityConfig& cfg) {
  auto l = std::make_shared<Log>();
  auto limiter = NewRateLimiter(cfg.RateLimit);
  if (!limiter.ok()) return Errorf("log rate_limit: %w", limiter.error());
  l->limiter_ = std::move(*limiter);
  // host_ is set on either branch, which is why Emit calls it without a null check.
  l->host_ = host ? std::move(host) : NewStderrLogger();
  return l;
}

Error Log::Emit(const std::string& level, const std::string& message,
                const std::map<std::string, std::string>& fields) {
  // A record over the rate is dropped before the host sees it; the caller learns of it only
  // through the error.
  if (limiter_ && !limiter_->Allow()) return Errorf("%w: log", ErrRateLimitExceeded);
  host_->Log(level, message, fields);
  return {};
}

// ---- exec ----

Result<std::shared_ptr<Exec>> Exec::New(std::shared_ptr<ExecHost> host, const manifest::CapabilityConfig& cfg) {
  auto e = std::make_shared<Exec>();
  e->allowed_ = {cfg.Commands.begin(), cfg.Commands.end()};
  e->dir_ = cfg.WorkingDir;
  auto t = Timeout(cfg.Timeout);
  if (!t.ok()) return Errorf("exec timeout: %w", t.error());
  e->timeout_ = *t;
  e->env_ = {"PATH", "LANG"};
  for (const std::string& name : cfg.Env) {
    if (!ValidEnvName(name)) return Errorf("exec env: invalid variable name %q", name);
    // PATH and LANG stay in front and a repeated name is skipped: {"TZ", "PATH"} ends as PATH,
    // LANG, TZ. The list holds names, not values.
    if (std::find(e->env_.begin(), e->env_.end(), name) == e->env_.end()) e->env_.push_back(name);
  }
  e->host_ = std::move(host);
  return e;
}

ExecResult Exec::Run(const context::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  if (!host_) return {.Err = Errorf("exec: %w", ErrHostNotWired)};
  // The whole name is compared, so allowing "ls" does not allow "/bin/ls", and an empty command
  // list refuses everything.
  if (allowed_.find(name) == allowed_.end()) return {.Err = Errorf("%w: %q", ErrCommandNotAllowed, name)};
  context::Context run_ctx = ctx;
  // Lives until the host has returned, so the derived context is cancelled only after the
  // command's result is there.
  CancelOnExit release;
  if (timeout_.count() > 0) std::tie(run_ctx, release.fn) = context::WithTimeout(ctx, timeout_);
  return host_->Run(run_ctx, ExecRequest{.Dir = dir_, .Name = name, .Args = args, .Env = env_});
}

// ---- file system ----

Result<std::shared_ptr<FSRead>> FSRead::New(std::shared_ptr<FSHost> host, const manifest::CapabilityConfig& cfg) {
  auto f = std::make_shared<FSRead>();
  ZELTRA_ASSIGN_OR_RETURN(f->scope_, PathScope::New(cfg.Paths, cfg.DeniedPaths));
  auto max = SizeLimit(cfg.MaxFileSize);
  if (!max.ok()) return Errorf("fs.read max_file_size: %w", max.error());
  f->max_ = *max;
  f->host_ = std::move(host);
  return f;
}

Result<std::string> FSRead::Read(const std::string& path) {
  if (!host_) return Errorf("fs.read: %w", ErrHostNotWired);
  // The check on the text comes first, so a path that is plainly out of scope is never looked up
  // on the host.
  ZELTRA_TRY(scope_.Check(path));
  ZELTRA_ASSIGN_OR_RETURN(std::string resolved, host_->Resolve(path, false));
  // The resolved path is what gets matched, but the path as given is quoted, so the refusal does
  // not tell where a link leads.
  ZELTRA_TRY(PathScope::Refusal(scope_.Match(resolved), path));
  if (max_ > 0) {
    auto size = host_->Stat(resolved);
    // A failed Stat is not an error here: ReadFile follows and reports its own, and the size is
    // checked again on its data.
    if (size.ok()) ZELTRA_TRY(WithinSize(*size, max_));
  }
  ZELTRA_ASSIGN_OR_RETURN(std::string data, host_->ReadFile(resolved));
  // Needed after the check above too, since the file may have grown in between or its size may not
  // have been known.
  ZELTRA_TRY(WithinSize(static_cast<int64_t>(data.size()), max_));
  return data;
}

Result<std::shared_ptr<FSWrite>> FSWrite::New(std::shared_ptr<FSHost> host, const manifest::CapabilityConfig& cfg) {
  auto f = std::make_shared<FSWrite>();
  ZELTRA_ASSIGN_OR_RETURN(f->scope_, PathScope::New(cfg.Paths, cfg.DeniedPaths));
  auto max = SizeLimit(cfg.MaxFileSize);
  if (!max.ok()) return Errorf("fs.write max_file_size: %w", max.error());
  f->max_ = *max;
  f->host_ = std::move(host);
  return f;
}

Error FSWrite::Write(const std::string& path, std::string_view data, uint32_t perm) {
  if (!host_) return Errorf("fs.write: %w", ErrHostNotWired);
  ZELTRA_TRY(scope_.Check(path));
  ZELTRA_ASSIGN_OR_RETURN(std::string resolved, host_->Resolve(path, true));
  ZELTRA_TRY(PathScope::Refusal(scope_.Match(resolved), path));
  // Comes after both scope checks, so oversized data for a path out of scope gets the scope
  // refusal. Nothing has been written yet at this point.
  ZELTRA_TRY(WithinSize(static_cast<int64_t>(data.size()), max_));
  return host_->WriteFile(resolved, data, perm);
}

// ---- http ----

Result<std::shared_ptr<HTTPCap>> HTTPCap::New(std::string method, std::shared_ptr<HTTPHost> host,
                                              const manifest::CapabilityConfig& cfg) {
  auto h = std::make_shared<HTTPCap>();
  h->method_ = std::move(method);
  for (const std::string& d : cfg.Domains) {
    auto g = glob::Glob::Compile(d);
    if (!g.ok()) return Errorf("http: invalid domain glob %q: %w", d, g.error());
    h->domains_.push_back(std::move(*g));
  }
  auto req = SizeLimit(cfg.MaxRequestSize);
  if (!req.ok()) return Errorf("http max_request_size: %w", req.error());
  auto resp = SizeLimit(cfg.MaxResponseSize);
  if (!resp.ok()) return Errorf("http max_response_size: %w", resp.error());
  auto limiter = NewRateLimiter(cfg.RateLimit);
  if (!limiter.ok()) return Errorf("http rate_limit: %w", limiter.error());
  auto t = Timeout(cfg.Timeout);
  if (!t.ok()) return Errorf("http timeout: %w", t.error());
  // The members are filled only once every setting has parsed. With several bad settings, the
  // error is the first in the order domains, request size, response size, rate, time-out.
  h->max_req_ = *req;
  h->max_resp_ = *resp;
  h->limiter_ = std::move(*limiter);
  h->timeout_ = *t;
  h->host_ = std::move(host);
  return h;
}

Result<HTTPCap::Response> HTTPCap::Call(const context::Context& ctx, const std::string& url,
                                        std::optional<std::string> body, int* status) {
  // Cleared first, so a call that fails before a final response leaves 0 and not an old code.
  if (status) *status = 0;
  if (!host_) return Errorf("http: %w", ErrHostNotWired);
  // One token pays for the whole call, however many redirects follow, and it is spent before the
  // size and domain checks.
  if (limiter_ && !limiter_->Allow()) return Errorf("%w: http", ErrRateLimitExceeded);
  if (body) ZELTRA_TRY(WithinSize(static_cast<int64_t>(body->size()), max_req_));
  context::Context call_ctx = ctx;
  CancelOnExit release;
  // The time-out is set once, outside the loop, so it bounds the whole chain of hops and not each
  // request.
  if (timeout_.count() > 0) std::tie(call_ctx, release.fn) = context::WithTimeout(ctx, timeout_);

  std::string method = method_;
  std::string hop_url = url;
  for (int redirects = 0;; ++redirects) {
    ZELTRA_ASSIGN_OR_RETURN(std::string host, httpclient::Hostname(hop_url));
    // Runs at the top of each round, so a redirect target is checked before any request goes to
    // it. With no domains configured, any_of is false and every host is refused.
    bool allowed = std::any_of(domains_.begin(), domains_.end(), [&](const glob::Glob& g) { return g.Match(host); });
    if (!allowed) return Errorf("%w: %q", ErrDomainNotAllowed, host);

    httpclient::Request req;
    req.Method = method;
    req.URL = hop_url;
    // A copy, because a 307 or 308 sends the same body again on the next round.
    req.Body = body;
    req.FollowRedirects = false;
    if (max_resp_ > 0) {
      // The extra byte separates a full body from one too long: with a limit of 10, a body of 11
      // or of 100000 bytes is cut at 11 and refused.
      req.MaxBodyBytes = max_resp_ + 1;
      req.TruncateBody = true;
    }
    ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, host_->Do(call_ctx, req));
    std::string location = resp.Headers.Get("Location");
    // A redirect status without a Location is returned as a normal response, and one whose body
    // failed is reported as that failure.
    if (IsRedirect(resp.StatusCode) && !location.empty() && !resp.BodyError) {
      // The counter starts at 0, so ten redirects are followed with eleven requests; a redirect in
      // the eleventh answer ends the call.
      if (redirects == kMaxRedirects) return Errorf("http: stopped after %d redirects", kMaxRedirects);
      // A relative Location such as "/ten" is resolved against the current hop, so the next round
      // has a full URL to take the host from.
      hop_url = httpclient::ResolveReference(hop_url, location);
      // Among the redirect codes, <= 303 means 301, 302 and 303; 307 and 308 keep both method and
      // body.
      if (resp.StatusCode <= 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
      }
      continue;
    }
    // Only the final response sets the code. A redirect to a refused domain therefore leaves 0,
    // not 302.
    if (status) *status = resp.StatusCode;
    if (resp.BodyError) return resp.BodyError;
    if (max_resp_ > 0 && (resp.Truncated || static_cast<int64_t>(resp.Body.size()) > max_resp_))
      return Errorf("%w: %d > %d", ErrSizeLimitExceeded, static_cast<int64_t>(resp.Body.size()), max_resp_);
    return Response{std::move(resp.Body), resp.StatusCode};
  }
}

// ---- secrets ----

Result<std::shared_ptr<SecretsRead>> SecretsRead::New(std::shared_ptr<SecretsHost> host,
                                                      const manifest::CapabilityConfig& cfg) {
  auto s = std::make_shared<SecretsRead>();
  // Secrets have no deny list, so a refusal here can only mean that no pattern matched.
  ZELTRA_ASSIGN_OR_RETURN(s->scope_, PathScope::New(cfg.SecretPaths, {}));
  s->host_ = std::move(host);
  return s;
}

Result<value::Map> SecretsRead::Get(const context::Context& ctx, const std::string& path) {
  if (!host_) return Errorf("secrets.read: %w", ErrHostNotWired);
  // The scope's own error is replaced, so callers must test for ErrSecretPathOutsideScope and not
  // ErrPathOutsideScope.
  if (scope_.Check(path)) return Errorf("%w: %q", ErrSecretPathOutsideScope, path);
  return host_->Get(ctx, path);
}

Result<std::shared_ptr<SecretsWrite>> SecretsWrite::New(std::shared_ptr<SecretsHost> host,
                                                        const manifest::CapabilityConfig& cfg) {
  auto s = std::make_shared<SecretsWrite>();
  ZELTRA_ASSIGN_OR_RETURN(s->scope_, PathScope::New(cfg.SecretPaths, {}));
  s->host_ = std::move(host);
  return s;
}

Error SecretsWrite::Set(const context::Context& ctx, const std::string& path, const value::Map& data) {
  if (!host_) return Errorf("secrets.write: %w", ErrHostNotWired);
  // The scope is checked before the host is called, so a refused write leaves the stored secrets
  // as they were.
  if (scope_.Check(path)) return Errorf("%w: %q", ErrSecretPathOutsideScope, path);
  return host_->Set(ctx, path, data);
}

}  // namespace zeltra::module::capability
