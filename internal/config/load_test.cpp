/*
 * Checks how Load builds a Config from built-in defaults, an optional YAML file and ZELTRA_
 * environment variables, where the file overrides the defaults and the environment overrides the
 * file. The table's rows each pair file text and variables with the exact error message, or with a
 * check on the loaded values. Separate tests cover file errors, deep nesting on small stacks,
 * secrets kept out of messages, the example file and the mapping from variable name to key. Tests
 * that call Load first build a CleanEnv, since settings left in the process environment would
 * change the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/config/config.h"
#include "pkg/stackguard/stackguard.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace zeltra::config {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

// Clears every ZELTRA_ variable of the test's environment for its scope.
class CleanEnv {
 public:
  // Names are gathered first and unset in a second pass, because removing a variable can rearrange
  // the environ array while it is being walked.
  CleanEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // rfind with position 0 can match only at the start, so this is a prefix test. The cut at
      // the first '=' keeps the name alone: ZELTRA_MODE=production gives ZELTRA_MODE.
      if (entry.rfind("ZELTRA_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env.Unset(n);
  }
  // Public so that a test can add its own variables after the clearing. As a member it is built
  // before the constructor body, which already calls Unset on it.
  ScopedEnv env;
};

// One row of the table. A row with an error text expects Load to fail, and a check would then not
// be run.
struct LoadCase {
  const char* name;
  // An empty string makes the test call Load with an empty path, so a file that exists but has no
  // content can't be expressed here; LoadFileTest.Errors covers that case.
  std::string yaml;                                  // file content; no file when empty
  std::vector<std::pair<std::string, std::string>> vars;
  // Compared with the whole message, so the stage prefix (unmarshal: or validate:) and the key's
  // path are part of what is tested.
  std::string error;                                 // "" for success
  // Rows that leave this out get an empty function, which tests as false and is skipped.
  std::function<void(const Config&)> check;
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, Loads) {
  const LoadCase& c = GetParam();
  CleanEnv clean;
  // Set after CleanEnv has done its clearing; the other way round the row's own variables would be
  // wiped before Load reads them.
  for (const auto& [k, v] : c.vars) clean.env.Set(k, v);
  // Declared at test scope, not inside the if below, so the directory outlives the call to Load.
  TempDir dir;
  std::string path;
  if (!c.yaml.empty()) path = dir.WriteFile("c.yaml", c.yaml);
  auto r = Load(path);
  // Success is turned into an empty text, so one comparison catches both an unexpected error and
  // an expected error that did not appear.
  EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error);
  // EXPECT_EQ doesn't stop the test on a mismatch, so r must be tested again before it is
  // dereferenced.
  if (r.ok() && c.check) c.check(*r);
}

// Gives each row a readable test name. googletest needs these names to be unique and made of
// letters, digits and underscores, so a new row must follow that.
std::string Name(const ::testing::TestParamInfo<LoadCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Table, LoadTest,
    ::testing::Values(
        LoadCase{"Defaults", "", {}, "",
                 [](const Config& c) {
                   // With no file and no variables only the defaults are left, and they must pass
                   // validation as they stand.
                   EXPECT_EQ(c.Mode.value, "development");
                   EXPECT_EQ(c.Server.GRPCPort, 5397);
                   EXPECT_EQ(c.Server.CORS.AllowedMethods.size(), 5u);
                   EXPECT_EQ(c.Health.StartupGracePeriod, 30s);
                   // 10 GiB: 10 * 1024 * 1024 * 1024 = 10737418240, which does not fit a 32-bit
                   // integer.
                   EXPECT_EQ(c.NATS.JetStream.MaxStorage, 10737418240LL);
                   EXPECT_EQ(c.Events.Retention.Policies.size(), 1u);
                   EXPECT_EQ(c.Cluster.Etcd.ClientURLs, std::vector<std::string>{"http://127.0.0.1:2379"});
                   EXPECT_FALSE(c.Secrets.Enabled);
                 }},
        LoadCase{"ModeStaging", "mode: staging\n", {}, "validate: mode: \"staging\" (must be development or production)"},
        LoadCase{"EnvOverFile", "server:\n  grpcport: 6000\n", {{"ZELTRA_SERVER_GRPCPORT", "7000"}}, "",
                 [](const Config& c) { EXPECT_EQ(c.Server.GRPCPort, 7000); }},
        LoadCase{"FileOverDefaults", "server:\n  grpcport: 6000\n", {}, "",
                 [](const Config& c) {
                   EXPECT_EQ(c.Server.GRPCPort, 6000);
                   EXPECT_EQ(c.Server.HTTPPort, 8080) << "mappings merge key by key";
                 }},
        LoadCase{"UnderscoreKeyUnreachable", "", {{"ZELTRA_IDENTITY_TRUST_DOMAIN", "evil.example"},
                                                  {"ZELTRA_NATS_URL", "nats://x:4222"}},
                 "",
                 [](const Config& c) {
                   // Each underscore after the prefix becomes a dot, so the first variable sets
                   // identity.trust.domain and not the field's own key. The default stays, and the
                   // stray key is ignored without an error.
                   EXPECT_EQ(c.Identity.TrustDomain, "zeltrane.internal");
                   // The second variable becomes nats.url, which is not the list's key either, so
                   // the list stays empty.
                   EXPECT_TRUE(c.NATS.URLs.empty());
                 }},
        LoadCase{"EnvNotInt", "", {{"ZELTRA_SERVER_GRPCPORT", "abc"}},
                 "unmarshal: cannot parse 'server.grpcport' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        LoadCase{"EnvHexInt", "", {{"ZELTRA_SERVER_GRPCPORT", "0x1000"}}, "",
                 [](const Config& c) { EXPECT_EQ(c.Server.GRPCPort, 4096); }},
        LoadCase{"EnvListIsOneElement", "", {{"ZELTRA_SERVER_CORS_ALLOWEDORIGINS", "https://a,https://b"}}, "",
                 [](const Config& c) {
                   // Text from a variable isn't split at commas, so two origins in one variable
                   // become a single element that contains the comma.
                   EXPECT_EQ(c.Server.CORS.AllowedOrigins, std::vector<std::string>{"https://a,https://b"});
                 }},
        LoadCase{"BareZeltraSkipped", "", {{"ZELTRA_", "x"}}, ""},
        LoadCase{"EnvMapEntry", "agent:\n  labels:\n    zone: a\n", {{"ZELTRA_AGENT_LABELS_ROLE", "web"}}, "",
                 [](const Config& c) {
                   // The variable becomes agent.labels.role, which adds an entry to the map read
                   // from the file instead of replacing the map, so zone survives beside role.
                   EXPECT_EQ(c.Agent.Labels, (std::map<std::string, std::string>{{"role", "web"}, {"zone", "a"}}));
                 }},
        LoadCase{"EnvBoolAndDuration", "", {{"ZELTRA_METRICS_ENABLED", "F"}, {"ZELTRA_HEALTH_CHECKTIMEOUT", "1m30s"}},
                 "",
                 [](const Config& c) {
                   // Variables arrive as text and are converted to the field's type: F reads as
                   // false, and 1m30s is 60 + 30 = 90 seconds.
                   EXPECT_FALSE(c.Metrics.Enabled);
                   EXPECT_EQ(c.Health.CheckTimeout, 90s);
                 }},
        LoadCase{"EnvEmptyBoolIsFalse", "", {{"ZELTRA_SERVER_TLS_ENABLED", ""}}, "",
                 [](const Config& c) { EXPECT_FALSE(c.Server.TLS.Enabled); }},
        LoadCase{"EnvEmptyDurationFails", "", {{"ZELTRA_HEALTH_CHECKTIMEOUT", ""}},
                 "unmarshal: error decoding 'health.checktimeout': time: invalid duration \"\""},
        LoadCase{"ListReplaces", "server:\n  cors:\n    allowedmethods: [GET]\n", {}, "",
                 [](const Config& c) { EXPECT_EQ(c.Server.CORS.AllowedMethods, std::vector<std::string>{"GET"}); }},
        LoadCase{"BareIntegerDurationIsNanos", "health:\n  checktimeout: 5\n", {}, "",
                 [](const Config& c) { EXPECT_EQ(c.Health.CheckTimeout, 5ns); }},
        LoadCase{"CapitalKeyIgnored", "Server:\n  grpcport: 6000\n", {}, "",
                 [](const Config& c) { EXPECT_EQ(c.Server.GRPCPort, 5397); }},
        LoadCase{"UnknownKeyIgnored", "server:\n  nosuch: 1\nextra: true\n", {}, ""},
        LoadCase{"FirstFailingSection", "logging:\n  level: loud\nmetrics:\n  path: nope\n", {},
                 "validate: logging: level: \"loud\" (must be debug, info, warn, or error)"},
        LoadCase{"GRPCPortZero", "server:\n  grpcport: 0\n", {},
                 "validate: server: grpcport: 0 out of range [1,65535]"},
        LoadCase{"StringFromNumberAndBool", "storage:\n  dsn: 12\nagent:\n  id: true\n", {}, "",
                 [](const Config& c) {
                   // Scalars are turned into text for a string field: the number 12 becomes "12",
                   // while the boolean true becomes "1" and not "true".
                   EXPECT_EQ(c.Storage.DSN, "12");
                   EXPECT_EQ(c.Agent.AgentID, "1");
                 }},
        LoadCase{"ListElementsCaseInsensitive",
                 "nats:\n  mode: external\n  endpoints:\n    - URL: nats://h:4222\n      Weight: 2\n", {}, "",
                 [](const Config& c) {
                   // ASSERT leaves the lambda when the size is wrong, so the lines below never
                   // index an empty list.
                   ASSERT_EQ(c.NATS.Endpoints.size(), 1u);
                   // Keys inside list elements match whatever their case, so URL and Weight are
                   // found. Section names differ: in CapitalKeyIgnored a capitalised Server is
                   // passed over.
                   EXPECT_EQ(c.NATS.Endpoints[0].URL, "nats://h:4222");
                   EXPECT_EQ(c.NATS.Endpoints[0].Weight, 2);
                 }},
        LoadCase{"SingleValueForList", "security:\n  principalallowlist: alice\n", {}, "",
                 [](const Config& c) {
                   // A single scalar given for a list field is wrapped as a list of one element.
                   EXPECT_EQ(c.Security.PrincipalAllowlist, std::vector<std::string>{"alice"});
                 }},
        LoadCase{"PSKTimes",
                 "nats:\n  bootstrap:\n    enabled: true\n    psks:\n      - agentid: a\n        secret: 00ff\n"
                 "        expiresat: 2030-01-02T03:04:05Z\n",
                 {}, "",
                 [](const Config& c) {
                   ASSERT_EQ(c.NATS.Bootstrap.PSKs.size(), 1u);
                   // 2030-01-01T00:00:00Z is 1893456000; one day (86400) plus 3 h 4 min 5 s
                   // (11045) gives 1893553445.
                   EXPECT_EQ(c.NATS.Bootstrap.PSKs[0].ExpiresAt.Unix(), 1893553445);
                 }},
        LoadCase{"OptionalBlocks",
                 "secrets:\n  enabled: true\n  backends:\n    - name: v\n      type: vault\n      vault:\n"
                 "        address: https://vault:8200\n        auth_method: approle\n        approle:\n"
                 "          role_id: r\n",
                 {}, "validate: secrets: backends[0].vault.approle.secret_id is required"},
        LoadCase{"FileBlockAbsent",
                 "secrets:\n  enabled: true\n  backends:\n    - name: f\n      type: encrypted_file\n", {},
                 "validate: secrets: backends[0]: type=encrypted_file requires `file` block"},
        LoadCase{"GitOpsSources",
                 "gitops:\n  webhook:\n    enabled: true\n    sources:\n      github:\n        method: hmac\n"
                 "        secret: s\n",
                 {}, "",
                 [](const Config& c) {
                   EXPECT_EQ(c.GitOps.Webhook.Sources.at("github").Method, "hmac");
                   // Only github is configured in the file, so the three other sources are
                   // reported. ElementsAre pins their order as well as their names.
                   EXPECT_THAT(c.GitOps.UnauthenticatedWebhookSources(), ElementsAre("argocd", "flux", "gitlab"));
                 }},
        LoadCase{"StructGivenText", "server: nope\n", {},
                 "unmarshal: 'server' expected a map, got 'string'"},
        // Numbers an integer field cannot hold are errors, found before any
        // conversion; a fraction is cut off as before.
        LoadCase{"IntFieldFromHugeNumber", "server:\n  grpcport: 99999999999999999999999\n", {},
                 "unmarshal: cannot parse 'server.grpcport', 1e+23 overflows int"},
        LoadCase{"IntFieldFromHugeNegative", "server:\n  grpcport: -1e19\n", {},
                 "unmarshal: cannot parse 'server.grpcport', -1e+19 overflows int"},
        LoadCase{"IntFieldFromTwoToThe63", "server:\n  grpcport: 9223372036854775808.0\n", {},
                 "unmarshal: cannot parse 'server.grpcport', 9.223372036854776e+18 overflows int"},
        LoadCase{"IntFieldFromInfinity", "server:\n  grpcport: .inf\n", {},
                 "unmarshal: 'server.grpcport' expected a finite number, got +Inf"},
        LoadCase{"IntFieldFromNaN", "server:\n  grpcport: .nan\n", {},
                 "unmarshal: 'server.grpcport' expected a finite number, got NaN"},
        LoadCase{"IntFieldFromFraction", "server:\n  grpcport: 6000.9\n", {}, "",
                 [](const Config& c) { EXPECT_EQ(c.Server.GRPCPort, 6000); }},
        LoadCase{"IntFieldFromLowestInt", "server:\n  grpcport: -9223372036854775808.0\n", {},
                 "validate: server: grpcport: -9223372036854775808 out of range [1,65535]"},
        LoadCase{"IntFieldFromUintRange", "server:\n  grpcport: 18446744073709551615\n", {},
                 "unmarshal: cannot parse 'server.grpcport', 18446744073709551615 overflows int"},
        // Floats must be finite: NaN would pass every range check.
        LoadCase{"FloatFieldNaN", "tracing:\n  samplerate: .nan\n", {},
                 "unmarshal: 'tracing.samplerate' expected a finite number, got NaN"},
        LoadCase{"FloatFieldNaNText", "", {{"ZELTRA_TRACING_SAMPLERATE", "NaN"}},
                 "unmarshal: 'tracing.samplerate' expected a finite number, got NaN"},
        LoadCase{"FloatFieldInfText", "", {{"ZELTRA_TRACING_SAMPLERATE", "-inf"}},
                 "unmarshal: 'tracing.samplerate' expected a finite number, got -Inf"},
        LoadCase{"FloatFieldOutOfRangeText", "", {{"ZELTRA_TRACING_SAMPLERATE", "1e999"}},
                 "unmarshal: cannot parse 'tracing.samplerate' as float: strconv.ParseFloat: parsing \"1e999\": value "
                 "out of range"},
        LoadCase{"FloatFieldText", "", {{"ZELTRA_TRACING_SAMPLERATE", "0.25"}}, "",
                 [](const Config& c) { EXPECT_EQ(c.Tracing.SampleRate, 0.25); }}),
    Name);

// Failures while opening or parsing the file carry the "load yaml" prefix and the quoted path,
// unlike the unmarshal and validate errors of the table.
TEST(LoadFileTest, Errors) {
  CleanEnv clean;
  TempDir dir;
  auto missing = Load(dir.Join("missing.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "load yaml \"" + dir.Join("missing.yaml") + "\": open " +
                                           dir.Join("missing.yaml") + ": no such file or directory");
  // The path is reported as given, before cleaning.
  std::string messy = dir.path() + "//./sub/../missing.yaml";
  EXPECT_THAT(Load(messy).error().Message(), StartsWith("load yaml \"" + messy + "\": "));
  dir.WriteFile("list.yaml", "- a\n- b\n");
  // The text is valid YAML, but its top level is a list where a mapping of sections is needed, so
  // it fails at the load stage.
  EXPECT_THAT(Load(dir.Join("list.yaml")).error().Message(), StartsWith("load yaml \"" + dir.Join("list.yaml") + "\": "));
  dir.WriteFile("bad.yaml", "server: [\n");
  // An unclosed bracket is a syntax error, which adds "yaml: " after the path. The parser's own
  // wording is left unpinned.
  EXPECT_THAT(Load(dir.Join("bad.yaml")).error().Message(), StartsWith("load yaml \"" + dir.Join("bad.yaml") + "\": yaml: "));
  dir.WriteFile("empty.yaml", "");
  // A file without content counts as one that sets nothing, so Load succeeds, whereas a path to a
  // missing file is an error.
  EXPECT_TRUE(Load(dir.Join("empty.yaml")).ok());
}

// Returns s joined n times; n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Files nested as deep as the YAML reader takes load on a thread with a
// 2 MiB stack (or far less) just as on the main thread.
TEST(LoadFileTest, DeeplyNestedFilesLoadOnASmallStack) {
  CleanEnv clean;
  TempDir dir;
  std::string block = "extra:\n";
  // Each level is indented one space more than its parent, so this nests 2999 mappings under
  // extra. The innermost a: has no value.
  for (int i = 1; i < 3000; ++i) block += std::string(i, ' ') + "a:\n";
  // The flow_lists row puts 9999 lists inside the outer mapping, which makes 10000 levels. The
  // last row nests under a real section, so the deep value also reaches the step that fills the
  // Config.
  const std::pair<const char*, std::string> files[] = {
      {"flow_lists", "extra: " + Repeat("[", 9999) + Repeat("]", 9999) + "\n"},
      {"flow_maps", "extra: " + Repeat("{a: ", 5000) + "1" + Repeat("}", 5000) + "\n"},
      {"block_maps", block},
      {"under_a_known_section", "server:\n  cors: " + Repeat("[", 9990) + Repeat("]", 9990) + "\n"},
  };
  for (const auto& [name, text] : files) {
    std::string path = dir.WriteFile(std::string(name) + ".yaml", text);
    // The main thread's outcome is the reference: the small-stack runs must give the same success
    // or the same error text, not merely avoid a crash.
    auto main_thread = Load(path);
    std::string want = main_thread.ok() ? "ok" : main_thread.error().Message();
    // 2 MiB and then 256 KiB. Recursion that used stack for each level would run out at these
    // depths.
    for (size_t stack : {size_t{2} << 20, size_t{256} << 10}) {
      std::string small;
      // The lambda writes to small by reference and small is read right after, so this relies on
      // the thread having finished when OnNewThread returns.
      ASSERT_TRUE(stackguard::OnNewThread(stack, [&] {
        auto r = Load(path);
        small = r.ok() ? "ok" : r.error().Message();
      }));
      EXPECT_EQ(small, want) << name << " " << stack;
    }
    // Content under the unknown key extra is parsed and then ignored, so three files load. A list
    // where server.cors needs a mapping is an ordinary unmarshal error, however deep the list is.
    EXPECT_EQ(want, std::string(name) == "under_a_known_section"
                        ? "unmarshal: 'server.cors' expected a map, got 'slice'"
                        : "ok")
        << name;
  }
}

// Covers two ways a bad secret can fail: text that is not hex, and a value of the wrong type.
TEST(LoadFileTest, SecretsNeverInMessages) {
  CleanEnv clean;
  TempDir dir;
  dir.WriteFile("c.yaml", "security:\n  hmacsecret: s3cr3tz\n");
  auto r = Load(dir.Join("c.yaml"));
  ASSERT_FALSE(r.ok());
  // The letter s is no hex digit, so decoding stops at offset 0. The message gives the position
  // and leaves out the value.
  EXPECT_EQ(r.error().Message(), "validate: security: hmacsecret: not hex: encoding/hex: invalid byte at offset 0");
  dir.WriteFile("d.yaml", "security:\n  hmacsecret: [a, b]\n");
  // A list fails on its type, and the message must not print the elements it was given.
  EXPECT_THAT(Load(dir.Join("d.yaml")).error().Message(), Not(HasSubstr("a, b")));
}

// Ties the example file to the code: a change to keys or validation that makes the example fail to
// load fails here.
TEST(LoadFileTest, ShippedExampleLoads) {
  CleanEnv clean;
  auto r = Load(std::string(ZELTRA_SOURCE_DIR) + "/examples/server.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Mode.value, "development");
}

// The mapper drops the ZELTRA_ prefix, lowers the case and turns underscores into dots. It can't
// tell an underscore within a key from a level separator, so TRUST_DOMAIN becomes two levels.
TEST(EnvKeyMapperTest, Mapping) {
  EXPECT_EQ(envKeyMapper("ZELTRA_SERVER_GRPCPORT"), "server.grpcport");
  EXPECT_EQ(envKeyMapper("ZELTRA_NATS_JETSTREAM_STOREDIR"), "nats.jetstream.storedir");
  EXPECT_EQ(envKeyMapper("ZELTRA_IDENTITY_TRUST_DOMAIN"), "identity.trust.domain");
  // Nothing is left after the prefix; the BareZeltraSkipped row shows that Load tolerates such a
  // variable.
  EXPECT_EQ(envKeyMapper("ZELTRA_"), "");
  // A name without the prefix is still mapped, so choosing which variables count is not the
  // mapper's job.
  EXPECT_EQ(envKeyMapper("OTHER_X"), "other.x");
}

}  // namespace
}  // namespace zeltra::config
