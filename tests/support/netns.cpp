/*
 * Re-runs a single test of this binary under unshare and reports its result in the outer run.
 * NetnsDispatch() is entered twice: the outer process finds no marker in its environment, probes
 * with CanUnshare() and starts the inner one, which finds the marker, checks that it has really
 * left the machine's network namespace and lets the test body run. The same unshare options serve
 * the probe, the inner test run and RunInNewNamespaces(), so a successful probe speaks for the
 * others.
 */
#include "tests/support/netns.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "pkg/strutil/strutil.h"

namespace zeltra::testsupport {

namespace {

// The first variable marks the inner run with "1"; the second carries the outer run's namespace
// link for InHostNetworkNamespace() to compare with.
constexpr const char* kChildEnv = "ZELTRA_NETNS_CHILD";
constexpr const char* kParentNsEnv = "ZELTRA_NETNS_PARENT";

// Namespace links read like net:[4026531992], and equal texts mean the same namespace. readlink()
// adds no terminating NUL, so the length comes from its result.
std::string ReadLink(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// /proc/self/net follows the reader's namespace (unlike /sys, which shows
// the namespace of whoever mounted it).
bool OnlyLoopback() {
  std::ifstream dev("/proc/self/net/dev");
  // An unreadable list counts as having other interfaces, which makes the caller assume the
  // machine's namespace.
  if (!dev) return false;
  std::string line;
  int lines = 0;
  bool only_lo = true;
  while (std::getline(dev, line)) {
    if (++lines <= 2) continue;  // two header lines
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are padded on the left: "    lo: 0" is cut at the colon and trimmed to "lo".
    if (strutil::TrimLeft(std::string_view(line).substr(0, colon), " ") != "lo") only_lo = false;
  }
  return only_lo;
}

// The final "--" ends unshare's own options, so those of the program appended after it are left
// alone.
const std::vector<std::string>& UnsharePrefix() {
  static const std::vector<std::string> prefix = {"--net", "--mount", "--uts", "--fork", "--"};
  return prefix;
}

}  // namespace

// Doubt is settled as true, because a wrong false would let a test change the machine's real
// network.
bool InHostNetworkNamespace() {
  std::string self = ReadLink("/proc/self/ns/net");
  if (self.empty()) return true;
  std::string init = ReadLink("/proc/1/ns/net");
  if (!init.empty()) return self == init;
  // The link of PID 1 is often unreadable without root; the outer run's recorded link then takes
  // its place.
  const char* parent = std::getenv(kParentNsEnv);
  if (parent && *parent) return self == parent;
  // Nothing to compare with: a namespace with real interfaces is treated
  // as the machine's.
  return !OnlyLoopback();
}

// The fixed directories come last, so PATH wins. With PATH "bin:/usr/bin" the search list is
// /usr/bin:/usr/sbin:/sbin:/usr/bin:/bin.
Result<std::string> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "";
  search += ":/usr/sbin:/sbin:/usr/bin:/bin";
  // Relative pieces would be refused by LookPath; drop them here.
  std::string clean;
  size_t i = 0;
  while (i <= search.size()) {
    size_t j = search.find(':', i);
    if (j == std::string::npos) j = search.size();
    std::string piece = search.substr(i, j - i);
    i = j + 1;
    if (!piece.empty() && piece[0] == '/') clean += (clean.empty() ? "" : ":") + piece;
  }
  return process::LookPath(name, clean);
}

std::string ToolOutput(const std::string& program, std::vector<std::string> args) {
  auto r = process::Run(context::Context::Background(), process::Command{.path = program, .args = std::move(args)});
  return r.ok() ? r->out : r.error().Message();
}

// The search resumes one character after each match, so "aa" occurs twice in "aaa".
int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The result and its reason are static and filled in once, so later calls start no process. On
// success the reason is set to an empty text.
bool CanUnshare(std::string* reason) {
  static std::once_flag once;
  static bool ok = false;
  static std::string why;
  std::call_once(once, [] {
    auto unshare = FindTool("unshare");
    if (!unshare.ok()) {
      why = "unshare is not installed: " + unshare.error().Message();
      return;
    }
    process::Command cmd{.path = *unshare, .args = UnsharePrefix()};
    cmd.args.push_back("/bin/true");
    auto r = process::Run(context::Context::Background(), cmd);
    if (!r.ok()) {
      why = "cannot run unshare: " + r.error().Message();
    } else if (!r->Success()) {
      why = "new namespaces are not permitted here: " + r->out;
      why.resize(strutil::TrimRight(why, "\n ").size());
    } else {
      ok = true;
    }
  });
  if (reason) *reason = why;
  return ok;
}

// A program that ran and failed is not an error here: callers must look at the exit status in the
// outcome.
Result<process::Outcome> RunInNewNamespaces(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("netns: no program");
  ZELTRA_ASSIGN_OR_RETURN(std::string unshare, FindTool("unshare"));
  std::string program = argv[0];
  // A name with a slash is used as it stands; only a bare name is looked up.
  if (program.find('/') == std::string::npos) {
    ZELTRA_ASSIGN_OR_RETURN(program, FindTool(program));
  }
  process::Command cmd{.path = unshare, .args = UnsharePrefix()};
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), argv.begin() + 1, argv.end());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::minutes(4));
  auto r = process::Run(ctx, cmd);
  cancel();
  return r;
}

Error BringLoopbackUp() {
  ZELTRA_ASSIGN_OR_RETURN(std::string ip, FindTool("ip"));
  auto r = process::Run(context::Context::Background(),
                        process::Command{.path = ip, .args = {"link", "set", "lo", "up"}});
  if (!r.ok()) return r.error();
  if (!r->Success()) return Error::New("ip link set lo up: " + r->out);
  return {};
}

namespace detail {

NetnsStep NetnsDispatch(std::string* message) {
  const char* child = std::getenv(kChildEnv);
  if (child && std::string(child) == "1") {
    // The marker alone is not enough: it could be set in the environment of an ordinary run, and
    // the body would then change the machine's network.
    if (InHostNetworkNamespace()) {
      ADD_FAILURE() << "refusing to run a namespace test in the machine's network namespace";
      return NetnsStep::kDone;
    }
    return NetnsStep::kRunBody;
  }
  if (!CanUnshare(message)) return NetnsStep::kSkip;

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // This link names the running binary whatever the working directory or argv[0].
  std::string self = ReadLink("/proc/self/exe");
  if (self.empty()) {
    ADD_FAILURE() << "cannot find the test binary";
    return NetnsStep::kDone;
  }
  // The inner run inherits the environment plus the two markers.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited markers are dropped so that the two added below are the only ones; getenv() could
    // otherwise find an old value first.
    if (kv.rfind(std::string(kChildEnv) + "=", 0) == 0 || kv.rfind(std::string(kParentNsEnv) + "=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back(std::string(kChildEnv) + "=1");
  env.push_back(std::string(kParentNsEnv) + "=" + ReadLink("/proc/self/ns/net"));

  auto unshare = FindTool("unshare");
  if (!unshare.ok()) {
    ADD_FAILURE() << unshare.error().Message();
    return NetnsStep::kDone;
  }
  process::Command cmd{.path = *unshare, .args = UnsharePrefix()};
  cmd.args.push_back(self);
  cmd.args.push_back("--gtest_filter=" + filter);
  // Colour codes would split the result lines searched for below.
  cmd.args.push_back("--gtest_color=no");
  cmd.env = env;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::minutes(4));
  auto r = process::Run(ctx, cmd);
  cancel();
  if (!r.ok()) {
    ADD_FAILURE() << "running the test in a new namespace: " << r.error().Message();
    return NetnsStep::kDone;
  }
  if (!r->Success()) {
    ADD_FAILURE() << "inside the namespace the test failed (exit " << r->exit_code << "):\n" << r->out;
    return NetnsStep::kDone;
  }
  // A skipped test also exits with 0, so this must be checked before the run is taken as passed.
  if (r->out.find("[  SKIPPED ]") != std::string::npos) {
    *message = "skipped inside the namespace:\n" + r->out;
    return NetnsStep::kSkip;
  }
  // A filter that matches no test exits with 0 as well; only the summary line proves that the one
  // test ran.
  if (r->out.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the inner run did not run the test:\n" << r->out;
  }
  return NetnsStep::kDone;
}

}  // namespace detail

}  // namespace zeltra::testsupport
