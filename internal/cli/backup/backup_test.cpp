// The commands run in-process over temporary directories.
#include "internal/cli/backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "internal/backup/testing.h"
#include "internal/cli/program.h"
#include "pkg/age/age.h"
#include "pkg/digest/digest.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Exercises the backup commands in two ways. The BackupCommands tests pass argument lists to
// Backup, which builds a new command tree, runs it over string streams and returns the exit code
// with both outputs; what one run leaves for the next is only the files in the fixture's temporary
// directory. So a test creates an artifact first, then verifies, lists or restores it. The
// FilesystemConfigRestore tests call Restore directly, to reach names and cancellations that are
// awkward to produce from a command line.
struct Ran {
  int code;
  std::string out, err;
};

// The environment is the given map alone: a name not in it reads as "", as Getenv promises, so AWS
// variables of the machine running the tests cannot fill the S3 settings. The map is captured by
// value because the command tree keeps the lookup.
Ran Backup(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto root = NewBackupCommand([env](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  });
  std::istringstream in;
  std::ostringstream out, err;
  int code = Execute(*root, std::move(args), Streams(in, out, err));
  return {code, out.str(), err.str()};
}

class BackupCommands : public ::testing::Test {
 protected:
  // The contents are 5 and 7 bytes long, the sizes that the summary tables below expect. Both
  // files sit under etc/, so they add one entry to the top of the temporary directory.
  void SetUp() override {
    a_ = tmp_.WriteFile("etc/a.yaml", "a: 1\n");
    b_ = tmp_.WriteFile("etc/b.yaml", "b: [2]\n");
  }
  testsupport::TempDir tmp_;
  std::string a_, b_;
};

TEST_F(BackupCommands, SummaryOfAnArtifactWithoutComponents) {
  // Without --config no collector is wired, so the manifest has no components and the summary
  // stops after the count, with no table. The regex must match the whole output and so proves
  // that.
  Ran r = Backup({"create", "--dest", tmp_.Join("empty.tar")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("OK\nformat_version: 1\ntaken_at:       "
                                                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\ncomponents:     0\n")))
      << r.out;
  // Log records go to stderr, which leaves stdout to the summary.
  EXPECT_THAT(r.err, HasSubstr("msg=\"backup: artifact written\" components=0 cluster_name=\"\""));
}

// Names from an artifact reach the terminal quoted when they hold control
// characters, in the summary and in a listing.
TEST_F(BackupCommands, SummaryAndListingQuoteControlCharacters) {
  const std::string odd = tmp_.WriteFile("etc/x\x1b[2J.yaml", "x: 1\n");
  const std::string dir = tmp_.MakeDir("arts");
  // The artifact's own file name holds control characters too; the listing is what prints it,
  // while the --config name and the cluster name come out of the manifest.
  const std::string art = dir + "/\x1b]0;t\x07.tar";
  // The order matters: verify and list need the artifact that create writes in the first turn.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"create", "--dest", art, "--config", odd, "--cluster-name", "c\x1b[31m"},
           {"verify", "--src", art},
           {"list", "--dest", dir},
       }) {
    SCOPED_TRACE(args[0]);
    Ran r = Backup(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  }
  // The expected text goes through Printable as well, so this checks that the name is still shown,
  // in whatever quoted form Printable gives it.
  EXPECT_THAT(Backup({"verify", "--src", art}).out, HasSubstr(textfmt::Printable("components/config/x\x1b[2J.yaml")));
}

TEST_F(BackupCommands, CreateVerifyRestoreRoundTrip) {
  const std::string art = tmp_.Join("nightly.tar");
  Ran c = Backup({"create", "--dest", art, "--config", a_ + "," + b_, "--cluster-name", "prod"});
  ASSERT_EQ(c.code, 0) << c.err;
  // Each column is as wide as its longest cell plus two spaces: "components/config/a.yaml" has 24
  // characters, so SIZE starts 26 after the start of PATH.
  EXPECT_THAT(c.out,
              HasSubstr("cluster_name:   prod\ncomponents:     2\n\nNAME    PATH                      SIZE  SHA256\n"));
  // The table shows the first 12 hex digits of each file's SHA-256.
  EXPECT_THAT(c.out, HasSubstr("config  components/config/a.yaml  5     " + digest::Sha256Hex("a: 1\n").substr(0, 12) +
                               "\nconfig  components/config/b.yaml  7     " +
                               digest::Sha256Hex("b: [2]\n").substr(0, 12) + "\n"));

  // --config given twice makes the same entries as one comma-separated value.
  Ran c2 = Backup({"create", "--dest", tmp_.Join("twice.tar"), "--config", a_, "--config", b_});
  ASSERT_EQ(c2.code, 0) << c2.err;
  // Only the table is compared: the second run has no cluster name, and its taken_at may fall in a
  // later second.
  auto rows = [](const std::string& out) { return out.substr(out.find("NAME")); };
  EXPECT_EQ(rows(c2.out), rows(c.out));

  Ran v = Backup({"verify", "--src", art});
  ASSERT_EQ(v.code, 0) << v.err;
  // Verify prints the manifest read back from the artifact, so even taken_at must equal what
  // create printed.
  EXPECT_EQ(v.out, c.out);
  // Verify runs through the restore manager with an empty selection, which is why its log record
  // speaks of a restore.
  EXPECT_THAT(v.err, HasSubstr("msg=\"backup: restore complete\" components=2 cluster_name=prod format_version=1"));

  // Neither directory exists yet, so the restore has to make the parent as well.
  const std::string out_dir = tmp_.Join("restored/deeper");
  Ran rs = Backup({"restore", "--src", "file://localhost" + art, "--config-out-dir", out_dir});
  ASSERT_EQ(rs.code, 0) << rs.err;
  EXPECT_EQ(rs.out, c.out);
  EXPECT_EQ(tmp_.ReadFile("restored/deeper/a.yaml"), "a: 1\n");
  EXPECT_EQ(tmp_.ReadFile("restored/deeper/b.yaml"), "b: [2]\n");
  struct stat st;
  ASSERT_EQ(::stat(out_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((out_dir + "/a.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Restore selects every component, but without --config-out-dir there is no target for the
  // configuration, so it fails. Verify needs no target because it selects nothing.
  Ran bare = Backup({"restore", "--src", art});
  EXPECT_EQ(bare.code, 1);
  // Cutting at the first "Error:" drops log records that may stand before it. The message is
  // expected twice, under "Error:" and then under "error:".
  EXPECT_EQ(bare.err.substr(bare.err.find("Error:")),
            "Error: backup: config selected but no ConfigRestore wired\n"
            "error: backup: config selected but no ConfigRestore wired\n");
}

TEST_F(BackupCommands, RestoreReplacesFilesWithoutFollowingLinks) {
  const std::string art = tmp_.Join("x.tar");
  ASSERT_EQ(Backup({"create", "--dest", art, "--config", a_ + "," + b_}).code, 0);
  const std::string out = tmp_.MakeDir("out");
  // 0640 differs from the 0600 given to new files, so finding it after the restore shows that the
  // old bits were kept. In the same way the 0644 of the victim would show up on b.yaml if its mode
  // were read through the link.
  tmp_.WriteFile("out/a.yaml", "old", 0640);
  const std::string victim = tmp_.WriteFile("victim", "untouched", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), (out + "/b.yaml").c_str()), 0);
  Ran r = Backup({"restore", "--src", art, "--config-out-dir", out, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tmp_.ReadFile("out/a.yaml"), "a: 1\n");
  struct stat st;
  // lstat, not stat: with stat a link left in place would look like the regular file it points to.
  ASSERT_EQ(::lstat((out + "/a.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its permission bits";
  ASSERT_EQ(::lstat((out + "/b.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced link lends the new file nothing of what it pointed at";
  EXPECT_EQ(tmp_.ReadFile("victim"), "untouched");
}

TEST_F(BackupCommands, FailedCreatesLeaveThePreviousArtifact) {
  const std::string art = tmp_.Join("keep.tar");
  ASSERT_EQ(Backup({"create", "--dest", art, "--config", a_}).code, 0);
  const std::string before = tmp_.ReadFile("keep.tar");
  // Has the same last path element as etc/a.yaml, for the case in which two names clash.
  tmp_.WriteFile("other/a.yaml", "clash");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The first two cases fail while the backup is being made, after the destination was opened, so
  // they depend on the writer being aborted. The last two fail before it is opened: names are
  // compared first, and recipients are loaded ahead of Open.
  const Case cases[] = {
      {"unreadable_config",
       {"--config", tmp_.Join("etc/missing.yaml")},
       "backup: config collect: backup: collect \"" + tmp_.Join("etc/missing.yaml") + "\": open " +
           tmp_.Join("etc/missing.yaml") + ": no such file or directory"},
      {"device_config",  // refused at once, unopened
       {"--config", "/dev/zero"},
       "backup: config collect: backup: collect \"/dev/zero\": open /dev/zero: not a regular file or pipe"},
      {"same_base_name",
       {"--config", a_ + "," + tmp_.Join("other/a.yaml")},
       "backup: config files \"" + a_ + "\" and \"" + tmp_.Join("other/a.yaml") +
           "\" have the same name \"a.yaml\"; one artifact cannot hold both"},
      {"bad_recipients",
       {"--config", a_, "--age-recipients", tmp_.Join("none.txt")},
       "age: recipients file not found: " + tmp_.Join("none.txt")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"create", "--dest", art};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Ran r = Backup(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + tc.want + "\nerror: " + tc.want + "\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tmp_.ReadFile("keep.tar"), before);
    // The three entries are etc, other and keep.tar.
    EXPECT_EQ(tmp_.List().size(), 3u) << "no temporary sibling is left";
  }
}

TEST_F(BackupCommands, EncryptedArtifactsNeedTheirIdentity) {
  auto id = age::X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  const std::string rpath = tmp_.WriteFile("r.txt", (*id)->ToRecipient()->String() + "\n");
  const std::string ipath =
      tmp_.WriteFile("key.txt", age::IdentityFileText(**id, std::chrono::system_clock::now()), 0600);
  const std::string enc = tmp_.Join("enc.tar");
  const std::string plain = tmp_.Join("plain.tar");
  ASSERT_EQ(Backup({"create", "--dest", enc, "--config", a_, "--age-recipients", rpath}).code, 0);
  ASSERT_EQ(Backup({"create", "--dest", plain, "--config", a_}).code, 0);
  // In a plain artifact the entry name manifest.json can be read in the tar header; its absence
  // shows that the headers are encrypted too.
  EXPECT_THAT(tmp_.ReadFile("enc.tar"), Not(HasSubstr("manifest.json")));

  Ran ok = Backup({"verify", "--src", enc, "--age-identity", ipath});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // With no identity there is no decrypter, so the encrypted bytes are read as a tar and fail at a
  // header.
  Ran no_id = Backup({"verify", "--src", enc});
  EXPECT_EQ(no_id.code, 1);
  EXPECT_THAT(no_id.err, HasSubstr("error: backup: read artifact: tar next: "));
  // An identity given for a plain artifact is an error; there is no fallback to reading it
  // undecrypted.
  Ran plain_with_id = Backup({"verify", "--src", plain, "--age-identity", ipath});
  EXPECT_EQ(plain_with_id.code, 1);
  EXPECT_THAT(plain_with_id.err, HasSubstr("error: backup: wrap decrypter: age: decrypt: "));
}

// Every file named on the command line may come through a pipe, as
// `--age-recipients <(age-keygen -y key.txt)` gives it: configuration,
// recipients, the artifact and the identity.
TEST_F(BackupCommands, InputsThroughPipes) {
  auto id = age::X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  std::map<std::string, std::string> fifos;
  // The configuration pipe is named like a file because its last path element becomes the
  // component's name in the artifact.
  for (const char* name : {"pipe.yaml", "recipients", "artifact", "identity"}) {
    fifos[name] = tmp_.Join(name);
    ASSERT_EQ(::mkfifo(fifos[name].c_str(), 0600), 0);
  }
  const std::string enc = tmp_.Join("enc.tar");
  Ran created;
  {
    // Opening a FIFO for reading normally waits for a writer, so both writers are set up before
    // the command runs, and the block keeps them until it has returned. The result is declared
    // outside so that it outlives them.
    testsupport::FifoWriter config(fifos["pipe.yaml"], "c: 3\n");
    testsupport::FifoWriter recipients(fifos["recipients"], (*id)->ToRecipient()->String() + "\n");
    created =
        Backup({"create", "--dest", enc, "--config", fifos["pipe.yaml"], "--age-recipients", fifos["recipients"]});
  }
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_THAT(created.out, HasSubstr("config  components/config/pipe.yaml  5     " +
                                     digest::Sha256Hex("c: 3\n").substr(0, 12) + "\n"));
  EXPECT_THAT(tmp_.ReadFile("enc.tar"), Not(HasSubstr("manifest.json")));
  Ran verified;
  {
    // A pipe cannot be rewound, so success shows that the artifact can be read from a source that
    // does not seek.
    testsupport::FifoWriter artifact(fifos["artifact"], tmp_.ReadFile("enc.tar"));
    testsupport::FifoWriter identity(fifos["identity"], age::IdentityFileText(**id, std::chrono::system_clock::now()));
    verified = Backup({"verify", "--src", fifos["artifact"], "--age-identity", fifos["identity"]});
  }
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out, created.out);
}

TEST_F(BackupCommands, ListAndFlagHandling) {
  const std::string dir = tmp_.MakeDir("store");
  // An empty directory is not an error: the run exits with 0 and prints a line in place of a
  // table.
  Ran none = Backup({"list", "--dest", dir});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "no artifacts found\n");
  // b.tar is made before a.tar, so the expected order, a first, is that of the names and not of
  // creation.
  ASSERT_EQ(Backup({"create", "--dest", dir + "/b.tar"}).code, 0);
  ASSERT_EQ(Backup({"create", "--dest", dir + "/a.tar", "--config", a_}).code, 0);
  // Not expected in the listing: the regex covers the whole output and has rows for a.tar and
  // b.tar alone.
  tmp_.WriteFile("store/c.tar.age", "x");
  Ran l = Backup({"list", "--dest", dir});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_TRUE(std::regex_match(l.out, std::regex("NAME   SIZE  +LAST_MODIFIED\n"
                                                 "a\\.tar  \\d+ +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                                                 "b\\.tar  \\d+ +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << l.out;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  };
  // A required flag counts as set once it is given, even with an empty value, so empty_dest gets
  // as far as the URI check while missing_dest does not. s3_needs_keys relies on the empty
  // environment map.
  const Case cases[] = {
      {"empty_dest", {"create", "--dest", ""}, "dest: empty URI"},
      {"missing_dest", {"create"}, "required flag(s) \"dest\" not set"},
      {"positional", {"verify", "--src", "x", "extra"}, "unknown command \"extra\" for \"zeltra-backup verify\""},
      {"s3_needs_keys",
       {"create", "--dest", "s3://b/k.tar"},
       "open destination: s3client: access key and secret key are required"},
      {"bad_scheme", {"list", "--dest", "ftp://h/x"}, "dest: unsupported lister scheme \"ftp\" (want file or s3)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ran r = Backup(tc.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + tc.want_err + "\nerror: " + tc.want_err + "\n"));
    // The root is built with Silence::Usage, so a failure prints its message without the help
    // text.
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  }
}

TEST_F(BackupCommands, SettingsFromTheEnvironmentAndLogLevels) {
  // The destination is local, yet the warning still comes: it depends on the flag being given, not
  // on S3 being used. It is logged at warn, so this level lets it through.
  Ran warn = Backup({"create", "--dest", tmp_.Join("w.tar"), "--s3-secret-key", "hunter2", "--log-level", "warn"});
  ASSERT_EQ(warn.code, 0) << warn.err;
  EXPECT_THAT(warn.err, HasSubstr("level=WARN msg=\"--s3-secret-key is visible in the process list"));
  EXPECT_THAT(warn.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(warn.err, Not(HasSubstr("artifact written"))) << "info records are below warn";

  // An unknown level is no error; logging goes on at info.
  Ran odd = Backup({"create", "--dest", tmp_.Join("o.tar"), "--log-level", "LOUD"});
  ASSERT_EQ(odd.code, 0);
  EXPECT_THAT(odd.err, HasSubstr("level=INFO msg=\"backup: artifact written\""));

  // The environment fills the S3 settings left empty: the endpoint the
  // client refuses came from AWS_ENDPOINT_URL.
  Ran env = Backup({"create", "--dest", "s3://bkt/k.tar"},
                   {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_ENDPOINT_URL", "ftp://x"}});
  // Both keys are supplied so that the client gets past its key check and reaches the endpoint.
  EXPECT_EQ(env.code, 1);
  EXPECT_THAT(env.err, HasSubstr("error: open destination: s3client: NewClient: endpoint \"ftp://x\""));
}

// A name refused anywhere in the batch stops the restore before the first
// file is written, and before the directory is made.
TEST(FilesystemConfigRestore, ARefusedNameWritesNothing) {
  // The refused name stands last, in the middle of the order or first, so a check made just before
  // each write would leave a file behind in some batches. "sub/.." is refused for its last
  // element, "..".
  const std::vector<std::vector<std::string>> batches = {
      {"a.yaml", ".."}, {"a.yaml", "b.yaml", ""}, {"a.yaml", "sub/.."}, {"/", "a.yaml"}};
  for (const auto& names : batches) {
    std::string trace;
    for (const std::string& n : names) trace += "[" + n + "]";
    SCOPED_TRACE(trace);
    testsupport::TempDir tmp;
    std::vector<::zeltra::backup::ConfigFile> files;
    for (const std::string& n : names) files.push_back({n, "x"});
    FilesystemConfigRestore r;
    r.Dir = tmp.Join("out");
    Error e = r.Restore(context::Context(), files);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Message(), StartsWith("backup: rejected config name "));
    // Dir is a child of tmp, so an empty tmp means that Dir was not made either.
    EXPECT_TRUE(tmp.List().empty()) << "nothing is made";
  }
}

// Two names whose last elements agree would land on one file, the later
// silently replacing the earlier: refused before anything is written.
TEST(FilesystemConfigRestore, TwoNamesOfOneFileAreRefused) {
  testsupport::TempDir tmp;
  FilesystemConfigRestore r;
  r.Dir = tmp.Join("out");
  // The clashing names are not neighbours, so comparing each name with the one before would miss
  // them. The message quotes both names in full, not the shared x.yaml.
  Error e = r.Restore(context::Context(), {{"a/x.yaml", "1"}, {"b.yaml", "2"}, {"c/x.yaml", "3"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "backup: rejected config name \"c/x.yaml\" from manifest: same file as \"a/x.yaml\"");
  EXPECT_TRUE(tmp.List().empty()) << "nothing is made";
}

TEST(FilesystemConfigRestore, ACancelledRestoreStopsBetweenFiles) {
  testsupport::TempDir tmp;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the call: the names pass and the directory is made, then the check at the
  // head of the loop stops the restore before its first file. That is why out exists but is empty.
  cancel();
  FilesystemConfigRestore r;
  r.Dir = tmp.Join("out");
  Error e = r.Restore(ctx, {{"a.yaml", "a"}, {"b.yaml", "b"}});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(context::Canceled)) << e.Message();
  EXPECT_TRUE(tmp.List("out").empty());
}

// What a user sees of an artifact whose later configuration entry has a
// name no file can have: the restore is refused and the target directory
// is left as it was.
TEST_F(BackupCommands, RestoreOfARefusedNameLeavesTheTargetUntouched) {
  namespace bt = ::zeltra::backup::testing;
  // The first entry is valid and differs from the file already in out, so a restore that wrote as
  // it went would replace "old a" before reaching the refused name.
  const auto ea = bt::EntryFor("config", "components/config/a.yaml", "new a");
  const auto ebad = bt::EntryFor("config", "components/config/..", "escape");
  const std::string art = tmp_.WriteFile(
      "odd.tar",
      bt::TarOf({{ea.Path, "new a"}, {ebad.Path, "escape"}, {"manifest.json", bt::ManifestWith({ea, ebad})}}));
  tmp_.WriteFile("out/a.yaml", "old a");
  Ran r = Backup({"restore", "--src", art, "--config-out-dir", tmp_.Join("out")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: backup: restore config: backup: rejected config name \"..\" from manifest\n"));
  EXPECT_EQ(tmp_.ReadFile("out/a.yaml"), "old a");
  // The one entry is a.yaml, so no temporary file was left either.
  EXPECT_EQ(tmp_.List("out").size(), 1u);
}

TEST(FilesystemConfigRestore, RefusesNamesThatAreNotFiles) {
  testsupport::TempDir tmp;
  for (const std::string name : {"", ".", "/", "..", "sub/..", "//"}) {
    SCOPED_TRACE(name);
    FilesystemConfigRestore r;
    r.Dir = tmp.Join("out");
    Error e = r.Restore(context::Context(), {{name, "x"}});
    ASSERT_TRUE(e);
    // The message quotes the name as given, "sub/.." and not "..". It reads the same whether the
    // policy refuses the name or admits it with no elements.
    EXPECT_EQ(e.Message(), "backup: rejected config name \"" + name + "\" from manifest");
  }
  FilesystemConfigRestore r;
  r.Dir = tmp.Join("out");
  // Leading directories are dropped, not refused: nested/dir/c.yaml lands at out/c.yaml. An Error
  // that tests false means success.
  ASSERT_FALSE(r.Restore(context::Context(), {{"nested/dir/c.yaml", "c"}}));
  EXPECT_EQ(tmp.ReadFile("out/c.yaml"), "c");
  // The empty Dir is reported even with no files to write, because it is checked first.
  EXPECT_EQ(FilesystemConfigRestore{}.Restore(context::Context(), {}).Message(),
            "backup: FilesystemConfigRestore.Dir must not be empty");
}

}  // namespace
}  // namespace zeltra::cli::backup
