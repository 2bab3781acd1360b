/*
 * Holds the test builder to the real parser: YAML is parsed and the result compared with a
 * declaration built by hand. Further tests cover overwriting, the independence of copied builders,
 * and the failure raised for a state that is not a string.
 */
#include "internal/statemgmt/testing/decl.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/statemgmt/parse.h"
#include "pkg/json/json.h"

namespace zeltra::statemgmt::testing {
namespace {

// Flattens a declaration to one line so that a mismatch shows all fields at once. If encoding
// fails, the error text takes the place of the parameters instead of dereferencing a failed
// result.
std::string Show(const Declaration& d) {
  auto params = json::Encode(value::Value(d.params));
  return "id=" + d.id + " module=" + d.module + " name=" + d.name + " state=" + d.state +
         " params=" + (params.ok() ? *params : params.error().Message());
}

TEST(Decl, BuildsWhatTheParserGives) {
  struct Case {
    std::string yaml;
    Declaration built;
  };
  const Case cases[] = {
      {"file:\n  /etc/motd:\n    state: present\n    mode: \"0644\"\n",
       Decl("file", "/etc/motd").State("present").Param("mode", "0644").Build()},
      // No state key: the state stays empty.
      {"cmd:\n  job:\n    command: \"true\"\n", Decl("cmd", "job").Param("command", "true").Build()},
      // A state given as a parameter is the state, not a parameter.
      {"service:\n  nginx:\n    state: running\n    enable: true\n",
       Decl("service", "nginx").Param("state", "running").Param("enable", true).Build()},
      {"user:\n  alice:\n    state: present\n    uid: 1500\n    groups: [dev, ops]\n    shell: /bin/bash\n",
       Decl("user", "alice")
           .State("present")
           .Params({{"uid", 1500}, {"groups", List({"dev", "ops"})}, {"shell", "/bin/bash"}})
           .Build()},
      {"config:\n  /srv/app.conf:\n    state: present\n    value: 8080.5\n    opts: {a: 1}\n",
       Decl("config", "/srv/app.conf")
           .State("present")
           .Param("value", 8080.5)
           .Param("opts", value::Map{{"a", 1}})
           .Build()},
      // An empty mapping: no state, no parameters.
      {"package:\n  curl: {}\n", Decl("package", "curl").Build()},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.yaml);
    ASSERT_TRUE(f.ok()) << c.yaml << f.error().Message();
    // Must be fatal, since the next line indexes the first declaration.
    ASSERT_EQ((*f)->declarations.size(), 1u) << c.yaml;
    const Declaration& parsed = *(*f)->declarations[0];
    EXPECT_EQ(Show(c.built), Show(parsed)) << c.yaml;
    // Compares the values directly too, so equality does not rest on their JSON text alone.
    EXPECT_TRUE(c.built.params == parsed.params) << c.yaml;
  }
}

TEST(Decl, LaterValuesReplaceEarlierOnesAndPrototypesStayUntouched) {
  const Decl base = Decl("file", "/f").State("present").Param("mode", "0600");
  // Copying the const prototype gives a named builder, so the chain below uses the `&` setters.
  // Mode 0600 becomes 0644 and owner is added, while `base` keeps its single parameter.
  Decl changed = base;
  changed.State("absent").Params({{"mode", "0644"}, {"owner", "root"}});
  EXPECT_EQ(Show(changed.Build()), "id=file:/f module=file name=/f state=absent params={\"mode\":\"0644\",\"owner\":\"root\"}");
  EXPECT_EQ(Show(base.Build()), "id=file:/f module=file name=/f state=present params={\"mode\":\"0600\"}");
  EXPECT_EQ(Show(*base.Ptr()), Show(base.Build()));
}

TEST(Decl, NonStringStateFailsTheTest) {
  // The macro intercepts the failure the builder raises and passes only if exactly one occurs with
  // this text. The second case reaches the same check through Params.
  EXPECT_NONFATAL_FAILURE(Decl("file", "/f").Param("state", 1), "declaration file:/f: state must be a string, got int");
  EXPECT_NONFATAL_FAILURE(Decl("file", "/f").Params({{"state", List({"a"})}}),
                          "declaration file:/f: state must be a string, got list");
}

}  // namespace
}  // namespace zeltra::statemgmt::testing
