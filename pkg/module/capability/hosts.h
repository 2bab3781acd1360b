// The host back-ends through which capability objects reach the machine.
// Each may be absent; a capability whose host is absent is still built and
// fails each call with ErrHostNotWired.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/value/value.h"

namespace zeltra::module::capability {

class FSHost {
 public:
  virtual ~FSHost() = default;
  // The absolute path the file system gives `path` once every link is
  // followed: for an existing file its real path; with `create` and no
  // file there yet, the real path of its directory joined with its name.
  // The scope of a capability is checked on this path.
  virtual Result<std::string> Resolve(const std::string& path, bool create) = 0;
  // The whole file. Paths passed here come from Resolve; a link met on the
  // way (one swapped in after the check) is refused, never followed.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The file's size in bytes.
  virtual Result<int64_t> Stat(const std::string& path) = 0;
  // Writes the whole file: created with `perm` (less the umask) or
  // truncated, keeping its bits. Links are refused as by ReadFile.
  virtual Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) = 0;
};

// One HTTP request at a time; the capability asks it never to follow a
// redirect and checks every hop itself.
using HTTPHost = httpclient::Client;

struct ExecRequest {
  // Working directory; the process's own when empty.
  std::string Dir;
  // Run as it is (no shell); a name without "/" is looked up on PATH.
  std::string Name;
  std::vector<std::string> Args;
  // The names of the caller's environment variables the command receives
  // (when set); nothing else of the caller's environment reaches it.
  std::vector<std::string> Env;
};

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  // The command could not start, exited non-zero or was killed; the
  // outputs accompany it when it ran.
  Error Err;
};

class ExecHost {
 public:
  virtual ~ExecHost() = default;
  // The command is killed when the context ends.
  virtual ExecResult Run(const context::Context& ctx, const ExecRequest& req) = 0;
};

class SecretsHost {
 public:
  virtual ~SecretsHost() = default;
  virtual Result<value::Map> Get(const context::Context& ctx, const std::string& path) = 0;
  virtual Error Set(const context::Context& ctx, const std::string& path, const value::Map& data) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const std::string& level, const std::string& message,
                   const std::map<std::string, std::string>& fields) = 0;
};

struct Hosts {
  std::shared_ptr<FSHost> FS;
  std::shared_ptr<HTTPHost> HTTP;
  std::shared_ptr<ExecHost> Exec;
  std::shared_ptr<SecretsHost> Secrets;
  std::shared_ptr<capability::Logger> Logger;
};

}  // namespace zeltra::module::capability
