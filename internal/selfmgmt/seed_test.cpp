/*
 * Checks seed validation on values in memory and seed loading on files in a temporary directory.
 * The validation test starts each case from Valid, changes it through a small edit function and
 * compares the first message reported. The loading tests cover a good file, decode errors,
 * validation errors and paths that cannot be read. Messages are compared in full, so a change of
 * wording in the seed code shows up here.
 */
#include "internal/selfmgmt/seed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/tempdir.h"

namespace zeltra::selfmgmt {
namespace {

using testsupport::TempDir;

// Uses production mode, an external NATS with one endpoint and two blueprints; several cases rely
// on these values, so a change here can alter what they test.
SeedConfig Valid() {
  SeedConfig s;
  s.Mode = "production";
  s.ClusterName = "prod-eu-1";
  s.NodeRole = "seed";
  s.Storage = {"postgres", "postgres://db/zeltra"};
  s.NATS = {"external", {"nats://n1:4222"}};
  s.TLSStrategy = "csr";
  s.Dorozarazs = {"base", "web"};
  return s;
}

TEST(SeedValidate, Messages) {
  struct Case {
    std::string name;
    // Changes a fresh copy of Valid, so cases do not influence one another.
    std::function<void(SeedConfig&)> edit;
    std::string want;  // "" means valid
  };
  // The length cases sit on both sides of the limit: 63 characters pass and 64 fail. Lists with an
  // empty entry expect a zero-based index: Valid has one endpoint, so an added empty one is number
  // 1, and for the blueprints "a", "", "" the first empty one is reported, not the last.
  const Case cases[] = {
      {"valid", [](SeedConfig&) {}, ""},
      {"empty_mode_hides_everything",
       [](SeedConfig& s) {
         // Clears all the fields, yet just the mode is reported, because it is checked first and
         // validation stops there.
         s = SeedConfig{};
       },
       "mode: must be set (development or production)"},
      {"bad_mode", [](SeedConfig& s) { s.Mode = "Production"; },
       "mode: \"Production\" (must be development or production)"},
      {"empty_cluster", [](SeedConfig& s) { s.ClusterName = ""; }, "cluster_name: must not be empty"},
      {"cluster_63_chars", [](SeedConfig& s) { s.ClusterName = std::string(63, 'a'); }, ""},
      {"cluster_64_chars", [](SeedConfig& s) { s.ClusterName = std::string(64, 'a'); },
       "cluster_name: \"" + std::string(64, 'a') + "\" (must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"cluster_capital", [](SeedConfig& s) { s.ClusterName = "Prod"; },
       "cluster_name: \"Prod\" (must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"cluster_leading_hyphen", [](SeedConfig& s) { s.ClusterName = "-prod"; },
       "cluster_name: \"-prod\" (must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"cluster_trailing_hyphen", [](SeedConfig& s) { s.ClusterName = "prod-"; }, ""},
      {"cluster_one_char", [](SeedConfig& s) { s.ClusterName = "x"; }, ""},
      {"cluster_newline", [](SeedConfig& s) { s.ClusterName = "prod\n"; },
       "cluster_name: \"prod\\n\" (must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"empty_role", [](SeedConfig& s) { s.NodeRole = ""; }, "node_role: must be set (seed or join)"},
      {"bad_role", [](SeedConfig& s) { s.NodeRole = "leader"; }, "node_role: \"leader\" (must be seed or join)"},
      {"empty_driver", [](SeedConfig& s) { s.Storage.Driver = ""; },
       "storage: driver: must be set (sqlite or postgres)"},
      {"bad_driver", [](SeedConfig& s) { s.Storage.Driver = "mysql"; },
       "storage: driver: \"mysql\" (must be sqlite or postgres)"},
      {"empty_dsn", [](SeedConfig& s) { s.Storage.DSN = ""; }, "storage: dsn: must not be empty"},
      {"empty_nats_mode", [](SeedConfig& s) { s.NATS.Mode = ""; }, "nats: mode: must be set (embedded or external)"},
      {"embedded_with_endpoint", [](SeedConfig& s) { s.NATS.Mode = "embedded"; },
       "nats: endpoints: must be empty when mode is embedded, got 1"},
      {"embedded_without_endpoints",
       [](SeedConfig& s) {
         // Replaces the endpoints together with the mode, as the endpoint from Valid would be
         // refused in embedded mode.
         s.NATS = {"embedded", {}};
       },
       ""},
      {"external_without_endpoints", [](SeedConfig& s) { s.NATS.Endpoints.clear(); },
       "nats: endpoints: must list at least one URL when mode is external"},
      {"external_second_empty", [](SeedConfig& s) { s.NATS.Endpoints.push_back(""); },
       "nats: endpoints[1]: must not be empty"},
      {"bad_nats_mode", [](SeedConfig& s) { s.NATS.Mode = "cluster"; },
       "nats: mode: \"cluster\" (must be embedded or external)"},
      {"empty_tls", [](SeedConfig& s) { s.TLSStrategy = ""; },
       "tls_strategy: must be set (self-signed, csr, or disabled)"},
      {"disabled_in_production", [](SeedConfig& s) { s.TLSStrategy = "disabled"; },
       "tls_strategy: \"disabled\" is not permitted in production mode"},
      {"disabled_in_development",
       [](SeedConfig& s) {
         // The mode has to change too, because Valid is a production seed and "disabled" is
         // refused there.
         s.Mode = "development";
         s.TLSStrategy = "disabled";
       },
       ""},
      {"self_signed", [](SeedConfig& s) { s.TLSStrategy = "self-signed"; }, ""},
      {"bad_tls", [](SeedConfig& s) { s.TLSStrategy = "acme"; },
       "tls_strategy: \"acme\" (must be self-signed, csr, or disabled)"},
      {"empty_blueprint", [](SeedConfig& s) { s.Dorozarazs = {"a", "", ""}; }, "blueprints[1]: must not be empty"},
      {"no_blueprints", [](SeedConfig& s) { s.Dorozarazs.clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedConfig s = Valid();
    c.edit(s);
    Error e = s.Validate();
    // A missing error is turned into an empty string, which matches the cases marked as valid.
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
}

// Holds two YAML documents. The second has a mode that would fail validation, so a successful load
// shows that it was not used.
const char kSeed[] = R"(mode: production
cluster_name: prod-eu-1
node_role: seed
storage:
  driver: postgres
  dsn: postgres://db/zeltra
nats:
  mode: external
  endpoints: [nats://n1:4222]
tls_strategy: csr
blueprints: [base, web]
---
mode: nonsense
)";

TEST(LoadSeed, ReadsFirstDocument) {
  TempDir dir;
  auto s = LoadSeed(dir.WriteFile("seed.yaml", kSeed));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->ClusterName, "prod-eu-1");
  EXPECT_EQ(s->Storage.Driver, "postgres");
  EXPECT_EQ(s->NATS.Endpoints, std::vector<std::string>{"nats://n1:4222"});
  EXPECT_EQ(s->Dorozarazs, (std::vector<std::string>{"base", "web"}));
}

TEST(LoadSeed, Failures) {
  struct Case {
    // The part of the message that follows the quoted path; the path itself differs from run to
    // run.
    std::string name, text, want_after_path;
    // True if the failure comes from decoding, false if the file decodes but does not validate. It
    // selects the prefix expected below.
    bool decode;
  };
  const Case cases[] = {
      {"empty_file", "", "EOF", true},
      {"unknown_top_level_key", "mode: production\ncolour: red\n",
       "yaml: unmarshal errors:\n  line 2: field colour not found in type selfmgmt.SeedConfig", true},
      {"unknown_storage_key", "mode: production\nstorage:\n  driver: sqlite\n  path: /x\n",
       "yaml: unmarshal errors:\n  line 4: field path not found in type selfmgmt.SeedStorage", true},
      {"invalid_nats", "mode: development\ncluster_name: dev\nnode_role: join\nstorage: {driver: sqlite, dsn: /x}\n"
                       "nats: {mode: embedded, endpoints: [a]}\ntls_strategy: disabled\n",
       "nats: endpoints: must be empty when mode is embedded, got 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.WriteFile("seed.yaml", c.text);
    auto s = LoadSeed(path);
    ASSERT_FALSE(s.ok());
    std::string prefix = c.decode ? "selfmgmt: decode seed " : "selfmgmt: validate seed ";
    EXPECT_EQ(s.error().Message(), prefix + "\"" + path + "\": " + c.want_after_path);
  }
}

TEST(LoadSeed, MissingFileAndDirectory) {
  TempDir dir;
  auto s = LoadSeed(dir.Join("absent.yaml"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "selfmgmt: seed file not found: " + dir.Join("absent.yaml"));
  EXPECT_TRUE(s.error().Is(ErrSeedNotFound));
  EXPECT_EQ(s.error().Causes().size(), 1u);  // the sentinel alone

  // A directory exists, so the error must not be the sentinel. It gets the decode prefix, although
  // the text inside it speaks of opening.
  s = LoadSeed(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "selfmgmt: decode seed \"" + dir.path() + "\": open " + dir.path() + ": not a regular file or pipe");
}

}  // namespace
}  // namespace zeltra::selfmgmt
