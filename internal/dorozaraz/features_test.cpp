/*
 * Checks each step from feature switches to namespaced declarations on its own, using small
 * manifests built in code and state files parsed from inline YAML. Only the entrypoint test
 * touches the disk. Failures are compared by message, and in places by error identity too, since
 * callers can depend on both.
 */
#include "internal/dorozaraz/features.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/parse.h"
#include "tests/support/tempdir.h"

namespace zeltra::dorozaraz {
namespace {

// The switches differ in their defaults, and file:/etc/both is gated by both features, which is
// what separates "any feature on" from "all features on". file:/nowhere matches no declaration in
// the tests and must do no harm.
Manifest Features() {
  Manifest m;
  m.Features["tls"] = Feature{.Default = true, .States = {"file:/etc/tls", "file:/etc/both"}};
  m.Features["debug"] = Feature{.Default = false, .States = {"file:/etc/debug", "file:/etc/both", "file:/nowhere"}};
  return m;
}

TEST(EvaluateFeatures, Table) {
  Manifest m = Features();
  struct Case {
    std::vector<std::string> enable, disable;
    FeatureSwitches want;
    std::string error;
  } cases[] = {
      {{}, {}, {{"debug", false}, {"tls", true}}, ""},
      {{"debug", "debug"}, {"tls"}, {{"debug", true}, {"tls", false}}, ""},
      {{"tls"}, {"tls"}, {}, "dorozaraz: feature both enabled and disabled: \"tls\""},
      {{"nope"}, {}, {}, "dorozaraz: unknown feature: \"nope\""},
      {{}, {"nope"}, {}, "dorozaraz: unknown feature: \"nope\""},
  };
  for (const auto& c : cases) {
    auto r = EvaluateFeatures(m, c.enable, c.disable);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // The table compares text only; this confirms that the wrapped error can still be recognised by
  // identity.
  EXPECT_TRUE(EvaluateFeatures(m, {"tls"}, {"tls"}).error().Is(ErrFeatureConflict));
}

// The ungated /etc/free has to survive each combination, and /etc/both is lost only when both
// features are off. Comparing ID lists also checks that file order is kept.
TEST(FilterStateFile, GatesByAnyFeature) {
  Manifest m = Features();
  auto file = statemgmt::Parse(
      "file:\n  /etc/tls: {state: present}\n  /etc/debug: {state: present}\n  /etc/both: {state: present}\n"
      "  /etc/free: {state: present}\n");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  struct Case {
    FeatureSwitches sw;
    std::vector<std::string> ids;
  } cases[] = {
      {{{"tls", true}, {"debug", false}}, {"file:/etc/tls", "file:/etc/both", "file:/etc/free"}},
      {{{"tls", false}, {"debug", true}}, {"file:/etc/debug", "file:/etc/both", "file:/etc/free"}},
      {{{"tls", false}, {"debug", false}}, {"file:/etc/free"}},
  };
  for (const auto& c : cases) {
    auto out = FilterStateFile(*file, m, c.sw);
    std::vector<std::string> ids;
    for (auto& d : out->declarations) ids.push_back(d->id);
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_EQ(FilterStateFile(nullptr, m, {}), nullptr);
}

TEST(RenderState, ParamsAndFeatures) {
  auto r = RenderState("{{ .Params.port }} {{ if .Features.tls }}tls{{ end }} {{ upper .Params.name }}",
                       {{"port", value::Value(8080)}, {"name", value::Value("web")}}, {{"tls", true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "8080 tls WEB");
  // A missing parameter must be an error and not render as empty text, which could otherwise end
  // up unnoticed in a state file.
  auto missing = RenderState("{{ .Params.port }}", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("dorozaraz: render state: statemgmt: render: execute: ", 0), 0u)
      << missing.error().Message();
  // The action is never closed, so this fails while parsing; the case above parses and fails on
  // execution, hence the different prefixes.
  auto bad = RenderState("{{ .Params.port ", {}, {});
  EXPECT_EQ(bad.error().Message().rfind("dorozaraz: render state: statemgmt: render: parse: ", 0), 0u);
}

TEST(ResolveEntrypoint, Names) {
  testsupport::TempDir tmp;
  tmp.WriteFile("default.yaml", "d");
  tmp.WriteFile("rb.yaml", "r");
  tmp.WriteFile("blue.yaml", "b");
  Manifest m;
  m.SourcePath = tmp.path();
  m.Entrypoints.Default = "default.yaml";
  // Besides the working entry there is one without a file, one that climbs out of the directory
  // and one with an absolute path, each with its own message below.
  m.Entrypoints.Named = {{"blue", "blue.yaml"}, {"gone", "gone.yaml"}, {"escape", "../x.yaml"}, {"abs", "/etc/hostname"}};
  EXPECT_EQ(resolveEntrypoint(m, "")->content, "d");
  EXPECT_EQ(resolveEntrypoint(m, "blue")->path, "blue.yaml");
  // Rollback is still unset at this point; the same call succeeds once the path has been assigned.
  EXPECT_EQ(resolveEntrypoint(m, "rollback").error().Message(), "dorozaraz: entrypoint not defined: \"rollback\"");
  // The default entrypoint is requested with an empty name; the word "default" is treated as an
  // undefined named entry.
  EXPECT_EQ(resolveEntrypoint(m, "default").error().Message(), "dorozaraz: entrypoint not defined: \"default\"");
  m.Entrypoints.Rollback = "rb.yaml";
  EXPECT_EQ(resolveEntrypoint(m, "rollback")->content, "r");
  EXPECT_EQ(resolveEntrypoint(m, "gone").error().Message(),
            "dorozaraz: read entrypoint \"gone\" (" + tmp.Join("gone.yaml") + "): open " + tmp.Join("gone.yaml") +
                ": no such file or directory");
  EXPECT_EQ(resolveEntrypoint(m, "escape").error().Message(),
            "dorozaraz: path \"../x.yaml\" leaves the blueprint directory");
  EXPECT_EQ(resolveEntrypoint(m, "abs").error().Message(),
            "dorozaraz: path \"/etc/hostname\" must be relative to the blueprint directory");
}

// The requisites mix a reference to a declaration in the file, one to an ID outside it and a map
// with two keys, and watch is no list at all. Only the first may change.
TEST(Namespace, RewritesIDsAndRequisites) {
  auto file = statemgmt::Parse(
      "file:\n  /etc/app.conf: {state: present}\n"
      "service:\n  app:\n    state: running\n    require:\n      - file: /etc/app.conf\n      - file: /elsewhere\n"
      "      - {a: 1, b: 2}\n    watch: not-a-list\n");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto out = Namespace(*file, "blue");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ((*out)->declarations.size(), 2u);
  // The ID gains the prefix while the name below stays the plain path.
  EXPECT_EQ((*out)->declarations[0]->id, "file:blue//etc/app.conf");
  EXPECT_EQ((*out)->declarations[0]->name, "/etc/app.conf");
  const auto& svc = *(*out)->declarations[1];
  EXPECT_EQ(svc.id, "service:blue/app");
  const auto& req = svc.params.at("require").as_list();
  // The value gets the prefix without the module, because the module is already the key of the
  // entry.
  EXPECT_EQ(req[0].as_map().at("file").as_string(), "blue//etc/app.conf");
  // No declaration here has this ID, so the reference is left alone.
  EXPECT_EQ(req[1].as_map().at("file").as_string(), "/elsewhere");
  EXPECT_EQ(req[2].as_map().size(), 2u);
  EXPECT_EQ(svc.params.at("watch").as_string(), "not-a-list");
  // The input is untouched.
  EXPECT_EQ((*file)->declarations[1]->params.at("require").as_list()[0].as_map().at("file").as_string(),
            "/etc/app.conf");
  EXPECT_EQ(namespaceID("pkg", "blue"), "blue/pkg");
  // An upper-case letter, a leading digit and an empty string each break the name pattern.
  for (const char* bad : {"Blue", "1blue", ""}) {
    auto r = Namespace(*file, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidNamespace));
    EXPECT_NE(r.error().Message().find("must match ^[a-z][a-z0-9-]*$"), std::string::npos);
  }
  // A null file comes back as a successful null result and not as an error.
  EXPECT_EQ(*Namespace(nullptr, "blue"), nullptr);
}

}  // namespace
}  // namespace zeltra::dorozaraz
