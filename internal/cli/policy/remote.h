// list, show, compliance and violations: one page or one record from
// PolicyService, as a table or as protocol JSON.
#pragma once

#include <functional>
#include <memory>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/policy/policy.h"

namespace zeltra::cli::policy {

struct Remote {
  cpclient::Remote<Client> remote;
  std::function<timeutil::Time()> now;
};

std::unique_ptr<command::Command> NewListCommand(std::shared_ptr<const Remote> r);
std::unique_ptr<command::Command> NewShowCommand(std::shared_ptr<const Remote> r);
std::unique_ptr<command::Command> NewComplianceCommand(std::shared_ptr<const Remote> r);
std::unique_ptr<command::Command> NewViolationsCommand(std::shared_ptr<const Remote> r);

}  // namespace zeltra::cli::policy
