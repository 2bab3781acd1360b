// The verification workflow file: YAML with the keys name, parallel,
// timeout, on_failure, max_parallel and steps (each with name, type,
// optional, timeout, retries and config). Unknown keys are ignored and
// absent ones take the zero value; durations are texts such as 300ms,
// 1.5h or 2h45m.
#pragma once

#include <string>

#include "internal/gitops/verification/verification.h"
#include "pkg/errors/errors.h"

namespace zeltra::gitops::verification {

// Reads and decodes the file; checks no names, kinds, retries or config.
// Errors, each wrapping its cause: "read %s: %w", "parse %s: %w",
// "workflow timeout %q: %w", "step[%d] %s timeout %q: %w".
errors::Result<Workflow> LoadWorkflow(const std::string& path);

}  // namespace zeltra::gitops::verification
