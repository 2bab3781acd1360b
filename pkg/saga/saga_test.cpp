#include "pkg/saga/saga.h"

#include <gtest/gtest.h>

#include "pkg/ids/ids.h"

namespace zeltra::saga {
namespace {

using value::Value;

struct Log {
  std::vector<std::string> lines;
};

Step MakeStep(std::string name, Log* log, Error fail = {}, Error comp_fail = {}, bool with_comp = true) {
  Step s;
  s.name = name;
  s.action = [=](const context::Context&, const Value& in) -> Result<Value> {
    log->lines.push_back("do " + name + " <" + (in.is_string() ? in.as_string() : "") + ">");
    if (fail) return fail;
    return Value(name);
  };
  if (with_comp) {
    s.compensate = [=](const context::Context&, const Value& in) -> Error {
      log->lines.push_back("undo " + name + " <" + (in.is_string() ? in.as_string() : "") + ">");
      return comp_fail;
    };
  }
  return s;
}

class Recorder final : public ExecutionRecorder {
 public:
  std::vector<std::string> seen;
  Error RecordExecution(const context::Context&, const Execution& e) override {
    seen.push_back(ToString(e.status));
    return Error::New("ignored");
  }
};

TEST(Coordinator, AllStepsComplete) {
  Log log;
  auto rec = std::make_shared<Recorder>();
  Coordinator c;
  c.recorder = rec;
  auto r = c.Run(context::Context(), "deploy", {MakeStep("a", &log), MakeStep("b", &log)}, Value("start"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.execution->status, ExecutionStatus::Completed);
  EXPECT_EQ(r.execution->data.as_string(), "b");
  EXPECT_TRUE(ids::IsUUID(r.execution->id));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"do a <start>", "do b <a>"}));
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"running", "completed"}));
  for (const auto& s : r.execution->steps) EXPECT_EQ(s.status, StepStatus::Completed);
}

TEST(Coordinator, EmptySaga) {
  auto r = Coordinator().Run(context::Context(), "none", {}, Value());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.execution->status, ExecutionStatus::Completed);
}

TEST(Coordinator, FailureCompensatesEarlierStepsInReverseWithTheirInputs) {
  Log log;
  auto r = Coordinator().Run(context::Context(), "s",
                             {MakeStep("a", &log), MakeStep("b", &log, {}, {}, false), MakeStep("c", &log),
                              MakeStep("d", &log, Error::New("d broke")), MakeStep("e", &log)},
                             Value("in"));
  EXPECT_EQ(r.error.Message(), "d broke");
  EXPECT_EQ(r.execution->status, ExecutionStatus::Failed);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"do a <in>", "do b <a>", "do c <b>", "do d <c>", "undo c <b>",
                                                 "undo a <in>"}));
  const auto& st = r.execution->steps;
  EXPECT_EQ(st[0].status, StepStatus::Compensated);
  EXPECT_EQ(st[1].status, StepStatus::Compensated);  // no compensation: counts as done
  EXPECT_TRUE(st[1].compensated);
  EXPECT_EQ(st[3].status, StepStatus::Failed);
  EXPECT_FALSE(st[3].compensated);
  EXPECT_EQ(st[4].status, StepStatus::Skipped);
  EXPECT_EQ(r.execution->data.as_string(), "c");
}

TEST(Coordinator, FailedCompensationsAbortAndJoin) {
  Log log;
  auto r = Coordinator().Run(context::Context(), "s",
                             {MakeStep("a", &log, {}, Error::New("a stuck")), MakeStep("b", &log, {}, Error::New("b stuck")),
                              MakeStep("c", &log, Error::New("c broke"))},
                             Value());
  EXPECT_EQ(r.execution->status, ExecutionStatus::Aborted);
  EXPECT_EQ(r.error.Message(), "c broke\ncompensate \"b\": b stuck\ncompensate \"a\": a stuck");
  EXPECT_EQ(r.execution->compensate_errors.size(), 2u);
  EXPECT_EQ(r.execution->steps[0].status, StepStatus::CompensationFailed);
  EXPECT_EQ(r.execution->steps[0].compensate_error.Message(), "a stuck");
}

TEST(Coordinator, CancelledBetweenStepsStillCompensates) {
  Log log;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  Step a = MakeStep("a", &log);
  auto inner = a.action;
  a.action = [&, inner](const context::Context& c, const Value& v) {
    auto r = inner(c, v);
    cancel();
    return r;
  };
  bool comp_ctx_done = true;
  a.compensate = [&](const context::Context& c, const Value&) -> Error {
    comp_ctx_done = c.Done();
    log.lines.push_back("undo a");
    return {};
  };
  auto r = Coordinator().Run(ctx, "s", {a, MakeStep("b", &log)}, Value());
  EXPECT_TRUE(r.error.Is(context::Canceled));
  EXPECT_EQ(r.execution->steps[1].status, StepStatus::Failed);
  EXPECT_TRUE(r.execution->steps[1].error.Is(context::Canceled));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"do a <>", "undo a"}));
  EXPECT_FALSE(comp_ctx_done);
}

TEST(Coordinator, InjectedClock) {
  Coordinator c;
  int ticks = 0;
  c.clock = [&] { return Time(std::chrono::seconds(++ticks)); };
  auto r = c.Run(context::Context(), "s", {}, Value());
  EXPECT_EQ(r.execution->started_at, Time(std::chrono::seconds(1)));
  EXPECT_EQ(r.execution->ended_at, Time(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace zeltra::saga
