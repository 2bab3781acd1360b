// zeltra-events: the operator's command line for the control plane's event
// bus through EventService: list, get, emit, the event types and counts,
// and the streams subscribe, watch and replay.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/event.grpc.pb.h"

namespace zeltra::cli::events {

// The generated client interface (apiv1::EventServiceClient).
using Client = zeltrane::core::v1::EventService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  events::Dial Dial;
  // The current time; the system clock without one.
  std::function<timeutil::Time()> Now;
};

// The root command "zeltra-events". Its stream commands end cleanly when
// their context is cancelled, so the program runs them under a signal
// context (cli::ExecuteOptions::SignalContext).
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

// ---- the helpers the commands share, exposed for their tests ----

// "debug", "info", "warn", "error", "critical"; "unknown" for 0 and any
// number outside the enumeration.
std::string SeverityName(zeltrane::core::v1::EventSeverity s);

// Trimmed and lower-cased: "" is unspecified (0), "debug", "info", "warn"
// or "warning", "error", "critical" or "fatal"; otherwise "invalid
// severity %q (want debug|info|warn|error|critical)" quoting the text as
// typed.
Result<zeltrane::core::v1::EventSeverity> SeverityFromName(std::string_view name);

// --data: inline JSON or "@file"; none for empty text or JSON null.
// "read --data file %q: %w", "parse --data JSON: %w" (also for JSON that
// is not an object).
Result<std::optional<google::protobuf::Struct>> ParseDataFlag(const std::string& text);

// The structural filter of list, subscribe, watch and replay; none when
// every input is empty, so the request carries no filter at all. Since and
// until are read against `now()` (each its own reading). Errors: "--type
// and --category are mutually exclusive", the tag and severity errors,
// "--since: %w", "--until: %w".
struct FilterInput {
  std::string type, category, source, min_severity, since, until, correlation_id;
  std::vector<std::string> tags;
};
Result<std::optional<zeltrane::core::v1::EventFilter>> BuildEventFilter(const FilterInput& in,
                                                                        const std::function<timeutil::Time()>& now);

// "—" without tags; else key=value pairs sorted by key, joined by ",".
std::string FormatTagsCompact(const google::protobuf::Map<std::string, std::string>& tags);

// One event as a fixed-layout line: time, severity, type, source, tags
// ("%s  %-8s  %-30s  %-20s  %s\n"); none gives the empty event's line.
std::string CompactLine(const zeltrane::core::v1::Event* event);

}  // namespace zeltra::cli::events
