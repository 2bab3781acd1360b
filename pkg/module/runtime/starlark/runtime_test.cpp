/*
 * Runs small scripts, passed as source text, through the runtime and compares outputs, logs and
 * error texts. Most cases go through RunMain, which makes a new instance for the script and
 * executes it once. Tests that need several calls on one instance, a caller's context or a special
 * provider call Init or New themselves. The last test leaves the runtime aside and calls the two
 * value conversions directly.
 */
#include "pkg/module/runtime/starlark/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zeltra::module::runtime::starlark {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The time-out goes into the manifest as text; an empty one sets no limit there, so
// Config.DefaultTimeout applies. The entry point's name is what the compile errors below show as
// their position, as in "main.star:2:10".
manifest::Manifest Mod(std::string timeout = "") {
  manifest::Manifest m;
  m.Name = "acme/t";
  m.Version = "1.0.0";
  m.Type = "starlark";
  m.Entrypoint = "main.star";
  m.Limits.Timeout = std::move(timeout);
  return m;
}

// The runtime made by New is a temporary, released at the end of the statement, so an instance
// must itself hold whatever it still needs for later calls.
Result<std::shared_ptr<loader::Instance>> Init(const std::string& src, Config cfg = {}, std::string timeout = "") {
  return New(std::move(cfg))->Init(context::Context(), Mod(std::move(timeout)), src, {});
}

// A failing Init comes back through the same result as a failing call; only the message or the
// sentinel tells them apart. The caller's context here never ends, so just the config and the
// manifest can limit the script.
Result<loader::ExecuteResult> RunMain(const std::string& src, value::Map input = {}, Config cfg = {},
                                      std::string timeout = "") {
  auto inst = Init(src, std::move(cfg), std::move(timeout));
  if (!inst.ok()) return inst.error();
  return (*inst)->Execute(context::Context(), input);
}

// A returned dict becomes the output map itself, while another value is put under the key
// "result": [1, 2] gives {"result": [1, 2]}. The cases also show that a tuple comes back as a
// list, a function as its printed form, and that a script may change the input dict it was given.
TEST(Runtime, OutputsAndInputs) {
  struct Case {
    std::string src;
    value::Map input;
    value::Map want;
  } cases[] = {
      {"def main(input):\n  return {'a': 1}\n", {}, {{"a", value::Value(1)}}},
      {"def main(input):\n  return [1, 2]\n", {}, {{"result", value::Value(value::List{1, 2})}}},
      {"def main(input):\n  return None\n", {}, {{"result", value::Value()}}},
      {"def main(input):\n  return 'x'\n", {}, {{"result", value::Value("x")}}},
      {"def main(input):\n  return {'t': (1, 'a'), 'f': 1.5, 'b': True, 'fn': main}\n",
       {},
       {{"t", value::Value(value::List{1, "a"})},
        {"f", value::Value(1.5)},
        {"b", value::Value(true)},
        {"fn", value::Value("<function main>")}}},
      // Keys reach the script in ascending order, numbers as given.
      {"def main(input):\n  return {'keys': list(input.keys()), 'b': input['b'], 'a': input['a']}\n",
       {{"b", value::Value(1.0)}, {"a", value::Value(true)}},
       {{"keys", value::Value(value::List{"a", "b"})}, {"b", value::Value(1.0)}, {"a", value::Value(true)}}},
      {"def main(input):\n  input['x'] = [input['n']]\n  return input\n",
       {{"n", value::Value::MakeUint(uint64_t{1} << 62)}},
       {{"n", value::Value(int64_t{1} << 62)}, {"x", value::Value(value::List{int64_t{1} << 62})}}},
  };
  for (const Case& c : cases) {
    auto r = RunMain(c.src, c.input);
    ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
    EXPECT_EQ(r->Output, c.want) << c.src;
    EXPECT_TRUE(r->Logs.empty());
  }
  // Asks for the number's kind as well as its value: a script int must come back as an integer.
  auto a = RunMain("def main(input):\n  return {'a': 1}\n");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Output.at("a").is_int());
}

// The messages are compared by prefix, since a traceback or interpreter detail may follow. The
// integer case uses 2^63, one more than the largest signed 64-bit value, so converting the input
// fails before main runs.
TEST(Runtime, Failures) {
  struct Case {
    std::string src;
    value::Map input;
    std::string error;  // prefix of the message
    Error sentinel;
  } cases[] = {
      {"def main():\n  return 1\n",
       {},
       "starlark: execution error: Traceback (most recent call last):",
       ErrExecutionError},
      {"def main(input):\n  return {1: 'x'}\n", {}, "starlark: output: dict key 1 is not a string", {}},
      {"L = [1]\ndef main(input):\n  L.append(2)\n  return L\n", {}, "starlark: execution error: ", ErrExecutionError},
      {"def f(n):\n  return f(n)\ndef main(input):\n  return f(1)\n",
       {},
       "starlark: execution error: ",
       ErrExecutionError},
      {"def main(input):\n  return 1\n",
       {{"n", value::Value::MakeUint(uint64_t{1} << 63)}},
       "starlark: input: integer out of range",
       {}},
  };
  for (const Case& c : cases) {
    auto r = RunMain(c.src, c.input);
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.src;
    // An empty Error tests as false, so the two conversion cases, which give {} here, check the
    // message alone.
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(c.sentinel)) << c.src;
    }
  }
  // L belongs to the entry script's globals, which are frozen once it has run; the append in main
  // must therefore fail and not leak state into later calls.
  auto frozen = RunMain("L = [1]\ndef main(input):\n  L.append(2)\n  return L\n");
  EXPECT_THAT(frozen.error().Message(), HasSubstr("frozen"));
  // Init accepts a main without parameters because it looks only at whether main is callable; the
  // mismatch shows when Execute passes the input.
  auto noargs = RunMain("def main():\n  return 1\n");
  EXPECT_THAT(noargs.error().Message(), HasSubstr("function main accepts no arguments (1 given)"));

  struct InitCase {
    std::string src;
    std::string error;
  } init_cases[] = {
      {"x = 1\n", "starlark: module has no main()"},
      {"main = 3\n", "starlark: module has no main(): `main` is not callable"},
      {"load('x.star', 'y')\ndef main(input):\n  return y\n", "starlark: compile failed: "},
      {"for i in []:\n  pass\ndef main(input):\n  return 1\n", "starlark: compile failed: "},
      {"def main(input)\n", "starlark: compile failed: main.star:1:"},
      {"x = 1 // 0\ndef main(input):\n  return x\n", "starlark: compile failed: "},
      {"def main(input):\n  return http_get('x')\n", "starlark: compile failed: main.star:2:10: undefined: http_get"},
  };
  // Each of these must fail in Init, before any call. The undefined name is found without running
  // main: column 10 is where http_get starts, after two spaces and "return ". The division by zero
  // is a failing top-level statement and is reported as a compile failure too.
  for (const InitCase& c : init_cases) {
    auto inst = Init(c.src);
    ASSERT_FALSE(inst.ok()) << c.src;
    EXPECT_THAT(inst.error().Message(), StartsWith(c.error)) << c.src;
  }
  // The prefix check above would pass on equal text alone; callers tell errors apart with Is, so
  // the sentinels are checked as well.
  EXPECT_TRUE(Init("x = 1\n").error().Is(ErrNoMain));
  EXPECT_TRUE(Init("def main(input)\n").error().Is(ErrCompileFailed));

  Config broken;
  broken.Builtins = [](const capability::Capabilities&) -> Result<sl::StringDict> { return Error::New("nope"); };
  EXPECT_EQ(Init("def main(input):\n  return 1\n", broken).error().Message(), "starlark: builtins: nope");
}

TEST(Runtime, PrintedLinesAreTheCallsLogs) {
  auto inst = Init("def main(input):\n  print('hi')\n  print('n', input['n'])\n  return {}\n");
  ASSERT_TRUE(inst.ok());
  // Two calls on one instance: if the log list were shared, the second result would still hold
  // "hi" and "n 1".
  for (int i = 1; i <= 2; ++i) {
    auto r = (*inst)->Execute(context::Context(), {{"n", value::Value(i)}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Each call has its own list.
    EXPECT_THAT(r->Logs, ElementsAre("hi", "n " + std::to_string(i)));
  }
}

// The logs count against the interpreter's memory limit (256 MiB by
// default) with the script's values: printing a long text over and over stops
// the call once they would exceed it; the next call has its own room.
TEST(Runtime, PrintedLinesCountAgainstTheMemoryLimit) {
  // The text is 1,000,000 bytes long. With n = 1000 the logs would need about 1,000,000,000 bytes,
  // so the limit of 268,435,456 is reached after fewer than 270 prints.
  auto inst = Init("def main(input):\n  s = 'x' * 1000000\n  for i in range(input['n']):\n    print(s)\n  return {}\n");
  ASSERT_TRUE(inst.ok());
  auto r = (*inst)->Execute(context::Context(), {{"n", value::Value(1000)}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrExecutionError)) << r.error().Message();
  EXPECT_THAT(r.error().Message(),
              HasSubstr("\nError: Starlark computation cancelled: memory limit of 268435456 bytes exceeded ("));
  // 100 prints need about 100,000,000 bytes, which fits in a fresh limit but would not fit beside
  // what the first call had kept.
  r = (*inst)->Execute(context::Context(), {{"n", value::Value(100)}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Logs.size(), 100u);
}

TEST(Runtime, StepBudgetTimeOutAndCancellation) {
  const std::string loop = "def main(input):\n  n = 0\n  for i in range(1000000000):\n    n += 1\n  return n\n";
  auto budget = RunMain(loop, {}, {.MaxSteps = 1000});
  ASSERT_FALSE(budget.ok());
  EXPECT_EQ(budget.error().Message(), "starlark: execution step limit exceeded");
  // The step limit is reported when a time-out is also set. The time-out is
  // far beyond the budget's thousand steps: at 1 ms a loaded machine or an
  // instrumented build could reach it first, and then it rightly wins.
  auto both = RunMain(loop, {}, {.MaxSteps = 1000, .DefaultTimeout = 10s});
  EXPECT_EQ(both.error().Message(), "starlark: execution step limit exceeded");

  // The budget of 10^11 steps is far more than 100 ms allows, so the time-out must be what ends
  // the loop. The manifest's value is used here, as the config sets no default.
  auto timed = RunMain(loop, {}, {.MaxSteps = 100000000000}, "100ms");
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().Message(), "starlark: execution timed out");
  EXPECT_TRUE(timed.error().Is(ErrExecutionTimedOut));
  auto default_timeout = RunMain(loop, {}, {.DefaultTimeout = 50ms});
  EXPECT_TRUE(default_timeout.error().Is(ErrExecutionTimedOut));
  // An unreadable time-out leaves the default.
  auto unreadable = RunMain(loop, {}, {.DefaultTimeout = 50ms}, "soon");
  EXPECT_TRUE(unreadable.error().Is(ErrExecutionTimedOut));

  // An hour's time-out keeps the limit out of the way, so that the caller's cancellation ends the
  // call.
  auto inst = Init(loop, {}, "1h");
  ASSERT_TRUE(inst.ok());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // The init-capture copies the cancel function into the thread, since a structured binding cannot
  // be captured directly in every C++ standard.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = (*inst)->Execute(ctx, {});
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  // The caller gets the context's own error, not one wrapped in ErrExecutionError.
  EXPECT_EQ(cancelled.error(), context::Canceled) << cancelled.error().Message();
}

// A built-in blocked in a host call is released by the call's context,
// and the call returns only once the script has stopped.
TEST(Runtime, HostCallsSeeTheCallsContext) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.Builtins = [finished](const capability::Capabilities&) -> Result<sl::StringDict> {
    sl::StringDict d;
    d["wait"] = sl::NewBuiltin("wait", [finished](sl::Thread& th, const sl::Args&) -> Result<sl::Value> {
      context::Context ctx = ContextFromThread(&th);
      ctx.Wait();
      std::this_thread::sleep_for(50ms);  // a host call that takes a while to give up
      // Counted after the sleep, so the count is 1 only when the built-in has run to its end.
      ++*finished;
      return ctx.Err();
    });
    d["has_deadline"] = sl::NewBuiltin("has_deadline", [](sl::Thread& th, const sl::Args&) -> Result<sl::Value> {
      return sl::Value::Bool(ContextFromThread(&th).Deadline().has_value());
    });
    return d;
  };
  auto inst = New(cfg)->Init(context::Context(), Mod("100ms"), "def main(input):\n  return wait()\n", {});
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  auto r = (*inst)->Execute(context::Context(), {});
  ASSERT_FALSE(r.ok());
  // The built-in returns the context's error, yet the call reports the time-out, as its own limit
  // was the cause.
  EXPECT_EQ(r.error().Message(), "starlark: execution timed out");
  // Would be 0 if Execute returned at the time-out without waiting for the script.
  EXPECT_EQ(finished->load(), 1);

  auto dl = New(cfg)->Init(context::Context(), Mod("1h"), "def main(input):\n  return has_deadline()\n", {});
  ASSERT_TRUE(dl.ok());
  auto with = (*dl)->Execute(context::Context(), {});
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->Output.at("result"), value::Value(true));
  // With no thread the background context is returned, which has no deadline.
  EXPECT_EQ(ContextFromThread(nullptr).Deadline(), std::nullopt);
}

// Eight threads make 50 calls each, 400 in all, while reading the same frozen TABLE. Thread t
// expects 1 + 2 + 3 + t, so an input mixed up between threads would give a wrong sum and a lower
// count.
TEST(Runtime, OneInstanceServesConcurrentCalls) {
  auto inst = Init(
      "TABLE = {'k': [1, 2, 3]}\ndef main(input):\n  return {'sum': TABLE['k'][0] + TABLE['k'][1] + TABLE['k'][2] + "
      "input['n']}\n");
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = (*inst)->Execute(context::Context(), {{"n", value::Value(t)}});
        if (r.ok() && r->Output.at("sum") == value::Value(6 + t)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(Conversions, DeepAndUnusualValues) {
  value::Value deep = value::Value(1);
  // Wraps the value in one more list each time, giving 20,000 levels around the number 1.
  for (int i = 0; i < 20000; ++i) deep = value::Value(value::List{deep});
  auto to = ToValue(deep);
  ASSERT_FALSE(to.ok());
  EXPECT_EQ(to.error().Message(), "value nested too deeply");

  sl::Thread th("t");
  // The script builds its nesting in a loop because the dialect has no recursion. D is too deep to
  // convert, while S and B are types without a host counterpart and fall back to their printed
  // form.
  auto g = sl::ExecFile(th, "t.star",
                        "def deep():\n  x = []\n  for i in range(20000):\n    x = [x]\n  return x\n"
                        "D = deep()\nS = set([1])\nB = b'x'\n",
                        {});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(FromValue(g->at("D")).error().Message(), "value nested too deeply");
  EXPECT_EQ(*FromValue(g->at("S")), value::Value("set([1])"));
  EXPECT_TRUE(FromValue(g->at("B"))->is_string());
}

}  // namespace
}  // namespace zeltra::module::runtime::starlark
