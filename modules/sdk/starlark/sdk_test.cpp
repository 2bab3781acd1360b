/*
 * Runs short Starlark expressions against the namespaces and compares their printed results. The
 * capabilities, registry and invoker are the real ones, while the HTTP and exec hosts are fakes
 * that echo what they were given. The auditor and logger keep their lines in objects that Sdk
 * shares with the invoker and the hosts, so a test can also check which calls were audited and
 * logged. Those lines pile up over the life of one Sdk, so the order of the expressions matters.
 */
#include "modules/sdk/starlark/sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/module/capability/objects.h"

namespace zeltra::modules::sdk::starlark {
namespace {

namespace cap = ::zeltra::module::capability;
using ::testing::ElementsAre;

class Auditor final : public module::audit::Auditor {
 public:
  void Emit(const context::Context&, const module::audit::Entry& e) override {
    lines.push_back(e.Capability + " " + e.Operation + (e.Success ? " ok" : " failed"));
  }
  std::vector<std::string> lines;
};

class Logger final : public cap::Logger {
 public:
  void Log(const std::string& level, const std::string& msg,
           const std::map<std::string, std::string>& fields) override {
    std::string line = level + " " + msg;
    // The map yields fields by name, so pct comes before who. An empty message leaves two spaces
    // in a row, as in "info  msg=...".
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

class FakeHTTP final : public cap::HTTPHost {
 public:
  Result<httpclient::Response> Do(const context::Context&, const httpclient::Request& req) override {
    httpclient::Response r;
    r.StatusCode = 200;
    // Echoes the method and body to show which request arrived. A missing body looks like an empty
    // one: both give "GET " for a get.
    r.Body = req.Method + " " + req.Body.value_or("");
    return r;
  }
};

class FakeExec final : public cap::ExecHost {
 public:
  cap::ExecResult Run(const context::Context&, const cap::ExecRequest& req) override {
    // The argument count stands in for the error output, so run('ls', ['-l']) gives "ls" and "1".
    return {.Stdout = req.Name, .Stderr = std::to_string(req.Args.size())};
  }
};

struct Sdk {
  std::shared_ptr<Auditor> auditor = std::make_shared<Auditor>();
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  sl::StringDict names;

  // The namespaces of a module declaring `declared`, under an invoker that
  // grants `granted`.
  Sdk(const std::vector<std::string>& declared, const std::vector<std::string>& granted) {
    module::manifest::Manifest m;
    m.Name = "acme/t";
    m.Version = "0.1.0";
    // Every declared capability gets the same limits, whatever its kind: one domain and the one
    // command ls. That is why exec.run('rm') is refused even when exec is granted.
    for (const auto& n : declared) m.Capabilities[n] = {.Domains = {"api.example"}, .Commands = {"ls"}};
    cap::Hosts hosts{.HTTP = std::make_shared<FakeHTTP>(), .Exec = std::make_shared<FakeExec>(), .Logger = logger};
    auto caps = cap::BuildCapabilities(&m, hosts);
    EXPECT_TRUE(caps.ok());
    auto reg =
        std::make_shared<cap::Registry>("acme/t", "0.1.0", std::set<std::string>(granted.begin(), granted.end()));
    auto d = BuildStringDict(*caps, cap::NewInvoker(reg, auditor));
    EXPECT_TRUE(d.ok()) << d.error().Message();
    // If the build failed, names stays empty and later expressions fail on undefined names.
    if (d.ok()) names = *d;
  }

  // The repr of an expression evaluated in a function, or the error.
  std::string Eval(const std::string& expr) {
    sl::Thread th("t");
    auto g = sl::ExecFile(th, "t_test.star", "def f():\n  return " + expr + "\nr = f()\n", names);
    if (!g.ok()) {
      const std::string& m = g.error().Message();
      // Keeps only the last line of the message. Without a line break rfind gives npos, and npos +
      // 1 wraps to 0, which keeps the whole message.
      return "error: " + m.substr(m.rfind('\n') + 1);
    }
    return g->at("r").Repr();
  }
};

TEST(Namespaced, ValuesAndAudit) {
  // fs.write is left out on purpose of the cases below, where fs has read but no write.
  const std::vector<std::string> all = {"kv", "log", "exec", "fs.read", "http.get", "http.post"};
  Sdk sdk(all, all);
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"kv.get('missing')", "None"},
      {"[kv.set('k', 'v'), kv.get('k'), kv.delete('k'), kv.get('k')]", "[None, \"v\", None, None]"},
      {"http.get('http://api.example/x')", "{\"status\": 200, \"body\": \"GET \"}"},
      {"http.post('http://api.example/x', 'b')", "{\"status\": 200, \"body\": \"POST b\"}"},
      {"exec.run('ls', ['-l'])", "{\"stdout\": \"ls\", \"stderr\": \"1\"}"},
      {"log.warn('disk low', pct = 93, who = 'me')", "None"},
      {"log.info(msg = 'x')", "None"},
      {"str(kv)", "\"<capability \\\"kv\\\">\""},
      {"type(kv)", "\"capability.kv\""},
      {"dir(kv)", "[\"delete\", \"get\", \"set\"]"},
      {"dir(http)", "[\"get\", \"post\"]"},
      {"dir(log)", "[\"debug\", \"error\", \"info\", \"warn\"]"},
      {"bool(fs)", "True"},
      {"{kv: 1}", "error: unhashable: capability.kv"},
      {"exec.run('ls', ['-l', 1])", "error: run: exec args[1] is not a string"},
      {"exec.run('rm')", "error: run: capability: command not allowed: \"rm\""},
      {"fs.write", "error: capability.fs has no .write field or method"},
      {"kv.get()", "error: get: missing argument for key"},
  };
  // All cases share one Sdk, so a key set by one expression would still be there for the next.
  for (const Case& c : cases) EXPECT_EQ(sdk.Eval(c.expr), c.want) << c.expr;
  EXPECT_THAT(sdk.logger->lines, ElementsAre("warn disk low pct=93 who=\"me\"", "info  msg=\"x\""));
  // Only calls that reached the invoker appear. The forbidden rm does, as failed; the list with a
  // number in it and kv.get() without a key do not, since their arguments were rejected first.
  EXPECT_THAT(sdk.auditor->lines,
              ElementsAre("kv get ok", "kv set ok", "kv get ok", "kv delete ok", "kv get ok", "http.get get ok",
                          "http.post post ok", "exec run ok", "log warn ok", "log info ok", "exec run failed"));
}

TEST(Namespaced, OnlyHeldCapabilitiesAndEveryRefusalAudited) {
  Sdk reader({"fs.read"}, {"fs.read"});
  EXPECT_EQ(reader.names.size(), 1u);
  // A capability that was not declared has no name in the script, so the error comes from name
  // resolution and nothing is audited.
  EXPECT_EQ(reader.Eval("http.get('x')"), "error: t_test.star:2:10: undefined: http");

  // Declared but not granted: every function is refused the same way.
  const std::vector<std::string> all = {"kv", "log", "exec", "fs.read", "http.get"};
  Sdk none(all, {});
  for (const char* expr : {"kv.get('k')", "kv.set('k', 'v')", "kv.delete('k')", "log.info('m')", "exec.run('ls')",
                           "fs.read('/x')", "http.get('http://api.example/')"}) {
    std::string got = none.Eval(expr);
    EXPECT_NE(got.find("capability: not granted to this module: \""), std::string::npos) << expr << ": " << got;
  }
  // One entry for each of the seven expressions: a refused call is audited too.
  EXPECT_EQ(none.auditor->lines.size(), 7u);
  // The refusal shows in the operation part of the line; "failed" follows because Success is
  // false.
  for (const auto& line : none.auditor->lines) EXPECT_NE(line.find(" denied failed"), std::string::npos) << line;
}

TEST(Namespaced, BuildErrors) {
  cap::Capabilities caps;
  // The invoker is checked before the capabilities, so even an empty set fails without one.
  EXPECT_EQ(BuildStringDict(caps, nullptr).error().Message(), "starlarksdk: nil invoker");
  // Derives straight from the base class, so none of the casts in BuildStringDict fits it.
  class Odd final : public cap::Capability {
   public:
    std::string_view TypeName() const override { return "odd"; }
  };
  caps["odd"] = std::make_shared<Odd>();
  // The invoker only has to exist here: the build fails before a call could use its null registry
  // or auditor.
  EXPECT_EQ(BuildStringDict(caps, cap::NewInvoker(nullptr, nullptr)).error().Message(),
            "starlarksdk: unknown capability \"odd\" (odd)");
}

}  // namespace
}  // namespace zeltra::modules::sdk::starlark
