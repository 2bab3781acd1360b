// The built-in runbook step types: noop, fail, wait, command, script,
// state, api, notification and query. Types that reach the outside world
// do so only through the collaborators in Deps; a type whose collaborator
// is missing fails with ErrStepTypeNotConfigured.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/runbook/executor.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::steps {

extern const Error ErrInvalidStepConfig;      // "steps: invalid step config"
extern const Error ErrStepTypeNotConfigured;  // "steps: step type not configured"

// A command to start. Collaborators receive the arguments as an argv
// list; nothing here joins them into shell text.
struct CommandRequest {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string WorkingDir;
  std::string Stdin;
  std::chrono::nanoseconds Timeout{0};  // zero: none
};

struct CommandResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // An error only when the command did not run at all.
  virtual Result<CommandResult> Run(const context::Context& ctx, const CommandRequest& req) = 0;
};

struct StateRequest {
  std::string Source;  // a state file of declarations
};

struct StateResult {
  int64_t Changed = 0;
  int64_t Failed = 0;
  std::string Summary;
};

class StateApplier {
 public:
  virtual ~StateApplier() = default;
  virtual Result<StateResult> Apply(const context::Context& ctx, const StateRequest& req) = 0;
};

struct Notification {
  std::string Channel;
  std::string Message;
  std::string Severity;
  value::Map Fields;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const context::Context& ctx, const Notification& n) = 0;
};

class Querier {
 public:
  virtual ~Querier() = default;
  // Arguments are bound as parameters, never spliced into the query text.
  virtual Result<std::vector<value::Map>> Query(const context::Context& ctx, const std::string& query,
                                                const std::vector<value::Value>& args) = 0;
};

// The api step's collaborator: the suite's HTTP client, whose NewClient()
// is used when Deps leaves it out (no overall time-out of its own, the
// request's context bounds it).
using HTTPClient = httpclient::Client;

struct Deps {
  std::shared_ptr<CommandRunner> Command;
  std::shared_ptr<StateApplier> State;
  std::shared_ptr<HTTPClient> HTTP;
  std::shared_ptr<steps::Notifier> Notifier;
  std::shared_ptr<steps::Querier> Querier;
  timeutil::ClockFunc Clock;
  context::SleepFunc Sleep;
};

// Registers the nine types; the seven that use Deps get a copy of it.
Error RegisterAll(runbook::Registry& reg, const Deps& deps);

// Configuration readers (pkg/value/field with the setting wording);
// failures wrap ErrInvalidStepConfig.
Result<std::string> cfgString(const value::Map& cfg, const std::string& key);
Result<std::optional<std::vector<std::string>>> cfgStringSlice(const value::Map& cfg, const std::string& key);
Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const value::Map& cfg,
                                                                        const std::string& key);
Result<std::chrono::nanoseconds> cfgDurationOpt(const value::Map& cfg, const std::string& key);

// "Content-Type" for "content-type": first letter and every letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace zeltra::steps
