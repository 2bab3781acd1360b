/*
 * Runs the events commands inside the test process against a test control plane, and calls the
 * text helpers directly. A typical test sets a reply with cp->Respond, calls Run with a command
 * line, compares the printed text or the error, and then reads the recorded request to see what
 * was sent. The clock is fixed at testing::kNow, so relative times such as "2h" have exact
 * expected values. Where a test gives the same method a second reply, it calls cp->Reset() first.
 */
#include "internal/cli/events/events.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/events/events_testing.h"
#include "pkg/api/v1/protojson.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::events {
namespace {

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using testcontrolplane::Reply;

// Covers both directions: text to severity with its aliases, blanks and mixed case, then number to
// name.
TEST(EventsHelpers, SeverityNames) {
  struct Case {
    std::string in;
    // Holds no value where the text must be refused.
    std::optional<v1::EventSeverity> want;
  };
  const Case cases[] = {
      {"", v1::EVENT_SEVERITY_UNSPECIFIED},
      {"debug", v1::EVENT_SEVERITY_DEBUG},
      {" Info ", v1::EVENT_SEVERITY_INFO},
      {"WARNING", v1::EVENT_SEVERITY_WARN},
      {"warn", v1::EVENT_SEVERITY_WARN},
      {"error", v1::EVENT_SEVERITY_ERROR},
      {"fatal", v1::EVENT_SEVERITY_CRITICAL},
      {"Critical", v1::EVENT_SEVERITY_CRITICAL},
      {"notice", std::nullopt},
      {" loud ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = SeverityFromName(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      // The message is built from the untouched input, so " loud " must appear with its blanks
      // although the parser trims before it compares.
      EXPECT_EQ(got.error().Message(), "invalid severity \"" + c.in + "\" (want debug|info|warn|error|critical)");
    }
  }
  // 0 is the unspecified value and 9 lies outside the enumeration; both must read "unknown".
  const std::pair<int, std::string> names[] = {{0, "unknown"}, {1, "debug"},    {2, "info"},   {3, "warn"},
                                               {4, "error"},   {5, "critical"}, {9, "unknown"}};
  for (const auto& [n, name] : names) EXPECT_EQ(SeverityName(static_cast<v1::EventSeverity>(n)), name);
}

TEST(EventsHelpers, CompactLineKeepsItsColumns) {
  v1::Event e;
  // The 57 blanks after "unknown" are 1 of padding, 2 between columns, 30 for the empty type, 2
  // more, 20 for the empty source and the last 2.
  EXPECT_EQ(CompactLine(&e), "\u2014  unknown                                                         \u2014\n");
  EXPECT_EQ(CompactLine(nullptr), CompactLine(&e));
  v1::Event full = testing::EventA();
  EXPECT_EQ(
      CompactLine(&full),
      "2025-03-01T14:05:09Z  warn      agent.connect                   agent/web-1           env=prod,role=web\n");
  // Longer values grow their column and are never cut.
  full.set_type(std::string(33, 't'));
  // At 8 letters "critical" fills its column exactly, so just the two separating blanks follow it.
  full.set_severity(v1::EVENT_SEVERITY_CRITICAL);
  EXPECT_EQ(CompactLine(&full),
            "2025-03-01T14:05:09Z  critical  " + std::string(33, 't') + "  agent/web-1           env=prod,role=web\n");
}

// Supplies the program under test to the shared fixture, with the fixed clock in place of the
// system's.
class EventsTest : public cpclient::testing::ProgramTest {
 protected:
  std::unique_ptr<command::Command> NewProgram() override {
    return NewCommand({.Now = [] { return testing::kNow; }});
  }
  testsupport::TempDir tmp;
};

TEST_F(EventsTest, BearerKeyOnEveryCommand) {
  // Pairs a command line with the method it should reach. Note that watch and subscribe share one
  // stream method, and that replay begins with ListEvents.
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"list"}, "EventService/ListEvents"},
      {{"get", "ev-1"}, "EventService/GetEvent"},
      {{"emit", "--type", "t", "--source", "s"}, "EventService/EmitEvent"},
      {{"subscribe"}, "EventService/SubscribeEvents"},
      {{"watch"}, "EventService/SubscribeEvents"},
      {{"replay", "--since", "1h"}, "EventService/ListEvents"},
      {{"types"}, "EventService/GetEventTypes"},
      {{"stats"}, "EventService/GetEventStats"},
  };
  ExpectKeysSent(commands, {{"k", std::nullopt, "Bearer k"}, {"", std::nullopt, ""}});
}

// Follows one "list" call from flags to request and from reply to table, with a reply that has one
// full event, one sparse event and a token.
TEST_F(EventsTest, ListTableAndRequest) {
  v1::ListEventsResponse resp;
  *resp.add_events() = testing::EventA();
  *resp.add_events() = testing::EventB();
  resp.set_next_page_token("tok-2");
  cp->Respond("EventService/ListEvents", resp);
  // The three tag entries hold two keys, since "a" is given twice, and "warning" is the longer
  // spelling of "warn".
  RunResult r = Run({"list", "--api-key", "k", "--category", "agent", "--tag", "a=1,b=2", "--tag", "a=3", "--since",
                     "2h", "--min-severity", "warning", "--desc", "--limit", "0"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The dash takes several bytes in UTF-8 but must count as one column: 19 blanks pad it to the 20
  // of a full timestamp, and 2 separate the columns.
  EXPECT_EQ(r.out,
            "TIME                  SEVERITY  TYPE           SOURCE       ID\n"
            "2025-03-01T14:05:09Z  warn      agent.connect  agent/web-1  ev-1\n"
            "\u2014                     unknown   job.finished   scheduler    ev-2\n"
            "\n"
            "next page: --cursor tok-2\n");
  auto calls = cp->Calls("EventService/ListEvents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::ListEventsRequest>();
  ASSERT_TRUE(req.has_filter());
  EXPECT_EQ(req.filter().categories_size(), 1);
  EXPECT_EQ(req.filter().categories(0), "agent");
  EXPECT_EQ(req.filter().min_severity(), v1::EVENT_SEVERITY_WARN);
  EXPECT_EQ(req.filter().tags().size(), 2u);
  // The later --tag a=3 replaces the a=1 from the first flag.
  EXPECT_EQ(req.filter().tags().at("a"), "3");
  EXPECT_EQ(req.filter().tags().at("b"), "2");
  // "2h" is taken back from the fixed clock, so the second can be compared exactly.
  EXPECT_EQ(req.filter().since().seconds(), testing::kNow.Add(std::chrono::hours(-2)).Unix());
  // A bound that was not given must be absent, not sent as a zero timestamp.
  EXPECT_FALSE(req.filter().has_until());
  EXPECT_TRUE(req.descending());
  // An explicit 0 must arrive as 0 and not be turned into the default of 50.
  EXPECT_EQ(req.page_size(), 0);
}

TEST_F(EventsTest, ListWithoutFiltersSendsNoFilter) {
  cp->Respond("EventService/ListEvents", v1::ListEventsResponse());
  // The second command line names its flags but leaves them empty; it must send the same request
  // as a plain "list".
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--type", "", "--since", "", "--tag", ""}}) {
    RunResult r = Run(args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, "no events\n");
    // Requests pile up over the loop, so the last one belongs to the run just made.
    auto req = cp->Requests<v1::ListEventsRequest>("EventService/ListEvents").back();
    EXPECT_FALSE(req.has_filter());
    EXPECT_EQ(req.page_size(), 50);
    EXPECT_FALSE(req.descending());
  }
  // A page without events prints only that, token or not.
  v1::ListEventsResponse token_only;
  token_only.set_next_page_token("t");
  cp->Reset();
  cp->Respond("EventService/ListEvents", token_only);
  EXPECT_EQ(Run({"list"}).out, "no events\n");
}

// Collects inputs that must fail on the client's side, with the exact message, no output and no
// request. It covers conflicting filters, malformed tags and times, unknown severities and
// formats, bad payloads and wrong argument counts.
TEST_F(EventsTest, RefusedBeforeAnyCall) {
  // A device or a directory named as the --data file is refused at once,
  // unopened.
  const std::string times = "(want RFC3339 timestamp or duration like 1h / 5m)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some refusals are easy to miss: "7d" fails because days are not an accepted unit, "JSON"
  // because format names are case-sensitive, and "@" because it names no file. "-o" is tried both
  // before and after the command name.
  const Case cases[] = {
      {{"list", "--type", "a", "--category", "b"}, "--type and --category are mutually exclusive"},
      {{"list", "--tag", "=v"}, "invalid --tag entry \"=v\" (want key=value)"},
      {{"list", "--tag", "k"}, "invalid --tag entry \"k\" (want key=value)"},
      {{"list", "--since", "7d"}, "--since: invalid time \"7d\" " + times},
      {{"stats", "--until", "x"}, "--until: invalid time \"x\" " + times},
      {{"list", "--min-severity", "loud"}, "invalid severity \"loud\" (want debug|info|warn|error|critical)"},
      {{"list", "-o", "jsonlines"}, "events: invalid --output \"jsonlines\" (want \"table\" or \"json\")"},
      {{"-o", "JSON", "types"}, "events: invalid --output \"JSON\" (want \"table\" or \"json\")"},
      {{"emit", "--type", "t", "--source", "s", "--severity", "loud"},
       "invalid severity \"loud\" (want debug|info|warn|error|critical)"},
      {{"emit", "--type", "t", "--source", "s", "--data", "[1]"},
       "parse --data JSON: json: cannot unmarshal array into a JSON object"},
      {{"emit", "--type", "t", "--source", "s", "--data", "{"}, "parse --data JSON: unexpected end of JSON input"},
      {{"emit", "--type", "t", "--source", "s", "--data", "@"},
       "read --data file \"\": open : no such file or directory"},
      {{"emit", "--type", "t", "--source", "s", "--data", "@/dev/zero"},
       "read --data file \"/dev/zero\": open /dev/zero: not a regular file or pipe"},
      {{"emit", "--type", "t", "--source", "s", "--data", "@" + tmp.path()},
       "read --data file \"" + tmp.path() + "\": open " + tmp.path() + ": not a regular file or pipe"},
      {{"get"}, "accepts 1 arg(s), received 0"},
      {{"get", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  // Looked at once, after the loop: the record is not reset in between, so a call made by any of
  // the cases would show up here.
  EXPECT_TRUE(cp->Calls().empty());
  // Kept apart from the table because only the name of the missing flag is checked, not the whole
  // message.
  RunResult missing = Run({"emit", "--type", "t"});
  EXPECT_NE(missing.err.Message().find("\"source\""), std::string::npos) << missing.err.Message();
}

TEST_F(EventsTest, GetTable) {
  v1::GetEventResponse resp;
  *resp.mutable_event() = testing::EventA();
  // Set here so that the subject row is part of the expected table.
  resp.mutable_event()->set_subject("web-1");
  cp->Respond("EventService/GetEvent", resp);
  RunResult r = Run({"get", "ev-1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The value column starts after the longest field name: "correlation_id" has 14 letters, plus
  // two blanks.
  EXPECT_EQ(r.out,
            "FIELD           VALUE\n"
            "id              ev-1\n"
            "type            agent.connect\n"
            "source          agent/web-1\n"
            "severity        warn\n"
            "time            2025-03-01T14:05:09Z\n"
            "correlation_id  c-1\n"
            "subject         web-1\n"
            "tags            env=prod,role=web\n"
            "data            (use --output json to inspect)\n");
  EXPECT_EQ(cp->Requests<v1::GetEventRequest>("EventService/GetEvent").back().event_id(), "ev-1");

  cp->Reset();
  v1::GetEventResponse bare;
  *bare.mutable_event() = testing::EventB();
  bare.mutable_event()->mutable_data();  // a payload without fields is not shown
  cp->Respond("EventService/GetEvent", bare);
  // With the optional rows gone, "severity" is the longest name, so the value column moves left to
  // 8 + 2.
  EXPECT_EQ(Run({"get", "ev-2"}).out,
            "FIELD     VALUE\n"
            "id        ev-2\n"
            "type      job.finished\n"
            "source    scheduler\n"
            "severity  unknown\n"
            "time      \u2014\n");

  cp->Reset();
  // A successful reply without an event is not an error, unlike the NotFound reply further down.
  cp->Respond("EventService/GetEvent", v1::GetEventResponse());
  EXPECT_EQ(Run({"get", "ev-3"}).out, "no event returned\n");

  cp->Reset();
  cp->Respond("EventService/GetEvent", Reply::Error(apiv1::Code::kNotFound, "no such event"));
  RunResult missing = Run({"get", "ev-4"});
  // The message starts with the name of the method that failed, followed by the status in gRPC's
  // usual wording.
  EXPECT_EQ(missing.err.Message(), "GetEvent: rpc error: code = NotFound desc = no such event");
  EXPECT_EQ(missing.out, "");
}

// Runs "emit" with the same basic flags and a varying tail, and checks the whole event that
// reaches the server, including the fields that must stay empty.
TEST_F(EventsTest, EmitRequest) {
  v1::EmitEventResponse resp;
  resp.set_event_id("ev-9");
  cp->Respond("EventService/EmitEvent", resp);
  // The keys are deliberately unsorted and the values of several kinds; the expected text has them
  // in sorted order.
  std::string file = tmp.WriteFile("data.json", R"({"n": 2, "list": [true, null], "s": "x"})");
  const std::string fifo = tmp.Join("data.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One variation of the command line and what the event should then carry.
  struct Case {
    std::vector<std::string> extra;
    v1::EventSeverity severity;
    std::string data;     // the payload as canonical JSON; "-" for none
    std::string piped{};  // written into the FIFO
  };
  // The pair "{}" and "null" pins down the difference between a payload without fields, which is
  // sent, and no payload at all.
  const Case cases[] = {
      {{}, v1::EVENT_SEVERITY_INFO, "-"},
      {{"--severity", "WARNING"}, v1::EVENT_SEVERITY_WARN, "-"},
      {{"--severity", "fatal"}, v1::EVENT_SEVERITY_CRITICAL, "-"},
      {{"--severity", ""}, v1::EVENT_SEVERITY_UNSPECIFIED, "-"},
      {{"--data", "{}"}, v1::EVENT_SEVERITY_INFO, "{}"},
      {{"--data", "null"}, v1::EVENT_SEVERITY_INFO, "-"},
      {{"--data", "@" + file}, v1::EVENT_SEVERITY_INFO, R"({"list":[true,null],"n":2,"s":"x"})"},
      // Through a pipe, as `--data @<(...)` gives it.
      {{"--data", "@" + fifo}, v1::EVENT_SEVERITY_INFO, R"({"from":"a pipe"})", R"({"from": "a pipe"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"emit",  "--type", "agent.connect",    "--source", "cli",
                                     "--tag", "k=v",    "--correlation-id", "c-7"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Run returns only once the command has finished, so the writer must be in place before it;
    // started afterwards, it would come too late for the read.
    std::optional<testsupport::FifoWriter> writer;
    // Only the pipe case has text to feed; for the others no writer is created, and the reset
    // below does nothing.
    if (!c.piped.empty()) writer.emplace(fifo, c.piped);
    RunResult r = Run(args);
    writer.reset();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, "emitted ev-9\n");
    auto e = cp->Requests<v1::EmitEventRequest>("EventService/EmitEvent").back().event();
    EXPECT_EQ(e.type(), "agent.connect");
    EXPECT_EQ(e.source(), "cli");
    // The first case has no extra flags, so the label must not index into an empty vector.
    EXPECT_EQ(e.severity(), c.severity) << (c.extra.empty() ? "" : c.extra[1]);
    EXPECT_EQ(e.correlation_id(), "c-7");
    EXPECT_EQ(e.tags().at("k"), "v");
    // The command has no flags for the id, the time or the subject, so none of them may be filled
    // in on this side.
    EXPECT_TRUE(e.id().empty());
    EXPECT_FALSE(e.has_time());
    EXPECT_TRUE(e.subject().empty());
    if (c.data == "-") {
      EXPECT_FALSE(e.has_data());
    } else {
      // Asserted before the comparison, since reading data() from an event without a payload would
      // give an empty default and hide the difference.
      ASSERT_TRUE(e.has_data());
      // An empty indent gives JSON on a single line, which matches the compact text in the table
      // of cases.
      auto json = apiv1::MarshalJSON(e.data(), {.indent = ""});
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(*json, c.data);
    }
  }
  // JSON output shows the response message itself, with the field event_id under its protobuf JSON
  // name "eventId", and replaces the "emitted" line.
  RunResult json = Run({"-o", "json", "emit", "--type", "t", "--source", "s"});
  EXPECT_EQ(json.out, "{\n  \"eventId\": \"ev-9\"\n}\n");
}

TEST_F(EventsTest, TypesAndStats) {
  v1::GetEventTypesResponse types;
  types.add_types("agent.connect");
  types.add_types("job.finished");
  cp->Respond("EventService/GetEventTypes", types);
  EXPECT_EQ(Run({"types"}).out, "TYPE\nagent.connect\njob.finished\n");
  EXPECT_EQ(Run({"types", "-o", "json"}).out,
            "{\n  \"types\": [\n    \"agent.connect\",\n    \"job.finished\"\n  ]\n}\n");
  cp->Reset();
  cp->Respond("EventService/GetEventTypes", v1::GetEventTypesResponse());
  // The heading is printed even when the server advertises no types.
  EXPECT_EQ(Run({"types"}).out, "TYPE\n");

  v1::GetEventStatsResponse stats;
  // Both breakdowns add up to the total: 30 + 12 and 2 + 40. The entries are set out of order, so
  // the sorted output below is the command's own doing.
  stats.set_total(42);
  (*stats.mutable_by_type())["job.finished"] = 30;
  (*stats.mutable_by_type())["agent.connect"] = 12;
  (*stats.mutable_by_severity())["warn"] = 2;
  (*stats.mutable_by_severity())["info"] = 40;
  cp->Respond("EventService/GetEventStats", stats);
  // Mixes a relative and an absolute bound, since each is parsed separately.
  RunResult r = Run({"stats", "--since", "1h", "--until", "2025-03-10T11:30:00Z"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // Each section is a table of its own: the counts by type start after "agent.connect", those by
  // severity after four letters.
  EXPECT_EQ(r.out,
            "total: 42\n"
            "\n"
            "BY TYPE\n"
            "agent.connect  12\n"
            "job.finished   30\n"
            "\n"
            "BY SEVERITY\n"
            "info  40\n"
            "warn  2\n");
  auto req = cp->Requests<v1::GetEventStatsRequest>("EventService/GetEventStats").back();
  EXPECT_EQ(req.since().seconds(), testing::kNow.Add(std::chrono::hours(-1)).Unix());
  EXPECT_EQ(req.until().seconds(), timeutil::Time::Date(2025, 3, 10, 11, 30, 0).Unix());

  cp->Reset();
  cp->Respond("EventService/GetEventStats", v1::GetEventStatsResponse());
  // Without counts both sections vanish along with their headings, which leaves the total and its
  // blank line.
  EXPECT_EQ(Run({"stats"}).out, "total: 0\n\n");
  auto bare = cp->Requests<v1::GetEventStatsRequest>("EventService/GetEventStats").back();
  // Bounds that were not typed must be missing from the request; a zero timestamp would ask for a
  // window at 1970.
  EXPECT_FALSE(bare.has_since());
  EXPECT_FALSE(bare.has_until());
}

}  // namespace
}  // namespace zeltra::cli::events
