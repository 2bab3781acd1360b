// eval and validate: one policy source file loaded into an engine made for
// the run (policy ID "cli-eval", its name the file's base name, category
// custom, severity high, mode audit) and evaluated in-process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/audit.h"
#include "internal/cli/groups.h"
#include "internal/policy/engine.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::policy {

inline constexpr char kTransientID[] = "cli-eval";

// The policy type of a source file: `type_flag` when given ("--type %q is
// not opa|cel|builtin" unless it names one, trimmed and in any case);
// otherwise the extension after the last "/" (.rego, .cel, .json in any
// case), else "cannot infer policy type from %q; pass --type
// opa|cel|builtin" quoting the base name.
Result<audit::PolicyType> DetectType(std::string_view path, std::string_view type_flag);

// The --input document: a JSON object with resource, action, user, context
// and timestamp (RFC 3339), keys in any case, others ignored; null is an
// empty input. An absent or zero timestamp stays zero. Errors name the
// offending key ("\"timestamp\": want an RFC 3339 string, got number").
Result<::zeltra::policy::EvaluationInput> ParseLocalInput(std::string_view text);

// `eval -o json`: the result on one line with the field names as keys,
// null for absent lists, the duration in nanoseconds, <, > and & escaped.
Result<std::string> ResultJSON(const ::zeltra::policy::EvaluationResult& r);
// `eval -o table`: "ALLOW  (policy <name>, <duration>)" or DENY, then a
// line per violation and per warning.
std::string ResultText(const ::zeltra::policy::EvaluationResult& r);

// What validate makes of its evaluation: no error only when it succeeded
// (whatever the verdict); "invalid: %w" for a fault of the policy; any
// other failure, a limit of the evaluation (deadline, memory, cost)
// included, as "evaluation failed: %w", never as valid.
Error ValidationVerdict(const Result<::zeltra::policy::EvaluationResult>& r);

std::unique_ptr<command::Command> NewEvalCommand(std::shared_ptr<const GroupGlobals> globals);
std::unique_ptr<command::Command> NewValidateCommand();

}  // namespace zeltra::cli::policy
