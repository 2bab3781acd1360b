// The command tree of zeltra-runbook: list, execute, status,
// list-executions, audit and test, with an in-memory execution store.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/runbook/executor.h"
#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::runbook {

using ExecutionPtr = std::shared_ptr<::zeltra::runbook::Execution>;

// "zeltra-runbook: execution engine not configured".
extern const Error ErrEngineNotConfigured;

class ExecutionStore {
 public:
  virtual ~ExecutionStore() = default;
  virtual Result<ExecutionPtr> Get(const context::Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<ExecutionPtr>> List(const context::Context& ctx) = 0;
  virtual Error Save(const context::Context& ctx, ExecutionPtr e) = 0;
};

// Keeps the records themselves (not copies) for the life of the process,
// listed in the order of their first save.
class MemoryExecutionStore final : public ExecutionStore {
 public:
  Result<ExecutionPtr> Get(const context::Context& ctx, const std::string& id) override;
  Result<std::vector<ExecutionPtr>> List(const context::Context& ctx) override;
  // "execution has no ID" for a missing record or an empty ID.
  Error Save(const context::Context& ctx, ExecutionPtr e) override;

 private:
  std::mutex mu_;
  std::map<std::string, ExecutionPtr> byID_;
  std::vector<std::string> order_;
};

std::shared_ptr<MemoryExecutionStore> NewMemoryExecutionStore();

struct Deps {
  std::shared_ptr<::zeltra::runbook::Executor> Executor;  // may be unset
  std::shared_ptr<ExecutionStore> Store;                  // may be unset
  // Store, or a new empty memory store when unset.
  std::shared_ptr<ExecutionStore> store() const;
};

// The root command. An unset store is replaced by one memory store shared
// by every subcommand. The tree prints no errors or usage itself.
std::unique_ptr<command::Command> NewCommand(std::shared_ptr<::zeltra::runbook::Executor> executor,
                                             std::shared_ptr<ExecutionStore> store);

// The report of one execution, as execute and status print it.
void printExecution(std::ostream& out, const ::zeltra::runbook::Execution& e);

// The program's tree: a step-type table with the built-in types and no
// collaborators, a default executor and a memory store.
std::unique_ptr<command::Command> NewCommand();

}  // namespace zeltra::cli::runbook
