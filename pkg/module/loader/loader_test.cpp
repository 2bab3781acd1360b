// The loader over real archives: packed module directories, signatures by
// keys that openssl makes, and the Starlark runtime with the flat
// built-ins.
#include "pkg/module/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/fsutil/fsutil.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/module/verify/keys.h"
#include "pkg/module/verify/trust.h"
#include "pkg/process/process.h"
#include "pkg/zip/testing.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::loader {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace rt = ::zeltra::module::runtime::starlark;

// Declares kv, which kMain uses, and exec, which it does not, so a test can refuse exec and still
// expect the script to run. The type matches the name Cfg binds the runtime to.
constexpr std::string_view kManifest =
    "name: acme/hello\n"
    "version: 1.0.0\n"
    "type: starlark\n"
    "entrypoint: main.star\n"
    "capabilities:\n"
    "  kv: {}\n"
    "  exec:\n"
    "    commands: [ls]\n";

// Keeps one string for each event: the bare phase name when it passed, or the phase, a colon and
// the message when it failed. A whole load can then be compared as a list.
class Events final : public LoadObserver {
 public:
  void OnLoadEvent(const LoadEvent& e) override { seen.push_back(e.Err ? e.Phase + ": " + e.Err.Message() : e.Phase); }
  std::vector<std::string> seen;
};

// Refuses what it is told to.
class Policy final : public PolicyChecker {
 public:
  Result<PolicyResult> CheckManifest(const context::Context&, const manifest::Manifest& m) override {
    // An error stands for a hook that cannot answer, which is a different outcome from a refusal,
    // and it wins over allow_manifest.
    if (fail_manifest) return Error::New("policy engine down");
    return PolicyResult{allow_manifest, allow_manifest ? "ok" : "module " + m.Name + " is not approved"};
  }
  Result<CapabilityDecision> CheckCapability(const context::Context&, const std::string&, const std::string& name,
                                             const manifest::CapabilityConfig&) override {
    // Tested before the refusal, so a name set in both fields gives the error.
    if (name == fail_capability) return Error::New("no answer");
    if (name == refuse) return CapabilityDecision{false, "not here"};
    return CapabilityDecision{true, "fine"};
  }
  bool allow_manifest = true;
  bool fail_manifest = false;
  std::string refuse;
  std::string fail_capability;
};

// Gives each test a temporary directory, a way to pack modules into it, and a configuration whose
// events land in the fixture. Loaders made from Cfg share one Events object, so a test clears it
// before it looks at the next load.
class LoaderTest : public ::testing::Test {
 protected:
  // Packs a module directory with this entry script into <name>.zip.
  std::string Pack(const std::string& name, std::string_view src, std::string_view man = kManifest,
                   const std::string& manifest_at = "manifest.yaml") {
    // The place of the manifest can be changed, which lets a test pack a module that has none at
    // its root.
    tmp.WriteFile(name + "/" + manifest_at, man);
    tmp.WriteFile(name + "/main.star", src);
    std::string zip = tmp.Join(name + ".zip");
    // PackDir returns an Error, which is true when set, so false means the archive was written.
    EXPECT_FALSE(manifest::PackDir(tmp.Join(name), zip));
    return zip;
  }

  // Each call makes a fresh registry but passes on the same observer. Verifier, Policy and Cache
  // stay unset, so a load from this configuration needs SkipVerification until a test fills them
  // in.
  Config Cfg() {
    Config c;
    c.Runtimes = NewRuntimeRegistry();
    c.Runtimes->Register("starlark", rt::New({.MaxSteps = 1000000, .Builtins = rt::capbuiltins::Provider}));
    c.Observer = events;
    return c;
  }

  // An Ed25519 key made by openssl, and a verifier trusting its public half.
  verify::PrivateKey Key(const std::string& name, std::shared_ptr<verify::TrustPolicy> trust) {
    // The order matters: the second command derives the public half from the private key file that
    // the first one writes.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"genpkey", "-algorithm", "ed25519", "-out", name + ".pem"},
          std::vector<std::string>{"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"}}) {
      auto r = process::Run(context::Context(), {.path = "openssl", .args = args, .dir = tmp.path()});
      EXPECT_TRUE(r.ok() && r->exit_code == 0) << name;
    }
    // With a null trust policy the key can sign, but no verifier in the test knows it.
    if (trust) {
      EXPECT_TRUE(trust->AddKeyPEM(tmp.ReadFile(name + ".pub")).ok());
    }
    return *verify::ParsePKCS8PrivateKey(*verify::FirstPEMBlock(tmp.ReadFile(name + ".pem")));
  }

  testsupport::TempDir tmp;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

// Stores the input number as a string and reads it back, so an output of "3" for the number 3
// shows that the kv capability really reached the script.
const std::string kMain = "def main(input):\n  kv_set('n', str(input.get('n', 0)))\n  return {'n': kv_get('n')[0]}\n";

TEST_F(LoaderTest, UnsignedModuleRunsWhenVerificationIsSkipped) {
  std::string zip = Pack("hello", kMain);
  auto loader = New(Cfg());
  auto res = loader->Load(context::Context(), zip, {.SkipVerification = true});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // All seven phases report, though verification was skipped and there is no policy: a skipped
  // phase still counts as passed.
  EXPECT_THAT(events->seen, ElementsAre("parse", "verify", "policy", "capability_policy", "capability_lock",
                                        "runtime_init", "register"));
  EXPECT_EQ(res->Manifest.Name, "acme/hello");
  EXPECT_TRUE(res->Policy.Allowed);
  // Neither SkipPolicy nor a hook is set here, and the missing hook alone gives "skipped".
  EXPECT_EQ(res->Policy.Detail, "skipped");
  // Skipping does not mark the archive as verified, so a caller can still tell that nobody checked
  // it.
  EXPECT_FALSE(res->Verification.Verified);
  EXPECT_FALSE(res->Verification.Cached);
  EXPECT_EQ(res->Verification.Hash.rfind("sha256:", 0), 0u);
  // The prefix has 7 characters and the digest 64, which makes 71.
  EXPECT_EQ(res->Verification.Hash.size(), 71u);
  // In ascending order, not in the order of the manifest, which names kv first.
  EXPECT_THAT(res->RegisteredCapabilities, ElementsAre("exec", "kv"));
  EXPECT_THAT(res->DeniedCapabilities, IsEmpty());
  auto out = loader->Execute(context::Context(), &*res, {{"n", value::Value(3)}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The number 3 went in and the string "3" comes out, because the script applies str before
  // storing it.
  EXPECT_EQ(out->Output.at("n"), value::Value("3"));
  EXPECT_EQ(loader->Execute(context::Context(), nullptr, {}).error().Message(), "loader: nil load result / runtime");

  auto once = loader->LoadAndExecute(context::Context(), zip, {{"n", value::Value(7)}}, {.SkipVerification = true});
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->Output.at("n"), value::Value("7"));

  // Without the skip, an unsigned archive does not load.
  events->seen.clear();
  // The archive is the one that has just loaded twice, so only the missing skip makes the
  // difference.
  auto unsigned_load = loader->Load(context::Context(), zip, {});
  ASSERT_FALSE(unsigned_load.ok());
  EXPECT_EQ(unsigned_load.error().Message(), "loader: verification failed: missing verifier or signature");
  EXPECT_TRUE(unsigned_load.error().Is(ErrVerificationFailed));
  // The failing phase is the last event; no later phase reports.
  EXPECT_THAT(events->seen, ElementsAre("parse", "verify: loader: verification failed: missing verifier or signature"));
}

TEST_F(LoaderTest, SignedModules) {
  auto trust = verify::NewTrustPolicy();
  verify::PrivateKey key = Key("k1", trust);
  // No trust policy is passed, so this key makes valid signatures that the verifier must still
  // refuse.
  verify::PrivateKey stranger = Key("k2", nullptr);
  std::string zip = Pack("hello", kMain);
  std::string bytes = tmp.ReadFile("hello.zip");
  verify::Signature good = *verify::Sign(bytes, key);
  verify::Signature other = *verify::Sign(bytes, stranger);

  Config cfg = Cfg();
  verify::Verifier v = verify::NewVerifier(trust);
  // The lambda holds its own copy of the verifier, so it does not depend on the local variable.
  cfg.Verifier = [v](std::string_view data, const verify::Signature& sig) { return v.Verify(data, sig); };
  auto loader = New(cfg);
  auto res = loader->Load(context::Context(), zip, {.Signature = good});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->Verification.Verified);
  EXPECT_EQ(res->Verification.KeyID, good.KeyID);
  EXPECT_FALSE(res->Verification.Cached);

  // The signature fits the bytes, and the load fails only because its key is not in the trust
  // policy.
  auto untrusted = loader->Load(context::Context(), zip, {.Signature = other});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().Is(ErrVerificationFailed));
  EXPECT_EQ(untrusted.error().Message(),
            "loader: verification failed: verify: signature key id not trusted: \"" + other.KeyID + "\"");

  // The archive changed after signing.
  tmp.WriteFile("hello/main.star", kMain + "# changed\n");
  // Packs over the same path, so the old signature now meets different bytes. The key is still
  // trusted, which is why the message speaks of the signature and not of the key.
  ASSERT_FALSE(manifest::PackDir(tmp.Join("hello"), zip));
  auto tampered = loader->Load(context::Context(), zip, {.Signature = good});
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().Message(), "loader: verification failed: verify: signature does not match");
  // No cache store: nothing counts as verified from an earlier load.
  EXPECT_FALSE(loader->Load(context::Context(), zip, {}).ok());

  // With a cache store, bytes verified once are verified again from memory.
  tmp.WriteFile("hello/main.star", kMain);
  ASSERT_FALSE(manifest::PackDir(tmp.Join("hello"), zip));
  // The loader only asks whether a store is set and never reads or writes it, so any directory
  // will do.
  cfg.Cache = std::make_shared<cas::Store>(tmp.path());
  // A new loader starts with an empty set of verified hashes; nothing carries over from the first
  // one.
  auto cached_loader = New(cfg);
  ASSERT_TRUE(cached_loader->Load(context::Context(), zip, {.Signature = good}).ok());
  // No signature is given: the hash of the same bytes, remembered from the load before, is enough.
  auto again = cached_loader->Load(context::Context(), zip, {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->Verification.Verified);
  EXPECT_TRUE(again->Verification.Cached);
  // The set keeps hashes only, so a cached verification cannot say which key signed.
  EXPECT_EQ(again->Verification.KeyID, "");

  Config without = Cfg();
  // A good signature is of no use without a verifier, and the message is the same as for a missing
  // signature.
  EXPECT_EQ(New(without)->Load(context::Context(), zip, {.Signature = good}).error().Message(),
            "loader: verification failed: missing verifier or signature");
}

TEST_F(LoaderTest, PolicyPhases) {
  auto policy = std::make_shared<Policy>();
  Config cfg = Cfg();
  // The loader and the test share this object, so changing its fields changes the answers of later
  // loads without a new loader.
  cfg.Policy = policy;
  auto loader = New(cfg);
  std::string plain = Pack("plain", kMain);
  std::string uses_exec = Pack("uses", "def main(input):\n  return exec_run('ls')\n");

  // A refused capability the script does not use leaves the load standing.
  policy->refuse = "exec";
  auto res = loader->Load(context::Context(), plain, {.SkipVerification = true});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_THAT(res->DeniedCapabilities, ElementsAre("exec"));
  EXPECT_THAT(res->RegisteredCapabilities, ElementsAre("kv"));
  // The refusal and its reason stay readable in the result even though the load succeeded.
  EXPECT_FALSE(res->CapabilityPolicyDecisions.at("exec").Allowed);
  EXPECT_EQ(res->CapabilityPolicyDecisions.at("exec").Reason, "not here");
  // The detail comes from the hook this time, since one is set and SkipPolicy is not.
  EXPECT_EQ(res->Policy.Detail, "ok");

  // One load that must fail: how to set up the policy, what to load, and the event it must end
  // with. An empty sentinel marks a failure that has no named error to compare with.
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string zip;
    LoadOptions opts;
    std::string last_event;
    Error sentinel;
  } cases[] = {
      {"a script using a refused capability",
       [&] { policy->refuse = "exec"; },
       uses_exec,
       {.SkipVerification = true},
       "runtime_init: loader: runtime init: starlark: compile failed: main.star:2:10: undefined: exec_run",
       {}},
      {"a refused manifest",
       [&] { policy->allow_manifest = false; },
       plain,
       {.SkipVerification = true},
       "policy: loader: denied by policy: module acme/hello is not approved",
       ErrDeniedByPolicy},
      {"a failing manifest check",
       [&] { policy->fail_manifest = true; },
       plain,
       {.SkipVerification = true},
       "policy: loader: policy check: policy engine down",
       {}},
      // Skipping the manifest check never skips the capability check.
      {"a failing capability check",
       [&] { policy->fail_capability = "kv"; },
       plain,
       {.SkipVerification = true, .SkipPolicy = true},
       "capability_policy: loader: capability policy \"kv\": no answer",
       {}},
      {"a capability revoked since the last load",
       [&] { policy->refuse = "exec"; },
       plain,
       {.SkipVerification = true, .SkipPolicy = true, .PreviousCapabilities = {"kv", "exec"}},
       "capability_lock: loader: capability revoked since previous load: \"exec\"",
       ErrCapabilityRevoked},
      {"a capability no longer declared",
       [] {},
       plain,
       {.SkipVerification = true, .PreviousCapabilities = {"fs.read"}},
       "capability_lock: loader: capability revoked since previous load: \"fs.read\"",
       ErrCapabilityRevoked},
  };
  for (Case& c : cases) {
    *policy = Policy();
    // Runs after the policy was put back to its defaults, so each case changes only what it names
    // and no refusal leaks in from the case before.
    c.set();
    events->seen.clear();
    auto r = loader->Load(context::Context(), c.zip, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    // Stops the test before back() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(events->seen.empty());
    EXPECT_EQ(events->seen.back(), c.last_event) << c.name;
    // Cutting after the first colon and space removes the phase name and leaves the message, so
    // this checks that the observer and the caller were given the same error. "policy: loader:
    // denied..." becomes "loader: denied...".
    EXPECT_EQ(events->seen.back().substr(events->seen.back().find(": ") + 2), r.error().Message()) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(c.sentinel)) << c.name;
    }
  }
  *policy = Policy();
  // The hook would refuse this manifest, so a successful load shows that SkipPolicy kept it from
  // being asked.
  policy->allow_manifest = false;
  auto skipped = loader->Load(context::Context(), plain, {.SkipVerification = true, .SkipPolicy = true});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->Policy.Detail, "skipped");
}

TEST_F(LoaderTest, ArchivesThatDoNotLoad) {
  // <name>.zip holding the manifest, the entry script and then `more`.
  auto Unsafe = [&](const std::string& name, std::vector<zip::testing::TestEntry> more) {
    // The valid pair comes first, so each archive would load if the extra entry were ignored, and
    // only that entry can cause the failure.
    std::vector<zip::testing::TestEntry> all = {{"manifest.yaml", std::string(kManifest)}, {"main.star", kMain}};
    all.insert(all.end(), more.begin(), more.end());
    return tmp.WriteFile(name + ".zip", zip::testing::Archive(all));
  };
  // The archive is made by a function, so it is built only when its case runs.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the archive's path
    std::string error;
  } cases[] = {
      {"missing", [&] { return tmp.Join("none.zip"); },
       "loader: invalid module manifest: read " + tmp.Join("none.zip") + ": open " + tmp.Join("none.zip") +
           ": no such file or directory"},
      {"not a zip", [&] { return tmp.WriteFile("junk.zip", "junk"); },
       "loader: invalid module manifest: open zip: zip: not a valid zip file"},
      {"manifest in a sub-directory", [&] { return Pack("sub", kMain, kManifest, "inner/manifest.yaml"); },
       "loader: invalid module manifest: \"manifest.yaml\" not found in module zip"},
      {"invalid manifest",
       [&] { return Pack("bad", kMain, "name: acme/x\nversion: 1.2.3.4\ntype: starlark\nentrypoint: m\n"); },
       "loader: invalid module manifest: manifest: version \"1.2.3.4\" is not valid semver: "},
      {"missing entry script",
       [&] { return Pack("noentry", kMain, "name: acme/x\nversion: 1.0.0\ntype: starlark\nentrypoint: other.star\n"); },
       "loader: invalid module manifest: entrypoint \"other.star\": \"other.star\" not found in module zip"},
      // Entries that another reader could take otherwise.
      {"two manifests",
       [&] {
         // The names are equal. A reader that took the second entry would see another module name
         // than one that took the first.
         return Unsafe("twice", {{"manifest.yaml", "name: acme/other\n"}});
       },
       "loader: invalid module manifest: zip: unsafe entry: \"manifest.yaml\": same path as \"manifest.yaml\""},
      {"entry script twice",
       [&] {
         // The names differ as text, but "./main.star" and "main.star" are one path, so comparing
         // the strings alone would miss the duplicate.
         return Unsafe("dot", {{"./main.star", "def main(ctx):\n    return {}\n"}});
       },
       "loader: invalid module manifest: zip: unsafe entry: \"./main.star\": same path as \"main.star\""},
      {"name climbing out",
       [&] {
         // "lib" goes one level down and the two ".." go two up, so the path ends one level above
         // the package.
         return Unsafe("climb", {{"lib/../../x.star", ""}});
       },
       "loader: invalid module manifest: zip: unsafe entry: \"lib/../../x.star\": name has a \"..\" element"},
      {"absolute name",
       [&] {
         // The entry is empty; its name alone is enough to refuse the archive.
         return Unsafe("abs", {{"/tmp/x.star", ""}});
       },
       "loader: invalid module manifest: zip: unsafe entry: \"/tmp/x.star\": absolute name"},
      {"symbolic link",
       [&] {
         // The last field makes the entry a symbolic link, with the second as its target. The
         // entry name itself is harmless, so only the kind of entry can be the reason.
         return Unsafe("link", {{"lib.star", "/etc/passwd", true}});
       },
       "loader: invalid module manifest: zip: unsafe entry: \"lib.star\": symbolic link"},
  };
  auto loader = New(Cfg());
  for (const Case& c : cases) {
    events->seen.clear();
    auto r = loader->Load(context::Context(), c.make(), {.SkipVerification = true});
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares only as many characters as the case gives, because some expected texts stop early:
    // the semver case ends before the parser's own explanation.
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidModuleManifest)) << c.name;
    // A single event means the load stopped in the parse phase and no later phase began.
    ASSERT_EQ(events->seen.size(), 1u) << c.name;
    EXPECT_EQ(events->seen[0], "parse: " + r.error().Message());
  }

  // No runtime for the module's type.
  Config none;
  none.Observer = events;
  std::string zip = Pack("hello", kMain);
  // A null registry and one with nothing registered must give the same error, so callers need not
  // tell them apart.
  for (auto registry : {std::shared_ptr<RuntimeRegistry>(), NewRuntimeRegistry()}) {
    none.Runtimes = registry;
    auto r = New(none)->Load(context::Context(), zip, {.SkipVerification = true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "loader: no runtime for module type: starlark");
    EXPECT_TRUE(r.error().Is(ErrNoRuntime));
  }
}

}  // namespace
}  // namespace zeltra::module::loader
