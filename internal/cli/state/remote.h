// The remote half of `zeltractl state`: apply, check, drift, history, show
// and rollback against the control plane's StateService. The group command
// made here also carries the local compile and vars commands.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/state.grpc.pb.h"

namespace zeltra::cli::state {

using Client = zeltrane::core::v1::StateService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

// The group command (apply, check, drift, compile, vars, history, show,
// rollback); without a dial, a plaintext gRPC channel to --server.
std::unique_ptr<command::Command> NewCommand(Dial dial = nullptr);

// Yields the next ApplyState event: true with *out set, false at the normal
// end of the stream, or the error that ended it.
using ApplyRecv = std::function<Result<bool>(zeltrane::core::v1::ApplyStateResponse* out)>;

// Prints every event as it arrives. Fails with "apply: run %s failed" or
// "apply: run %s cancelled" when the last terminal says so, with "apply:
// stream ended without a terminal event" when none arrived, and with
// "apply: stream recv: %w" on a receive error.
Error drainApplyStream(const ApplyRecv& recv, std::ostream& out, const std::string& format);

// "" -> no bound; a duration back from `now`; or an RFC 3339 instant.
Result<std::optional<timeutil::Time>> parseTimeBound(const std::string& text, const timeutil::Time& now);

// "2025-03-01 14:05:09 UTC", "(none)" for an unset or zero instant.
std::string formatTimestamp(const google::protobuf::Timestamp* ts);
// "250ms", "1m1.5s"; "—" when either end is unset.
std::string formatDuration(const google::protobuf::Timestamp* start, const google::protobuf::Timestamp* end);

}  // namespace zeltra::cli::state
