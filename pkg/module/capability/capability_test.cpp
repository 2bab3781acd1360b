/*
 * Tests how a manifest becomes capability objects and grants, and how the invoker enforces and
 * records them. WithCapabilities supplies a manifest with a fixed name and version, which the
 * registry and audit checks later expect. RecordingAuditor stores the entries it receives, so the
 * invoker test can compare what a call returned, whether it ran and what was recorded.
 */
#include "pkg/module/capability/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/module/capability/objects.h"

namespace zeltra::module::capability {
namespace {

using ::testing::ElementsAre;

// Keeps a copy of each entry, in the order of the calls, so that the newest one is at the back.
class RecordingAuditor final : public audit::Auditor {
 public:
  void Emit(const context::Context&, const audit::Entry& e) override { entries.push_back(e); }
  std::vector<audit::Entry> entries;
};

manifest::Manifest WithCapabilities(std::map<std::string, manifest::CapabilityConfig> caps) {
  manifest::Manifest m;
  m.Name = "acme/hello";
  m.Version = "1.2.0";
  m.Capabilities = std::move(caps);
  return m;
}

TEST(Build, OneObjectPerDeclaredCapability) {
  auto m = WithCapabilities({{"kv", {}},
                             {"log", {}},
                             {"exec", {}},
                             {"fs.read", {}},
                             {"fs.write", {}},
                             {"http.get", {}},
                             {"http.post", {}},
                             {"secrets.read", {}},
                             {"secrets.write", {}}});
  // The hosts are all absent here, and each capability must still be built: a missing host is no
  // construction error.
  auto caps = BuildCapabilities(&m, {});
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  std::map<std::string, std::string> kinds;
  for (const auto& [name, obj] : *caps) kinds[name] = std::string(obj->TypeName());
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"kv", "capability.KV"},
                                                       {"log", "capability.Log"},
                                                       {"exec", "capability.Exec"},
                                                       {"fs.read", "capability.FSRead"},
                                                       {"fs.write", "capability.FSWrite"},
                                                       {"http.get", "capability.HTTPCap"},
                                                       {"http.post", "capability.HTTPCap"},
                                                       {"secrets.read", "capability.SecretsRead"},
                                                       {"secrets.write", "capability.SecretsWrite"}}));
  // Both HTTP capabilities report the same type name, so only the method shows that http.post was
  // not built as a GET.
  EXPECT_EQ(std::dynamic_pointer_cast<HTTPCap>(caps->at("http.post"))->Method(), "POST");

  // Every build makes new objects: a store starts empty.
  auto again = BuildCapabilities(&m, {});
  ASSERT_TRUE(again.ok());
  // An Error converts to true when it holds one, so ASSERT_FALSE means that Set succeeded. The key
  // goes into the first build's store, and the second must still be empty.
  ASSERT_FALSE(std::dynamic_pointer_cast<KV>(caps->at("kv"))->Set("k", "v"));
  EXPECT_EQ(std::dynamic_pointer_cast<KV>(again->at("kv"))->Len(), 0u);

  auto empty = WithCapabilities({});
  auto none = BuildCapabilities(&empty, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(BuildCapabilities(nullptr, {}).error().Message(), "capability: nil manifest");
  // The valid kv entry does not save the build: one unknown name makes the whole result an error.
  auto unknown = WithCapabilities({{"kv", {}}, {"net", {}}});
  auto u = BuildCapabilities(&unknown, {});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "capability: unknown capability name: \"net\"");
  EXPECT_TRUE(u.error().Is(ErrUnknownCapability));
  // The reversed range b-a makes the constructor fail. Unlike the unknown name above, this error
  // gains a prefix naming the capability, since the constructor's message does not.
  auto badcfg = WithCapabilities({{"fs.read", {.Paths = {"/x/[b-a]"}}}});
  EXPECT_EQ(BuildCapabilities(&badcfg, {}).error().Message(),
            "capability \"fs.read\": capability: invalid allow-path glob \"/x/[b-a]\": invalid character range b-a");
}

TEST(Registry, GrantsWhatTheManifestDeclares) {
  auto m = WithCapabilities({{"log", {}}, {"fs.read", {.Paths = {"/x"}}}});
  auto reg = NewRegistryFromManifest(&m);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->Module(), "acme/hello");
  EXPECT_EQ(reg->Version(), "1.2.0");
  EXPECT_TRUE(reg->Has("fs.read"));
  EXPECT_FALSE(reg->Has("fs.write"));
  // Declared as log, then fs.read, but listed in ascending order.
  EXPECT_THAT(reg->List(), ElementsAre("fs.read", "log"));
  auto unknown = WithCapabilities({{"net", {}}});
  EXPECT_TRUE(NewRegistryFromManifest(&unknown).error().Is(ErrUnknownCapability));
  EXPECT_EQ(NewRegistryFromManifest(nullptr).error().Message(), "capability: nil manifest");
}

TEST(Invoker, ChecksEveryCallAndRecordsOneEntry) {
  static const Error kBoom = Error::New("boom");
  auto m = WithCapabilities({{"kv", {}}});
  auto reg = NewRegistryFromManifest(&m);
  ASSERT_TRUE(reg.ok());
  auto auditor = std::make_shared<RecordingAuditor>();
  auto inv = NewInvoker(std::make_shared<Registry>(*reg), auditor);
  // Both callbacks count their runs here, which is how the test tells a refused call from one that
  // ran and failed.
  int ran = 0;
  auto ok = [&](const context::Context&) -> Error {
    ++ran;
    return {};
  };
  auto fails = [&](const context::Context&) -> Error {
    ++ran;
    return kBoom;
  };
  struct Case {
    std::string capability, operation;
    std::function<Error(const context::Context&)> call;
    std::string error;
    bool runs;
  } cases[] = {
      {"kv", "get", ok, "", true},
      {"kv", "set", fails, "boom", true},
      {"fs.read", "read", ok, "capability: not granted to this module: \"fs.read\"", false},
  };
  for (const Case& c : cases) {
    // The counter and the entry list grow across the cases, so each case compares against the
    // values from before its own call.
    int before = ran;
    size_t entries = auditor->entries.size();
    Error err = inv->Invoke(context::Context(), c.capability, c.operation, c.call);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.operation;
    EXPECT_EQ(ran - before, c.runs ? 1 : 0) << c.operation;
    // Fatal, because the next step reads the last entry, and back() on an empty vector is
    // undefined behaviour.
    ASSERT_EQ(auditor->entries.size(), entries + 1) << c.operation;
    const audit::Entry& e = auditor->entries.back();
    EXPECT_EQ(e.Module, "acme/hello");
    EXPECT_EQ(e.Version, "1.2.0");
    EXPECT_EQ(e.Capability, c.capability);
    EXPECT_EQ(e.Timestamp.zone(), timeutil::Time::Zone::UTC);
    if (c.runs) {
      EXPECT_EQ(e.Operation, c.operation);
      // The failing set call separates running from succeeding: its entry keeps the operation name
      // set but has Success false.
      EXPECT_EQ(e.Success, c.error.empty());
      EXPECT_FALSE(e.Details.has_value());
    } else {
      EXPECT_EQ(e.Operation, "denied");
      EXPECT_FALSE(e.Success);
      EXPECT_EQ(e.Duration.count(), 0);
      ASSERT_TRUE(e.Details.has_value());
      // The literal "read" fits because the fs.read case is the only one refused. The requested
      // operation survives here, since Operation itself says denied.
      EXPECT_EQ(*e.Details, (std::map<std::string, std::string>{{"requested_operation", "read"}}));
    }
  }
  // Matching text would not prove that the caller gets the callback's own error back, so identity
  // is checked with Is as well.
  EXPECT_TRUE(inv->Invoke(context::Context(), "kv", "set", fails).Is(kBoom));

  // No registry: nothing is granted, and the entries name no module.
  auto bare = NewInvoker(nullptr, auditor);
  // This invoker shares the earlier auditor, so the refusal is again the last entry. Even kv,
  // granted above, is refused without a registry.
  Error refused = bare->Invoke(context::Context(), "kv", "get", ok);
  EXPECT_TRUE(refused.Is(ErrNotGranted));
  EXPECT_EQ(auditor->entries.back().Module, "");
  EXPECT_EQ(auditor->entries.back().Operation, "denied");
  // No auditor: calls still run.
  int before = ran;
  // False means no error came back. The run count below confirms that the callback was really
  // reached, since an invoker without an auditor leaves no entry to inspect.
  EXPECT_FALSE(NewInvoker(std::make_shared<Registry>(*reg), nullptr)->Invoke(context::Context(), "kv", "get", ok));
  EXPECT_EQ(ran, before + 1);
}

}  // namespace
}  // namespace zeltra::module::capability
