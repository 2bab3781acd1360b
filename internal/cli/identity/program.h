// What the commands of zeltra-identity share inside the package.
#pragma once

#include <functional>
#include <memory>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/identity/identity.h"

namespace zeltra::cli::identity {

inline constexpr char kPrefix[] = "identity";

struct Program {
  cpclient::Remote<Client> remote;
  std::function<timeutil::Time()> now;
};

// tokens.cpp and ca.cpp.
std::unique_ptr<command::Command> NewToken(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewCA(std::shared_ptr<const Program> p);

}  // namespace zeltra::cli::identity
