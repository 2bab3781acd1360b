// The test runner of extension modules. Given a module directory it reads
// the manifest and the entry script, grants the manifest's capabilities,
// runs the entry script once and then every test function of every
// `*_test.star` file beside the manifest, one at a time, each on a thread
// of its own under a step limit and an optional time-out.
//
// The entry script and the test files see the capabilities the manifest
// grants under the names a module run gives them (fs_read, http_get, ...)
// and as namespaces (fs.read, http.get, ...; `log` is both a namespace and
// the function log(level, msg)), every call audited. Test files also see
// the entry script's globals (main included) and `assert`:
//
//   assert.eq(want, got, msg?)        assert.ne(a, b, msg?)
//   assert.true(v, msg?)              assert.false(v, msg?)
//   assert.contains(container, item, msg?)
//   assert.fails(fn, msg?)            assert.fail(msg?)
//
// Test functions are the callable globals whose names begin with "test_",
// in name order; files run in name order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/audit/audit.h"
#include "pkg/module/capability/hosts.h"

namespace zeltra::module::testing {

inline const Error ErrInvalidManifest = Error::New("moduletest: invalid module manifest");
inline const Error ErrInvalidAuditOption = Error::New("moduletest: invalid audit option");
inline const Error ErrEntrypointCompile = Error::New("moduletest: entrypoint compile failed");
inline const Error ErrTestFileFailed = Error::New("moduletest: test file failed");
inline const Error ErrTestFailed = Error::New("moduletest: test failed");
inline const Error ErrStepLimit = Error::New("moduletest: test exceeded step limit");
inline const Error ErrTimedOut = Error::New("moduletest: test timed out");

// The step limit of a test function when the Config sets none.
inline constexpr uint64_t kDefaultMaxSteps = 100000000;

struct Config {
  // Steps of each test function; 0 means kDefaultMaxSteps.
  uint64_t MaxSteps = 0;
  // The time-out of each test function when the manifest sets none; 0 or
  // below: none.
  std::chrono::nanoseconds DefaultTimeout{0};
};

struct TestResult {
  // The test file's base name.
  std::string File;
  // The function's name, "<read>" for a file that could not be read,
  // "<compile>" for one whose top level failed.
  std::string Name;
  bool Passed = false;
  Error Err;
  // What the function printed, one entry per print.
  std::vector<std::string> Logs;
  std::chrono::nanoseconds Duration{0};
};

struct Report {
  std::vector<TestResult> Results;
  int Passed = 0;
  int Failed = 0;
};

// Runs the module's tests. A failing test is a result, never an error; the
// run fails only when no test could run: ErrInvalidManifest (the manifest
// missing, unreadable or invalid, or its capabilities not buildable),
// ErrEntrypointCompile (the entry script unreadable or failing),
// ErrInvalidAuditOption ("level %q (want all|failure)", or an audit file
// that cannot be opened).
//
// Audit level "" or "all" records every capability call, "deny" and
// "failure" the failed ones; the output "" records nothing, "stdout" and
// "stderr" write there, anything else is a file appended to (created
// 0600). Each record is one JSON line.
//
// Without `hosts` the tests read and write the real file system and their
// log records are dropped; HTTP, commands and secrets are not wired. Given
// hosts replace these as a whole.
zeltra::Result<Report> Run(const context::Context& ctx, const std::string& dir, const Config& cfg,
                           const std::string& audit_level, const std::string& audit_output,
                           const std::optional<capability::Hosts>& hosts = std::nullopt);

// The JSON-lines auditor: one compact line per entry, keys timestamp (RFC
// 3339, milliseconds), module, version, capability, operation, success,
// duration_ms and details (when there are any), written to `fd` in one
// write each. With `fail_only` successful calls are not recorded. The
// descriptor is not closed.
std::shared_ptr<audit::Auditor> NewJSONAuditor(int fd, bool fail_only);

// The audit line of an entry, without its newline.
std::string AuditLine(const audit::Entry& e);

}  // namespace zeltra::module::testing
