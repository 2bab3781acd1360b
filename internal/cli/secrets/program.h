// What the commands of zeltra-secrets share inside the package.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/secrets/secrets.h"

namespace zeltra::cli::secrets {

inline constexpr char kPrefix[] = "secrets";
// An optional value that is not there, in a table cell.
inline constexpr char kNone[] = "\u2014";

struct Program {
  cpclient::Remote<Client> remote;
};

// The groups of leases.cpp and transit.cpp.
std::unique_ptr<command::Command> NewLeases(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewTransit(std::shared_ptr<const Program> p);

// A timestamp as the tables show it: "—" when absent or zero.
std::string FormatTS(bool present, const google::protobuf::Timestamp& ts);

}  // namespace zeltra::cli::secrets
