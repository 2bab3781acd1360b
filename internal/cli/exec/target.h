// Target expressions of `zeltractl exec`: clauses joined by AND, each
// selecting agents by id, by a host-name glob or by one label, turned into
// the protocol's Target message. Constructs the message cannot carry
// (parentheses, OR, NOT, id globs, built-in fields) are refused with
// ErrUnsupportedTarget rather than read as label clauses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "zeltrane/core/v1/common.pb.h"

namespace zeltra::cli::exec {

extern const Error ErrUnsupportedTarget;

// No target (and no error) for an expression that is blank.
Result<std::optional<zeltrane::core::v1::Target>> ParseTarget(std::string_view expression);

// The clauses between ANDs of a trimmed expression, each re-joined with
// single blanks.
Result<std::vector<std::string>> splitAnd(std::string_view expression);

}  // namespace zeltra::cli::exec
