// zeltra-events as a user runs it, against a control plane started by the
// test: a live tail, and an interrupt that ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "internal/cli/events/events_testing.h"
#include "tests/controlplane/fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;

class EventsE2E : public testcontrolplane::ServerTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(EventsE2E, VersionText) {
  auto r = testsupport::RunProgram("zeltra-events", {"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("zeltra-events ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ncommit: "), std::string::npos) << r.out;
}

TEST_F(EventsE2E, WatchToTheEndOfTheStream) {
  v1::SubscribeEventsResponse a, b;
  *a.mutable_event() = cli::events::testing::EventA();
  *b.mutable_event() = cli::events::testing::EventB();
  cp->Respond("EventService/SubscribeEvents", Reply().Send(a).Send(b));
  auto r = testsupport::RunProgram("zeltractl", {"events", "watch", "--server", cp->address(), "--source", "s"},
                                   {.env = {"ZELTRA_API_KEY=k"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "2025-03-01T14:05:09Z  warn      agent.connect                   agent/web-1           env=prod,role=web\n"
            "\u2014  unknown   job.finished                    scheduler             \u2014\n");
  auto calls = cp->Calls("EventService/SubscribeEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(calls[0].Request<v1::SubscribeEventsRequest>().filter().source(), "s");
}

// A stream stopped by an interrupt or a termination is not a success: the
// program ends by the signal, so the shell sees 130 or 143, and what was
// printed before stays as it was.
TEST_F(EventsE2E, SignalDuringAStreamIsNoSuccess) {
  v1::SubscribeEventsResponse a;
  *a.mutable_event() = cli::events::testing::EventA();
  cp->Respond("EventService/SubscribeEvents", Reply().Send(a).HoldOpen());
  const std::string compact =
      "2025-03-01T14:05:09Z  warn      agent.connect                   agent/web-1           env=prod,role=web\n";
  struct Case {
    std::string command;
    int signal;
    int status;
  } cases[] = {
      {"watch", SIGINT, 130}, {"watch", SIGTERM, 143}, {"subscribe", SIGINT, 130}, {"subscribe", SIGTERM, 143}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.signal));
    const std::string log = "log-" + std::to_string(++n);
    testsupport::ChildProcess stream;
    std::string error;
    std::vector<std::string> argv = {testsupport::ProgramPath("zeltra-events"), c.command, "--server", cp->address()};
    if (c.command == "subscribe") argv.insert(argv.end(), {"-o", "table"});
    ASSERT_TRUE(stream.Start(argv, {.env = testsupport::ProgramEnv(), .log_path = dir.Join(log)}, &error)) << error;
    // Wait until the event is out, so the signal comes while the stream
    // is open and idle.
    for (int i = 0; i < 600 && dir.ReadFile(log) != compact && stream.Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(dir.ReadFile(log), compact);
    ASSERT_TRUE(stream.Running());
    // SIGKILL (status 137) follows only when it has not ended within the
    // grace.
    EXPECT_EQ(stream.Stop(c.signal, std::chrono::seconds(30)), c.status);
    EXPECT_EQ(dir.ReadFile(log), compact);
  }
}

// emit catches an interrupt to cancel its call; while it waits for the
// writer of its --data pipe, an interrupt or a termination still ends it at
// once, with that signal, and nothing is sent.
TEST_F(EventsE2E, SignalsEndAWaitOnADataPipe) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string fifo = dir.Join("data-" + std::to_string(sig));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = testsupport::SignalWhileWaitingOnFifo(
        "zeltra-events", {"emit", "--type", "t", "--source", "s", "--data", "@" + fifo, "--server", cp->address()},
        fifo, sig, {.env = {"ZELTRA_API_KEY=k"}});
    EXPECT_TRUE(r.waited) << "never waited on the FIFO; status " << r.status << ": " << r.output;
    EXPECT_EQ(r.status, 128 + sig) << r.output;
  }
  EXPECT_TRUE(cp->Calls("EventService/EmitEvent").empty());
}

}  // namespace
}  // namespace zeltra
