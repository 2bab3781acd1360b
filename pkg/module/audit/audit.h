// The record of one capability call of an extension module, and where such
// records go. The test runner writes them as JSON lines; the run road
// records none.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::module::audit {

struct Entry {
  // When the call started (a refused call: when it was refused), in UTC.
  timeutil::Time Timestamp;
  std::string Module;
  std::string Version;
  std::string Capability;
  // The operation asked for; "denied" for a refused call.
  std::string Operation;
  // The call ran and returned no error.
  bool Success = false;
  // Wall time of the call; 0 for a refused call.
  std::chrono::nanoseconds Duration{0};
  // A refused call: {"requested_operation": <operation>}; none for a call
  // that ran.
  std::optional<std::map<std::string, std::string>> Details;
};

// Receives one entry per call, on the calling thread. An auditor used from
// several threads serialises its own output.
class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual void Emit(const context::Context& ctx, const Entry& entry) = 0;
};

// Records nothing.
class NoopAuditor final : public Auditor {
 public:
  void Emit(const context::Context&, const Entry&) override {}
};

inline std::shared_ptr<Auditor> NewNoopAuditor() { return std::make_shared<NoopAuditor>(); }

}  // namespace zeltra::module::audit
