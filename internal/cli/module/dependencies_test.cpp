// The registry and dependency commands against a registry client in
// memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/module/module.h"
#include "pkg/module/cas/hash.h"
#include "pkg/module/cas/store.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/registry/errors.h"
#include "pkg/module/verify/keys.h"
#include "pkg/module/verify/signature.h"
#include "pkg/process/process.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::module {
namespace {

namespace mf = ::zeltra::module::manifest;
namespace rs = ::zeltra::module::resolver;
namespace vf = ::zeltra::module::verify;
namespace cas = ::zeltra::module::cas;

// Runs the registry and dependency commands from argument list to output, with an in-memory client
// in place of a registry. The fixture hands that client to a freshly built root command on each
// Run, and collects the returned error and both output streams. Modules set on the fake and files
// in the temporary directory last for the whole test, so later steps build on earlier ones. HOME
// points into that directory, which keeps the default cache there. Package archives come from
// ZipOf or are made by the fake on first use, so hashes, signatures and downloads refer to the
// same bytes.
std::string ZipOf(std::map<std::string, std::string> files) {
  byteio::StringWriter out;
  zip::Writer w(out);
  for (const auto& [name, content] : files) EXPECT_FALSE(w.Add(name, content));
  EXPECT_FALSE(w.Close());
  return out.str();
}

// One published version. The tests fill it by position, as in {"1.0.0", {{"acme/c", "^1"}}}, so
// the order of the fields matters. The fields left out mean no dependencies, no signature, and a
// package and hash that agree.
struct Version {
  std::string version;
  std::map<std::string, std::string> deps;
  std::optional<vf::Signature> sig;
  std::string zip;        // made from the manifest when empty
  std::string announced;  // hash listed; the zip's when empty
};

// Published modules in memory behind the commands' client interface.
class FakeClient final : public RegistryClient {
 public:
  // Published versions by module name. Tests edit this between runs to change what the registry
  // offers.
  std::map<std::string, std::vector<Version>> modules;
  std::vector<std::string> published;  // "manifest|zip size|signature"
  // Returned by Publish after the upload has been recorded; the default value means success.
  Error publish_error;
  // Modules whose manifest is served once (to the resolver) and then no
  // more.
  std::set<std::string> missing_manifests;
  // Counts requests only for names in missing_manifests, because the && in GetManifest skips the
  // increment for others. Runs made before a name is added therefore don't use up its one answer.
  std::map<std::string, int> manifest_calls;

  // Compares parsed versions and fills in the package on first use. The bytes are kept in the
  // entry, so the hash listed, the signature made and the archive served agree. The pointer leads
  // into the module's vector and is valid only until that vector is changed.
  const Version* Find(const std::string& name, const semver::Version& v) {
    for (Version& p : modules[name]) {
      if (semver::Parse(p.version)->Equal(v)) {
        if (p.zip.empty()) p.zip = ZipOf({{"manifest.yaml", "name: " + name + "\nversion: " + p.version + "\n"}});
        return &p;
      }
    }
    return nullptr;
  }
  Result<mf::Manifest> GetManifest(const context::Context&, const std::string& name,
                                   const semver::Version& v) override {
    const Version* p = Find(name, v);
    // The old count is compared: the first request sees 0 and is answered, the second sees 1 and
    // gets "not found".
    bool gone = missing_manifests.count(name) && manifest_calls[name]++ > 0;
    if (!p || gone) return Errorf("%w: %s@%s", ::zeltra::module::registry::ErrModuleNotFound, name, v.String());
    mf::Manifest m;
    m.Name = name;
    m.Version = p->version;
    m.Dependencies = p->deps;
    return m;
  }
  Result<std::vector<rs::ModuleVersion>> ListVersions(const context::Context&, const std::string& name) override {
    if (!modules.count(name)) return Errorf("%w: %s", ::zeltra::module::registry::ErrModuleNotFound, name);
    std::vector<rs::ModuleVersion> out;
    for (const Version& p : modules[name]) {
      // Find is called so that the package exists before it is hashed. Hashing p.zip without it
      // could hash an empty string.
      const Version* full = Find(name, *semver::Parse(p.version));
      out.push_back({*semver::Parse(p.version), p.announced.empty() ? cas::HashBytes(full->zip) : p.announced});
    }
    return out;
  }
  Result<std::optional<vf::Signature>> FetchSignature(const context::Context&, const std::string& name,
                                                      const semver::Version& v) override {
    // An unsigned version is an empty optional and not an error, which lets the install command
    // word its own message.
    const Version* p = Find(name, v);
    return p ? p->sig : std::nullopt;
  }
  Result<std::string> FetchZip(const context::Context&, const std::string& name, const semver::Version& v) override {
    const Version* p = Find(name, v);
    if (!p) return Errorf("%w: %s@%s zip", ::zeltra::module::registry::ErrModuleNotFound, name, v.String());
    return p->zip;
  }
  Error Publish(const context::Context&, std::string_view manifest, std::string_view zip,
                std::string_view signature) override {
    // Records the size and not the bytes of the archive, which keeps the expected values readable.
    published.push_back(std::string(manifest) + "|" + std::to_string(zip.size()) + "|" + std::string(signature));
    return publish_error;
  }
};

// The outcome of one command: err is the error Execute returned, while err_text is what the
// command wrote to its error stream, such as the warning about a missing --key.
struct Ran {
  Error err;
  std::string out;
  std::string err_text;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the default cache root and the home directory that clean refuses depend on HOME.
    // Without this line the tests would work on the real cache of whoever runs them.
    env.Set("HOME", tmp.Join("home"));
    fake = std::make_shared<FakeClient>();
  }

  Ran Run(std::vector<std::string> args) {
    Deps deps;
    // Notes each URL as it was typed and returns the same fake every time, so a test can check
    // both the default and a given --registry.
    deps.NewClient = [this](const std::string& url) {
      urls.push_back(url);
      return fake;
    };
    // A new command tree for each run, so flag values from one run don't carry over to the next.
    auto root = NewCommand(deps);
    std::ostringstream out, err;
    root->set_args(std::move(args));
    root->set_out(&out);
    root->set_err(&err);
    Error e = root->Execute();
    return {e, out.str(), err.str()};
  }

  std::string Cache() const { return tmp.Join("home/.zeltra/modules"); }
  std::vector<std::string> Blobs() const { return tmp.List("home/.zeltra/modules"); }

  // An Ed25519 key pair made by openssl: the private key and the path of
  // the public key file.
  vf::PrivateKey Key(const std::string& name) {
    // Needs openssl on the PATH. Both commands run in the temporary directory, which is why the
    // file names are relative, and the second reads the private key that the first one wrote.
    process::Command gen{
        .path = "openssl", .args = {"genpkey", "-algorithm", "ed25519", "-out", name + ".pem"}, .dir = tmp.path()};
    process::Command pub{
        .path = "openssl", .args = {"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"}, .dir = tmp.path()};
    EXPECT_EQ(process::Run(context::Context(), gen)->exit_code, 0);
    EXPECT_EQ(process::Run(context::Context(), pub)->exit_code, 0);
    return *vf::ParsePKCS8PrivateKey(*vf::FirstPEMBlock(tmp.ReadFile(name + ".pem")));
  }

  // Signs the package of a published version in place.
  void SignVersion(const std::string& name, const std::string& version, const vf::PrivateKey& key) {
    for (Version& p : fake->modules[name]) {
      if (p.version != version) continue;
      // Find makes sure the archive exists; the signature then covers the same bytes that FetchZip
      // will serve.
      const Version* full = fake->Find(name, *semver::Parse(version));
      p.sig = *vf::Sign(full->zip, key);
    }
  }

  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  std::shared_ptr<FakeClient> fake;
  std::vector<std::string> urls;
};

TEST_F(Commands, Publish) {
  tmp.WriteFile("mod.zip", ZipOf({{"manifest.yaml", "name: acme/web\n"}, {"main.star", "x"}}));
  // Has a manifest only in a subdirectory, which must not be taken for the package's own.
  tmp.WriteFile("bare.zip", ZipOf({{"main.star", "x"}, {"sub/manifest.yaml", "nested"}}));
  tmp.WriteFile("junk.zip", "not an archive at all, just text");

  Ran r = Run({"publish", tmp.Join("bare.zip"), "--registry", "http://reg.example"});
  EXPECT_EQ(r.err.Message(), "module: zip has no manifest.yaml");
  r = Run({"publish", tmp.Join("junk.zip"), "--registry", "http://reg.example"});
  EXPECT_EQ(r.err.Message().rfind("module: open zip: zip: not a valid zip file", 0), 0u) << r.err.Message();
  // Both failures came from reading the archive, before anything was sent.
  EXPECT_TRUE(fake->published.empty());

  // Unsigned when no signature file sits beside the archive.
  r = Run({"publish", tmp.Join("mod.zip"), "--registry", "http://reg.example/"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "published to http://reg.example/\n");
  EXPECT_EQ(urls.back(), "http://reg.example/");
  // From here on the default signature path exists, so the next upload is signed without --sig.
  tmp.WriteFile("mod.zip.sig", "{\"sig\":1}");
  ASSERT_FALSE(Run({"publish", tmp.Join("mod.zip")}).err);
  EXPECT_EQ(urls.back(), "http://localhost:8181");
  tmp.WriteFile("other.sig", "{\"other\":1}");
  // An explicit --sig wins over mod.zip.sig, which is still there.
  ASSERT_FALSE(Run({"publish", tmp.Join("mod.zip"), "--sig", tmp.Join("other.sig")}).err);
  // A signature named through a pipe (`--sig <(...)`) is read; a path that
  // is no file to read (here a device, never read) publishes unsigned.
  ASSERT_EQ(::mkfifo(tmp.Join("fifo.sig").c_str(), 0600), 0);
  {
    testsupport::FifoWriter writer(tmp.Join("fifo.sig"), "{\"piped\":1}");
    ASSERT_FALSE(Run({"publish", tmp.Join("mod.zip"), "--sig", tmp.Join("fifo.sig")}).err);
  }
  ASSERT_FALSE(Run({"publish", tmp.Join("mod.zip"), "--sig", "/dev/zero"}).err);
  std::string size = std::to_string(tmp.ReadFile("mod.zip").size());
  // The five successful uploads in order: no signature file, the default one, the named one, the
  // piped one, and the device.
  EXPECT_EQ(fake->published, (std::vector<std::string>{
                                 "name: acme/web\n|" + size + "|", "name: acme/web\n|" + size + "|{\"sig\":1}",
                                 "name: acme/web\n|" + size + "|{\"other\":1}",
                                 "name: acme/web\n|" + size + "|{\"piped\":1}", "name: acme/web\n|" + size + "|"}));

  // The error is wrapped with extra text to show that the command recognises it by identity and
  // not by its message.
  fake->publish_error = Errorf("%w (remote)", ::zeltra::module::registry::ErrVersionExists);
  r = Run({"publish", tmp.Join("mod.zip"), "--registry", "http://reg.example/"});
  EXPECT_EQ(r.err.Message(), "module: version already exists on http://reg.example/");
  // Other registry errors reach the user unchanged.
  fake->publish_error = Error::New("registry: publish status 500");
  EXPECT_EQ(Run({"publish", tmp.Join("mod.zip")}).err.Message(), "registry: publish status 500");
}

// Both acme/a and acme/b need acme/c, whose own dependency must be printed only under the first.
// Version 1.0.0 of acme/c is selected although 1.1.0 exists, since it already satisfies "^1" and
// ">=1.0". The manifest lists acme/b first, but the output is in name order.
TEST_F(Commands, TreeExpandsEachModuleOnce) {
  fake->modules = {
      {"acme/a", {{"1.0.0", {{"acme/c", "^1"}}}}},
      {"acme/b", {{"1.0.0", {{"acme/c", ">=1.0"}}}}},
      {"acme/c", {{"1.0.0", {{"acme/d", "*"}}}, {"1.1.0", {{"acme/d", "*"}}}}},
      {"acme/d", {{"1.0.0"}}},
  };
  tmp.WriteFile("app/manifest.yaml",
                "name: acme/app\nversion: 1.0.0\ndependencies:\n    acme/b: '*'\n    acme/a: '*'\n");
  Ran r = Run({"tree", tmp.Join("app")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "acme/app\n"
            "  acme/a 1.0.0\n"
            "    acme/c 1.0.0\n"
            "      acme/d 1.0.0\n"
            "  acme/b 1.0.0\n"
            "    acme/c 1.0.0\n");

  // A manifest the registry cannot give after resolving only shortens the
  // tree.
  fake->missing_manifests = {"acme/c"};
  // The resolver uses up the single answer for acme/c, so the fetch made for printing fails.
  // acme/d disappears from the output although it was resolved, and the command still succeeds.
  r = Run({"tree", tmp.Join("app")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "acme/app\n  acme/a 1.0.0\n    acme/c 1.0.0\n  acme/b 1.0.0\n    acme/c 1.0.0\n");
}

TEST_F(Commands, ResolveAndUpdate) {
  // The constraint '>=1.1' rules out acme/lib 1.0.0, leaving 1.2.0, and only that version brings
  // in acme/base. Two modules are therefore expected in the output and in the lock.
  fake->modules = {{"acme/lib", {{"1.2.0", {{"acme/base", "^1"}}}, {"1.0.0"}}}, {"acme/base", {{"1.0.3"}}}};
  tmp.WriteFile("app/manifest.yaml", "name: acme/app\nversion: 1.0.0\ndependencies:\n    acme/lib: '>=1.1'\n");
  Ran r = Run({"resolve", tmp.Join("app"), "-o", tmp.Join("out.lock")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "acme/base 1.0.3\nacme/lib 1.2.0\n");
  EXPECT_NE(tmp.ReadFile("out.lock").find("    acme/lib:\n        version: 1.2.0\n"), std::string::npos);
  // resolve writes only where -o points.
  EXPECT_FALSE(tmp.Exists("app/module.lock"));

  r = Run({"update", tmp.Join("app")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "updated module.lock (2 modules)\n");
  // Two separate runs give identical bytes, so the lock depends on neither its own path nor the
  // command that wrote it.
  EXPECT_EQ(tmp.ReadFile("app/module.lock"), tmp.ReadFile("out.lock"));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("app/module.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Blobs().empty());  // nothing downloaded into the cache

  tmp.WriteFile("solo/manifest.yaml", "name: acme/solo\nversion: 1.0.0\n");
  r = Run({"update", tmp.Join("solo")});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out, "updated module.lock (0 modules)\n");
  // A module without dependencies still gets a lock file, with an empty map.
  EXPECT_EQ(tmp.ReadFile("solo/module.lock"), "schema_version: 1\nmodules: {}\n");

  // The -o file through a link: the link stays, its file gets the lock and
  // keeps its mode. A pipe gets the lock and stays a pipe.
  tmp.WriteFile("locks/real.lock", "earlier", 0640);
  // The target is relative to the directory that holds the link.
  ASSERT_EQ(::symlink("locks/real.lock", tmp.Join("link.lock").c_str()), 0);
  r = Run({"resolve", tmp.Join("app"), "-o", tmp.Join("link.lock")});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(::lstat(tmp.Join("link.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp.ReadFile("locks/real.lock"), tmp.ReadFile("out.lock"));
  ASSERT_EQ(::stat(tmp.Join("locks/real.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing else, such as a temporary file, is left beside the target.
  EXPECT_EQ(tmp.List("locks"), std::vector<std::string>{"real.lock"});
  const std::string fifo = tmp.Join("pipe.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first, because opening a pipe for writing waits for a reader.
  // O_NONBLOCK lets this open return although there is no writer yet.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Nothing reads until Run returns, so the lock has to fit in the pipe's buffer.
  r = Run({"resolve", tmp.Join("app"), "-o", fifo});
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(reader);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(got, tmp.ReadFile("out.lock"));
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A regular file is replaced whole, not rewritten in place: a second name
  // for the earlier file keeps the earlier bytes.
  const std::string lock = tmp.ReadFile("out.lock");
  tmp.WriteFile("out.lock", "earlier");
  ASSERT_EQ(::link(tmp.Join("out.lock").c_str(), tmp.Join("earlier.lock").c_str()), 0);
  r = Run({"resolve", tmp.Join("app"), "-o", tmp.Join("out.lock")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(tmp.ReadFile("out.lock"), lock);
  EXPECT_EQ(tmp.ReadFile("earlier.lock"), "earlier");

  // Only the start is compared, as the rest contains the temporary path and the system's reason.
  EXPECT_EQ(Run({"resolve", tmp.Join("nowhere")}).err.Message().rfind("read manifest: open ", 0), 0u);
  // This manifest has no version. readManifest parses without validating, so the error that
  // appears is the resolver's, about the unknown dependency.
  tmp.WriteFile("bad/manifest.yaml", "name: acme/bad\ndependencies:\n    acme/none: '*'\n");
  EXPECT_EQ(Run({"update", tmp.Join("bad")}).err.Message(),
            "resolver: unknown module: acme/none: registry: not found: acme/none");
}

TEST_F(Commands, InstallBySpecWithoutKey) {
  // acme/base offers 1.0.0 and 1.4.0, and both satisfy "^1". The expected output shows that the
  // lower one is selected.
  fake->modules = {{"acme/lib", {{"1.2.0", {{"acme/base", "^1"}}}}}, {"acme/base", {{"1.0.0"}, {"1.4.0"}}}};
  tmp.MakeDir("work");
  // work/vendor doesn't exist yet, so the install has to create it for the lock file.
  Ran r = Run({"install", "acme/lib@1.2.0", "--dir", tmp.Join("work/vendor")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "installed acme/base 1.0.0\ninstalled acme/lib 1.2.0\n");
  EXPECT_EQ(r.err_text, "warning: no --key given: module signatures are not verified\n");
  std::string lock = tmp.ReadFile("work/vendor/module.lock");
  EXPECT_NE(lock.find("acme/lib:"), std::string::npos);
  EXPECT_NE(lock.find("acme/base:"), std::string::npos);
  // The root made up by rootFor must not appear in the lock, which lists only the modules
  // installed.
  EXPECT_EQ(lock.find("zeltra-module/root"), std::string::npos);
  EXPECT_EQ(lock.find(tmp.path()), std::string::npos);  // no machine paths
  EXPECT_EQ(Blobs().size(), 2u);

  // The first three specs fail on the name or version check, before resolution. The last one is
  // well formed and fails only because no published version matches 9.9.9.
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"lib@1.0.0", "module: \"lib\" is not a namespaced module"},
      {"acme/lib@latest", "module: bad version \"latest\": invalid semantic version"},
      {"Acme/lib@1.0.0", "module: \"Acme/lib\" is not a namespaced module"},
      {"acme/lib@9.9.9", "resolver: no version satisfies all constraints: acme/lib (constraints: [9.9.9])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run({"install", c.spec}).err.Message(), c.want) << c.spec;
}

// With --key, each resolved module needs a valid signature from that key. The directory form is
// tried first with everything in order, then each case breaks one thing about acme/app and
// installs it by spec.
TEST_F(Commands, InstallWithKey) {
  vf::PrivateKey trusted = Key("trusted");
  vf::PrivateKey stranger = Key("stranger");
  fake->modules = {{"acme/app", {{"1.0.0", {{"acme/lib", "*"}}}}}, {"acme/lib", {{"1.0.0"}}}};
  SignVersion("acme/app", "1.0.0", trusted);
  // The dependency is signed too; otherwise the install would stop at acme/lib.
  SignVersion("acme/lib", "1.0.0", trusted);
  std::string key = tmp.Join("trusted.pub");

  tmp.WriteFile("proj/manifest.yaml", "name: acme/proj\nversion: 0.1.0\ndependencies:\n    acme/app: '1'\n");
  // --dir counts only for a spec, so the lock goes to proj and "ignored" is never created.
  Ran r = Run({"install", tmp.Join("proj"), "--key", key, "--dir", tmp.Join("ignored")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "installed acme/app 1.0.0\ninstalled acme/lib 1.0.0\n");
  EXPECT_EQ(r.err_text, "");
  EXPECT_TRUE(tmp.Exists("proj/module.lock"));
  EXPECT_FALSE(tmp.Exists("ignored"));
  EXPECT_EQ(Blobs().size(), 2u);

  // arrange runs after the loop has restored a correctly signed acme/app, so each case starts from
  // a good package and changes one thing.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"unsigned", [&] { fake->modules["acme/app"][0].sig.reset(); },
       "module: acme/app@1.0.0 is unsigned but --key was given"},
      {"signed by a stranger", [&] { SignVersion("acme/app", "1.0.0", stranger); },
       "module: acme/app@1.0.0 signature: verify: signature key id not trusted: \"" + *vf::KeyID(*stranger.Public()) +
           "\""},
      {"tampered after signing",
       [&] {
         // No hash is announced for this version, so the fake lists the hash of the replaced
         // archive. The hash check passes, and only the signature, made over the earlier bytes,
         // reveals the change.
         auto& v = fake->modules["acme/app"][0];
         v.zip = ZipOf({{"manifest.yaml", "name: acme/app\nversion: 1.0.0\n"}, {"evil.star", "x"}});
       },
       "module: acme/app@1.0.0 signature: verify: signature does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The install above left two packages in the cache, which would spoil the check that it is
    // empty.
    Run({"clean"});
    std::remove(tmp.Join("spec/module.lock").c_str());
    // A fresh entry drops the signature or archive that the previous case changed.
    fake->modules["acme/app"] = {{"1.0.0", {{"acme/lib", "*"}}}};
    SignVersion("acme/app", "1.0.0", trusted);
    c.arrange();
    r = Run({"install", "acme/app@1.0.0", "--key", key, "--dir", tmp.Join("spec")});
    // acme/app is handled before acme/lib, so the install stops before any package is stored.
    EXPECT_EQ(r.err.Message(), c.want);
    // Nothing unverified reaches the cache, and no lock file is written.
    EXPECT_TRUE(Blobs().empty());
    EXPECT_FALSE(tmp.Exists("spec/module.lock"));
  }
  // The key file is opened only after resolution, and its error is passed on as it is.
  EXPECT_EQ(Run({"install", "acme/app@1.0.0", "--key", tmp.Join("nokey.pub")}).err.Message(),
            "open " + tmp.Join("nokey.pub") + ": no such file or directory");
}

TEST_F(Commands, HashGate) {
  // The registry announces one hash and serves other bytes.
  fake->modules = {{"acme/lib", {{"1.0.0", {}, std::nullopt, "", cas::HashBytes("what was announced")}}}};
  // The two rounds reach the hash check at different places, in PutExpected without a key and in
  // CheckHash with one, and must report it in the same words. The module is unsigned, so the
  // second round also shows that the hash is checked before the signature.
  for (bool with_key : {false, true}) {
    std::vector<std::string> args = {"install", "acme/lib@1.0.0", "--dir", tmp.Join("w")};
    if (with_key) {
      Key("k");
      args.insert(args.end(), {"--key", tmp.Join("k.pub")});
    }
    Ran r = Run(args);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(cas::ErrHashMismatch));
    // Fetches the entry for the bytes that were really served, whose hash is the "got" half of the
    // message.
    const Version* v = fake->Find("acme/lib", *semver::Parse("1.0.0"));
    EXPECT_EQ(r.err.Message(), "module: acme/lib@1.0.0 hash gate: cas: content hash mismatch: got " +
                                   cas::HashBytes(v->zip) + " want " + cas::HashBytes("what was announced"));
    EXPECT_TRUE(Blobs().empty());
    EXPECT_FALSE(tmp.Exists("w/module.lock"));
  }
}

TEST_F(Commands, Clean) {
  const std::string blob = std::string(64, 'a');
  // Fills a directory with everything a cache may hold: two blob directories and one temporary
  // file.
  auto fill = [&](const std::string& dir) {
    tmp.WriteFile(dir + "/" + blob + "/content", "pkg");
    tmp.WriteFile(dir + "/" + std::string(64, 'b') + "/content", "pkg");
    tmp.WriteFile(dir + "/.put-0123", "partial");
  };
  fill("home/.zeltra/modules");
  Ran r = Run({"clean"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "cleaned " + Cache() + "\n");
  EXPECT_TRUE(Blobs().empty());
  struct stat st;
  ASSERT_EQ(::stat(Cache().c_str(), &st), 0);
  // The directory was removed and created again, so its mode is that of a new cache and not the
  // one it had.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Cleaning a directory that doesn't exist succeeds and creates it, parents included.
  r = Run({"clean", "--dir", tmp.Join("fresh/cache")});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "cleaned " + tmp.Join("fresh/cache") + "\n");
  EXPECT_TRUE(tmp.Exists("fresh/cache"));

  // Starts as a proper cache; the single file added next is enough to have the whole directory
  // refused.
  fill("mixed");
  tmp.WriteFile("mixed/notes.txt", "mine");
  tmp.WriteFile("upper/" + std::string(64, 'A') + "/content", "x");
  tmp.WriteFile("afile", "x");
  // Each directory is refused for a different reason: the file system root, the home directory,
  // the same directory spelled with "..", a foreign file, uppercase digits in a blob name, and a
  // path that is a file.
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {"/", "module: refusing to clean /: not a module cache"},
      {tmp.Join("home"), "module: refusing to clean " + tmp.Join("home") + ": not a module cache"},
      {tmp.Join("home/.zeltra/.."),
       "module: refusing to clean " + tmp.Join("home/.zeltra/..") + ": not a module cache"},
      {tmp.Join("mixed"),
       "module: refusing to clean " + tmp.Join("mixed") + ": notes.txt is not part of a module cache"},
      {tmp.Join("upper"), "module: refusing to clean " + tmp.Join("upper") + ": " + std::string(64, 'A') +
                              " is not part of a module cache"},
      {tmp.Join("afile"), "module: refusing to clean " + tmp.Join("afile") + ": not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run({"clean", "--dir", c.dir}).err.Message(), c.want) << c.dir;
  // What was refused is untouched.
  EXPECT_EQ(tmp.ReadFile("mixed/" + blob + "/content"), "pkg");
  // The blobs were valid entries beside this file, so their survival shows that checking is
  // finished before removal begins.
  EXPECT_EQ(tmp.ReadFile("mixed/notes.txt"), "mine");
  // clean takes no positional argument, so a path typed without --dir is an error and does not
  // fall back to the default cache.
  EXPECT_EQ(Run({"clean", "extra"}).err.Message(), "unknown command \"extra\" for \"zeltra-module clean\"");
}

}  // namespace
}  // namespace zeltra::cli::module
