// zeltra-backup as a user runs it: the built program (directly and through
// zeltractl), the age command and tar reading its artifacts, and s3rver as
// the S3 service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/cli/root.h"
#include "pkg/age/age.h"
#include "pkg/process/process.h"
#include "pkg/version/version.h"
#include "tests/support/child_process.h"
#include "tests/support/program.h"
#include "tests/support/s3server.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// No AWS settings of the developer's reach the program.
const std::vector<std::string> kNoAWS = {
    "AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_REGION=", "AWS_ENDPOINT_URL="};

// GoogleTest builds a new fixture object for each test, so every test has its own directory, key
// pair and input files, and leftovers of one test cannot satisfy another.
class BackupProgram : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so the tests can
  // rely on the four paths being set.
  void SetUp() override {
    auto id = age::X25519Identity::Generate();
    ASSERT_TRUE(id.ok());
    // The leading # line makes each encrypted create also prove that comments in a recipients file
    // are accepted.
    recipients_ = tmp_.WriteFile("r.txt", "# backups\n" + (*id)->ToRecipient()->String() + "\n");
    key_ = tmp_.WriteFile("key.txt", age::IdentityFileText(**id, std::chrono::system_clock::now()), 0600);
    a_ = tmp_.WriteFile("etc/a.yaml", "listen: :8080\n");
    b_ = tmp_.WriteFile("etc/b.yaml", "tls: true\n");
  }
  // Runs zeltra-backup in the temporary directory with `env` plus a blank setting for each kNoAWS
  // variable the caller did not give. When a test passes both keys and the endpoint, only
  // "AWS_REGION=" is appended.
  testsupport::ProgramResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = env;
    for (const std::string& unset : kNoAWS) {
      // The name keeps its '=', so "AWS_REGION=" matches that variable alone and not a longer name
      // that begins the same way.
      const std::string name = unset.substr(0, unset.find('=') + 1);
      bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
      if (!given) all.push_back(unset);
    }
    return testsupport::RunProgram("zeltra-backup", std::move(args), {.env = all, .dir = tmp_.path()});
  }
  // What `age -d -i key.txt <artifact> | tar -tvf -` prints.
  std::string AgeTarList(const std::string& artifact) {
    // The word "sh" fills $0, which makes key_ $1 and the artifact $2. Passing the paths as
    // arguments keeps the shell from interpreting characters in them. The exit status is that of
    // tar, the last command of the pipeline.
    auto r = process::Run(context::Context(),
                          process::Command{.path = "/bin/sh",
                                           .args = {"-c", "age -d -i \"$1\" \"$2\" | tar -tvf -", "sh", key_, artifact},
                                           .output = process::Command::Separate});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // ASSERT macros need a void function, so the failure is recorded by EXPECT and this return
    // keeps the lines below from reading a result that is not there.
    if (!r.ok()) return "";
    EXPECT_TRUE(r->Success()) << r->err;
    return r->out;
  }
  // Substring matches leave order, sizes and dates open. The newline after each name pins its end,
  // so "a.yaml.tmp" would not pass for "a.yaml".
  void CheckListing(const std::string& listing) {
    EXPECT_THAT(listing, HasSubstr("-rw------- 0/0"));
    EXPECT_THAT(listing, HasSubstr("components/config/a.yaml\n"));
    EXPECT_THAT(listing, HasSubstr("components/config/b.yaml\n"));
    EXPECT_THAT(listing, HasSubstr("manifest.json\n"));
  }

  testsupport::TempDir tmp_;
  std::string recipients_, key_, a_, b_;
};

// The zeltractl calls do not go through Run, so they pass kNoAWS themselves. Comparing whole
// outputs shows that dispatch adds nothing to what the program prints.
TEST_F(BackupProgram, VersionAndDispatchThroughZeltractl) {
  const std::string want = versionTemplate("zeltra-backup", version::Get());
  auto direct = Run({"--version"});
  EXPECT_EQ(direct.code, 0);
  EXPECT_EQ(direct.out, want);
  auto via = testsupport::RunProgram("zeltractl", {"backup", "--version"}, {.env = kNoAWS});
  EXPECT_EQ(via.code, 0) << via.err;
  EXPECT_EQ(via.out, want);
  tmp_.MakeDir("empty");
  auto list = testsupport::RunProgram("zeltractl", {"backup", "list", "--dest", tmp_.Join("empty")}, {.env = kNoAWS});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "no artifacts found\n");
  // An empty destination must give exit code 1 and the message under both prefixes. The comparison
  // is exact, so a usage text on stderr would fail it.
  auto bad = testsupport::RunProgram("zeltractl", {"backup", "create", "--dest", ""}, {.env = kNoAWS});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: dest: empty URI\nerror: dest: empty URI\n");
}

TEST_F(BackupProgram, EncryptedLocalArtifactEndToEnd) {
  const std::string art = tmp_.Join("backups/nightly.tar");
  tmp_.MakeDir("backups");
  // Both files go in one --config value joined by a comma; the S3 test repeats the flag instead.
  auto c = Run({"create", "--dest", art, "--config", a_ + "," + b_, "--age-recipients", recipients_});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_THAT(c.out, StartsWith("OK\nformat_version: 1\n"));
  CheckListing(AgeTarList(art));

  auto v = Run({"verify", "--src", art, "--age-identity", key_});
  ASSERT_EQ(v.code, 0) << v.err;
  // Verify has to print the same summary that create printed, byte for byte.
  EXPECT_EQ(v.out, c.out);
  // The test does not create "restored"; the restore has to.
  auto r = Run({"restore", "--src", art, "--age-identity", key_, "--config-out-dir", tmp_.Join("restored")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tmp_.ReadFile("restored/a.yaml"), "listen: :8080\n");
  EXPECT_EQ(tmp_.ReadFile("restored/b.yaml"), "tls: true\n");
}

// The names in a directory; none when it does not exist.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads matter because the signal test lists directories that a running
  // restore creates and changes. A missing directory or a failed step ends the loop instead of
  // throwing, and the names gathered so far are returned.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// The size of every file in `dir` and the directories below it.
std::vector<off_t> FileSizes(const std::string& dir) {
  std::vector<off_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // A file that vanished between listing and lstat is skipped. Directories and symbolic links
    // are not counted.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(st.st_size);
  }
  return out;
}

// A restore holds the decrypted artifact in a private folder under
// $TMPDIR. Interrupted or terminated, while it reads the artifact or while
// it writes the configuration files, it removes that folder, leaves no
// half-written file, and fails.
TEST_F(BackupProgram, SignalledRestoreRemovesItsPlaintext) {
  // 64 MiB, or 67108864 bytes, gives the restore enough work to be caught in the middle of this
  // file.
  constexpr off_t kBig = off_t{64} << 20;
  const std::string big_body(static_cast<size_t>(kBig), 'z');
  const std::string big = tmp_.WriteFile("etc/big.bin", big_body);
  const std::string art = tmp_.Join("big.tar");
  // The big file comes first, so an interruption while it is handled must leave a.yaml unwritten.
  auto c = Run({"create", "--dest", art, "--config", big + "," + a_, "--age-recipients", recipients_});
  ASSERT_EQ(c.code, 0) << c.err;

  struct Case {
    std::string name;
    int sig;
    bool while_writing;  // else while reading the artifact
  };
  const Case cases[] = {
      {"sigint_reading", SIGINT, false},
      {"sigterm_reading", SIGTERM, false},
      {"sigint_writing", SIGINT, true},
      {"sigterm_writing", SIGTERM, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The spool folder exists before the start, while the output directory does not, so Names(out)
    // is empty until the restore makes it.
    const std::string spool = tmp_.MakeDir("spool-" + tc.name);
    const std::string out = tmp_.Join("out-" + tc.name);
    const std::string log = tmp_.Join("log-" + tc.name);
    std::vector<std::string> env = {"TMPDIR=" + spool};
    env.insert(env.end(), kNoAWS.begin(), kNoAWS.end());
    testsupport::ChildProcess p;
    std::string why;
    ASSERT_TRUE(p.Start({testsupport::ProgramPath("zeltra-backup"), "restore", "--src", art, "--age-identity", key_,
                         "--config-out-dir", out},
                        {.env = testsupport::ProgramEnv(env), .dir = tmp_.path(), .log_path = log}, &why))
        << why;
    auto caught = [&] {
      if (tc.while_writing) {
        // The big file's temporary sibling is being filled.
        for (const std::string& name : Names(out)) {
          // Only the temporary name matches; a finished "big.bin" has no leading dot and does not
          // count as writing.
          if (name.starts_with(".big.bin.")) return true;
        }
        return false;
      }
      // Part of the big entry is spooled, not all of it.
      std::vector<off_t> sizes = FileSizes(spool);
      // Exactly one regular file, begun but short of 64 MiB: a size of 1048576 matches, while 0 or
      // 67108864 does not.
      return sizes.size() == 1 && sizes[0] > 0 && sizes[0] < kBig;
    };
    ASSERT_TRUE(p.FreezeWhen(caught)) << "the restore ended before it could be signalled: "
                                      << testsupport::ReadFile(log);
    // Shows that there is something to remove at this moment; otherwise the empty spool checked
    // later would prove nothing.
    ASSERT_FALSE(Names(spool).empty());
    // The signal is sent while the process is stopped and stays pending until SIGCONT. In the
    // other order the restore could run on past the chosen moment, or even finish, before the
    // signal came.
    ASSERT_EQ(::kill(p.pid(), tc.sig), 0);
    ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
    const int status = p.Wait();
    const std::string printed = testsupport::ReadFile(log);
    // Death by the signal itself would give 130 for SIGINT (2) or 143 for SIGTERM (15).
    EXPECT_EQ(status, 1) << "the program unwinds and reports; 128+n is death by signal n\n" << printed;
    EXPECT_THAT(printed, HasSubstr("context canceled"));
    EXPECT_THAT(Names(spool), ::testing::IsEmpty()) << "the plaintext is removed";
    // Each restored file is whole; the one after the interruption is not
    // begun, and no temporary sibling stays.
    for (const std::string& name : Names(out)) {
      if (name == "big.bin") {
        // EXPECT_TRUE on a plain comparison keeps a mismatch from printing two 64 MiB strings.
        EXPECT_TRUE(testsupport::ReadFile(out + "/big.bin") == big_body) << "big.bin is not whole";
        continue;
      }
      // Reached by a.yaml as well as by a leftover ".big.bin." file.
      ADD_FAILURE() << "left in the target: " << name;
    }
  }
}

TEST_F(BackupProgram, EncryptedS3ArtifactEndToEnd) {
  testsupport::S3Server s3;
  // Without the S3 server program the test is skipped, but a server that is present and does not
  // start is a failure.
  if (!s3.Available()) GTEST_SKIP() << s3.why();
  ASSERT_TRUE(s3.Start(tmp_.Join("s3"), {"backups"})) << s3.why();
  const std::vector<std::string> env = {std::string("AWS_ACCESS_KEY_ID=") + testsupport::S3Server::kAccessKey,
                                        std::string("AWS_SECRET_ACCESS_KEY=") + testsupport::S3Server::kSecretKey,
                                        "AWS_ENDPOINT_URL=http://" + s3.Endpoint()};
  const std::string uri = "s3://backups/nightly/2024-03-01.tar";
  auto c = Run({"create", "--dest", uri, "--config", a_, "--config", b_, "--age-recipients", recipients_,
                "--cluster-name", "eu-1"},
               env);
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_THAT(c.out, HasSubstr("cluster_name:   eu-1\ncomponents:     2\n"));

  auto l = Run({"list", "--dest", "s3://backups/nightly/"}, env);
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_THAT(l.out, StartsWith("NAME  "));
  // The listed name is the full key without the bucket, and the leading newline requires it to
  // begin a row below the header.
  EXPECT_THAT(l.out, HasSubstr("\nnightly/2024-03-01.tar  "));

  // The endpoint and keys by flag this time, the TLS choice by --s3-ssl.
  auto v = Run({"verify", "--src", uri, "--age-identity", key_, "--s3-endpoint", s3.Endpoint(), "--s3-ssl=false",
                "--s3-access-key", testsupport::S3Server::kAccessKey},
               {std::string("AWS_SECRET_ACCESS_KEY=") + testsupport::S3Server::kSecretKey});
  ASSERT_EQ(v.code, 0) << v.err;
  // Run blanked the endpoint and access key variables for this verify, so equal output shows that
  // the flags supplied them; only the secret came from the environment.
  EXPECT_EQ(v.out, c.out);

  auto r = Run({"restore", "--src", uri, "--age-identity", key_, "--config-out-dir", tmp_.Join("out")}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tmp_.ReadFile("out/a.yaml"), "listen: :8080\n");

  // The service's own error code must reach the user's stderr.
  auto dl = Run({"verify", "--src", "s3://backups/nightly/missing.tar"}, env);
  EXPECT_EQ(dl.code, 1);
  EXPECT_THAT(dl.err, HasSubstr("NoSuchKey"));

  // A server that is gone fails the command; it does not hang.
  s3.Stop();
  // The stopped server's address is still in `env`, so this create has nothing to connect to.
  auto gone = Run({"create", "--dest", "s3://backups/nightly/late.tar", "--config", a_}, env);
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.err, HasSubstr("error: "));
}

}  // namespace
}  // namespace zeltra::cli::backup
