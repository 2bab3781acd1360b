// zeltra-audit: the operator's view of the control plane's audit log
// through PolicyService: one page of entries (log), the compliance roll-up
// (report, stats), and the whole filtered log as a file with redaction
// (export).
#pragma once

#include <functional>
#include <memory>

#include "internal/audit/audit.h"
#include "internal/cli/cpclient/cpclient.h"
#include "pkg/command/command.h"
#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/policy.grpc.pb.h"

namespace zeltra::cli::audit {

// The generated client interface (apiv1::PolicyServiceClient).
using Client = zeltrane::core::v1::PolicyService::StubInterface;
using Dial = cpclient::DialFunc<Client>;

struct Deps {
  // Without one, a plaintext gRPC channel to --server.
  audit::Dial Dial;
  // The current time, read once per run; the system clock without one.
  std::function<timeutil::Time()> Now;
};

// The root command "zeltra-audit" with log, report, stats and export.
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

// An audit entry of the protocol in the vocabulary's terms. Texts that the
// parsers refuse give the zero value (severity and enforcement mode
// "unknown", no policy type); the entry is not validated.
::zeltra::audit::AuditEntry ProtoToAuditEntry(const zeltrane::core::v1::AuditEntry& m);

}  // namespace zeltra::cli::audit
