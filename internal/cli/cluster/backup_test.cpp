/*
 * Drives backup and restore through their command lines against a scripted control plane, once in
 * each of the two programs. A test arms a reply with cp->Respond, runs a command with RunIt, then
 * checks the printed text, the recorded requests and the files in tmp. cp->Reset comes between
 * steps so that calls recorded earlier do not count in the next check. The failure tests also
 * check what must not happen: no server call, no output, no changed or stray file.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "internal/cli/cluster/cluster.h"
#include "internal/cli/cluster/cluster_testing.h"
#include "zeltrane/core/v1/cluster.pb.h"

namespace zeltra::cli::cluster {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::ClusterTest;

// Yields the permission bits with setuid, setgid and sticky. A failed stat gives 07777, which
// matches none of the modes expected here, so a missing file fails the comparison.
mode_t PermOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Bytes as the server hands them out; never decoded by the client.
const std::string kSnapshot = std::string("ZELTRA-CLUSTER\0\0\x01{\"meta\":{}}", 28) + std::string(1, '\0') + "tail";

v1::CreateBackupResponse Backup(const std::string& bytes) {
  v1::CreateBackupResponse r;
  r.set_backup_id("b1");
  r.set_snapshot(bytes);
  return r;
}

// Both programs carry backup and restore; every test runs them in each.
class BackupCommandTest : public ClusterTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the program: true runs zeltra-cluster-backup, false zeltra-cluster.
  cpclient::testing::RunResult RunIt(std::vector<std::string> args) {
    return GetParam() ? RunBackup(std::move(args)) : Run(std::move(args));
  }
};

TEST_P(BackupCommandTest, BackupToStandardOutputOrAFile) {
  cp->Respond("ClusterService/CreateBackup", Backup(kSnapshot));
  auto r = RunIt({"backup", "--description", "before upgrade"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The snapshot holds null bytes, so this also fails if the output is cut at the first one or
  // gains a newline.
  EXPECT_EQ(r.out, kSnapshot);
  auto req = cp->Requests<v1::CreateBackupRequest>("ClusterService/CreateBackup");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].description(), "before upgrade");
  // The command has no flag for a destination, so the field must stay unset.
  EXPECT_EQ(req[0].destination(), "");

  const std::string path = tmp.Join("snap.zeltra");
  r = RunIt({"backup", "--output", path});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The size counts every byte, nulls included: 28 from the first literal, 1 null and 4 for "tail"
  // make 33, so the line ends in "(33 bytes)".
  EXPECT_EQ(r.out, "backup written: " + path + " (" + std::to_string(kSnapshot.size()) + " bytes)\n");
  EXPECT_EQ(tmp.ReadFile("snap.zeltra"), kSnapshot);
  EXPECT_EQ(PermOf(path), 0600u);

  // A later snapshot replaces the file and keeps the mode it was given.
  ::chmod(path.c_str(), 0640);
  cp->Reset();
  cp->Respond("ClusterService/CreateBackup", Backup("second"));
  r = RunIt({"backup", "--output", path});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(tmp.ReadFile("snap.zeltra"), "second");
  EXPECT_EQ(PermOf(path), 0640u);
  // A single entry shows that the replacement left no temporary file beside the snapshot.
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"snap.zeltra"});

  // A link given as the output keeps pointing at its file, which gets the
  // snapshot (replacing the link would leave the old snapshot behind it).
  const std::string link = tmp.Join("latest");
  // The target is relative and resolves from the link's own directory, so it names the file
  // written above.
  ASSERT_EQ(::symlink("snap.zeltra", link.c_str()), 0);
  cp->Reset();
  cp->Respond("ClusterService/CreateBackup", Backup("third"));
  r = RunIt({"backup", "--output", link});
  ASSERT_FALSE(r.err) << r.err.Message();
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp.ReadFile("snap.zeltra"), "third");
}

TEST_P(BackupCommandTest, BackupFailures) {
  const std::string path = tmp.Join("snap.zeltra");
  // An empty snapshot writes nothing.
  cp->Respond("ClusterService/CreateBackup", v1::CreateBackupResponse());
  auto r = RunIt({"backup", "--output", path});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "cluster: server returned an empty snapshot");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(tmp.List().empty());

  cp->Reset();
  cp->Respond("ClusterService/CreateBackup", Reply::Error(apiv1::Code::kFailedPrecondition, "not the leader"));
  EXPECT_EQ(RunIt({"backup"}).err.Message(),
            "CreateBackup: rpc error: code = FailedPrecondition desc = not the leader");

  // Here --output names the file: the output-format flag's short form is
  // not known to this command.
  cp->Reset();
  r = RunIt({"backup", "-o", "json"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "unknown shorthand flag: 'o' in -o");
  // The flag error comes from parsing, before the command runs, so the server sees nothing.
  EXPECT_TRUE(cp->Calls().empty());

  // A write that fails leaves the earlier snapshot whole and no temporary
  // file behind.
  tmp.WriteFile("snap.zeltra", "earlier", 0600);
  cp->Reset();
  cp->Respond("ClusterService/CreateBackup", Backup(std::string(4096, 's')));
  // By default SIGXFSZ ends the process when a write passes the file size limit. Ignored, it lets
  // the write fail with EFBIG, the "file too large" error expected below.
  struct sigaction ign {
  }, old_sa{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit old_lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct rlimit lim = old_lim;
  // Lowers just the soft limit, which can be raised again later without privilege because the hard
  // limit stays. With 1024 bytes allowed, the 4096-byte snapshot cannot be written whole.
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  r = RunIt({"backup", "--output", path});
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  // Checked only after the limit and signal action are put back: a failing ASSERT returns from the
  // test at once and would leave them in force for later tests.
  ASSERT_TRUE(r.err);
  // rfind with position 0 is a prefix test. The message names a temporary file next to the target,
  // and the part of its name after ".snap.zeltra." is left open.
  EXPECT_EQ(r.err.Message().rfind("cluster: write " + path + ": write " + tmp.Join(".snap.zeltra."), 0), 0u)
      << r.err.Message();
  EXPECT_NE(r.err.Message().find(": file too large"), std::string::npos) << r.err.Message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"snap.zeltra"});
  EXPECT_EQ(tmp.ReadFile("snap.zeltra"), "earlier");
}

TEST_P(BackupCommandTest, RestoreSendsTheFileAsItIs) {
  v1::RestoreBackupResponse ok;
  ok.set_success(true);
  ok.set_detail("restored 2 members");
  // Sent with --force and --dry-run below: a reply of success false is still printed as a normal
  // answer and is no command error.
  v1::RestoreBackupResponse refused;  // success false, no detail
  const std::string junk = tmp.WriteFile("not-a-snapshot.zeltra", "just text\n");
  const std::string snap = tmp.WriteFile("snap.zeltra", kSnapshot);
  struct Case {
    std::vector<std::string> args;
    v1::RestoreBackupResponse resp;
    std::string bytes;
    bool force, dry_run;
    std::string out;
  };
  const Case cases[] = {
      {{"restore", "--input", snap}, ok, kSnapshot, false, false, "success: true\ndetail: restored 2 members\n"},
      {{"restore", "--input", junk, "--force", "--dry-run"}, refused, "just text\n", true, true, "success: false\n"},
      {{"restore", "--input", snap, "-o", "json"},
       ok,
       kSnapshot,
       false,
       false,
       "{\n  \"success\": true,\n  \"detail\": \"restored 2 members\"\n}\n"},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("ClusterService/RestoreBackup", c.resp);
    auto r = RunIt(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
    auto req = cp->Requests<v1::RestoreBackupRequest>("ClusterService/RestoreBackup");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].snapshot(), c.bytes);
    EXPECT_EQ(req[0].force(), c.force);
    EXPECT_EQ(req[0].dry_run(), c.dry_run);
    // The snapshot travels in the request itself, so the fields that would name a stored backup
    // stay empty.
    EXPECT_EQ(req[0].backup_id(), "");
    EXPECT_EQ(req[0].location(), "");
  }
}

TEST_P(BackupCommandTest, RestoreFailures) {
  const std::string snap = tmp.WriteFile("snap.zeltra", kSnapshot);
  const std::string missing = tmp.Join("missing.zeltra");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // The file is read before the output format is looked at.
      {{"restore", "--input", missing, "-o", "yaml"},
       "cluster: read " + missing + ": open " + missing + ": no such file or directory"},
      {{"restore", "--input", snap, "-o", "yaml"}, "cluster: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"restore", "--input", ""}, "cluster: --input is required"},
      {{"restore"}, "required flag(s) \"input\" not set"},
      {{"restore", "--input", snap}, "RestoreBackup: rpc error: code = InvalidArgument desc = bad magic"},
  };
  for (const auto& c : cases) {
    cp->Reset();
    // Armed for each case, though only the last one gets as far as the server; the others must
    // fail on their own message first.
    cp->Respond("ClusterService/RestoreBackup", Reply::Error(apiv1::Code::kInvalidArgument, "bad magic"));
    auto r = RunIt(c.args);
    ASSERT_TRUE(r.err) << c.err;
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.out, "");
    // An error that does not start with the call's name arose locally, so no request may have been
    // sent.
    if (c.err.rfind("RestoreBackup", 0) != 0) {
      EXPECT_TRUE(cp->Calls().empty()) << c.err;
    }
  }
}

// Bool() supplies false and true; the names below make a failing run show which program it was.
INSTANTIATE_TEST_SUITE_P(BothPrograms, BackupCommandTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ClusterBackup" : "Cluster";
                         });

}  // namespace
}  // namespace zeltra::cli::cluster
