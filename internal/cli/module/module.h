// The command tree of zeltra-module: authoring (init, validate, build,
// sign, verify), the registry and dependency commands (resolve, publish,
// install, update, tree, clean) and the commands that execute module code
// (test, run). Each command is built in a file of its group and listed
// once, in help order, in root.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/resolver/resolver.h"
#include "pkg/module/verify/signature.h"
#include "pkg/semver/semver.h"

namespace zeltra::cli::module {

// The registry operations the commands use; the registry client of
// pkg/module/registry offers them all.
class RegistryClient : public ::zeltra::module::resolver::Source {
 public:
  // The detached signature, or nothing when the version has none.
  virtual Result<std::optional<::zeltra::module::verify::Signature>> FetchSignature(const context::Context& ctx,
                                                                                    const std::string& name,
                                                                                    const semver::Version& version) = 0;
  virtual Result<std::string> FetchZip(const context::Context& ctx, const std::string& name,
                                       const semver::Version& version) = 0;
  // Empty signature bytes publish an unsigned version.
  virtual Error Publish(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                        std::string_view signature) = 0;
};

// The capability-audit level and output of a test run.
struct AuditOptions {
  std::string Level;
  std::string Output;
};

// Runs a module's tests: the numbers passed and failed. Without one, `test`
// fails with "module: test framework not wired".
class TestRunner {
 public:
  virtual ~TestRunner() = default;
  struct Counts {
    int Passed = 0;
    int Failed = 0;
  };
  virtual Result<Counts> RunTests(const context::Context& ctx, const std::string& dir, const AuditOptions& audit) = 0;
};

struct Deps {
  // Makes the registry client for a URL exactly as given; when unset, the
  // registry package's client (with ZELTRA_REGISTRY_TOKEN as its publish
  // token) over the URL without trailing "/".
  std::function<std::shared_ptr<RegistryClient>(const std::string& url)> NewClient;
  std::shared_ptr<module::TestRunner> TestRunner;
};

// The test runner of the program: pkg/module/testing over the real file
// system, with the runner's default limits.
std::shared_ptr<TestRunner> NewTestRunner();

// The root command "zeltra-module". The tree prints no errors or usage of
// its own: the program's "error: " line is the only report.
std::unique_ptr<command::Command> NewCommand(Deps deps = {});

}  // namespace zeltra::cli::module
