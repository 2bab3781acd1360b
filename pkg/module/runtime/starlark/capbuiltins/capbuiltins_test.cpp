// The flat built-ins as a module run sees them: through the runtime, over
// capability objects built on stand-in hosts and the temporary file system.
#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/fsutil/fsutil.h"
#include "pkg/module/capability/objects.h"
#include "pkg/module/capability/osfs.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::runtime::starlark::capbuiltins {
namespace {

namespace cap = ::zeltra::module::capability;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FakeHTTP final : public cap::HTTPHost {
 public:
  Result<httpclient::Response> Do(const context::Context&, const httpclient::Request& req) override {
    httpclient::Response r;
    r.StatusCode = 201;
    r.Body = req.Method + " " + req.URL + " " + req.Body.value_or("<none>");
    return r;
  }
};

// Answers with the command line it was given, joined by spaces: name "ls" with "-l" and "x" gives
// "ls -l x".
class FakeExec final : public cap::ExecHost {
 public:
  cap::ExecResult Run(const context::Context& ctx, const cap::ExecRequest& req) override {
    // Overwritten on each run, so it tells about the latest command only.
    saw_deadline = ctx.Deadline().has_value();
    // Carries output together with an error, to show that the error wins and the script gets no
    // pair.
    if (req.Name == "fail") return {.Stdout = "partial", .Stderr = "oops", .Err = Error::New("exit status 2")};
    std::string line = req.Name;
    for (const auto& a : req.Args) line += " " + a;
    return {.Stdout = line, .Stderr = "e"};
  }
  bool saw_deadline = false;
};

// Answers for whatever path it is asked, so a refusal seen in a test, such as the one for "db",
// comes from the capability in front of it. The path is part of the answer, which shows that it
// arrived unchanged.
class FakeSecrets final : public cap::SecretsHost {
 public:
  Result<value::Map> Get(const context::Context&, const std::string& path) override {
    return value::Map{{"user", value::Value("u")}, {"port", value::Value(5432)}, {"path", value::Value(path)}};
  }
  Error Set(const context::Context&, const std::string& path, const value::Map& data) override {
    written[path] = data;
    return {};
  }
  // Keyed by path; a second write to the same path replaces the first.
  std::map<std::string, value::Map> written;
};

// Holds what outlives a single run: the directory and the exec and secrets hosts, which tests
// inspect afterwards. Run builds the capabilities, the runtime and the instance anew each time.
struct Fixture {
  testsupport::TempDir tmp;
  std::string root;
  std::shared_ptr<FakeExec> exec = std::make_shared<FakeExec>();
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();

  // The resolved path, without symbolic links. Manifest patterns and script paths are both built
  // from root, so they agree even where the temporary directory is reached through a link.
  Fixture() { root = *fsutil::RealPath(tmp.path()); }

  manifest::Manifest Manifest(std::map<std::string, manifest::CapabilityConfig> caps) {
    manifest::Manifest m;
    m.Name = "acme/t";
    m.Version = "1.0.0";
    m.Type = "starlark";
    m.Entrypoint = "main.star";
    // Gives the call's context a deadline that is far too long to end a test.
    m.Limits.Timeout = "1h";
    m.Capabilities = std::move(caps);
    return m;
  }

  // Runs main({}) of `src` with the capabilities of `m`.
  Result<value::Map> Run(const manifest::Manifest& m, const std::string& src) {
    cap::Hosts hosts{.FS = cap::NewOSFSHost(),
                     .HTTP = std::make_shared<FakeHTTP>(),
                     .Exec = exec,
                     .Secrets = secrets,
                     .Logger = nullptr};
    ZELTRA_ASSIGN_OR_RETURN(cap::Capabilities caps, cap::BuildCapabilities(&m, hosts));
    // Uses the direct Provider, so no invoker takes part in these runs.
    auto rt = New({.Builtins = Provider});
    ZELTRA_ASSIGN_OR_RETURN(auto inst, rt->Init(context::Context(), m, src, caps));
    ZELTRA_ASSIGN_OR_RETURN(loader::ExecuteResult r, inst->Execute(context::Context(), {}));
    return r.Output;
  }
};

TEST(Flat, OnlyTheHeldCapabilitiesHaveNames) {
  Fixture f;
  auto m = f.Manifest({{"fs.read", {.Paths = {f.root + "/**"}}}});
  auto names = f.Run(m, "def main(input):\n  return {'fs_read': type(fs_read)}\n");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  // The name is missing when the source is loaded, so Init fails and main never runs. Position
  // 2:10 is the call itself, after two spaces and "return ".
  auto undefined = f.Run(m, "def main(input):\n  return http_get('http://x/')\n");
  ASSERT_FALSE(undefined.ok());
  EXPECT_EQ(undefined.error().Message(), "starlark: compile failed: main.star:2:10: undefined: http_get");

  // Empty settings are enough here, because the names depend on which capabilities are held and
  // not on what they allow.
  auto all = f.Manifest({{"kv", {}},
                         {"log", {}},
                         {"exec", {}},
                         {"fs.read", {}},
                         {"fs.write", {}},
                         {"http.get", {}},
                         {"http.post", {}},
                         {"secrets.read", {}},
                         {"secrets.write", {}}});
  auto every = f.Run(all,
                     "def main(input):\n  return [type(x) for x in [kv_get, kv_set, kv_delete, log, exec_run, "
                     "fs_read, fs_write, http_get, http_post, secret_read, secret_write]]\n");
  ASSERT_TRUE(every.ok()) << every.error().Message();
  // Three for kv, one each for log and exec, and two each for files, HTTP and secrets make eleven.
  // The script returns a list, which Execute puts under "result".
  EXPECT_EQ(every->at("result").size(), 11u);
}

TEST(Flat, CallsAndResults) {
  Fixture f;
  f.tmp.WriteFile("in.txt", "hello");
  auto m = f.Manifest({{"kv", {}},
                       {"log", {}},
                       {"exec", {.Commands = {"ls", "fail"}, .Timeout = "1m"}},
                       {"fs.read", {.Paths = {f.root + "/**"}}},
                       {"fs.write", {.Paths = {f.root + "/**"}}},
                       {"http.get", {.Domains = {"api.example"}}},
                       {"http.post", {.Domains = {"api.example"}}},
                       {"secrets.read", {.SecretPaths = {"app/*"}}},
                       {"secrets.write", {.SecretPaths = {"app/*"}}}});
  // The expression is pasted after `return` in a main of its own. Tuples come back as lists and
  // None as a null value, which is how the expected values are written.
  struct Case {
    std::string expr;
    value::Value want;
  } cases[] = {
      {"kv_get('missing')", value::Value(value::List{"", false})},
      {"[kv_set('k', 'v'), kv_get('k'), kv_delete('k'), kv_get('k')]",
       value::Value(value::List{value::Value(), value::List{"v", true}, value::Value(), value::List{"", false}})},
      {"log('warn', 'hello')", value::Value()},
      {"exec_run('ls', ['-l', 'x'])", value::Value(value::List{"ls -l x", "e"})},
      {"exec_run('ls')", value::Value(value::List{"ls", "e"})},
      {"fs_read('" + f.root + "/in.txt')", value::Value("hello")},
      {"http_get('http://api.example/x')", value::Value(value::List{"GET http://api.example/x <none>", 201})},
      {"http_post('http://api.example/y', 'data')", value::Value(value::List{"POST http://api.example/y data", 201})},
      {"[secret_read('app/db')]",
       value::Value(value::List{
           value::Map{{"user", value::Value("u")}, {"port", value::Value(5432)}, {"path", value::Value("app/db")}}})},
      {"secret_write('app/new', {'a': 1})", value::Value()},
  };
  for (const Case& c : cases) {
    auto r = f.Run(m, "def main(input):\n  return " + c.expr + "\n");
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().Message();
    // Holds only when main returns something other than a dict, since a dict becomes the output
    // itself. That is why the secret_read case wraps its result in a list.
    ASSERT_EQ(r->count("result"), 1u) << c.expr;
    EXPECT_EQ(r->at("result"), c.want) << c.expr;
  }
  // The runs share one FakeExec, so this reads what the last exec_run case above left behind.
  EXPECT_TRUE(f.exec->saw_deadline) << "exec_run passes the call's context";
  // The script's dict reached the host as a map, with the number still an integer.
  EXPECT_EQ(f.secrets->written["app/new"], (value::Map{{"a", value::Value(1)}}));

  // Some of these are stopped by the built-in's own argument checks, such as the element that is
  // not a string, and others by the capability's limits, such as "rm", which is not in Commands.
  struct Failure {
    std::string expr;
    std::string error;  // the last line of the backtrace
  } failures[] = {
      {"exec_run('ls', ['-l', 1])", "Error: exec_run: args: element 1 is not a string"},
      {"exec_run('fail')", "Error: exec_run: exit status 2"},
      {"exec_run('rm')", "Error: exec_run: capability: command not allowed: \"rm\""},
      {"fs_read('/etc/passwd')", "Error: fs_read: capability: path outside allowed scope: \"/etc/passwd\""},
      {"fs_read(1)", "Error: fs_read: for parameter path: got int, want string"},
      {"fs_write('" + f.root + "/x', 'd', perm = -1)", "Error: fs_write: perm -1 is not a file mode"},
      {"http_get('http://other.example/')", "Error: http_get: capability: http domain not allowed: \"other.example\""},
      {"secret_read('db')", "Error: secret_read: capability: secret path outside allowed scope: \"db\""},
      {"secret_write('app/x', [1])", "Error: secret_write: for parameter data: got list, want dict"},
      {"kv_get()", "Error: kv_get: missing argument for key"},
  };
  for (const Failure& c : failures) {
    auto r = f.Run(m, "def main(input):\n  return " + c.expr + "\n");
    ASSERT_FALSE(r.ok()) << c.expr;
    const std::string& msg = r.error().Message();
    // The message starts with the runtime's error and the backtrace, whose earlier lines are not
    // compared.
    EXPECT_THAT(msg, StartsWith("starlark: execution error: Traceback")) << c.expr;
    // Takes the text after the last newline. Without a newline rfind gives npos, npos + 1 wraps to
    // 0, and the whole message is compared.
    EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), c.error) << c.expr;
  }
}

TEST(Flat, FileModes) {
  Fixture f;
  auto m = f.Manifest({{"fs.write", {.Paths = {f.root + "/**"}}}});
  // With no mask the file gets exactly the bits that were asked for; a mask of 077 would turn 0644
  // into 0600. The mask belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  mode_t old = ::umask(0);
  auto r = f.Run(m, "def main(input):\n  fs_write('" + f.root + "/a', 'x')\n  fs_write('" + f.root +
                        "/b', 'y', perm = 384)\n  return {}\n");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(f.tmp.Join("a").c_str(), &st), 0);
  // The mask 0777 drops the file type bits that stat reports in the same field. File "a" was
  // written without perm and shows the default.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(f.tmp.Join("b").c_str(), &st), 0);
  // 384 in the script is octal 0600, 6*64.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.tmp.ReadFile("b"), "y");
}

TEST(Flat, ProviderRefusesWhatItCannotBind) {
  // An unknown name is refused before the object's type is looked at, so a KV serves here as well
  // as another object.
  cap::Capabilities unknown{{"net", std::make_shared<cap::KV>()}};
  EXPECT_EQ(Provider(unknown).error().Message(), "capbuiltins: unknown capability \"net\"");
  // Here the name is known but a KV is not an FSRead, so the cast fails and the message names the
  // type that was found.
  cap::Capabilities wrong{{"fs.read", std::make_shared<cap::KV>()}};
  EXPECT_EQ(Provider(wrong).error().Message(),
            "capbuiltins: capability \"fs.read\" has unexpected backend type capability.KV");
  // The invoker is checked before the map is walked, so even an empty map is refused.
  EXPECT_EQ(AuditedProvider({}, nullptr).error().Message(), "capbuiltins: nil invoker");
}

}  // namespace
}  // namespace zeltra::module::runtime::starlark::capbuiltins
