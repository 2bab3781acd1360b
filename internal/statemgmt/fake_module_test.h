// A scriptable module and a recording observer for runner and saga tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/testing/decl.h"

namespace zeltra::statemgmt::testing {

// What the fake does for one declaration name.
struct Script {
  bool check_absent = false;  // Check returns no result and no error
  bool matches = false;
  // Takes precedence over check_absent and matches when several are set.
  Error check_error;
  bool changed = true;
  Error apply_error;
  bool test_value = true;
  Error test_error;
};

// Shared by every instance the factory makes.
struct World {
  // The module looks names up with operator[], so an unscripted name gets a default Script: Check
  // differs, Apply reports a change, Test returns true.
  std::map<std::string, Script> scripts;  // by declaration name
  // Note appends once to calls, seen_params and contexts, so one index describes the same call in
  // all three.
  std::vector<std::string> calls;         // "Check name", "Apply name", "Test name"
  std::vector<std::vector<std::string>> seen_params;  // keys of each declaration handed in
  std::vector<context::Context> contexts;  // each call's context
  // Raised by the FakeModule constructor, which lets a test count how often the factory ran.
  int instances = 0;
};

// Keeps no results of its own: each call reads its Script from the shared World, so a test may
// change a script between two calls and the second one sees it.
class FakeModule final : public Module {
 public:
  FakeModule(std::string name, std::shared_ptr<World> w) : name_(std::move(name)), w_(std::move(w)) { ++w_->instances; }
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    Note("Check", ctx, d);
    const Script& s = w_->scripts[d->name];
    if (s.check_error) return {std::nullopt, s.check_error};
    if (s.check_absent) return {};
    // The diff is empty exactly when the script says the state matches.
    return {ModuleCheckResult{s.matches, s.matches ? "" : "differs"}, {}};
  }
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    Note("Apply", ctx, d);
    const Script& s = w_->scripts[d->name];
    // A failing Apply still hands back a default StateResult next to the error.
    if (s.apply_error) return {StateResult{}, s.apply_error};
    return {StateResult{true, s.changed, "did", s.changed ? "applied" : "already converged", {}}, {}};
  }
  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    Note("Test", ctx, d);
    const Script& s = w_->scripts[d->name];
    if (s.test_error) return s.test_error;
    return s.test_value;
  }
  std::string Name() const override { return name_; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }

 private:
  // Runs before the script is consulted, so calls that end in an error are recorded too. Only
  // parameter keys are kept, not their values, and d must not be null.
  void Note(const char* op, const context::Context& ctx, const Declaration* d) {
    w_->calls.push_back(std::string(op) + " " + d->name);
    std::vector<std::string> keys;
    for (const auto& [k, _] : d->params) keys.push_back(k);
    w_->seen_params.push_back(keys);
    w_->contexts.push_back(ctx);
  }
  std::string name_;
  std::shared_ptr<World> w_;
};

// The factory captures the shared pointer by value, so the World lives as long as the registered
// factory or a module made by it. The key doubles as the Name each module reports.
inline std::shared_ptr<Registry> FakeRegistry(const std::shared_ptr<World>& w, const std::string& key = "fake") {
  auto r = NewRegistry();
  (void)r->Register(key, [w, key] { return std::make_unique<FakeModule>(key, w); });
  return r;
}

// Flattens callbacks into lines of text in arrival order, so a test can compare a run with one
// expected list.
class RecordingObserver final : public RunObserver {
 public:
  std::vector<std::string> events;
  void Change(const context::Context&, const Declaration& d, const StateResult&) override { Add("Change", d.id); }
  void Done(const context::Context&, const DeclarationResult& r) override {
    Add("Done", r.decl_id + " " + ToString(r.outcome));
  }
  void Drift(const context::Context&, const Declaration& d, const ModuleCheckResult&) override { Add("Drift", d.id); }
  void Skip(const context::Context&, const Declaration& d, const Error& e) override {
    Add("Skip", d.id + " (" + e.Message() + ")");
  }
  void Start(const context::Context&, const Declaration& d) override {
    // The suffix reveals whether the declaration passed to Start still carries its require
    // parameter.
    Add("Start", d.id + (d.params.count("require") ? " +require" : ""));
  }

 private:
  void Add(const char* what, const std::string& s) { events.push_back(std::string(what) + " " + s); }
};

inline DeclarationPtr FakeDecl(const std::string& name, const std::string& module = "fake", value::Map params = {}) {
  return Decl(module, name).State("present").Params(params).Ptr();
}

}  // namespace zeltra::statemgmt::testing
