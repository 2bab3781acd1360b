// The nine capability objects. Each enforces the limits of its manifest
// settings (path scopes, sizes, allowed commands and domains, rates and
// time-outs) and only then hands the operation to its host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/glob/glob.h"
#include "pkg/module/capability/capability.h"
#include "pkg/module/capability/hosts.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/value/value.h"

namespace zeltra::module::capability {

inline const Error ErrHostNotWired = Error::New("capability: host backend not wired");
inline const Error ErrPathOutsideScope = Error::New("capability: path outside allowed scope");
inline const Error ErrSecretPathOutsideScope = Error::New("capability: secret path outside allowed scope");
inline const Error ErrSizeLimitExceeded = Error::New("capability: size limit exceeded");
inline const Error ErrRateLimitExceeded = Error::New("capability: rate limit exceeded");
inline const Error ErrCommandNotAllowed = Error::New("capability: command not allowed");
inline const Error ErrDomainNotAllowed = Error::New("capability: http domain not allowed");

// The most redirects one HTTP call follows.
inline constexpr int kMaxRedirects = 10;

// Allowed and denied path globs ("/" separates segments: `*` stays in one,
// `**` spans them).
class PathScope {
 public:
  enum class Verdict { Allowed, Denied, Outside };
  // Errors: "capability: invalid allow-path glob %q: <reason>" (and
  // "deny-path" for a denied pattern).
  static Result<PathScope> New(const std::vector<std::string>& paths, const std::vector<std::string>& denied);
  // A deny pattern first, then an allow pattern; none of either is Outside.
  Verdict Match(std::string_view path) const;
  // The lexical check of a path as given: cleaned ("//", "." and ".."
  // resolved in the text), then matched. Refusals quote the path as given:
  // ErrPathOutsideScope ": %q (denied)" or ErrPathOutsideScope ": %q".
  Error Check(std::string_view path) const;
  // The refusal of `given` for a verdict (none for Allowed).
  static Error Refusal(Verdict v, std::string_view given);

 private:
  std::vector<glob::Glob> allow_;
  std::vector<glob::Glob> deny_;
};

// Calls allowed per period: a bucket of n tokens that starts full and
// refills at n per period.
class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TokenBucket(int64_t count, std::chrono::nanoseconds period, Clock now = nullptr);
  // Takes a token when one is there.
  bool Allow();

 private:
  std::mutex mu_;
  double capacity_;
  double tokens_;
  double rate_;  // tokens per second
  std::chrono::steady_clock::time_point last_;
  Clock now_;
};

// No limiter (every call allowed) for an empty text; otherwise a bucket of
// the rate ("100/m"). Errors: the rate parser's.
Result<std::shared_ptr<TokenBucket>> NewRateLimiter(std::string_view text, TokenBucket::Clock now = nullptr);

// "capability: size limit exceeded: <n> > <max>" when max is above 0 and
// n is above it.
Error WithinSize(int64_t n, int64_t max);

class KV final : public Capability {
 public:
  // max_file_size is read as the largest number of keys. Error: "kv
  // max_keys: <size error>".
  static Result<std::shared_ptr<KV>> New(const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.KV"; }

  // The value ("" when absent) and whether it was there.
  std::pair<std::string, bool> Get(const std::string& key) const;
  // A new key beyond the limit: "capability: size limit exceeded: kv key
  // count <max>", the store unchanged. A present key is always replaced.
  Error Set(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> data_;
  int64_t max_keys_ = 0;
};

class Log final : public Capability {
 public:
  // An absent logger becomes the default one, which writes key=value lines
  // to standard error. Error: "log rate_limit: <rate error>".
  static Result<std::shared_ptr<Log>> New(std::shared_ptr<Logger> host, const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.Log"; }
  // Over the rate: "capability: rate limit exceeded: log".
  Error Emit(const std::string& level, const std::string& message,
             const std::map<std::string, std::string>& fields = {});

 private:
  std::shared_ptr<TokenBucket> limiter_;
  std::shared_ptr<Logger> host_;
};

// The default logger of Log: one key=value line per record on standard
// error; "debug", "warn" and "error" are those levels, anything else info.
std::shared_ptr<Logger> NewStderrLogger();

class Exec final : public Capability {
 public:
  // Error: "exec timeout: <duration error>", "exec env: invalid variable
  // name %q".
  static Result<std::shared_ptr<Exec>> New(std::shared_ptr<ExecHost> host, const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.Exec"; }
  // Errors: "exec: capability: host backend not wired"; "capability:
  // command not allowed: %q" unless the name equals a configured command
  // exactly; otherwise the host's answer unchanged. The command gets PATH,
  // LANG and the variables the manifest names, nothing else of the
  // caller's environment.
  ExecResult Run(const context::Context& ctx, const std::string& name, const std::vector<std::string>& args);
  // The environment variables commands receive, by name.
  const std::vector<std::string>& Env() const { return env_; }

 private:
  std::set<std::string> allowed_;
  std::string dir_;
  std::chrono::nanoseconds timeout_{0};
  std::vector<std::string> env_;
  std::shared_ptr<ExecHost> host_;
};

// The reading and the writing side of the file system. Paths are checked
// twice: as given (cleaned in the text), and as the file system resolves
// them with every link followed, so a link inside the scope that leads out
// of it is refused with the same text. The file is then opened on the
// resolved path without following links again.
class FSRead final : public Capability {
 public:
  // Errors: the glob error; "fs.read max_file_size: <size error>".
  static Result<std::shared_ptr<FSRead>> New(std::shared_ptr<FSHost> host, const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.FSRead"; }
  // Errors: "fs.read: capability: host backend not wired"; the scope
  // refusals; "capability: size limit exceeded: <size> > <max>" (checked
  // before reading when the size is known, and on what was read); the
  // host's errors.
  Result<std::string> Read(const std::string& path);

 private:
  PathScope scope_;
  int64_t max_ = 0;
  std::shared_ptr<FSHost> host_;
};

class FSWrite final : public Capability {
 public:
  // Errors: the glob error; "fs.write max_file_size: <size error>".
  static Result<std::shared_ptr<FSWrite>> New(std::shared_ptr<FSHost> host, const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.FSWrite"; }
  // Errors: "fs.write: capability: host backend not wired"; the scope
  // refusals (for a file to be created, its directory is resolved); the
  // size limit on the data; the host's errors.
  Error Write(const std::string& path, std::string_view data, uint32_t perm);

 private:
  PathScope scope_;
  int64_t max_ = 0;
  std::shared_ptr<FSHost> host_;
};

class HTTPCap final : public Capability {
 public:
  // method is "GET" or "POST". Errors: "http: invalid domain glob %q:
  // <reason>", "http max_request_size: ...", "http max_response_size:
  // ...", "http rate_limit: ...", "http timeout: ...".
  static Result<std::shared_ptr<HTTPCap>> New(std::string method, std::shared_ptr<HTTPHost> host,
                                              const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.HTTPCap"; }
  const std::string& Method() const { return method_; }

  struct Response {
    std::string Body;
    int Status = 0;
  };
  // One call: the rate limit (a refused call later on has still used its
  // token), the request size, then each hop: its host name, as written,
  // must match a domain glob ("capability: http domain not allowed: %q").
  // Redirects are never followed by the host; the capability follows up
  // to kMaxRedirects of them itself, checking every hop (301, 302 and 303
  // turn a POST into a body-less GET). The body is read up to the limit
  // plus one byte; more fails with "capability: size limit exceeded: <n>
  // > <max>". Every status is a result. On a failure after a response
  // arrived, `status` (when given) gets its code.
  Result<Response> Call(const context::Context& ctx, const std::string& url, std::optional<std::string> body,
                        int* status = nullptr);

 private:
  std::string method_;
  std::vector<glob::Glob> domains_;
  int64_t max_req_ = 0;
  int64_t max_resp_ = 0;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<TokenBucket> limiter_;
  std::shared_ptr<HTTPHost> host_;
};

class SecretsRead final : public Capability {
 public:
  // Error: the glob error (as "allow-path").
  static Result<std::shared_ptr<SecretsRead>> New(std::shared_ptr<SecretsHost> host,
                                                  const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.SecretsRead"; }
  // Errors: "secrets.read: capability: host backend not wired";
  // "capability: secret path outside allowed scope: %q"; the host's.
  Result<value::Map> Get(const context::Context& ctx, const std::string& path);

 private:
  PathScope scope_;
  std::shared_ptr<SecretsHost> host_;
};

class SecretsWrite final : public Capability {
 public:
  static Result<std::shared_ptr<SecretsWrite>> New(std::shared_ptr<SecretsHost> host,
                                                   const manifest::CapabilityConfig& cfg);
  std::string_view TypeName() const override { return "capability.SecretsWrite"; }
  // As SecretsRead::Get, with "secrets.write: ...".
  Error Set(const context::Context& ctx, const std::string& path, const value::Map& data);

 private:
  PathScope scope_;
  std::shared_ptr<SecretsHost> host_;
};

}  // namespace zeltra::module::capability
