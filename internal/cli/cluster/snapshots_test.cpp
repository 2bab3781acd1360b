/*
 * Tests `list` and `verify` of zeltra-cluster-backup on files written into a temporary directory.
 * The fixture creates the directory and can fill it with a mix of good files, broken files and
 * names that must be ignored; the tests then run the program in-process and compare output and
 * error text exactly. The two commands treat a bad file differently: `list` turns it into a row
 * and succeeds, `verify` fails with the reason. The control plane of the base fixture is used only
 * to show that no calls reach it.
 */
#include <unistd.h>

#include "internal/cli/cluster/cluster.h"
#include "internal/cli/cluster/cluster_testing.h"

namespace zeltra::cli::cluster {
namespace {

using testing::ClusterTest;

// A snapshot file as the server writes it: marker, version, document.
std::string SnapshotFile(std::string_view json, char version = 1) {
  // The length is given so that the two NUL bytes of the 16-byte marker are kept. The version is
  // the raw byte after it, which lets WriteMix ask for version 2.
  return std::string("ZELTRA-CLUSTER\0\0", 16) + version + std::string(json);
}

// Two members and one shard, the counts expected in the outputs. The time has a +02:00 offset so
// that `list` must convert it: 10:30 there is 08:30Z.
constexpr char kProd[] = R"({"meta":{"cluster_name":"prod","taken_at":"2025-03-01T10:30:00+02:00","leader_id":"m1"},
  "members":[{"id":"m1","status":"healthy"},{"id":"m2","status":"degraded"}],
  "shards":[{"AgentID":"web-1","MemberID":"m1","Version":1,"UpdatedAt":"2025-03-01T08:00:00Z"}],
  "config_json":{"replicas":2}})";

class SnapshotFilesTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    dir = tmp.MakeDir("snaps");
  }
  // The usual mix: valid, empty, corrupted, another version, unreadable,
  // and names that are not listed.
  void WriteMix() {
    tmp.WriteFile("snaps/a.zeltra", SnapshotFile(kProd), 0600);
    // An empty document is still a valid snapshot: names are empty and counts 0. The upper-case B
    // also tests the order, as it sorts before "a" by bytes.
    tmp.WriteFile("snaps/B.zeltra", SnapshotFile("{}"), 0600);
    // Nothing but the extension as a name, which is still listed. Its time is the zero time
    // written out, and it must show as "-" like a missing one.
    tmp.WriteFile("snaps/.zeltra", SnapshotFile(R"({"meta":{"taken_at":"0001-01-01T00:00:00Z"}})"), 0600);
    std::string corrupted = SnapshotFile(kProd);
    // Overwrites the T of the marker, so the file is refused for its first bytes although the
    // document behind them is intact.
    corrupted[3] = 'x';
    tmp.WriteFile("snaps/c.zeltra", corrupted, 0600);
    tmp.WriteFile("snaps/d.zeltra", SnapshotFile("{}", 2), 0600);
    // The link exists but its target does not, so the name is listed while opening it fails. A
    // failed ASSERT here would leave only this helper: the entries below would be missing, and the
    // calling test would go on.
    ASSERT_EQ(::symlink("gone.zeltra", (dir + "/dangling.zeltra").c_str()), 0);
    // From here on come the names that must not be listed: an extension in the wrong case, another
    // extension, and a directory whose name matches.
    tmp.WriteFile("snaps/snap.ZELTRA", SnapshotFile("{}"), 0600);
    tmp.WriteFile("snaps/notes.txt", "x");
    tmp.MakeDir("snaps/old.zeltra");
  }
  std::string dir;
};

TEST_F(SnapshotFilesTest, ListTable) {
  WriteMix();
  // Nine entries were created and six rows are expected. The three files that fail to read or
  // decode do not turn the run into an error.
  auto r = RunBackup({"list", dir});
  ASSERT_FALSE(r.err) << r.err.Message();
  // Byte order of the names: upper case before lower case.
  EXPECT_EQ(r.out,
            "FILE             CLUSTER  TAKEN                 LEADER  MEMBERS  SHARDS  VALID\n"
            ".zeltra          -        -                     -       0        0       true\n"
            "B.zeltra         -        -                     -       0        0       true\n"
            "a.zeltra         prod     2025-03-01T08:30:00Z  m1      2        1       true\n"
            "c.zeltra         -        -                     -       0        0       false\n"
            "d.zeltra         -        -                     -       0        0       false\n"
            "dangling.zeltra  -        -                     -       0        0       false\n");
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(SnapshotFilesTest, ListJSON) {
  tmp.WriteFile("snaps/a.zeltra", SnapshotFile(kProd), 0600);
  std::string corrupted = SnapshotFile(kProd);
  corrupted[3] = 'x';
  tmp.WriteFile("snaps/c.zeltra", corrupted, 0600);
  // Gives a row whose reason comes from opening the file, next to the one above whose reason comes
  // from decoding it.
  ASSERT_EQ(::symlink("gone.zeltra", (dir + "/dangling.zeltra").c_str()), 0);
  auto r = RunBackup({"list", dir, "-o", "json"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The "file" key holds the bare name, but the reason for the dangling link contains the full
  // path, since that is what was opened.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"file\": \"a.zeltra\",\n"
            "    \"cluster\": \"prod\",\n"
            "    \"taken_at\": \"2025-03-01T08:30:00Z\",\n"
            "    \"leader_id\": \"m1\",\n"
            "    \"members\": 2,\n"
            "    \"shards\": 1,\n"
            "    \"valid\": true\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"c.zeltra\",\n"
            "    \"cluster\": \"\",\n"
            "    \"taken_at\": \"\",\n"
            "    \"leader_id\": \"\",\n"
            "    \"members\": 0,\n"
            "    \"shards\": 0,\n"
            "    \"valid\": false,\n"
            "    \"error\": \"cluster: invalid backup snapshot: bad magic\"\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"dangling.zeltra\",\n"
            "    \"cluster\": \"\",\n"
            "    \"taken_at\": \"\",\n"
            "    \"leader_id\": \"\",\n"
            "    \"members\": 0,\n"
            "    \"shards\": 0,\n"
            "    \"valid\": false,\n"
            "    \"error\": \"open " +
                dir +
                "/dangling.zeltra: no such file or directory\"\n"
                "  }\n"
                "]\n");
}

// Names from the files and the directory reach a terminal in the text
// forms: control characters in them arrive quoted, never as themselves.
TEST_F(SnapshotFilesTest, TextOutputQuotesControlCharacters) {
  // The hex escape ends at the bracket, which is no hex digit, so the name really contains the
  // escape byte followed by "[2J".
  const std::string name = "x\x1b[2J.zeltra";
  tmp.WriteFile("snaps/" + name,
                SnapshotFile(R"({"meta":{"cluster_name":"red\u001b[31m","leader_id":"m\u0007"}})"), 0600);
  auto listed = RunBackup({"list", dir});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  // The columns are as wide as the quoted forms: quoting happens before the table is laid out, so
  // the alignment fits what is shown. A name holding the bell character comes out as "m\a" in
  // quotes.
  EXPECT_EQ(listed.out,
            "FILE               CLUSTER        TAKEN  LEADER  MEMBERS  SHARDS  VALID\n"
            "\"x\\x1b[2J.zeltra\"  \"red\\x1b[31m\"  -      \"m\\a\"   0        0       true\n");
  const std::string path = dir + "/" + name;
  auto verified = RunBackup({"verify", "--input", path});
  ASSERT_FALSE(verified.err) << verified.err.Message();
  // The quotes enclose the whole path and not just the file name, because the path is printed as
  // one value.
  EXPECT_EQ(verified.out, "valid: \"" + dir + "/x\\x1b[2J.zeltra\"\n"
                          "cluster: \"red\\x1b[31m\"  leader: \"m\\a\"  members: 0  shards: 0\n");
}

TEST_F(SnapshotFilesTest, ListEmptyAndFailures) {
  auto table = RunBackup({"list", dir});
  ASSERT_FALSE(table.err) << table.err.Message();
  // Without snapshots the table is its header alone and the JSON below an empty array, and both
  // runs succeed.
  EXPECT_EQ(table.out, "FILE  CLUSTER  TAKEN  LEADER  MEMBERS  SHARDS  VALID\n");
  auto json = RunBackup({"list", dir, "-o", "json"});
  ASSERT_FALSE(json.err) << json.err.Message();
  EXPECT_EQ(json.out, "[]\n");

  // Only the path is built; the directory is not created, which makes reading it fail.
  const std::string missing = tmp.Join("nope");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"list", missing}, "cluster: read dir " + missing + ": open " + missing + ": no such file or directory"},
      {{"list", dir, "-o", "yaml"}, "cluster: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"list", dir, dir}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto r = RunBackup(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.err);
    // Output must stay empty on each of these failures, so a caller never takes a table header for
    // a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SnapshotFilesTest, Verify) {
  WriteMix();
  const std::string a = dir + "/a.zeltra", b = dir + "/B.zeltra", c = dir + "/c.zeltra", d = dir + "/d.zeltra";
  const std::string missing = dir + "/missing.zeltra";
  struct Case {
    std::vector<std::string> args;
    // An empty err stands for success, since the message of a run without error is compared with
    // it as well.
    std::string out, err;
  };
  // Among the failing rows the order of checks shows: an empty --input together with -o yaml
  // reports the format, so that is checked first, and leaving out --input altogether is reported
  // by the flag parser before the command runs. The row for d.zeltra expects the version byte, 2,
  // to be named in the reason.
  const Case cases[] = {
      {{"verify", "--input", a}, "valid: " + a + "\ncluster: prod  leader: m1  members: 2  shards: 1\n", ""},
      {{"verify", "--input", b}, "valid: " + b + "\ncluster: -  leader: -  members: 0  shards: 0\n", ""},
      {{"verify", "--input", a, "-o", "json"},
       "{\n"
       "  \"file\": \"a.zeltra\",\n"
       "  \"cluster\": \"prod\",\n"
       "  \"taken_at\": \"\",\n"
       "  \"leader_id\": \"m1\",\n"
       "  \"members\": 2,\n"
       "  \"shards\": 1,\n"
       "  \"valid\": true\n"
       "}\n",
       ""},
      {{"verify", "--input", c},
       "",
       "cluster: invalid snapshot " + c + ": cluster: invalid backup snapshot: bad magic"},
      {{"verify", "--input", d, "-o", "json"},
       "",
       "cluster: invalid snapshot " + d + ": cluster: invalid backup snapshot: unknown format version 2"},
      {{"verify", "--input", missing},
       "",
       "cluster: read " + missing + ": open " + missing + ": no such file or directory"},
      {{"verify", "--input", ""}, "", "cluster: --input is required"},
      {{"verify", "--input", "", "-o", "yaml"}, "", "cluster: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"verify"}, "", "required flag(s) \"input\" not set"},
  };
  // Inside the loop c is the row and hides the path string of the same name declared above.
  for (const auto& c : cases) {
    auto r = RunBackup(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err.Message(), c.err) << c.args.back();
  }
  // Holds for the successful runs as well as the failures: verifying a file involves no server.
  EXPECT_TRUE(cp->Calls().empty());
}

}  // namespace
}  // namespace zeltra::cli::cluster
