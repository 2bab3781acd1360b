/*
 * Runs the event commands end to end against a scripted control plane and compares what they
 * print, the error they return and the requests the server saw. Each test programs replies on cp
 * where it needs them, calls Run with command-line arguments, then checks the result or the
 * recorded calls. Replies and calls pile up on cp within a test, so cases that need a fresh server
 * call Reset first. The clock is fixed at kNow, which makes relative times such as --since 1h
 * predictable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/events/events.h"
#include "internal/cli/events/events_testing.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::events {
namespace {

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using testcontrolplane::Reply;

// The forms differ from what EventA sets: the time .5Z comes out as .500Z, and env comes before
// role although role was set first.
const std::string kLineA =
    R"({"id":"ev-1","type":"agent.connect","source":"agent/web-1","severity":"EVENT_SEVERITY_WARN",)"
    R"("time":"2025-03-01T14:05:09.500Z","correlationId":"c-1","tags":{"env":"prod","role":"web"},)"
    R"("data":{"k":"v"}})"
    "\n";
// The fields EventB leaves unset are missing from the JSON rather than printed empty.
const std::string kLineB = R"({"id":"ev-2","type":"job.finished","source":"scheduler"})"
                           "\n";
// The compact form drops the id, the correlation id, the payload and the fraction of the second.
const std::string kCompactA =
    "2025-03-01T14:05:09Z  warn      agent.connect                   agent/web-1           env=prod,role=web\n";
// Time and tags show a dash when absent, and an unset severity reads unknown.
const std::string kCompactB = "\u2014  unknown   job.finished                    scheduler             \u2014\n";

v1::SubscribeEventsResponse Msg(const v1::Event& e) {
  v1::SubscribeEventsResponse m;
  *m.mutable_event() = e;
  return m;
}

// Without an EndWith the server closes the stream normally after both events; StreamEndings adds
// one to end it with an error code.
Reply TwoEvents() { return Reply().Send(Msg(testing::EventA())).Send(Msg(testing::EventB())); }

class EventStreamsTest : public cpclient::testing::ProgramTest {
 protected:
  std::unique_ptr<command::Command> NewProgram() override {
    return NewCommand({.Now = [] { return testing::kNow; }});
  }
};

TEST_F(EventStreamsTest, SubscribeOutputModes) {
  cp->Respond("EventService/SubscribeEvents", TwoEvents());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"subscribe"}, kLineA + kLineB},  // JSON lines, whatever the root's default says
      {{"subscribe", "-o", "jsonlines"}, kLineA + kLineB},
      {{"-o", "json", "subscribe"}, kLineA + kLineB},  // never buffered
      {{"subscribe", "-o", "table"}, kCompactA + kCompactB},
      {{"watch"}, kCompactA + kCompactB},
      {{"watch", "-o", "json"}, kCompactA + kCompactB},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.want) << c.args.back();
  }
}

TEST_F(EventStreamsTest, SubscribeRequest) {
  // A stream that closes with no event lets Run return at once, leaving only the request to look
  // at.
  cp->Respond("EventService/SubscribeEvents", Reply());
  RunResult plain = Run({"subscribe", "--api-key", "k"});
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_EQ(plain.out, "");
  auto calls = cp->Calls("EventService/SubscribeEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::SubscribeEventsRequest>();
  EXPECT_FALSE(req.has_filter());
  EXPECT_EQ(req.filter_expression(), "");
  EXPECT_EQ(req.replay_seconds(), 0);
  EXPECT_EQ(req.queue_group(), "");

  // Part seconds are cut toward zero, so 1500ms asks for 1 and 500ms for 0, the same as no replay.
  // A negative span is sent as it is.
  const std::pair<std::string, int> replays[] = {{"1500ms", 1}, {"500ms", 0}, {"90s", 90}, {"-2s", -2}};
  for (const auto& [flag, seconds] : replays) {
    ASSERT_FALSE(Run({"subscribe", "--replay", flag}).err);
    // Requests add up over the runs, so back() is the one just made.
    EXPECT_EQ(cp->Requests<v1::SubscribeEventsRequest>("EventService/SubscribeEvents").back().replay_seconds(), seconds)
        << flag;
  }

  ASSERT_FALSE(Run({"subscribe", "--filter", "severity.at_least('warn')", "--queue-group", "q", "--source", "s",
                    "--tag", "role=web"})
                   .err);
  req = cp->Requests<v1::SubscribeEventsRequest>("EventService/SubscribeEvents").back();
  EXPECT_EQ(req.filter_expression(), "severity.at_least('warn')");
  EXPECT_EQ(req.queue_group(), "q");
  EXPECT_EQ(req.filter().source(), "s");
  EXPECT_EQ(req.filter().tags().at("role"), "web");

  // watch sends the structural filter alone.
  ASSERT_FALSE(Run({"watch", "--type", "agent.connect"}).err);
  req = cp->Requests<v1::SubscribeEventsRequest>("EventService/SubscribeEvents").back();
  EXPECT_EQ(req.filter().type(), "agent.connect");
  EXPECT_EQ(req.filter_expression(), "");
  EXPECT_EQ(req.replay_seconds(), 0);
}

TEST_F(EventStreamsTest, StreamEndings) {
  struct Case {
    std::string name;
    Reply reply;
    std::string out;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"closed by the server", TwoEvents(), kLineA + kLineB, ""},
      {"closed without any event", Reply(), "", ""},
      {"cancelled", TwoEvents().EndWith(apiv1::Code::kCanceled, "shutting down"), kLineA + kLineB, ""},
      {"failed midway", TwoEvents().EndWith(apiv1::Code::kInternal, "bus lost"), kLineA + kLineB,
       "stream recv: rpc error: code = Internal desc = bus lost"},
      {"refused at once", Reply::Error(apiv1::Code::kPermissionDenied, "no key"), "",
       "SubscribeEvents: rpc error: code = PermissionDenied desc = no key"},
  };
  for (const Case& c : cases) {
    cp->Reset();
    cp->Respond("EventService/SubscribeEvents", c.reply);
    RunResult r = Run({"subscribe"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err.Message(), c.err) << c.name;
  }
}

TEST_F(EventStreamsTest, CancellingTheContextEndsCleanly) {
  // The stream stays open after its one event, so only the cancellation can end the run.
  cp->Respond("EventService/SubscribeEvents", Reply().Send(Msg(testing::EventA())).HoldOpen());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Run blocks this thread, so the cancellation comes from another. cancel is copied by name
  // because before C++20 a lambda could not capture a structured binding.
  std::thread canceller([&, cancel = cancel] {
    cp->WaitForCalls("EventService/SubscribeEvents", 1, std::chrono::seconds(10));
    // The call having arrived does not mean the event was printed; the pause gives the client time
    // to write it before the cancellation.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  RunResult r = Run({"watch"}, ctx);
  // Joined before any check, since destroying a thread that is still joinable terminates the
  // program.
  canceller.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, kCompactA);
}

// No reply is programmed here; every case has to fail on the client's side, which the empty call
// list at the end confirms.
TEST_F(EventStreamsTest, RefusedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"watch", "-o", "yaml"}, "events: invalid --output \"yaml\" (want \"table\", \"json\", or \"jsonlines\")"},
      {{"subscribe", "-o", "yaml"}, "events: invalid --output \"yaml\" (want \"table\", \"json\", or \"jsonlines\")"},
      {{"replay", "--since", ""}, "--since is required"},
      {{"replay", "--since", "1h", "--type", "a", "--category", "b"}, "--type and --category are mutually exclusive"},
      {{"replay", "--since", "7d"}, "--since: invalid time \"7d\" (want RFC3339 timestamp or duration like 1h / 5m)"},
      {{"subscribe", "--replay", "1000000h"}, "--replay 1000000h0m0s does not fit in 32-bit seconds"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    // args[2] is read for the failure text, so each case needs at least three arguments.
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0] << " " << c.args[2];
  }
  // Leaving the flag out is caught by the required-flag check, not by the run function that
  // refuses an empty --since; only the flag's name is matched in the message.
  RunResult missing = Run({"replay"});
  EXPECT_NE(missing.err.Message().find("\"since\""), std::string::npos) << missing.err.Message();
  EXPECT_TRUE(cp->Calls().empty());
}

// Three pages of one event each, each naming the next.
void ProgramPages(testcontrolplane::Server& cp) {
  cp.Handle("EventService/ListEvents", [](const testcontrolplane::Call& call) {
    auto req = call.Request<v1::ListEventsRequest>();
    // The digit after the t is the page: t2 gives 2, an empty token 0. Only one digit is read, so
    // this works up to t9.
    int page = req.page_token().empty() ? 0 : req.page_token()[1] - '0';
    v1::ListEventsResponse resp;
    v1::Event e = page == 1 ? testing::EventA() : testing::EventB();
    // The new id shows the page order in JSON output; compact lines carry no id, so they still
    // equal the plain constants.
    e.set_id("ev-p" + std::to_string(page));
    *resp.add_events() = e;
    if (page < 2) resp.set_next_page_token("t" + std::to_string(page + 1));
    return Reply().Send(resp);
  });
}

TEST_F(EventStreamsTest, ReplayPagesWithTokens) {
  ProgramPages(*cp);
  RunResult r = Run({"replay", "--since", "1h", "--correlation-id", "c-1", "--page-size", "1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(
      r.out,
      "{\"id\":\"ev-p0\",\"type\":\"job.finished\",\"source\":\"scheduler\"}\n"
      "{\"id\":\"ev-p1\",\"type\":\"agent.connect\",\"source\":\"agent/web-1\",\"severity\":\"EVENT_SEVERITY_WARN\","
      "\"time\":\"2025-03-01T14:05:09.500Z\",\"correlationId\":\"c-1\",\"tags\":{\"env\":\"prod\",\"role\":\"web\"},"
      "\"data\":{\"k\":\"v\"}}\n"
      "{\"id\":\"ev-p2\",\"type\":\"job.finished\",\"source\":\"scheduler\"}\n");
  auto reqs = cp->Requests<v1::ListEventsRequest>("EventService/ListEvents");
  ASSERT_EQ(reqs.size(), 3u);
  const char* tokens[] = {"", "t1", "t2"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].page_token(), tokens[i]);
    EXPECT_EQ(reqs[i].page_size(), 1);
    EXPECT_FALSE(reqs[i].descending());
    EXPECT_EQ(reqs[i].filter().correlation_id(), "c-1");
    // One hour before the fixed noon is 11:00, the same on every page.
    EXPECT_EQ(reqs[i].filter().since().seconds(), testing::kNow.Add(std::chrono::hours(-1)).Unix());
    EXPECT_FALSE(reqs[i].filter().has_until());
  }

  RunResult table = Run({"replay", "--since", "1h", "-o", "table"});
  ASSERT_FALSE(table.err) << table.err.Message();
  EXPECT_EQ(table.out, kCompactB + kCompactA + kCompactB);

  RunResult json = Run({"-o", "json", "replay", "--since", "1h"});
  ASSERT_FALSE(json.err) << json.err.Message();
  // rfind with position 0 matches only at the start, so this checks the opening of the indented
  // document.
  EXPECT_EQ(json.out.rfind("{\n  \"events\": [\n    {\n      \"id\": \"ev-p0\",\n", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"ev-p2\""), std::string::npos);
  EXPECT_EQ(json.out.find("nextPageToken"), std::string::npos);
}

TEST_F(EventStreamsTest, ReplayEmptyWindowAndFailure) {
  cp->Respond("EventService/ListEvents", v1::ListEventsResponse());
  EXPECT_EQ(Run({"replay", "--since", "1h", "-o", "json"}).out, "{}\n");
  EXPECT_EQ(Run({"replay", "--since", "1h"}).out, "");

  cp->Reset();
  v1::ListEventsResponse first;
  *first.add_events() = testing::EventB();
  first.set_next_page_token("t1");
  // Replies are used in the order programmed: the first page, then the failure.
  cp->Respond("EventService/ListEvents", first);
  cp->Respond("EventService/ListEvents", Reply::Error(apiv1::Code::kUnavailable, "store down"));
  RunResult r = Run({"replay", "--since", "1h"});
  EXPECT_EQ(r.err.Message(), "ListEvents: rpc error: code = Unavailable desc = store down");
  EXPECT_EQ(r.out, kLineB);  // the earlier page stays written

  // A server that names the page it just sent as the next one would keep
  // the replay going for ever.
  cp->Reset();
  // The first request has no token and gets t1, which is new. The second asks for t1 and is given
  // t1 again, so the walk stops after two pages, both printed.
  cp->Handle("EventService/ListEvents", [](const testcontrolplane::Call&) {
    v1::ListEventsResponse resp;
    *resp.add_events() = testing::EventB();
    resp.set_next_page_token("t1");
    return Reply().Send(resp);
  });
  RunResult loop = Run({"replay", "--since", "1h"});
  EXPECT_EQ(loop.err.Message(), "ListEvents: the server sent page token \"t1\" again");
  EXPECT_EQ(loop.out, kLineB + kLineB);
  EXPECT_EQ(cp->Requests<v1::ListEventsRequest>("EventService/ListEvents").size(), 2u);
}

}  // namespace
}  // namespace zeltra::cli::events
