/*
 * Runs the zeltra-bootstrap program through Binary and compares its exit code, standard output and
 * log lines with fixed text. Seed files go into a TempDir that belongs to one test, and its path
 * is also handed to the program run. Results go to standard output and log lines to standard
 * error, so the two are checked apart. The last test needs no program: it calls the phase handler
 * directly with a logger that writes to a string stream.
 */
#include "internal/cli/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/root.h"
#include "pkg/version/version.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::bootstrap {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::TempDir;

// The expectations below depend on these values: lab-1 and join appear in the result, postgres,
// disabled and the three blueprints in the log. The password inside the dsn is there to prove that
// it stays out of the log.
const char kSeed[] = R"(mode: development
cluster_name: lab-1
node_role: join
storage:
  driver: postgres
  dsn: postgres://admin:hunter2@db/zeltra
nats:
  mode: embedded
tls_strategy: disabled
blueprints: [base, web, db]
)";

using Outcome = testsupport::ProgramResult;

Outcome Binary(std::vector<std::string> args, const std::string& dir = "") {
  return testsupport::RunProgram("zeltra-bootstrap", std::move(args), {.dir = dir});
}

// A closing newline adds no empty last element, and empty text gives an empty vector, so "a\nb\n"
// counts as 2 lines and a silent run as 0.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BootstrapCLI, ValidSeedWalksSixPhases) {
  TempDir dir;
  std::string seed = dir.WriteFile("seed.yaml", kSeed);
  Outcome o = Binary({"--seed", seed}, dir.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "OK\n"
            "state:        verified\n"
            "cluster_name: lab-1\n"
            "node_role:    join\n"
            "transitions:  12\n");
  auto lines = Lines(o.err);
  // Must stop the test on a mismatch, since the loop below indexes six elements.
  ASSERT_EQ(lines.size(), 6u) << o.err;
  const char* want[] = {
      R"(time=\S+ level=INFO msg="bootstrap: phase Detect" node_role=join)",
      R"(time=\S+ level=INFO msg="bootstrap: phase Configure" storage_driver=postgres)",
      R"(time=\S+ level=INFO msg="bootstrap: phase Validate" tls_strategy=disabled)",
      R"(time=\S+ level=INFO msg="bootstrap: phase Install")",
      R"(time=\S+ level=INFO msg="bootstrap: phase ApplyDorozarazs" blueprints=3)",
      R"(time=\S+ level=INFO msg="bootstrap: phase Verify")",
  };
  // MatchesRegex has to match the whole line, so an extra attribute after the expected ones fails
  // too; only the timestamp is left open.
  for (size_t i = 0; i < 6; ++i) EXPECT_THAT(lines[i], MatchesRegex(want[i]));
  EXPECT_THAT(o.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(o.err, Not(HasSubstr("correlation_id")));
}

TEST(BootstrapCLI, LogLevels) {
  TempDir dir;
  std::string seed = dir.WriteFile("seed.yaml", kSeed);
  struct Case {
    std::string level;
    size_t want_lines;
  };
  // An unknown level such as "loud" logs like info, and so does "Debug": only lower-case "debug"
  // brings the 12 lines.
  for (const Case& c : {Case{"debug", 12}, Case{"info", 6}, Case{"INFO", 6}, Case{"loud", 6}, Case{"Debug", 6},
                        Case{"warn", 0}, Case{"error", 0}}) {
    SCOPED_TRACE(c.level);
    Outcome o = Binary({"--seed", seed, "--log-level", c.level}, dir.path());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Lines(o.err).size(), c.want_lines) << o.err;
    if (c.level == "debug") EXPECT_THAT(o.err, HasSubstr("msg=\"selfmgmt: phase starting\" phase=detect"));
  }
}

TEST(BootstrapCLI, Failures) {
  TempDir dir;
  // The capital P in "Prod" breaks the cluster_name pattern quoted in the expected message.
  std::string bad = dir.WriteFile("bad.yaml", "mode: production\ncluster_name: Prod\n");
  std::string missing = dir.Join("missing.yaml");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_msg;
  };
  const Case cases[] = {
      {"invalid_seed", {"--seed", bad},
       "selfmgmt: validate seed \"" + bad + "\": cluster_name: \"Prod\" (must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"missing_seed_file", {"--seed", missing}, "selfmgmt: seed file not found: " + missing},
      {"no_seed_flag", {}, "required flag(s) \"seed\" not set"},
      // Refused before the (missing) seed is read.
      {"positional_argument", {"--seed", missing, "extra"}, "unknown command \"extra\" for \"zeltra-bootstrap\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Binary(c.args, dir.path());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // Printed by the parser, then again by the entry point; no usage text.
    EXPECT_EQ(o.err, "Error: " + c.want_msg + "\nerror: " + c.want_msg + "\n");
  }
}

TEST(BootstrapCLI, VersionAndExampleSeed) {
  TempDir dir;
  Outcome o = Binary({"--version"}, dir.path());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, versionTemplate("zeltra-bootstrap", version::Get()));

  // Keeps the shipped example seed valid: a change to its cluster name or role has to be matched
  // here.
  o = Binary({"--seed", std::string(ZELTRA_SOURCE_DIR) + "/examples/seed/seed.yaml"}, dir.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "OK\nstate:        verified\ncluster_name: prod-eu-1\nnode_role:    seed\ntransitions:  12\n");
}

TEST(BootstrapCLI, RollbackIsLoggedAtWarn) {
  std::ostringstream out;
  auto logger = newLogger("warn", out);
  loggingPhaseHandler h(logger);
  selfmgmt::SeedConfig seed;
  // A false result means no error. Install logs at info, which a warn logger drops, so the full
  // match below also proves that Rollback wrote the only line.
  EXPECT_FALSE(h.Install(context::Context(), seed));
  EXPECT_FALSE(h.Rollback(context::Context(), seed, selfmgmt::BootstrapState("installing")));
  EXPECT_THAT(out.str(), MatchesRegex(R"(time=\S+ level=WARN msg="bootstrap: phase Rollback" failed_at=installing
)"));
}

}  // namespace
}  // namespace zeltra::cli::bootstrap
