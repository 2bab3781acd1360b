// Runs the test programs of the system administration modules and checks
// that the machine's own account files, host name and crontabs are exactly
// as before: those tests work on fakes, namespaces and temporary copies,
// never on the host.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/process/process.h"

namespace zeltra {
namespace {

// Path → content ("<absent>" when it cannot be read); directories listed.
using Snapshot = std::map<std::string, std::string>;

std::string ReadOrAbsent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AddDirectory(Snapshot* s, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    (*s)[dir + "/"] = "<absent>";
    return;
  }
  std::string names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names += n + "\n";
    std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*s)[p] = ReadOrAbsent(p);
  }
  ::closedir(d);
  (*s)[dir + "/"] = names;
}

Snapshot TakeSnapshot() {
  Snapshot s;
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/hostname", "/etc/crontab",
                        "/etc/timezone"}) {
    s[f] = ReadOrAbsent(f);
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  s["<running host name>"] = host;
  char link[4096] = {};
  ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
  s["/etc/localtime -> "] = n < 0 ? "<not a link>" : std::string(link, static_cast<size_t>(n));
  AddDirectory(&s, "/var/spool/cron/crontabs");
  AddDirectory(&s, "/var/spool/cron");
  AddDirectory(&s, "/etc/sysctl.d");
  AddDirectory(&s, "/etc/modules-load.d");
  return s;
}

TEST(SystemModulesSuite, LeavesTheHostUnchanged) {
  // The test programs of the stdlib_sysadmin group (see the modules'
  // CMakeLists.txt): user, group, service, cmd, pkg, langpkg, system,
  // systemctl, timer, cron, at, sysctl, kmod, hostname, timezone and what
  // they share.
  const std::vector<std::string> programs = {"stdlib_sysadmin_test", "stdlib_sysadmin_namespace_test"};
  const Snapshot before = TakeSnapshot();
  for (const auto& name : programs) {
    std::string path = std::string(ZELTRA_BINARY_DIR) + "/tests/" + name;
    ASSERT_EQ(::access(path.c_str(), X_OK), 0) << path << " is not built";
    process::Command cmd;
    cmd.path = path;
    cmd.args = {"--gtest_brief=1"};
    // A hung program must not hang the suite; its own test reports it.
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::minutes(5));
    auto r = process::Run(ctx, cmd);
    cancel();
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
    const Snapshot now = TakeSnapshot();
    for (const auto& [key, content] : before) {
      EXPECT_EQ(now.at(key), content) << key << " changed while running " << name;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zeltra
