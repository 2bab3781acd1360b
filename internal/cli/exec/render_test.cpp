/*
 * Checks the batch renderers by feeding them hand-built messages and comparing what they write,
 * mostly as whole strings, so spacing, key order and newlines are all part of the contract. Stream
 * tests go from the small message builders through Feed, which plays the server, into RenderStream
 * or a renderer directly. The other tests pass batches and agent results straight to the free
 * functions.
 */
#include "internal/cli/exec/render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/cpclient/testing.h"

namespace zeltra::cli::exec {
namespace {

using Resp = v1::BatchExecuteCommandResponse;
using cpclient::testing::TS;

Resp BatchID(const std::string& id) {
  Resp r;
  r.set_batch_job_id(id);
  return r;
}
// A null `at` leaves the time unset rather than zero, which is how the tests reach the has_at()
// branches. The error is stored for each kind, though the renderer reads it only for failures.
Resp Life(const std::string& agent, v1::BatchAgentLifecycleKind kind, const char* at, const std::string& err = "") {
  Resp r;
  auto* lc = r.mutable_lifecycle();
  lc->set_agent_id(agent);
  lc->set_kind(kind);
  if (at) *lc->mutable_at() = TS(at);
  lc->set_error(err);
  return r;
}
// As with Life, a null `at` means no time, so the report has no completed_at.
Resp Terminal(v1::BatchJobStatus st, const char* at = nullptr) {
  Resp r;
  r.mutable_terminal()->set_status(st);
  if (at) *r.mutable_terminal()->mutable_at() = TS(at);
  return r;
}
// An event the stream renderer ignores; its "noise" text must not turn up in a report.
Resp Output(const std::string& agent) {
  Resp r;
  r.mutable_output()->set_agent_id(agent);
  r.mutable_output()->mutable_output()->set_stdout("noise");
  return r;
}

// A receive function over fixed messages, ending with `end` (no error: the
// normal end of the stream).
RecvFunc Feed(std::vector<Resp> msgs, Error end = {}) {
  // The messages and the next index sit behind a shared_ptr because std::function may be copied:
  // all copies then advance the same position.
  auto state = std::make_shared<std::pair<std::vector<Resp>, size_t>>(std::move(msgs), 0);
  return [state, end](Resp* out) -> Result<bool> {
    // The messages are handed out before the ending, so an error in `end` arrives only after each
    // of them was received.
    if (state->second < state->first.size()) {
      *out = state->first[state->second++];
      return true;
    }
    // An Error converts to true when it holds one. The ending repeats on further calls, as the
    // index no longer moves.
    if (end) return end;
    return false;
  };
}

// Without `err`, a render error fails the test; with it, the error goes to the caller and the
// returned text shows what was written despite it.
std::string RenderStream(std::vector<Resp> msgs, const std::string& format, Error* err = nullptr) {
  std::ostringstream out;
  BatchStreamRenderer r(out, format);
  Error e = r.Render(Feed(std::move(msgs)));
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.Message();
  return out.str();
}

const auto kStart = v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START;
const auto kDone = v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE;
const auto kFail = v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED;

// One stream for several rules: web-2 comes before web-1, so arrival order and ID order differ;
// db-1 fails with no start and no time; an output event sits in between; and of two terminals the
// later, PARTIAL, must win.
std::vector<Resp> SampleStream() {
  return {BatchID("b-1"),
          Life("web-2", kStart, "2025-03-01T10:00:00Z"),
          Life("web-1", kStart, "2025-03-01T10:00:00Z"),
          Output("web-2"),
          Life("web-2", kDone, "2025-03-01T10:00:01.2345Z"),
          Life("web-1", kFail, "2025-03-01T10:02:03.5Z", "exit 3"),
          Life("db-1", kFail, nullptr, "unreachable"),
          Terminal(v1::BATCH_JOB_STATUS_RUNNING),
          Terminal(v1::BATCH_JOB_STATUS_PARTIAL, "2025-03-01T10:02:04.000000001Z")};
}

// Rows follow arrival order. web-2 ran 1.2345s, a tie that rounds up to 1.235s; web-1 ran from
// 10:00:00 to 10:02:03.5, giving 2m3.5s; db-1 has no times and so a blank duration. The spaces
// after 1.235s are the padding before an empty error cell.
TEST(BatchStreamRenderer, Table) {
  EXPECT_EQ(RenderStream(SampleStream(), ""),
            "batch: b-1\n"
            "AGENT  STATUS     DURATION  ERROR\n"
            "web-2  completed  1.235s    \n"
            "web-1  failed     2m3.5s    exit 3\n"
            "db-1   failed               unreachable\n"
            "\n"
            "batch status: partial\n");
}

// Here agents are sorted by ID, so db-1 comes first, and times keep their full fraction, down to
// the single nanosecond in completed_at.
TEST(BatchStreamRenderer, JSONAndYAMLReports) {
  EXPECT_EQ(RenderStream(SampleStream(), "json"), R"({
  "agents": [
    {
      "agent_id": "db-1",
      "error": "unreachable",
      "status": "failed"
    },
    {
      "agent_id": "web-1",
      "ended_at": "2025-03-01T10:02:03.5Z",
      "error": "exit 3",
      "started_at": "2025-03-01T10:00:00Z",
      "status": "failed"
    },
    {
      "agent_id": "web-2",
      "ended_at": "2025-03-01T10:00:01.2345Z",
      "started_at": "2025-03-01T10:00:00Z",
      "status": "completed"
    }
  ],
  "batch_id": "b-1",
  "batch_status": "partial",
  "completed_at": "2025-03-01T10:02:04.000000001Z"
}
)");
  // A start event without a time still sets the status but gives no started_at key.
  EXPECT_EQ(RenderStream({BatchID("b-2"), Life("a", kStart, nullptr), Terminal(v1::BATCH_JOB_STATUS_COMPLETED)},
                         "yaml"),
            "agents:\n"
            "  - agent_id: a\n"
            "    status: running\n"
            "batch_id: b-2\n"
            "batch_status: completed\n");
}

// Times must come out unquoted, while the error needs its quotes: the ": " in it would otherwise
// read as a nested mapping. The < and & characters pass through unchanged.
TEST(BatchStreamRenderer, YAMLWithTimes) {
  EXPECT_EQ(RenderStream({BatchID("b-3"), Life("a", kStart, "2025-03-01T10:00:00Z"),
                          Life("a", kFail, "2025-03-01T10:00:00.5Z", "exit 1: <boom> & more"),
                          Terminal(v1::BATCH_JOB_STATUS_FAILED, "2025-03-01T10:00:01Z")},
                         "yaml"),
            "agents:\n"
            "  - agent_id: a\n"
            "    ended_at: 2025-03-01T10:00:00.5Z\n"
            "    error: 'exit 1: <boom> & more'\n"
            "    started_at: 2025-03-01T10:00:00Z\n"
            "    status: failed\n"
            "batch_id: b-3\n"
            "batch_status: failed\n"
            "completed_at: 2025-03-01T10:00:01Z\n");
}

// With no agents the table drops its header but keeps the blank line before the status.
TEST(BatchStreamRenderer, OnlyIDAndTerminal) {
  std::vector<Resp> msgs{BatchID("b-9"), Terminal(v1::BATCH_JOB_STATUS_COMPLETED)};
  EXPECT_EQ(RenderStream(msgs, "table"), "batch: b-9\n\nbatch status: completed\n");
  EXPECT_EQ(RenderStream(msgs, "json"),
            "{\n  \"agents\": [],\n  \"batch_id\": \"b-9\",\n  \"batch_status\": \"completed\"\n}\n");
  // Even a stream with no messages gives a report, with an empty list and an empty ID.
  EXPECT_EQ(RenderStream({}, "json"), "{\n  \"agents\": [],\n  \"batch_id\": \"\"\n}\n");
}

// The full sample arrives before the error, so empty output shows that nothing is written while
// receiving.
TEST(BatchStreamRenderer, ErrorsPrintNothing) {
  std::ostringstream out;
  BatchStreamRenderer r(out, "table");
  Error e = r.Render(Feed(SampleStream(), Error::New("rpc error: code = Unavailable desc = gone")));
  EXPECT_EQ(e.Message(), "exec: stream recv: rpc error: code = Unavailable desc = gone");
  EXPECT_EQ(out.str(), "");
  Error bad;
  // The bad format is found after a complete read, in flush, and must print nothing either.
  EXPECT_EQ(RenderStream(SampleStream(), "xml", &bad), "");
  EXPECT_EQ(bad.Message(), "exec: unknown output format \"xml\"");
}

TEST(RoundedDuration, HalvesAwayFromZeroAndSaturates) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(RoundedDuration(nanoseconds(1234500000)), "1.235s");
  // One nanosecond below the tie: the remainder 499999 doubled is 999998, short of 1000000, so it
  // rounds down.
  EXPECT_EQ(RoundedDuration(nanoseconds(1234499999)), "1.234s");
  EXPECT_EQ(RoundedDuration(nanoseconds(-1500000)), "-2ms");
  EXPECT_EQ(RoundedDuration(nanoseconds(250000000)), "250ms");
  EXPECT_EQ(RoundedDuration(nanoseconds(0)), "0s");
  // The maximum ends in 854775807 ns. Rounding up to .855 would leave the int64_t range, so the
  // result stays at .854.
  EXPECT_EQ(RoundedDuration(nanoseconds(std::numeric_limits<int64_t>::max())), "2562047h47m16.854s");
}

// Seconds are set directly to the int64_t limits, far outside the dates a time string can give.
// The span between them doesn't fit in nanoseconds, so the cell must show the largest duration
// instead of a wrapped value.
TEST(BatchStreamRenderer, HugeTimestampsSaturate) {
  Resp start = Life("a", kStart, nullptr), end = Life("a", kDone, nullptr);
  start.mutable_lifecycle()->mutable_at()->set_seconds(std::numeric_limits<int64_t>::min());
  end.mutable_lifecycle()->mutable_at()->set_seconds(std::numeric_limits<int64_t>::max());
  std::string out = RenderStream({start, end}, "table");
  EXPECT_NE(out.find("2562047h47m16.854s"), std::string::npos) << out;
}

// p2 replaces p1 instead of adding to it, the batch ID in between is skipped, and "b" before "a"
// shows that the server's order is kept.
TEST(RenderPreviewStream, LastPreviewWins) {
  Resp p1, p2;
  p1.mutable_preview()->add_agent_ids("x");
  p2.mutable_preview()->add_agent_ids("b");
  p2.mutable_preview()->add_agent_ids("a");
  std::ostringstream t, j, none, empty_json, empty_yaml;
  ASSERT_FALSE(RenderPreviewStream(t, Feed({p1, BatchID("ignored"), p2}), "table"));
  EXPECT_EQ(t.str(), "matched 2 agent(s):\n  b\n  a\n");
  ASSERT_FALSE(RenderPreviewStream(j, Feed({p2}), "json"));
  EXPECT_EQ(j.str(), "{\n  \"matched_agents\": [\n    \"b\",\n    \"a\"\n  ]\n}\n");
  ASSERT_FALSE(RenderPreviewStream(none, Feed({}), "table"));
  EXPECT_EQ(none.str(), "matched 0 agent(s):\n");
  Resp empty;
  // Calling mutable_preview selects the preview event while leaving its list empty. That is
  // distinct from an empty feed, and only this case prints null in JSON.
  empty.mutable_preview();
  ASSERT_FALSE(RenderPreviewStream(empty_json, Feed({empty}), "json"));
  EXPECT_EQ(empty_json.str(), "{\n  \"matched_agents\": null\n}\n");
  ASSERT_FALSE(RenderPreviewStream(empty_yaml, Feed({empty}), "yaml"));
  EXPECT_EQ(empty_yaml.str(), "matched_agents: []\n");
}

// started_at stays unset so that tests can see it left out. created_at has a half second, which
// tells the text form from the report form.
v1::BatchJob Job(bool with_args) {
  v1::BatchJob b;
  b.set_id("b-1");
  b.set_status(v1::BATCH_JOB_STATUS_COMPLETED);
  b.set_command("uptime");
  if (with_args) {
    b.add_args("-p");
    b.add_args("a b");
  }
  b.set_total_agents(3);
  b.set_completed_agents(3);
  b.set_successful_agents(2);
  b.set_failed_agents(1);
  *b.mutable_created_at() = TS("2025-03-01T10:00:00.5Z");
  *b.mutable_completed_at() = TS("2025-03-01T10:05:00Z");
  return b;
}

// Text drops the half second of created_at while JSON keeps it, and no form mentions started_at.
// Empty args have no line in text, null in JSON and [] in YAML.
TEST(RenderBatchJob, TextJSONAndYAML) {
  std::ostringstream t, ta, j, y;
  v1::BatchJob plain = Job(false);
  ASSERT_FALSE(RenderBatchJob(t, &plain, "table"));
  EXPECT_EQ(t.str(),
            "batch: b-1\nstatus: completed\ncommand: uptime\nagents: 3 total, 3 completed, 2 successful, 1 failed\n"
            "created_at: 2025-03-01T10:00:00Z\ncompleted_at: 2025-03-01T10:05:00Z\n");
  v1::BatchJob args = Job(true);
  ASSERT_FALSE(RenderBatchJob(ta, &args, ""));
  // The space inside "a b" looks the same as the one between arguments.
  EXPECT_NE(ta.str().find("command: uptime\nargs: [-p a b]\n"), std::string::npos);
  ASSERT_FALSE(RenderBatchJob(j, &plain, "json"));
  EXPECT_EQ(j.str(), R"({
  "args": null,
  "command": "uptime",
  "completed_agents": 3,
  "completed_at": "2025-03-01T10:05:00Z",
  "created_at": "2025-03-01T10:00:00.5Z",
  "failed_agents": 1,
  "id": "b-1",
  "status": "completed",
  "successful_agents": 2,
  "total_agents": 3
}
)");
  ASSERT_FALSE(RenderBatchJob(y, &plain, "yaml"));
  EXPECT_NE(y.str().find("args: []\n"), std::string::npos) << y.str();
  std::ostringstream none;
  EXPECT_EQ(RenderBatchJob(none, nullptr, "json").Message(), "exec: no batch");
}

// Column widths follow the content: "b-1" widens the ID column by one compared with the
// header-only table.
TEST(RenderBatchList, TableAndEmpty) {
  std::ostringstream t, e, j, y;
  ASSERT_FALSE(RenderBatchList(y, {Job(true)}, "yaml"));
  EXPECT_EQ(y.str(),
            "- args:\n"
            "    - -p\n"
            "    - a b\n"
            "  command: uptime\n"
            "  completed_agents: 3\n"
            "  completed_at: 2025-03-01T10:05:00Z\n"
            "  created_at: 2025-03-01T10:00:00.5Z\n"
            "  failed_agents: 1\n"
            "  id: b-1\n"
            "  status: completed\n"
            "  successful_agents: 2\n"
            "  total_agents: 3\n");
  ASSERT_FALSE(RenderBatchList(t, {Job(false)}, "table"));
  EXPECT_EQ(t.str(),
            "ID   STATUS     TOTAL  SUCCEEDED  FAILED  CREATED\n"
            "b-1  completed  3      2          1       2025-03-01T10:00:00Z\n");
  ASSERT_FALSE(RenderBatchList(e, {}, "table"));
  EXPECT_EQ(e.str(), "ID  STATUS  TOTAL  SUCCEEDED  FAILED  CREATED\n");
  ASSERT_FALSE(RenderBatchList(j, {}, "json"));
  EXPECT_EQ(j.str(), "[]\n");
}

// `a` has no final newline, a cut stdout and an exit code left at 0; `b` has binary output, an
// empty stderr and an error. Together they cover each branch of the framing.
TEST(RenderAgentResults, FramedRawAndMaps) {
  v1::BatchAgentResult a, b;
  a.set_agent_id("a");
  a.set_success(true);
  a.set_stdout("hello");
  a.set_stderr("warn\n");
  a.set_stdout_truncated(true);
  b.set_agent_id("b");
  b.set_exit_code(2);
  b.set_error("exit status 2");
  // The explicit length is needed because the literal starts with a NUL, where construction from a
  // plain C string would stop. The bytes must come through unchanged, framed or raw.
  b.set_stdout(std::string("\x00\xff\n", 3));
  std::ostringstream framed;
  ASSERT_FALSE(RenderAgentResults(framed, {&a, &b}, true, true, false, "table"));
  EXPECT_EQ(framed.str(),
            "=== agent a stdout (exit 0) ===\nhello\n[stdout truncated by agent output cap]\n"
            "=== agent a stderr (exit 0) ===\nwarn\n"
            "\n"
            "=== agent b stdout (exit 2) ===\n" + std::string("\x00\xff\n", 3) +
            "=== agent b stderr (exit 2) ===\n\n"
            "agent b error: exit status 2\n");
  std::ostringstream raw;
  // Raw mode prints just the bytes: no header, and no line for b's error.
  ASSERT_FALSE(RenderAgentResults(raw, {&b}, true, false, true, "table"));
  EXPECT_EQ(raw.str(), std::string("\x00\xff\n", 3));
  std::ostringstream j;
  // stdout is off, so its truncation flag is missing as well, although `a` has it set.
  ASSERT_FALSE(RenderAgentResults(j, {&a}, false, true, false, "json"));
  EXPECT_EQ(j.str(),
            "[\n  {\n    \"agent_id\": \"a\",\n    \"exit_code\": 0,\n    \"stderr\": \"warn\\n\",\n"
            "    \"success\": true\n  }\n]\n");
}

}  // namespace
}  // namespace zeltra::cli::exec
