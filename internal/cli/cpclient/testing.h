// Test helpers for command groups built on the scaffold: run a group
// in-process with arguments and capture what it prints, and the fixture of
// a program that calls a test control plane.
#pragma once

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "tests/controlplane/fixture.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::cpclient::testing {

struct RunResult {
  Error err;
  std::string out;
  std::string err_text;  // what the command tree itself printed on stderr
};

// Runs `group` (as the root of its own tree) with `args` under `ctx`.
inline RunResult Run(std::unique_ptr<command::Command> group, std::vector<std::string> args,
                     const context::Context& ctx = context::Context()) {
  std::ostringstream out, err;
  group->silence_errors = true;
  group->silence_usage = true;
  group->set_out(&out);
  group->set_err(&err);
  group->set_args(std::move(args));
  RunResult r;
  r.err = group->ExecuteContext(ctx);
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

// The timestamp an RFC 3339 text names; a text that names none fails the
// running test.
inline google::protobuf::Timestamp TS(const char* rfc3339) {
  google::protobuf::Timestamp ts;
  EXPECT_TRUE(google::protobuf::util::TimeUtil::FromString(rfc3339, &ts));
  return ts;
}

// Where ProgramTest::Run puts "--server <address>": after the last
// argument, or after the first (the command's name), which keeps it ahead
// of a "--" and what follows.
enum class ServerAt { End, AfterCommand };

// A command's arguments and the method it calls ("AuditService/GetAuditLog").
using CommandCall = std::pair<std::vector<std::string>, std::string>;

// Where a key comes from, and the "authorization" entry a call carries
// with it ("" for none). An absent flag is not given; an absent variable is
// unset.
struct KeyCase {
  std::optional<std::string> flag;  // --api-key
  std::optional<std::string> env;   // ZELTRA_API_KEY
  std::string want;
};

// The flag wins over the variable; an empty variable sends no key.
inline const std::vector<KeyCase> kKeyFromFlagOrEnvironment = {
    {"k", "", "Bearer k"},
    {"k", "e", "Bearer k"},
    {std::nullopt, "e", "Bearer e"},
    {std::nullopt, "", ""},
};

// A program that calls the control plane, run in-process against a test
// control plane of its own. ZELTRA_API_KEY is unset for the test, so a key
// is sent only where a test gives one.
//
//   class AuditTest : public cpclient::testing::ProgramTest {
//     std::unique_ptr<command::Command> NewProgram() override { return NewCommand(); }
//   };
class ProgramTest : public testcontrolplane::ServerTest {
 protected:
  explicit ProgramTest(ServerAt server_at = ServerAt::End) : server_at_(server_at) {}

  void SetUp() override {
    env.Unset("ZELTRA_API_KEY");
    ServerTest::SetUp();
  }

  // The program under test, made afresh for every run.
  virtual std::unique_ptr<command::Command> NewProgram() = 0;

  // The program with `args` and --server of the test control plane.
  RunResult Run(std::vector<std::string> args, const context::Context& ctx = context::Context()) {
    return RunProgram(NewProgram(), std::move(args), ctx);
  }

  // Another program (a fixture's second one) likewise.
  RunResult RunProgram(std::unique_ptr<command::Command> program, std::vector<std::string> args,
                       const context::Context& ctx = context::Context()) {
    auto at = server_at_ == ServerAt::AfterCommand && !args.empty() ? args.begin() + 1 : args.end();
    args.insert(at, {"--server", cp->address()});
    return testing::Run(std::move(program), std::move(args), ctx);
  }

  // Runs every command once a case against an empty reply: it succeeds and
  // makes one call of its method, which carries exactly the wanted key.
  void ExpectKeysSent(std::span<const CommandCall> commands,
                      const std::vector<KeyCase>& cases = kKeyFromFlagOrEnvironment) {
    for (const auto& [args, method] : commands) {
      for (const KeyCase& c : cases) {
        cp->Reset();
        cp->Respond(method, testcontrolplane::Reply());
        if (c.env) {
          env.Set("ZELTRA_API_KEY", *c.env);
        } else {
          env.Unset("ZELTRA_API_KEY");
        }
        std::vector<std::string> a = args;
        if (c.flag) a.insert(a.end(), {"--api-key", *c.flag});
        RunResult r = Run(a);
        ASSERT_FALSE(r.err) << method << ": " << r.err.Message();
        auto calls = cp->Calls(method);
        ASSERT_EQ(calls.size(), 1u) << method;
        EXPECT_EQ(calls[0].HasHeader("authorization"), !c.want.empty()) << method;
        EXPECT_EQ(calls[0].Header("authorization"), c.want) << method;
      }
    }
  }

  testsupport::ScopedEnv env;

 private:
  ServerAt server_at_;
};

}  // namespace zeltra::cli::cpclient::testing
