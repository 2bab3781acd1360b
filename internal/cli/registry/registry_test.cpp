// zeltra-registry as a process: its version text, the serving and
// shutting-down records and exit status on a signal, start-up failures,
// the default address, the publish token with zeltra-module, and dispatch
// through zeltractl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "internal/cli/root.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/version/version.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/netns.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::registry {
namespace {

using testsupport::ChildProcess;
using testsupport::RunProgram;
using testsupport::TempDir;

// Returns 0 when the request itself fails, which no HTTP response uses, so callers can tell an
// unreachable server from an error status.
int GetStatus(const std::string& url) {
  auto r = httpclient::NewClient()->Do(context::Context(), {.Method = "GET", .URL = url});
  return r.ok() ? r->StatusCode : 0;
}

// The records of a log, each without its time, which must be RFC 3339 in
// UTC with whole seconds.
std::vector<std::string> Records(const std::string& log) {
  std::vector<std::string> out;
  // Splits a record into its time and the rest: "time=2026-06-27T19:03:48Z level=INFO msg=x" gives
  // the 20-character time and "level=INFO msg=x".
  static const std::regex line(R"(^time=(\S+) (.*)$)");
  for (const std::string& l : strutil::SplitLines(log)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      // A line of another shape stays in the result, marked, so that a comparison with the
      // expected records fails and shows it.
      out.push_back("unparsed: " + l);
      continue;
    }
    auto t = timeutil::ParseRFC3339(m[1].str());
    // The length of 20 rules out fractional seconds, and the final Z rules out a numeric offset.
    EXPECT_TRUE(t.ok() && m[1].str().ends_with("Z") && m[1].str().size() == 20) << l;
    out.push_back(m[2].str());
  }
  return out;
}

// The flag and the subcommand must print the same text, whether the program is run directly or
// reached through zeltractl, where it still answers with its own name.
TEST(RegistryProgram, VersionText) {
  const std::string want = versionTemplate("zeltra-registry", version::Get());
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"zeltra-registry", {"--version"}},
           {"zeltra-registry", {"version"}},
           {"zeltractl", {"registry", "--version"}},
           {"zeltractl", {"registry", "version"}},
       }) {
    auto r = RunProgram(program, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << program << " " << args[0];
    EXPECT_EQ(r.err, "");
  }
}

// An interrupt or a termination signal shuts the server down and the
// program ends with status 0, having said so.
TEST(RegistryProgram, ShutsDownOnSignals) {
  // A fresh directory, port and process for each signal keep the first round's log and store out
  // of the second round's checks.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    const int port = testsupport::FreePort();
    ASSERT_GT(port, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({testsupport::ProgramPath("zeltra-registry"), "serve", "--addr", addr, "--dir", "store"},
                             {.env = testsupport::ProgramEnv(), .dir = tmp.path(), .log_path = tmp.Join("log")},
                             &error))
        << error;
    // Waiting for the port means the signal arrives at a server that is already listening, not at
    // one still starting.
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(10))) << tmp.ReadFile("log");
    // The store is empty, so 404 is the right answer; it also shows that HTTP requests are being
    // handled, beyond the port being open.
    EXPECT_EQ(GetStatus("http://" + addr + "/acme/x/@v/list"), 404);
    // An idle client keeps its connection open through the shutdown.
    int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    // The wait of 30 seconds exceeds the 10 seconds that serve gives its shutdown, so a shutdown
    // that runs out of time shows up as a failing exit status and not as a test timeout.
    EXPECT_EQ(server.Stop(sig, std::chrono::seconds(30)), 0);
    ::close(idle);
    // The comparison is exact, so it also proves that the 404 above left no record in the log.
    EXPECT_EQ(Records(tmp.ReadFile("log")),
              (std::vector<std::string>{"level=INFO msg=\"zeltra-registry serving\" addr=" + addr + " dir=store",
                                        "level=INFO msg=\"zeltra-registry shutting down\""}));
    struct stat st;
    ASSERT_EQ(::stat(tmp.Join("store").c_str(), &st), 0);
    // The mask drops the file type bits. Clearing 0022 from 0750 changes nothing, as neither group
    // nor others had write permission there, so the expected mode is 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~0022u);
  }
}

// Covers failures in the order serve meets them: the token, then the storage, then the listen.
// Each must end with status 1, nothing on standard output and the error as the last line of
// standard error.
TEST(RegistryProgram, StartUpFailures) {
  TempDir tmp;
  tmp.WriteFile("empty-token", " \n");
  // A port that is taken.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port stays zero from the initialiser, so the kernel picks a free one at bind; getsockname
  // reads it back below.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the last line of standard error
  };
  // The doubled "storage: storage:" is expected: serve adds the first prefix and the storage error
  // brings the second. In the token cases the prefix comes from readToken.
  const Case cases[] = {
      {{"serve", "--dir", ""}, "error: storage: storage: invalid key: empty root"},
      {{"serve", "--dir", "d", "--addr", taken}, "error: listen tcp " + taken + ": bind: address already in use"},
      {{"serve", "--dir", "d", "--addr", "nowhere"},
       "error: listen tcp nowhere: address nowhere: missing port in address"},
      {{"serve", "--publish-token-file", "missing"}, "error: publish token: open missing: no such file or directory"},
      {{"serve", "--publish-token-file", "empty-token"}, "error: publish token: empty-token is empty"},
      {{"serve", "--publish-token-file", "/dev/zero"},
       "error: publish token: open /dev/zero: not a regular file or pipe"},
      {{"serve", "--publish-token-file", "."}, "error: publish token: open .: not a regular file or pipe"},
      {{"serve", "extra"}, "error: unknown command \"extra\" for \"zeltra-registry serve\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strutil::Join(c.args, " "));
    auto r = RunProgram("zeltra-registry", c.args, {.dir = tmp.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    auto lines = strutil::SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.error);
    // Nothing else but the record of the attempt to serve.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      // The loop stops before the last line, which is the error. Cases that fail before the listen
      // print one line, so the body does not run for them; a failed listen has the serving record
      // ahead of its error.
      EXPECT_NE(lines[i].find("msg=\"zeltra-registry serving\""), std::string::npos) << lines[i];
    }
  }
  ::close(busy);
  // The token cases leave --dir at its default. The directory must be absent because serve reads
  // the token before it opens the storage, so a bad token creates nothing on disk.
  EXPECT_FALSE(tmp.Exists("registry-data"));
}

// With no flags it serves ./registry-data on port 8181 of the loopback
// interface only. In a private network namespace, so that the port is
// free whatever runs on the machine.
TEST(RegistryProgram, Defaults) {
  ZELTRA_NETNS_TEST();
  ASSERT_FALSE(testsupport::BringLoopbackUp());
  auto ip = testsupport::FindTool("ip");
  ASSERT_TRUE(ip.ok());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "add", "zt-br0", "type", "bridge"},
                                               {"addr", "add", "10.77.0.1/24", "dev", "zt-br0"},
                                               {"link", "set", "zt-br0", "up"}}) {
    auto r = process::Run(context::Context(), process::Command{.path = *ip, .args = args});
    ASSERT_TRUE(r.ok() && r->Success());
  }
  TempDir tmp;
  ChildProcess server;
  ASSERT_TRUE(server.Start({testsupport::ProgramPath("zeltra-registry"), "serve"},
                           {.env = testsupport::ProgramEnv(), .dir = tmp.path(), .log_path = tmp.Join("log")}));
  ASSERT_TRUE(testsupport::WaitForPort(8181, std::chrono::seconds(10))) << tmp.ReadFile("log");
  EXPECT_EQ(GetStatus("http://127.0.0.1:8181/acme/x/@v/list"), 404);
  // Zero means that no response came, whereas a server bound to every interface would have
  // answered 404 here too.
  EXPECT_EQ(GetStatus("http://10.77.0.1:8181/acme/x/@v/list"), 0);  // not listening there
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("registry-data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The directory is logged as the flag gives it, with its leading "./", and is not made absolute.
  EXPECT_EQ(Records(tmp.ReadFile("log"))[0],
            "level=INFO msg=\"zeltra-registry serving\" addr=127.0.0.1:8181 dir=./registry-data");
}

// With a publish token, zeltra-module publishes when it is given the token
// and is refused without it.
// The token file may come through a pipe (`--publish-token-file <(...)`),
// read once at start.
TEST(RegistryProgram, PublishToken) {
  TempDir tmp;
  // The fifo must exist before both the writer and the server open it by name.
  ASSERT_EQ(::mkfifo(tmp.Join("token").c_str(), 0600), 0);
  const int port = testsupport::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ChildProcess server;
  {
    // The writer stays in scope until the port answers. By then the token has been read, since
    // serve reads it before it listens.
    testsupport::FifoWriter token(tmp.Join("token"), "tok-7f3a\n");
    ASSERT_TRUE(server.Start({testsupport::ProgramPath("zeltra-registry"), "serve", "--addr",
                              "127.0.0.1:" + std::to_string(port), "--dir", "data", "--publish-token-file", "token"},
                             {.env = testsupport::ProgramEnv(), .dir = tmp.path(), .log_path = tmp.Join("log")}));
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(10))) << tmp.ReadFile("log");
  }

  const std::vector<std::string> env = {"HOME=" + tmp.path()};
  ASSERT_EQ(RunProgram("zeltra-module", {"init", "acme/t"}, {.env = env, .dir = tmp.path()}).code, 0);
  ASSERT_EQ(RunProgram("zeltra-module", {"build", "t", "-o", "t.zip"}, {.env = env, .dir = tmp.path()}).code, 0);
  // The client connects over loopback, which may publish when no token is set; the 401 shows that
  // a configured token takes that allowance away.
  auto refused = RunProgram("zeltra-module", {"publish", "t.zip", "--registry", url}, {.env = env, .dir = tmp.path()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("status 401"), std::string::npos) << refused.err;
  std::vector<std::string> with = env;
  // The client's token has no newline while the fifo's has one, so success also depends on the
  // trimming in readToken.
  with.push_back("ZELTRA_REGISTRY_TOKEN=tok-7f3a");
  auto ok = RunProgram("zeltra-module", {"publish", "t.zip", "--registry", url}, {.env = with, .dir = tmp.path()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "published to " + url + "\n");
  // No version is passed in this test, so 0.1.0 is what a newly initialised module is published
  // as. Fetching it needs no token.
  EXPECT_EQ(GetStatus(url + "/acme/t/@v/0.1.0.zip"), 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // Checked after the server has stopped, when the log holds both a refused and an accepted
  // publish; the token must appear in neither form of record.
  EXPECT_EQ(tmp.ReadFile("log").find("tok-7f3a"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::cli::registry
