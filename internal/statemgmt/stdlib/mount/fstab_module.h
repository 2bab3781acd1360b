// The module frame of mount and swap, which both keep an fstab entry and a
// live state in step: parse the declaration, check or apply it against the
// host in one pass, and rate drift from one live state and "absent" as
// high. A module hands in its parts as a traits type:
//
//   struct Traits {
//     using Provider = ...;  using Params = ...;
//     static constexpr const char* kName;    // "mount"
//     static constexpr const char* kLive;    // the state whose drift is high besides "absent"
//     static std::vector<std::string> States();
//     static Result<Params> Parse(const Declaration*);
//     static Result<ModuleCheckResult> Check(const Provider&, const Params&);
//     static Result<kit::StepOutcome> Apply(const context::Context&, const Provider&, const Params&);
//     static ModuleDoc Doc();
//   };
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::mount {

template <class Traits>
class FstabModule final : public kit::BuiltinModule {
 public:
  explicit FstabModule(std::shared_ptr<typename Traits::Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return Traits::kName; }
  std::vector<std::string> ValidStates() const override { return Traits::States(); }
  Error Validate(const Declaration* d) const override { return Traits::Parse(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = Traits::Parse(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = Traits::Check(*p_, *p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {*r, {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = Traits::Parse(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return kit::OnePass(sw, [&]() { return Traits::Apply(ctx, *p_, *p); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return Traits::Doc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    if (d && (d->state == Traits::kLive || d->state == "absent")) return statemgmt::DriftSeverity::High;
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  std::shared_ptr<typename Traits::Provider> p_;
};

}  // namespace zeltra::statemgmt::stdlib::mount
