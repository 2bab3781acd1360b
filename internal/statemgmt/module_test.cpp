/*
 * Each registry test builds its own Registry on the stack, so keys registered in one cannot
 * collide with another's and DefaultRegistry stays untouched. Stub modules do no work and merely
 * carry a name, which is how a test can tell which factory produced an instance. The remaining
 * tests pin the severity texts and the pointer identity of ModuleView: a new object when keys are
 * stripped, the same one otherwise.
 */
#include "internal/statemgmt/module.h"

#include <gtest/gtest.h>

#include <thread>

namespace zeltra::statemgmt {
namespace {

class StubModule final : public Module {
 public:
  explicit StubModule(std::string name) : name_(std::move(name)) {}
  ApplyReply Apply(const context::Context&, const Declaration*) override { return {}; }
  CheckReply Check(const context::Context&, const Declaration*) override { return {}; }
  std::string Name() const override { return name_; }
  Result<bool> Test(const context::Context&, const Declaration*) override { return true; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }

 private:
  std::string name_;
};

// The name is captured by value, so the factory stays valid after the argument is gone and can be
// called repeatedly.
Factory StubFactory(std::string name) {
  return [name] { return std::make_unique<StubModule>(name); };
}

TEST(Registry, RegisterErrors) {
  Registry r;
  // An empty name wins over a null factory and is returned unwrapped.
  EXPECT_EQ(r.Register("", nullptr), ErrInvalidModuleName);
  EXPECT_EQ(r.Register("", StubFactory("x")), ErrInvalidModuleName);

  Error nil = r.Register("bond", nullptr);
  EXPECT_TRUE(nil.Is(ErrNilModuleFactory));
  EXPECT_EQ(nil.Message(), "statemgmt: nil module factory: \"bond\"");
  EXPECT_FALSE(r.Has("bond"));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here. The
  // refused null factory above must not have taken the key.
  ASSERT_FALSE(r.Register("bond", StubFactory("first")));
  Error dup = r.Register("bond", StubFactory("second"));
  EXPECT_TRUE(dup.Is(ErrModuleAlreadyRegistered));
  EXPECT_EQ(dup.Message(), "statemgmt: module already registered: \"bond\"");
  // The name shows that the refused duplicate did not replace the stored factory.
  EXPECT_EQ((*r.Get("bond"))->Name(), "first");
}

TEST(Registry, GetMakesAFreshModuleEachTime) {
  Registry r;
  ASSERT_FALSE(r.Register("vlan", StubFactory("vlan")));
  auto a = r.Get("vlan");
  auto b = r.Get("vlan");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both modules are still alive here, so different addresses prove two instances rather than
  // reused memory.
  EXPECT_NE(a->get(), b->get());

  auto missing = r.Get("pkgx");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrModuleNotFound));
  EXPECT_EQ(missing.error().Message(), "statemgmt: module not found: \"pkgx\"");
}

TEST(Registry, ListSortedAndHas) {
  Registry r;
  EXPECT_TRUE(r.List().empty());
  for (const char* n : {"vlan", "bond", "x509"}) ASSERT_FALSE(r.Register(n, StubFactory(n)));
  EXPECT_EQ(r.List(), (std::vector<std::string>{"bond", "vlan", "x509"}));
  EXPECT_TRUE(r.Has("x509"));
  EXPECT_FALSE(r.Has("pki"));
}

TEST(Registry, FactoryMayUseTheRegistry) {
  Registry r;
  ASSERT_FALSE(r.Register("inner", StubFactory("inner")));
  // If Get held a non-recursive lock while calling this factory, the nested Has and Get could
  // deadlock.
  ASSERT_FALSE(r.Register("outer", [&r]() -> std::unique_ptr<Module> {
    EXPECT_TRUE(r.Has("inner"));
    EXPECT_TRUE(r.Get("inner").ok());
    return std::make_unique<StubModule>("outer");
  }));
  EXPECT_TRUE(r.Get("outer").ok());
}

TEST(Registry, ConcurrentRegisterAndGet) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 100; ++i) {
        // Keys never clash: thread 2 at i = 5 makes "m205", and the four threads together cover m0
        // to m399. Every Register must therefore succeed, leaving 400 keys.
        std::string name = "m" + std::to_string(t * 100 + i);
        EXPECT_FALSE(r.Register(name, StubFactory(name)));
        EXPECT_TRUE(r.Get(name).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.List().size(), 400u);
}

TEST(DriftSeverity, Texts) {
  EXPECT_EQ(ToString(DriftSeverity::None), "none");
  EXPECT_EQ(ToString(DriftSeverity::Low), "low");
  EXPECT_EQ(ToString(DriftSeverity::Medium), "medium");
  EXPECT_EQ(ToString(DriftSeverity::High), "high");
  EXPECT_EQ(ToString(DriftSeverity::Critical), "critical");
  EXPECT_EQ(ToString(static_cast<DriftSeverity>(7)), "DriftSeverity(7)");
}

TEST(ModuleView, StripsOnlyRequisiteKeysAndLeavesTheSourceAlone) {
  auto d = std::make_shared<Declaration>();
  d->id = "file:/etc/motd";
  d->module = "file";
  d->name = "/etc/motd";
  d->state = "present";
  value::List req{value::Value(value::Map{{"package", value::Value("motd")}})};
  d->params = {{"require", value::Value(req)}, {"mode", value::Value("0644")}, {"severity", value::Value("high")}};
  auto view = ModuleView(d);
  ASSERT_NE(view.get(), d.get());
  // Three parameters become two: "severity" is not a requisite key, so it survives beside "mode".
  EXPECT_EQ(view->params.size(), 2u);
  EXPECT_EQ(view->params.count("require"), 0u);
  EXPECT_EQ(view->params.count("severity"), 1u);
  EXPECT_EQ(view->id, d->id);
  EXPECT_EQ(view->state, "present");
  EXPECT_EQ(d->params.count("require"), 1u);

  auto plain = std::make_shared<Declaration>();
  plain->params = {{"mode", value::Value("0644")}};
  // With no requisite key present no copy is made, so the addresses must match, not just the
  // contents.
  EXPECT_EQ(ModuleView(plain).get(), plain.get());
  EXPECT_EQ(ModuleView(nullptr), nullptr);
}

}  // namespace
}  // namespace zeltra::statemgmt
