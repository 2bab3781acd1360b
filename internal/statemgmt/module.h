// The contract between the engine and resource modules, and the
// resource-module table (Registry) that maps a state-file module key to
// the factory of its module.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/types.h"
#include "pkg/byname/byname.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt {

// What Check found: whether the host matches, and why not ("; "-joined).
struct ModuleCheckResult {
  bool matches = false;
  std::string diff;
};

// What Apply did.
struct StateResult {
  bool success = false;
  bool changed = false;
  std::string diff;
  std::string comment;
  std::chrono::nanoseconds duration{0};
};

// A module call's answer: a result, an error, or both (a failed Apply may
// still report its duration and what it did before failing).
template <class T>
struct Reply {
  std::optional<T> result;
  Error error;
};
using CheckReply = Reply<ModuleCheckResult>;
using ApplyReply = Reply<StateResult>;

enum class DriftSeverity : int { None = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };
// "none" ... "critical", "DriftSeverity(%d)" for other values.
std::string ToString(DriftSeverity s);

struct StateDoc {
  std::string name;
  std::string desc;
};
struct ParamDoc {
  std::string name;
  std::string type;
  bool required = false;
  std::string default_value;
  std::string desc;
};
struct ModuleExample {
  std::string title;
  std::string desc;
  std::string yaml;
};
struct ModuleDoc {
  std::string summary;
  std::string category;
  std::vector<StateDoc> states;
  std::vector<ParamDoc> params;
  std::vector<ModuleExample> examples;
  std::vector<std::string> notes;
};

// A resource module. Instances live for one declaration and keep no state
// between calls. The declaration handed in is the module's view (no
// requisite keys); it may be null, which modules refuse.
class Module {
 public:
  virtual ~Module() = default;
  // Make the host match; called only when Check did not report a match
  // (or, by a compensating run, without any Check).
  virtual ApplyReply Apply(const context::Context& ctx, const Declaration* decl) = 0;
  // Inspect the host without changing it.
  virtual CheckReply Check(const context::Context& ctx, const Declaration* decl) = 0;
  // The state-file key.
  virtual std::string Name() const = 0;
  // After Apply: does the host match now?
  virtual Result<bool> Test(const context::Context& ctx, const Declaration* decl) = 0;
  virtual std::vector<std::string> ValidStates() const = 0;
};

// Optional: parameter checks without host access, used by the validator.
class ValidatableModule {
 public:
  virtual ~ValidatableModule() = default;
  virtual Error Validate(const Declaration* decl) const = 0;
};

// Makes a new module instance.
using Factory = std::function<std::unique_ptr<Module>()>;

// "statemgmt: module not found" and friends; registry errors wrap them as
// "<sentinel>: \"key\"" (except an empty name, which is returned as is).
extern const Error ErrModuleNotFound;
extern const Error ErrModuleAlreadyRegistered;
extern const Error ErrNilModuleFactory;
extern const Error ErrInvalidModuleName;

// Module factories by key. Safe for concurrent use; factories run outside
// the lock, so a factory may itself use the registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Error Register(std::string_view name, Factory factory);
  // A new instance on every call.
  Result<std::unique_ptr<Module>> Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Registered keys in byte order.
  std::vector<std::string> List() const;

 private:
  byname::Registry<Factory> factories_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide resource-module table used when a runner, validator or RegisterAll is
// given none. Empty until something registers into it.
Registry& DefaultRegistry();

// The requisite keys, in the order the engine walks them.
inline constexpr std::string_view kRequisiteKeys[] = {
    "require", "require_in", "watch", "watch_in", "prereq", "prereq_in", "onchanges", "onchanges_in",
};
bool IsRequisiteKey(std::string_view key);

// The declaration as a module sees it: without requisite keys. Returns the
// same pointer when there is nothing to strip; never changes `decl`.
std::shared_ptr<const Declaration> ModuleView(const std::shared_ptr<const Declaration>& decl);

}  // namespace zeltra::statemgmt
