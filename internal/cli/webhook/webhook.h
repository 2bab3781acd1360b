// The command tree of zeltra-webhook: outbound webhook subscriptions in a
// local SQLite store (list, create, show, delete), their delivery history,
// and a signed test delivery. Every command opens the store named by its
// --store flag, does one thing, prints the result as text or JSON, and
// closes the store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webhook/outbound/dispatcher.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::cli::webhook {

inline constexpr const char* kDefaultStore = "./.zeltra-webhook.db";
// Where create finds the signing secret when no flag gives one.
inline constexpr const char* kSecretEnv = "ZELTRA_WEBHOOK_SECRET";

// The collaborators of the commands; each empty one takes the real thing.
struct Deps {
  // A new identifier: a random UUID (version 4).
  std::function<std::string()> IDGen;
  // The current time: the system clock.
  std::function<timeutil::Time()> Now;
  // Sends test deliveries: an HTTP dispatcher whose client gives up after
  // 30 s overall, with no default time limit of its own.
  std::shared_ptr<zeltra::webhook::outbound::Dispatcher> Dispatcher;
  // An environment variable's value, "" when unset (getenv).
  std::function<std::string(const char* name)> Getenv;
};

std::unique_ptr<command::Command> NewCommand(Deps deps = {});

// The --events list: the text trimmed, split at ",", each item trimmed,
// empty items dropped.
std::vector<std::string> splitCSV(std::string_view text);

// The --headers map: entries split at "," and trimmed, empty ones skipped;
// an entry is name=value split at the first "=", both trimmed, a later name
// replacing an earlier one. Errors: "invalid --headers entry %q (want k=v)"
// (no "=", or "=" first or last), "invalid --headers entry %q: %w" (a name
// that is no HTTP token, CR, LF or NUL in the value, or a header the
// HTTP client sets itself).
Result<std::map<std::string, std::string>> parseHeaderCSV(std::string_view text);

}  // namespace zeltra::cli::webhook
