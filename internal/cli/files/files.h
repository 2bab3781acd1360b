// The command tree of zeltra-files: put, get, delete, list and stat of
// files in the file service over NATS. Each command connects once, runs
// one client operation, prints the result and closes the connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/natsconn/conn.h"

namespace zeltra::cli::files {

// The collaborators of the commands; each empty one takes the real thing.
struct Deps {
  // Opens the NATS connection (natsconn::Connect).
  std::function<Result<std::unique_ptr<natsconn::Conn>>(const std::string& url)> Dial;
  // An environment variable's value, "" when unset (getenv).
  std::function<std::string(const char* name)> Getenv;
  // The pause between download attempts (the context's own wait when
  // unset).
  context::SleepFunc Sleep;
};

inline constexpr const char* kDefaultNatsURL = "nats://127.0.0.1:4222";

std::unique_ptr<command::Command> NewFilesCommand(Deps deps = {});

// The path a remote-path argument names: "kv://" (lower case only) is
// dropped once. Errors: "remote path is required", "remote path is
// required (kv:// with no path)", "remote path must not start with \"/\"".
Result<std::string> parseRemotePath(std::string_view arg);
// A list prefix: "kv://" dropped once; "prefix must not start with \"/\"".
Result<std::string> parseListPrefix(std::string_view arg);
// key=value items (the key not empty; the value may be empty or hold
// "="); a later key replaces an earlier one. "invalid --tag %q (want
// key=value)".
Result<std::map<std::string, std::string>> parseTagFlags(const std::vector<std::string>& items);

}  // namespace zeltra::cli::files
