// Running tests inside fresh network, mount and UTS namespaces, so that
// tests of code that changes interfaces, routes or firewall rules never
// touch the machine's own.
//
// Usage, first statement of a test body:
//
//   TEST(BondModule, CreatesBond) {
//     ZELTRA_NETNS_TEST();
//     ... runs only inside a new namespace, with real `ip` and `nft` ...
//   }
//
// The test binary re-runs itself for that one test under `unshare --net
// --mount --uts --fork`; the outer run reports the inner run's result, and
// is skipped (with the reason) where namespaces cannot be made.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/process/process.h"

namespace zeltra::testsupport {

// True when this process shares its network namespace with the machine (or
// that cannot be ruled out): the namespace of PID 1 when readable, else
// the one recorded by the parent run, else any interface besides "lo".
// Call it before the test changes anything.
bool InHostNetworkNamespace();

// Whether `unshare --net --mount --uts --fork` works here; `reason` says why
// not. Probed once per process.
bool CanUnshare(std::string* reason = nullptr);

// Runs argv (argv[0] looked up on PATH and the sbin directories) inside new
// namespaces; the outcome holds the combined output.
Result<process::Outcome> RunInNewNamespaces(const std::vector<std::string>& argv);

// Inside a namespace: sets the loopback interface up.
Error BringLoopbackUp();

// Absolute path of a host tool (PATH, then /usr/sbin, /sbin, /usr/bin, /bin).
Result<std::string> FindTool(const std::string& name);

// Runs a tool (an absolute path) and gives its output and error whatever its
// exit status, or the message of the error when it could not be run: tests
// set up and inspect the kernel's state with the real tools and compare what
// they print.
std::string ToolOutput(const std::string& program, std::vector<std::string> args);

// How often `needle` occurs in `text`, overlapping occurrences included.
int Occurrences(const std::string& text, const std::string& needle);

namespace detail {
enum class NetnsStep { kRunBody, kSkip, kDone };
NetnsStep NetnsDispatch(std::string* message);
}  // namespace detail

}  // namespace zeltra::testsupport

#define ZELTRA_NETNS_TEST()                                                          \
  do {                                                                               \
    std::string zeltra_netns_msg_;                                                   \
    switch (::zeltra::testsupport::detail::NetnsDispatch(&zeltra_netns_msg_)) {     \
      case ::zeltra::testsupport::detail::NetnsStep::kRunBody:                       \
        break;                                                                       \
      case ::zeltra::testsupport::detail::NetnsStep::kSkip:                          \
        GTEST_SKIP() << zeltra_netns_msg_;                                           \
      case ::zeltra::testsupport::detail::NetnsStep::kDone:                          \
        return;                                                                      \
    }                                                                                \
  } while (0)

// Skips the test when namespaces cannot be made here.
#define ZELTRA_REQUIRE_UNSHARE()                                                     \
  do {                                                                               \
    std::string zeltra_unshare_reason_;                                              \
    if (!::zeltra::testsupport::CanUnshare(&zeltra_unshare_reason_))                 \
      GTEST_SKIP() << zeltra_unshare_reason_;                                        \
  } while (0)
