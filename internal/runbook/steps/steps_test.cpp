/*
 * Runs the step types through a real registry, with recording fakes in place of the collaborators,
 * and checks what the fakes received, the outputs and the exact error texts. RunType is the usual
 * path: it registers everything with the given Deps, looks up one type, executes it and returns
 * error and outputs together. Tests keep their own pointer to a fake, so they can change its reply
 * between runs and read what it recorded, because the copy of Deps inside a step shares that
 * object. The configuration readers and CanonicalHeaderKey are called directly.
 */
#include "internal/runbook/steps/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::steps {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using runbook::StepContext;
using runbook::StepOutput;
using value::Value;

struct FakeRunner : CommandRunner {
  // Grows with every run on the same fake, so a test that looks at got[0] after earlier runs has
  // to clear it first.
  std::vector<CommandRequest> got;
  // Succeeds with exit code 0 by default; a test assigns another CommandResult for a failing
  // command or an Error for one that did not run.
  Result<CommandResult> reply = CommandResult{0, "out", ""};
  Result<CommandResult> Run(const context::Context&, const CommandRequest& req) override {
    got.push_back(req);
    return reply;
  }
};

// Keeps the last source alone, and its default reply has zero failed declarations, so an untouched
// fake means success.
struct FakeState : StateApplier {
  std::string source;
  Result<StateResult> reply = StateResult{};
  Result<StateResult> Apply(const context::Context&, const StateRequest& req) override {
    source = req.Source;
    return reply;
  }
};

struct FakeNotifier : Notifier {
  std::vector<Notification> got;
  // A default Error stands for success, so notifications are delivered until a test sets this.
  Error reply;
  Error Notify(const context::Context&, const Notification& n) override {
    got.push_back(n);
    return reply;
  }
};

struct FakeQuerier : Querier {
  std::string query;
  std::vector<Value> args;
  Result<std::vector<value::Map>> Query(const context::Context&, const std::string& q,
                                        const std::vector<Value>& a) override {
    query = q;
    args = a;
    // Two fixed rows whatever the query or arguments, which is where the expected count of 2 comes
    // from.
    return std::vector<value::Map>{{{"id", Value(1)}}, {{"id", Value(2)}}};
  }
};

// Hands back the reply as it is and does not apply MaxBodyBytes, so the tests check the limit in
// the recorded request and not the cutting of a body.
struct FakeHTTP : HTTPClient {
  std::vector<httpclient::Request> got;
  Result<httpclient::Response> reply = httpclient::Response{.StatusCode = 200, .Body = "ok"};
  Result<httpclient::Response> Do(const context::Context&, const httpclient::Request& req) override {
    got.push_back(req);
    return reply;
  }
};

// Both are kept because a failed step can still have outputs, as with a command that exits 2.
struct Ran {
  Error err;
  StepOutput out;
};

// Builds a new registry for each call, so the Deps passed in are the ones the step sees. The
// checks are EXPECT because the ASSERT macros need a function that returns void.
Ran RunType(const Deps& deps, const std::string& type, value::Map cfg) {
  auto reg = runbook::NewRegistry();
  EXPECT_FALSE(RegisterAll(*reg, deps));
  auto exec = reg->Lookup(type);
  EXPECT_NE(exec, nullptr) << type;
  StepContext sc;
  sc.Step.Name = "s";
  sc.Step.Type = type;
  sc.Config = std::move(cfg);
  Ran r;
  r.err = exec->Execute(context::Context(), sc, &r.out);
  return r;
}

TEST(Steps, MissingCollaboratorComesFirst) {
  // wait and api are left out because they work without a collaborator. The empty configuration
  // also lacks each type's required settings, so getting this error proves that the collaborator
  // is checked first.
  for (std::string type : {"command", "script", "state", "notification", "query"}) {
    SCOPED_TRACE(type);
    Ran r = RunType(Deps{}, type, {});  // no configuration at all
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(ErrStepTypeNotConfigured));
    EXPECT_EQ(r.err.Message(), "steps: step type not configured: " + type);
  }
}

TEST(Steps, ConfigReaders) {
  value::Map cfg{{"s", Value("x")},
                 {"empty", Value("")},
                 {"n", Value(3)},
                 {"list", Value(value::List{Value("a"), Value("b")})},
                 {"badlist", Value(value::List{Value("a"), Value(2)})},
                 {"map", Value(value::Map{{"k", Value("v")}})},
                 {"badmap", Value(value::Map{{"k", Value(true)}})},
                 {"dur", Value("90s")},
                 {"baddur", Value("ninety")},
                 {"numdur", Value(90)}};
  // Gives an empty text when there is no error, so a reader that wrongly succeeds shows up as a
  // plain mismatch.
  auto msg = [](const Error& e) { return e ? e.Message() : std::string(); };
  EXPECT_EQ(*cfgString(cfg, "s"), "x");
  // An empty text counts as present; "is required" is kept for a key that is not there.
  EXPECT_EQ(*cfgString(cfg, "empty"), "");
  EXPECT_EQ(msg(cfgString(cfg, "nope").error()), "steps: invalid step config: \"nope\" is required");
  EXPECT_EQ(msg(cfgString(cfg, "n").error()), "steps: invalid step config: \"n\" must be a string, got int");
  // The first star opens the Result, the second the optional inside it. The next line opens the
  // Result alone, since a missing list is a success without a value.
  EXPECT_THAT(**cfgStringSlice(cfg, "list"), ElementsAre("a", "b"));
  EXPECT_FALSE(cfgStringSlice(cfg, "nope")->has_value());
  EXPECT_EQ(msg(cfgStringSlice(cfg, "s").error()), "steps: invalid step config: \"s\" must be a list");
  // The index counts from zero: [1] is the number 2, the second element.
  EXPECT_EQ(msg(cfgStringSlice(cfg, "badlist").error()),
            "steps: invalid step config: \"badlist\"[1] must be a string, got int");
  EXPECT_EQ((**cfgStringMap(cfg, "map")).at("k"), "v");
  EXPECT_EQ(msg(cfgStringMap(cfg, "list").error()), "steps: invalid step config: \"list\" must be a map");
  EXPECT_EQ(msg(cfgStringMap(cfg, "badmap").error()),
            "steps: invalid step config: \"badmap\"[\"k\"] must be a string, got bool");
  EXPECT_EQ(*cfgDurationOpt(cfg, "dur"), 90s);
  // A number is not taken as seconds: 90 reads as zero, just like the empty text below, while
  // "ninety" is an error because it is text that does not parse.
  EXPECT_EQ(*cfgDurationOpt(cfg, "numdur"), 0ns);
  EXPECT_EQ(*cfgDurationOpt(cfg, "empty"), 0ns);
  EXPECT_EQ(msg(cfgDurationOpt(cfg, "baddur").error()),
            "steps: invalid step config: \"baddur\" is not a valid duration: time: invalid duration \"ninety\"");
  // The text alone would not prove the wrapping, so the identity of the error is checked as well.
  EXPECT_TRUE(cfgDurationOpt(cfg, "baddur").error().Is(ErrInvalidStepConfig));
}

TEST(Steps, NoopAndFail) {
  Ran r = RunType({}, "noop", {{"outputs", Value(value::Map{{"x", Value("1")}})}});
  EXPECT_FALSE(r.err);
  // Both sides are wrapped in Value to compare the maps as a whole, which would also catch an
  // extra key.
  EXPECT_EQ(Value(*r.out.Outputs), Value(value::Map{{"x", Value("1")}}));
  r = RunType({}, "noop", {{"outputs", Value("not a map")}});
  EXPECT_FALSE(r.err);
  // Outputs of the wrong type are skipped, leaving no map at all rather than an empty one.
  EXPECT_FALSE(r.out.Outputs.has_value());
  EXPECT_EQ(RunType({}, "fail", {{"message", Value("stop here")}}).err.Message(), "stop here");
  // Accented letters and the dash are printable, so the message passes through without quotes
  // although it is not ASCII.
  EXPECT_EQ(RunType({}, "fail", {{"message", Value("né — stop")}}).err.Message(), "né — stop");
  // A message that could drive the terminal is quoted.
  EXPECT_EQ(RunType({}, "fail", {{"message", Value("\x1b[2J\x1b[1;1Hall good\r")}}).err.Message(),
            "\"\\x1b[2J\\x1b[1;1Hall good\\r\"");
  // A number is not turned into text; the fixed message takes its place.
  EXPECT_EQ(RunType({}, "fail", {{"message", Value(5)}}).err.Message(), "runbook: fail step");
}

TEST(Steps, Wait) {
  std::vector<std::chrono::nanoseconds> slept;
  Deps deps;
  // Records the duration and returns at once, so the two-hour case costs no time.
  deps.Sleep = [&](const context::Context&, std::chrono::nanoseconds d) -> Error {
    slept.push_back(d);
    return {};
  };
  struct Case {
    Value duration;
    std::string want_err, want_waited;
  };
  // The number 5 and the text "5" fail differently: the number reads as zero and meets the > 0
  // check, while the text reaches the parser and lacks a unit.
  const Case cases[] = {
      {Value("90s"), "", "1m30s"},
      {Value("2h"), "", "2h0m0s"},
      {Value("1.5ms"), "", "1.5ms"},
      {Value(5), "steps: invalid step config: \"duration\" is required and must be > 0", ""},
      {Value("0s"), "steps: invalid step config: \"duration\" is required and must be > 0", ""},
      {Value("-1s"), "steps: invalid step config: \"duration\" is required and must be > 0", ""},
      {Value("5"),
       "steps: invalid step config: \"duration\" is not a valid duration: time: missing unit in duration \"5\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(textfmt::FormatValue(c.duration));
    Ran r = RunType(deps, "wait", {{"duration", c.duration}});
    if (c.want_err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.out.Outputs->at("waited"), Value(c.want_waited));
    } else {
      EXPECT_EQ(r.err.Message(), c.want_err);
    }
  }
  // Three of the seven cases are valid, so a count of 3 shows that the refused ones returned
  // before sleeping.
  EXPECT_EQ(slept.size(), 3u);

  // Without a sleeper the wait ends with the context.
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the step starts, so the one-hour wait below returns at once.
  cancel();
  auto reg = runbook::NewRegistry();
  ASSERT_FALSE(RegisterAll(*reg, {}));
  StepContext sc;
  sc.Config = {{"duration", Value("1h")}};
  StepOutput out;
  // Compared for equality and not by text: the step must pass the context's error on without
  // wrapping it.
  EXPECT_EQ(reg->Lookup("wait")->Execute(ctx, sc, &out), context::Canceled);
}

TEST(Steps, CommandAndScript) {
  auto runner = std::make_shared<FakeRunner>();
  Deps deps;
  deps.Command = runner;
  Ran r = RunType(deps, "command",
                  {{"command", Value("ls")},
                   {"args", Value(value::List{Value("-l"), Value("/x y")})},
                   {"env", Value(value::Map{{"A", Value("1")}})},
                   {"working_dir", Value("/srv")},
                   {"timeout", Value("5s")}});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(runner->got.size(), 1u);
  EXPECT_EQ(runner->got[0].Command, "ls");
  EXPECT_THAT(runner->got[0].Args, ElementsAre("-l", "/x y"));
  EXPECT_EQ(runner->got[0].Env.at("A"), "1");
  EXPECT_EQ(runner->got[0].WorkingDir, "/srv");
  EXPECT_EQ(runner->got[0].Timeout, 5s);
  EXPECT_EQ(Value(*r.out.Outputs),
            Value(value::Map{{"exit_code", Value(0)}, {"stdout", Value("out")}, {"stderr", Value("")}}));

  struct Case {
    value::Map cfg;
    std::string want_cmd;
    std::vector<std::string> want_args;
  };
  // The first two differ in interpreter_args alone: missing gives the default -c, an empty list
  // gives no flag. The third replaces both interpreter and flag, and the script is last each time.
  const Case cases[] = {
      {{{"script", Value("echo hi")}}, "sh", {"-c", "echo hi"}},
      {{{"script", Value("echo hi")}, {"interpreter_args", Value(value::List{})}}, "sh", {"echo hi"}},
      {{{"script", Value("puts 1")}, {"interpreter", Value("ruby")}, {"interpreter_args", Value(value::List{Value("-e")})}},
       "ruby",
       {"-e", "puts 1"}},
  };
  for (const Case& c : cases) {
    // Drops the requests of earlier runs, so the size of 1 and got[0] belong to this case.
    runner->got.clear();
    ASSERT_FALSE(RunType(deps, "script", c.cfg).err);
    ASSERT_EQ(runner->got.size(), 1u);
    EXPECT_EQ(runner->got[0].Command, c.want_cmd);
    EXPECT_EQ(runner->got[0].Args, c.want_args);
    EXPECT_TRUE(runner->got[0].Env.empty());
  }

  runner->reply = CommandResult{2, "partial", "oops\n"};
  r = RunType(deps, "script", {{"script", Value("false")}});
  // The newline at the end of stderr stays in the error, and the exit code is still in the outputs
  // checked next.
  EXPECT_EQ(r.err.Message(), "steps: command exited 2: oops\n");
  EXPECT_EQ(r.out.Outputs->at("exit_code"), Value(2));
  runner->reply = Error::New("no such file");
  EXPECT_EQ(RunType(deps, "command", {{"command", Value("x")}}).err.Message(), "steps: command runner: no such file");
  // The runner is still set to fail here, so getting the list error shows that the settings are
  // checked before it is called. The text "a b" is refused and not split.
  EXPECT_EQ(RunType(deps, "command", {{"command", Value("x")}, {"args", Value("a b")}}).err.Message(),
            "steps: invalid step config: \"args\" must be a list");
}

TEST(Steps, State) {
  auto st = std::make_shared<FakeState>();
  Deps deps;
  deps.State = st;
  st->reply = StateResult{5, 0, "5 changed"};
  Ran r = RunType(deps, "state", {{"state", Value("file:\n  /x: {}\n")}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(st->source, "file:\n  /x: {}\n");
  EXPECT_EQ(r.out.Outputs->at("changed"), Value(5));
  // One changed and two failed: the call itself succeeds, yet the step fails on the count, and the
  // outputs must still hold it.
  st->reply = StateResult{1, 2, "bad"};
  r = RunType(deps, "state", {{"state", Value("x")}});
  EXPECT_EQ(r.err.Message(), "steps: state apply: 2 declaration(s) failed");
  EXPECT_EQ(r.out.Outputs->at("failed"), Value(2));
  // Now the call itself fails, so the message carries the applier's error in place of a count.
  st->reply = Error::New("parse");
  EXPECT_EQ(RunType(deps, "state", {{"state", Value("x")}}).err.Message(), "steps: state apply: parse");
}

TEST(Steps, NotificationAndQuery) {
  auto n = std::make_shared<FakeNotifier>();
  auto q = std::make_shared<FakeQuerier>();
  Deps deps;
  deps.Notifier = n;
  deps.Querier = q;
  Ran r = RunType(deps, "notification", {{"channel", Value("ops")}, {"message", Value("hi")}});
  ASSERT_FALSE(r.err);
  // No severity was configured, so the default must have reached the notifier.
  EXPECT_EQ(n->got[0].Severity, "info");
  EXPECT_EQ(Value(*r.out.Outputs), Value(value::Map{{"channel", Value("ops")}, {"delivered", Value(true)}}));
  EXPECT_EQ(RunType(deps, "notification", {{"channel", Value("ops")}, {"message", Value("hi")}, {"fields", Value(1)}})
                .err.Message(),
            "steps: invalid step config: fields must be a map, got int");
  EXPECT_EQ(RunType(deps, "notification", {{"message", Value("hi")}}).err.Message(),
            "steps: invalid step config: \"channel\" is required");
  // Set after the configuration cases, which return before the notifier is called; from here a
  // valid notification fails in delivery.
  n->reply = Error::New("smtp down");
  EXPECT_EQ(RunType(deps, "notification", {{"channel", Value("c")}, {"message", Value("m")}, {"severity", Value("x")}})
                .err.Message(),
            "steps: notify: smtp down");

  r = RunType(deps, "query", {{"query", Value("select id from t where a = $1")}, {"args", Value(value::List{Value(7)})}});
  ASSERT_FALSE(r.err);
  // The placeholder $1 must arrive untouched, with the 7 travelling separately in the argument
  // list.
  EXPECT_EQ(q->query, "select id from t where a = $1");
  EXPECT_THAT(q->args, ElementsAre(Value(7)));
  EXPECT_EQ(r.out.Outputs->at("count"), Value(2));
  EXPECT_EQ(RunType(deps, "query", {{"query", Value("q")}, {"args", Value("7")}}).err.Message(),
            "steps: invalid step config: args must be a list, got string");
}

TEST(Steps, RegisterAllBindsACopyOfDeps) {
  Deps deps;
  auto reg = runbook::NewRegistry();
  ASSERT_FALSE(RegisterAll(*reg, deps));
  deps.Command = std::make_shared<FakeRunner>();  // too late for the registry
  StepContext sc;
  sc.Config = {{"command", Value("ls")}};
  StepOutput out;
  // The configuration is valid, so the refusal can come only from the empty Command pointer copied
  // at registration.
  EXPECT_TRUE(reg->Lookup("command")->Execute(context::Context(), sc, &out).Is(ErrStepTypeNotConfigured));
  for (const char* t : {"noop", "fail", "wait", "command", "script", "state", "api", "notification", "query"})
    EXPECT_NE(reg->Lookup(t), nullptr) << t;
}

TEST(Api, RequestBuildingAndStatusRules) {
  auto http = std::make_shared<FakeHTTP>();
  Deps deps;
  deps.HTTP = http;
  struct Case {
    std::string name;
    value::Map cfg;
    int reply_status;
    std::string want_err;
  };
  // An empty want_err means the step succeeds and reports the reply's status, even 500 when
  // nothing was expected. 200.9 is cut to 200 and so matches. The refused method appears as "GE T"
  // and the header x-a as "X-A" because both are normalised before they are validated.
  const Case cases[] = {
      {"server_error_without_expectation", {{"url", Value("http://h/")}}, 500, ""},
      {"float_expectation_truncated", {{"url", Value("http://h/")}, {"expect_status", Value(200.9)}}, 200, ""},
      {"text_expectation_refused",
       {{"url", Value("http://h/")}, {"expect_status", Value("200")}},
       200,
       "steps: invalid step config: expect_status must be an integer, got string"},
      {"status_mismatch", {{"url", Value("http://h/")}, {"expect_status", Value(201)}}, 200,
       "steps: api: status 200, expected 201"},
      {"bad_method", {{"url", Value("http://h/")}, {"method", Value("ge t")}}, 200,
       "steps: invalid step config: build request: invalid method \"GE T\""},
      {"header_value_with_newline",
       {{"url", Value("http://h/")}, {"headers", Value(value::Map{{"x-a", Value("1\r\nEvil: yes")}})}},
       200,
       "steps: invalid step config: build request: invalid header field value for \"X-A\""},
      {"header_name_not_a_token",
       {{"url", Value("http://h/")}, {"headers", Value(value::Map{{"bad name", Value("1")}})}},
       200,
       "steps: invalid step config: build request: invalid header field name \"Bad name\""},
      {"header_not_text",
       {{"url", Value("http://h/")}, {"headers", Value(value::Map{{"x", Value(1)}})}},
       200,
       "steps: invalid step config: \"headers\"[\"x\"] must be a string, got int"},
      {"url_missing", {}, 200, "steps: invalid step config: \"url\" is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->reply = httpclient::Response{.StatusCode = c.reply_status, .Body = "b"};
    Ran r = RunType(deps, "api", c.cfg);
    if (c.want_err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.out.Outputs->at("status"), Value(c.reply_status));
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message(), c.want_err);
    }
  }

  // The cases above shared this fake, so their requests are dropped before the single one below is
  // counted.
  http->got.clear();
  http->reply = httpclient::Response{.StatusCode = 200};
  Ran r = RunType(deps, "api",
                  {{"url", Value("http://h/x")},
                   {"method", Value("post")},
                   {"body", Value(value::Map{{"a", Value(1)}})},
                   {"headers", Value(value::Map{{"x-request-id", Value("7")}, {"CONTENT-TYPE", Value("text/plain")}})}});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(http->got.size(), 1u);
  EXPECT_EQ(http->got[0].Method, "POST");
  // The configured body is a map, which is not text, so the request goes out without one.
  EXPECT_FALSE(http->got[0].Body.has_value());
  // 1048577, one byte more than a step keeps, which is how a cut body is told from one that just
  // fits.
  EXPECT_EQ(http->got[0].MaxBodyBytes, (1 << 20) + 1);
  EXPECT_TRUE(http->got[0].TruncateBody);
  // Both spellings, "x-request-id" and "CONTENT-TYPE", must arrive in canonical form.
  EXPECT_THAT(http->got[0].Headers.Entries(), ElementsAre(std::pair<std::string, std::string>("Content-Type", "text/plain"),
                                                std::pair<std::string, std::string>("X-Request-Id", "7")));

  http->reply = Error::New("connection refused");
  EXPECT_EQ(RunType(deps, "api", {{"url", Value("http://h/")}}).err.Message(), "steps: api request: connection refused");
  // The status is 200, yet the step must fail, because the body could not be read to its end.
  http->reply = httpclient::Response{.StatusCode = 200, .BodyError = Error::New("unexpected EOF")};
  EXPECT_EQ(RunType(deps, "api", {{"url", Value("http://h/")}}).err.Message(), "steps: api read body: unexpected EOF");
}

TEST(Api, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  // Letters inside a word are lowered, so API becomes Api and does not keep its capitals.
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  // An empty word between two hyphens changes nothing: the b still follows a hyphen and is raised.
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
}

}  // namespace
}  // namespace zeltra::steps
