/*
 * Covers the manifest from name rules through validation, decoding and writing. Validation cases
 * start from one valid manifest, change it and compare the complete message, so both the wording
 * and the order of the checks are fixed. Decoding is tested with a sample that mixes unknown keys,
 * empty capabilities and number-like texts, followed by inputs that must fail. Writing is compared
 * as whole text, then read back and compared with the struct it came from.
 */
#include "pkg/module/manifest/manifest.h"

#include <gtest/gtest.h>

#include "pkg/semver/semver.h"

namespace zeltra::module::manifest {
namespace {

// Sets only the four required fields. It has to pass validation as it stands, or cases that change
// one field would report some other problem.
Manifest Valid() {
  Manifest m;
  m.Name = "acme/hello";
  m.Version = "1.0.0";
  m.Type = "starlark";
  m.Entrypoint = "main.star";
  return m;
}

TEST(Manifest, ModuleNames) {
  // "0/0" shows that a digit may start a part, and "acme/hello-2.x_y" that dot, dash and
  // underscore may follow.
  for (const char* ok : {"acme/hello", "acme/hello-2.x_y", "0/0", "a.b/c-d"}) EXPECT_TRUE(ValidModuleName(ok)) << ok;
  // Covers capitals, a missing or second slash, an empty part on either side, a part starting with
  // a dash or dot, a space and the empty string.
  for (const char* bad : {"Acme/hello", "acme", "acme/hello/extra", "/hello", "acme/", "-acme/x", "acme/.x",
                          "acme/hel lo", "acme/HELLO", ""}) {
    EXPECT_FALSE(ValidModuleName(bad)) << bad;
  }
  EXPECT_TRUE(KnownCapability("fs.read"));
  // The comparison is exact, so a different letter case makes an unknown name.
  EXPECT_FALSE(KnownCapability("FS.read"));
  EXPECT_FALSE(KnownCapability("net"));
}

TEST(Manifest, ValidationOrderAndTexts) {
  // Each case edits a fresh valid manifest and gives the whole message expected, with the quoted
  // value and the text of the inner parser.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string want;  // "" means valid
  } cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"capital in name", [](Manifest& m) { m.Name = "Acme/hello"; },
       "manifest: name \"Acme/hello\" must be namespaced lowercase vendor/pkg"},
      {"no vendor", [](Manifest& m) { m.Name = "acme"; },
       "manifest: name \"acme\" must be namespaced lowercase vendor/pkg"},
      {"three parts", [](Manifest& m) { m.Name = "acme/hello/extra"; },
       "manifest: name \"acme/hello/extra\" must be namespaced lowercase vendor/pkg"},
      {"empty vendor", [](Manifest& m) { m.Name = "/hello"; },
       "manifest: name \"/hello\" must be namespaced lowercase vendor/pkg"},
      {"name checked before version",
       [](Manifest& m) {
         // Two faults at once: only the name is reported, because it is checked before the
         // version.
         m.Name = "x";
         m.Version = "bad";
       },
       "manifest: name \"x\" must be namespaced lowercase vendor/pkg"},
      {"lenient version", [](Manifest& m) { m.Version = "1.2"; }, ""},
      {"four components", [](Manifest& m) { m.Version = "1.2.3.4"; },
       "manifest: version \"1.2.3.4\" is not valid semver: invalid semantic version"},
      {"wasm", [](Manifest& m) { m.Type = "wasm"; },
       "manifest: type \"wasm\" is reserved for v1.1; v1.0 is starlark-only"},
      {"empty type", [](Manifest& m) { m.Type = ""; }, "manifest: type \"\" unknown (want \"starlark\")"},
      {"case matters", [](Manifest& m) { m.Type = "Starlark"; },
       "manifest: type \"Starlark\" unknown (want \"starlark\")"},
      {"blank entrypoint", [](Manifest& m) { m.Entrypoint = "   "; }, "manifest: entrypoint is required"},
      {"empty capability settings", [](Manifest& m) { m.Capabilities["kv"] = {}; }, ""},
      {"unknown capability", [](Manifest& m) { m.Capabilities["net"] = {}; }, "manifest: unknown capability \"net\""},
      {"size in fs.read", [](Manifest& m) { m.Capabilities["fs.read"].MaxFileSize = "1 MB"; }, ""},
      {"rate per day", [](Manifest& m) { m.Capabilities["http.get"].RateLimit = "10/day"; },
       "manifest: capability \"http.get\": rate_limit: rate \"10/day\": unit must be s, m, or h"},
      {"blank size", [](Manifest& m) { m.Capabilities["fs.write"].MaxResponseSize = "  "; },
       "manifest: capability \"fs.write\": max_response_size: empty size"},
      {"bad capability timeout", [](Manifest& m) { m.Capabilities["exec"].Timeout = "5"; },
       "manifest: capability \"exec\": timeout: time: missing unit in duration \"5\""},
      {"negative cpu", [](Manifest& m) { m.Limits.CPU = -0.5; }, "manifest: limits: cpu -0.5 must be >= 0"},
      {"cpu -1", [](Manifest& m) { m.Limits.CPU = -1; }, "manifest: limits: cpu -1 must be >= 0"},
      {"limits memory", [](Manifest& m) { m.Limits.Memory = "lots"; },
       "manifest: limits: memory: size \"lots\": unrecognised unit or value"},
      {"limits timeout", [](Manifest& m) { m.Limits.Timeout = "1x"; },
       "manifest: limits: timeout: time: unknown unit \"x\" in duration \"1x\""},
      {"limits before dependencies",
       [](Manifest& m) {
         // The dependency name "bad" has no slash and would be refused as well, but the limits are
         // checked first and end the validation.
         m.Limits.CPU = -2;
         m.Dependencies["bad"] = "^1";
       },
       "manifest: limits: cpu -2 must be >= 0"},
      {"range dependency", [](Manifest& m) { m.Dependencies["acme/base"] = ">= 1.0, < 2.0"; }, ""},
      {"dependency name", [](Manifest& m) { m.Dependencies["base"] = "^1"; },
       "manifest: dependency name \"base\" must be namespaced vendor/pkg"},
      {"dependency constraint", [](Manifest& m) { m.Dependencies["acme/base"] = "banana"; },
       "manifest: dependency \"acme/base\" constraint \"banana\" invalid: improper constraint: \"banana\""},
  };
  for (const Case& c : cases) {
    // Built anew in every round, so one case's edits do not reach the next.
    Manifest m = Valid();
    c.edit(m);
    Error err = m.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(Validate(nullptr).Message(), "manifest: nil manifest");

  // Causes stay reachable through the chain.
  Manifest m = Valid();
  // The numeric part 01 after the dash has a leading zero, which semantic versioning forbids. Is()
  // finds the parser's error value behind the "manifest: version" text because Validate wraps it
  // with %w.
  m.Version = "1.2.3-01";
  EXPECT_TRUE(m.Validate().Is(semver::ErrSegmentStartsZero));
}

TEST(Manifest, Unmarshal) {
  // Unknown keys appear on two levels, homepage at the top and future_setting inside fs.read, and
  // neither may cause an error. "kv:" has no value at all, while "log: {}" has an empty mapping.
  auto m = UnmarshalManifest(R"(name: acme/web
version: 1.0
type: starlark
entrypoint: main.star
description: "web helper"
homepage: https://example.org   # unknown keys are ignored
capabilities:
    kv:
    log: {}
    fs.read:
        paths: [/srv/www, /etc/web]
        max_file_size: 1MiB
        future_setting: 3
    http.get:
        domains:
            - "*.example.org"
        rate_limit: 100/m
        timeout: 5s
limits:
    timeout: 30s
    memory: 64MiB
    cpu: 1
dependencies:
    acme/base: ^1.2
    acme/util: 2
)");
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Name, "acme/web");
  EXPECT_EQ(m->Version, "1.0");  // the text as written, not a number
  EXPECT_EQ(m->Description, "web helper");
  // Four entries: kv, log, fs.read and http.get. The two without settings count as well, as
  // listing a capability is what grants it.
  ASSERT_EQ(m->Capabilities.size(), 4u);
  EXPECT_EQ(m->Capabilities.at("kv"), CapabilityConfig{});
  EXPECT_EQ(m->Capabilities.at("log"), CapabilityConfig{});
  EXPECT_EQ(m->Capabilities.at("fs.read").Paths, (std::vector<std::string>{"/srv/www", "/etc/web"}));
  EXPECT_EQ(m->Capabilities.at("fs.read").MaxFileSize, "1MiB");
  EXPECT_EQ(m->Capabilities.at("http.get").Domains, (std::vector<std::string>{"*.example.org"}));
  EXPECT_EQ(m->Capabilities.at("http.get").RateLimit, "100/m");
  EXPECT_EQ(m->Limits.Timeout, "30s");
  // The YAML says 1 without a decimal point, and the double field accepts it.
  EXPECT_EQ(m->Limits.CPU, 1.0);
  // The second constraint is a bare 2 in the input and has to arrive as the text "2".
  EXPECT_EQ(m->Dependencies, (std::map<std::string, std::string>{{"acme/base", "^1.2"}, {"acme/util", "2"}}));
  // The sample is also valid: the short version "1.0" and the constraint "2" are both accepted.
  EXPECT_FALSE(m->Validate()) << m->Validate().Message();

  // Only the beginning of each message is compared, leaving the YAML detail after it open. The
  // inputs are a list where text belongs, a list where a mapping belongs, a repeated key, an
  // unclosed quote and a list as the whole document.
  struct Bad {
    const char* text;
    const char* prefix;
  } bad[] = {
      {"name: [a, b]\n", "manifest: parse: yaml: unmarshal errors:"},
      {"capabilities: [kv]\n", "manifest: parse: yaml: unmarshal errors:"},
      {"name: a\nname: b\n", "manifest: parse: "},
      {"name: 'unterminated\n", "manifest: parse: yaml: "},
      {"- a\n- b\n", "manifest: parse: yaml: unmarshal errors:"},
  };
  for (const Bad& b : bad) {
    auto r = UnmarshalManifest(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    // Searching backwards from position 0 can match only there, so this is a test for a prefix.
    EXPECT_EQ(r.error().Message().rfind(b.prefix, 0), 0u) << r.error().Message();
  }
  // Nothing at all is an empty manifest, refused by validation.
  auto empty = UnmarshalManifest("");
  // Decoding succeeds with every field empty; the first check of Validate then refuses the empty
  // name.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Validate().Message(), "manifest: name \"\" must be namespaced lowercase vendor/pkg");
}

TEST(Manifest, MarshalLayout) {
  // Author stays empty, so no such line appears between description and license. The capabilities,
  // limits and dependencies sections are missing altogether, not written as empty mappings.
  Manifest init;
  init.Name = "acme/hello";
  init.Version = "0.1.0";
  init.Type = "starlark";
  init.Entrypoint = "main.star";
  init.Description = "A Zeltrane Core module";
  init.License = "Apache-2.0";
  EXPECT_EQ(*MarshalManifest(&init),
            "name: acme/hello\n"
            "version: 0.1.0\n"
            "type: starlark\n"
            "entrypoint: main.star\n"
            "description: A Zeltrane Core module\n"
            "license: Apache-2.0\n");

  Manifest full = init;
  full.Author = "Ops";
  // The capabilities are added as log, fs.read, exec and expected as exec, fs.read, log. With no
  // settings, log is written as {}.
  full.Capabilities["log"] = {};
  full.Capabilities["fs.read"].Paths = {"/srv"};
  full.Capabilities["fs.read"].DeniedPaths = {"/srv/secret"};
  full.Capabilities["fs.read"].MaxFileSize = "1MiB";
  full.Capabilities["exec"].Commands = {"ls"};
  full.Capabilities["exec"].Env = {"TZ"};
  full.Capabilities["exec"].Timeout = "5s";
  // Assigned before the timeout but written after it: limits follow the order of calls in
  // MarshalManifest. Memory is not set and leaves no line.
  full.Limits.CPU = 0.5;
  full.Limits.Timeout = "30s";
  full.Dependencies["acme/base"] = "^1.2";
  // Expected in quotes, as a plain 1.0 would be a number in YAML; "^1.2" needs none. It also sorts
  // ahead of acme/base.
  full.Dependencies["acme/aaa"] = "1.0";
  EXPECT_EQ(*MarshalManifest(&full),
            "name: acme/hello\n"
            "version: 0.1.0\n"
            "type: starlark\n"
            "entrypoint: main.star\n"
            "description: A Zeltrane Core module\n"
            "author: Ops\n"
            "license: Apache-2.0\n"
            "capabilities:\n"
            "    exec:\n"
            "        commands:\n"
            "            - ls\n"
            "        env:\n"
            "            - TZ\n"
            "        timeout: 5s\n"
            "    fs.read:\n"
            "        paths:\n"
            "            - /srv\n"
            "        denied_paths:\n"
            "            - /srv/secret\n"
            "        max_file_size: 1MiB\n"
            "    log: {}\n"
            "limits:\n"
            "    timeout: 30s\n"
            "    cpu: 0.5\n"
            "dependencies:\n"
            "    acme/aaa: \"1.0\"\n"
            "    acme/base: ^1.2\n");
  // The defaulted comparison covers all members, so a field missing from either the writing or the
  // reading side would show here if this manifest sets it.
  auto back = UnmarshalManifest(*MarshalManifest(&full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
  EXPECT_EQ(MarshalManifest(nullptr).error().Message(), "manifest: nil manifest");
}

}  // namespace
}  // namespace zeltra::module::manifest
