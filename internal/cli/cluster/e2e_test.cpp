// zeltra-cluster and zeltra-cluster-backup as a user runs them: directly
// and through zeltractl, against a control plane started by the test and
// on snapshot files the test writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/controlplane/fixture.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/cluster.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;

// The explicit length 16 keeps the two NUL bytes after the 14 letters; a plain C string would stop
// before them. The version follows as one raw byte, value 1 and not the digit '1', so the document
// starts at offset 17.
std::string SnapshotFile(std::string_view json, char version = 1) {
  return std::string("ZELTRA-CLUSTER\0\0", 16) + version + std::string(json);
}

class ClusterE2E : public testcontrolplane::ServerTest {
 protected:
  // Also serves as the working directory of some runs, which lets the tests use relative file
  // names and the default of `list`.
  testsupport::TempDir dir;
};

TEST_F(ClusterE2E, VersionText) {
  for (const char* prog : {"zeltra-cluster", "zeltra-cluster-backup"}) {
    auto r = testsupport::RunProgram(prog, {"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: the first line
    // must begin with the program's own name and a blank.
    EXPECT_EQ(r.out.rfind(std::string(prog) + " ", 0), 0u) << r.out;
    // The newline in front makes sure that "commit: " begins a line instead of merely occurring
    // somewhere in the text.
    EXPECT_NE(r.out.find("\ncommit: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nbuilt:  "), std::string::npos) << r.out;
  }
}

TEST_F(ClusterE2E, StatusThroughZeltractl) {
  v1::GetClusterStatusResponse status;
  status.set_cluster_id("prod");
  status.set_member_count(0);
  // The command asks for the status and then for the members, so both methods need a reply even
  // though this cluster has no members to print.
  cp->Respond("ClusterService/GetClusterStatus", status);
  cp->Respond("ClusterService/ListMembers", v1::ListMembersResponse());
  auto r = testsupport::RunProgram("zeltractl", {"cluster", "status", "--server", cp->address()},
                                   {.env = {"ZELTRA_API_KEY=k"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "cluster:   prod\n"
            "leader:    -\n"
            "members:   0 (healthy 0)\n"
            "quorum:    false\n"
            "election:  -\n");
  // The key was given only in the environment of zeltractl. Finding it in the header proves that
  // it reached the program that made the call.
  auto calls = cp->Calls("ClusterService/GetClusterStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
}

// Standard error carries the message twice: first "Error:" with the usage text, then a last line
// starting with lower-case "error:". No server is named, since the filter value is refused before
// one is needed.
TEST_F(ClusterE2E, FailureShowsTheParserReportThenTheErrorLine) {
  auto r = testsupport::RunProgram("zeltra-cluster", {"members", "--status", "Healthy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: --status: unknown value \"Healthy\"\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Usage:\n  zeltra-cluster members [id] [flags]"), std::string::npos) << r.err;
  const std::string last = "error: --status: unknown value \"Healthy\"\n";
  // Guards the subtraction below. Sizes are unsigned, so with shorter output the difference would
  // wrap to a huge position and substr would throw instead of reporting a failure.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
}

// Three views of the same two files: a JSON listing, a table through zeltractl, and `verify`. An
// invalid file does not make `list` fail, so its exit code stays 0, whereas `verify` on that same
// file exits with 1.
TEST_F(ClusterE2E, SnapshotsOnDiskThroughZeltractl) {
  // Written before a.zeltra, although the listing must show it second: rows follow the names, not
  // the order of creation.
  dir.WriteFile("b.zeltra",
                SnapshotFile(R"({"meta":{"cluster_name":"prod","taken_at":"2025-03-01T08:30:00Z",)"
                             R"("leader_id":"m1"},"members":[{"id":"m1"}],"shards":[]})"),
                0600);
  dir.WriteFile("a.zeltra", "ZELTRA-CLUSTER", 0600);  // cut short
  auto r = testsupport::RunProgram("zeltra-cluster-backup", {"list", dir.path(), "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"file\": \"a.zeltra\",\n"
            "    \"cluster\": \"\",\n"
            "    \"taken_at\": \"\",\n"
            "    \"leader_id\": \"\",\n"
            "    \"members\": 0,\n"
            "    \"shards\": 0,\n"
            "    \"valid\": false,\n"
            "    \"error\": \"cluster: invalid backup snapshot: too short\"\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"b.zeltra\",\n"
            "    \"cluster\": \"prod\",\n"
            "    \"taken_at\": \"2025-03-01T08:30:00Z\",\n"
            "    \"leader_id\": \"m1\",\n"
            "    \"members\": 1,\n"
            "    \"shards\": 0,\n"
            "    \"valid\": true\n"
            "  }\n"
            "]\n");

  // The current directory by default, through zeltractl.
  auto here = testsupport::RunProgram("zeltractl", {"cluster-backup", "list"}, {.dir = dir.path()});
  EXPECT_EQ(here.code, 0) << here.err;
  EXPECT_EQ(here.out,
            "FILE      CLUSTER  TAKEN                 LEADER  MEMBERS  SHARDS  VALID\n"
            "a.zeltra  -        -                     -       0        0       false\n"
            "b.zeltra  prod     2025-03-01T08:30:00Z  m1      1        0       true\n");

  // The relative name appears unchanged in the message, after the prefix that says which snapshot
  // was refused and before the decoder's own reason.
  auto bad = testsupport::RunProgram("zeltra-cluster-backup", {"verify", "--input", "a.zeltra"}, {.dir = dir.path()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("error: cluster: invalid snapshot a.zeltra: cluster: invalid backup snapshot: too short\n"),
            std::string::npos)
      << bad.err;
  auto good = testsupport::RunProgram("zeltra-cluster-backup", {"verify", "--input", "b.zeltra"}, {.dir = dir.path()});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "valid: b.zeltra\ncluster: prod  leader: m1  members: 1  shards: 0\n");
}

// A snapshot a user names may come through a pipe, read once its writer has
// come; a device or a directory is refused unopened. `list` finds files
// rather than being given them: a FIFO named like a snapshot (nobody
// writing to it) is a row that is not valid, never waited on. The time
// limit only keeps a regression from hanging the suite.
TEST_F(ClusterE2E, NamedSnapshotsMayBePipesListSkipsThem) {
  std::string fifo = dir.Join("pipe.zeltra");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const testsupport::ProgramOptions bounded{.time_limit = std::chrono::seconds(60)};

  auto listed = testsupport::RunProgram("zeltra-cluster-backup", {"list", dir.path()}, bounded);
  // The exit code alone would not tell a refusal from a run cut off by the limit; a signal here
  // means the process did not finish by itself.
  EXPECT_EQ(listed.signal, 0) << "list: still waiting on the FIFO";
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "FILE         CLUSTER  TAKEN  LEADER  MEMBERS  SHARDS  VALID\n"
            "pipe.zeltra  -        -      -       0        0       false\n");

  // Declared outside the block so that the result outlives the writer, which is destroyed at the
  // closing brace once the program has ended.
  testsupport::ProgramResult piped;
  {
    testsupport::FifoWriter writer(fifo,
                                   SnapshotFile(R"({"meta":{"cluster_name":"prod","taken_at":"2025-03-01T08:30:00Z",)"
                                                R"("leader_id":"m1"},"members":[{"id":"m1"}],"shards":[]})"));
    // The same path that `list` reported as not valid now decodes, because `verify` was given it
    // by name and something is writing to it.
    piped = testsupport::RunProgram("zeltra-cluster-backup", {"verify", "--input", fifo}, bounded);
  }
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "valid: " + fifo + "\ncluster: prod  leader: m1  members: 1  shards: 0\n");

  // The /dev/zero rows would never end if the device were read, as it has no end of file. The
  // directory row checks that the same wording is used for a path that is no stream at all.
  const std::string refused = ": not a regular file or pipe";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"zeltra-cluster-backup",
       {"verify", "--input", "/dev/zero"},
       "cluster: read /dev/zero: open /dev/zero" + refused},
      {"zeltra-cluster-backup",
       {"restore", "--input", "/dev/zero"},
       "cluster: read /dev/zero: open /dev/zero" + refused},
      {"zeltra-cluster",
       {"restore", "--input", dir.path()},
       "cluster: read " + dir.path() + ": open " + dir.path() + refused},
  };
  for (const Case& c : cases) {
    auto r = testsupport::RunProgram(c.program, c.args, bounded);
    EXPECT_EQ(r.signal, 0) << c.program << " " << c.args[0] << ": still reading";
    EXPECT_EQ(r.code, 1) << c.program << " " << c.args[0];
    EXPECT_EQ(r.out, "");
    // The leading newline requires the error to stand on a line of its own at the very end, after
    // whatever the parser reported.
    EXPECT_TRUE(r.err.ends_with("\nerror: " + c.error + "\n")) << r.err;
  }
  EXPECT_TRUE(cp->Calls("ClusterService/RestoreBackup").empty());
}

TEST_F(ClusterE2E, BackupOutputNamesAFile) {
  v1::CreateBackupResponse resp;
  // 16 bytes of marker, 1 of version and 2 for "{}" make the 19 bytes reported below. The file is
  // later compared in full, NUL bytes included, so the snapshot must be stored exactly as
  // received.
  resp.set_snapshot(SnapshotFile("{}"));
  cp->Respond("ClusterService/CreateBackup", resp);
  // --output here is the snapshot file, so "json" is a file name.
  auto r = testsupport::RunProgram("zeltra-cluster-backup", {"backup", "--output", "json", "--server", cp->address()},
                                   {.dir = dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "backup written: json (19 bytes)\n");
  EXPECT_EQ(dir.ReadFile("json"), SnapshotFile("{}"));
  // The same command reached through zeltractl. Since --output names a file here, it has no short
  // form, and -o must be rejected as unknown rather than taken for an output format.
  auto listed = testsupport::RunProgram("zeltractl", {"cluster", "backup", "-o", "json", "--server", cp->address()},
                                        {.dir = dir.path()});
  EXPECT_EQ(listed.code, 1);
  EXPECT_NE(listed.err.find("error: unknown shorthand flag: 'o' in -o\n"), std::string::npos) << listed.err;
}

}  // namespace
}  // namespace zeltra
