/*
 * Exercises the three verifier kinds by calling Verify directly, without the Engine, so retries
 * and step limits play no part. The HTTP and gRPC tests talk to servers started inside the
 * process, and the command tests launch real programs found on the system. The tables compare
 * whole messages, so a change of wording in a verifier shows up here. They also pin the split
 * between a cause and a plain mismatch: Error is set when no verdict could be reached, and stays
 * empty when an answer came back but was not the wanted one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "internal/gitops/verification/command.h"
#include "internal/gitops/verification/defaults.h"
#include "internal/gitops/verification/grpc.h"
#include "internal/gitops/verification/http.h"
#include "pkg/grpchealth/testserver.h"
#include "pkg/httpclient/httpclient.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace zeltra::gitops::verification {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Serves fixed routes on the loopback address from its own thread. The constructor returns only
// once the server is running, so a test can send requests straight away.
class HTTPServer {
 public:
  HTTPServer() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello world", "text/plain"); });
    srv_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    srv_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    // The body has 4102 bytes and NEEDLE begins at offset 4096, the first byte past the snippet,
    // so a cut that is off by one shows.
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'a') + "NEEDLE", "text/plain");
    });
    // Plays the request back as text: method, selected headers, then the body. The filter drops
    // headers the client adds for itself, such as Host, which would make the expected text depend
    // on the port.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + "\n";
      for (const auto& [k, v] : req.headers) {
        if (k.rfind("X-", 0) == 0 || k == "Content-Type") out += k + ": " + v + "\n";
      }
      out += "body=" + req.body;
      res.set_content(out, "text/plain");
    };
    srv_.Get("/echo", echo);
    srv_.Post("/echo", echo);
    srv_.Put("/echo", echo);
    // The system picks the port, so parallel test runs do not collide. Binding comes before the
    // thread starts, so port_ is already set when URL is first used.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The thread captures this, so the object has to stay where it was built until the destructor
    // joins.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() before the loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HTTPServer() {
    // stop() makes the listening call return; without it join() would wait forever, and without
    // join() destroying a running thread would terminate the process.
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Name and Type are only filled in for completeness: Verify reads nothing but Config here.
Step HTTPStep(value::Map cfg) { return Step{.Name = "h", .Type = "http", .Config = std::move(cfg)}; }

// Covers how the verdict, message, data and cause fit together for settings that are valid,
// ignored or refused.
TEST(HTTPVerifier, ChecksStatusAndBody) {
  HTTPServer srv;
  HTTPVerifier v;
  // One client serves the whole table; other tests leave it unset to take the per-call path.
  v.Client = httpclient::NewClient({.Timeout = 10s});
  struct Case {
    std::string name;
    value::Map cfg;
    bool success;
    std::string message;
    int status;  // 0: no data
    bool error;  // Result.Error set
  };
  const std::string ok = srv.URL("/ok");
  // Wrong types are not treated alike: a method of 5 counts as absent and falls back to GET,
  // whereas an expect_status of "200" as text is refused. A number with a fraction is cut, so
  // 200.9 becomes 200 and matches. Messages name the URL as configured, so the redirect case shows
  // /moved although the 200 came from /ok.
  const std::vector<Case> cases = {
      {"2xx by default", {{"url", value::Value(ok)}}, true, "http: GET " + ok + " \u2192 200", 200, false},
      {"method lower-case", {{"url", value::Value(srv.URL("/echo"))}, {"method", value::Value("post")}}, true,
       "http: POST " + srv.URL("/echo") + " \u2192 200", 200, false},
      {"method not text counts as absent", {{"url", value::Value(ok)}, {"method", value::Value(int64_t(5))}}, true,
       "http: GET " + ok + " \u2192 200", 200, false},
      {"wanted status differs",
       {{"url", value::Value(ok)}, {"expect_status", value::Value(int64_t(204))}},
       false,
       "http: status 200, want 204",
       200,
       false},
      {"float status truncated", {{"url", value::Value(ok)}, {"expect_status", value::Value(200.9)}}, true,
       "http: GET " + ok + " \u2192 200", 200, false},
      {"not 2xx", {{"url", value::Value(srv.URL("/fail"))}}, false, "http: status 503 is not 2xx", 503, false},
      {"exact non-2xx wanted",
       {{"url", value::Value(srv.URL("/fail"))}, {"expect_status", value::Value(int64_t(503))}},
       true,
       "http: GET " + srv.URL("/fail") + " \u2192 503",
       503,
       false},
      {"redirect followed", {{"url", value::Value(srv.URL("/moved"))}}, true,
       "http: GET " + srv.URL("/moved") + " \u2192 200", 200, false},
      {"body contains", {{"url", value::Value(ok)}, {"expect_body_contains", value::Value("lo wo")}}, true,
       "http: GET " + ok + " \u2192 200", 200, false},
      {"text beyond the snippet is not searched",
       {{"url", value::Value(srv.URL("/big"))}, {"expect_body_contains", value::Value("NEEDLE")}},
       false,
       "http: body does not contain \"NEEDLE\"",
       200,
       false},
      {"no url", {}, false, "http: verification: invalid step config: \"url\" is required", 0, true},
      {"header value not text",
       {{"url", value::Value(ok)}, {"headers", value::Value(value::Map{{"X-A", value::Value(int64_t(1))}})}},
       false,
       "http: verification: invalid step config: \"headers\"[\"X-A\"] must be a string, got int",
       0,
       true},
      {"status not a number",
       {{"url", value::Value(ok)}, {"expect_status", value::Value("200")}},
       false,
       "http: verification: invalid step config: \"expect_status\" must be an integer, got string",
       0,
       true},
  };
  for (const Case& c : cases) {
    Result r = v.Verify(context::Context(), HTTPStep(c.cfg));
    EXPECT_EQ(r.Success, c.success) << c.name << ": " << r.Message;
    EXPECT_EQ(r.Message, c.message) << c.name;
    // Differs from the negation of success: a 503 or a missing text fails with no Error, since the
    // request itself worked.
    EXPECT_EQ(static_cast<bool>(r.Error), c.error) << c.name;
    // Status 0 marks the config failures, which return before a request is sent and so have no
    // data.
    if (c.status == 0) {
      EXPECT_TRUE(r.Data.is_null()) << c.name;
    } else {
      // ASSERT, not EXPECT, because the next lines dereference what find returns.
      ASSERT_TRUE(r.Data.is_map()) << c.name;
      EXPECT_EQ(*r.Data.find("status"), value::Value(int64_t(c.status))) << c.name;
      EXPECT_TRUE(r.Data.find("body_snippet")->is_string()) << c.name;
    }
  }
}

// Header names are rewritten to canonical form while their values and the body pass through
// untouched.
TEST(HTTPVerifier, SendsCanonicalHeadersAndTheBodyAsGiven) {
  HTTPServer srv;
  HTTPVerifier v;  // no client: one is made per call
  Result r = v.Verify(context::Context(),
                      HTTPStep({{"url", value::Value(srv.URL("/echo"))},
                                {"method", value::Value("put")},
                                {"body", value::Value("{\"a\":1}")},
                                {"headers", value::Value(value::Map{{"x-custom-THING", value::Value("v1")},
                                                                    {"X-Other", value::Value("v2")}})}}));
  ASSERT_TRUE(r.Success) << r.Message;
  // The echo route would print a Content-Type line had one been sent, so this exact match also
  // shows that none is added for a body given without it.
  EXPECT_EQ(r.Data.find("body_snippet")->as_string(), "PUT\nX-Custom-Thing: v1\nX-Other: v2\nbody={\"a\":1}");
}

// A body over the cap is cut and still counts as success; only the snippet is shortened.
TEST(HTTPVerifier, SnippetIsTheFirst4096Bytes) {
  HTTPServer srv;
  HTTPVerifier v;
  Result r = v.Verify(context::Context(), HTTPStep({{"url", value::Value(srv.URL("/big"))}}));
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Data.find("body_snippet")->as_string(), std::string(4096, 'a'));
}

// A line break inside a value could otherwise start a header of its own, so such a request has to
// fail before it is sent.
TEST(HTTPVerifier, RefusesHeadersThatCannotBeSentAsWritten) {
  HTTPServer srv;
  HTTPVerifier v;
  // One bad name and two bad values. The length 3 is passed for the last because a plain literal
  // would end at its NUL and leave just "a", a valid value.
  for (value::Map headers : {value::Map{{"Bad Name", value::Value("x")}},
                             value::Map{{"X-A", value::Value("a\r\nX-Injected: 1")}},
                             value::Map{{"X-A", value::Value(std::string("a\0b", 3))}}}) {
    Result r = v.Verify(context::Context(),
                        HTTPStep({{"url", value::Value(srv.URL("/echo"))}, {"headers", value::Value(headers)}}));
    EXPECT_FALSE(r.Success);
    EXPECT_THAT(r.Message, StartsWith("http: build request: "));
    // The sentinel is found through the wrapped error, although the step's message checked above
    // does not repeat its text.
    EXPECT_TRUE(r.Error.Is(ErrInvalidStepConfig)) << r.Error.Message();
    EXPECT_THAT(r.Error.Message(), StartsWith("verification: invalid step config: build request: "));
  }
}

// Covers two ways to get no answer: nothing listening on the port, and a context that has ended.
TEST(HTTPVerifier, TransportFailuresCarryTheirCause) {
  // The test starts no server on this port, so the connection attempt is expected to fail.
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  HTTPVerifier v;
  Result r = v.Verify(context::Context(),
                      HTTPStep({{"url", value::Value("http://127.0.0.1:" + std::to_string(port) + "/")}}));
  EXPECT_FALSE(r.Success);
  EXPECT_THAT(r.Message, StartsWith("http: request failed: Get \"http://127.0.0.1:"));
  ASSERT_TRUE(r.Error);
  // The message is a fixed prefix plus the cause's own text, with nothing lost between them.
  EXPECT_EQ(r.Message, "http: request failed: " + r.Error.Message());
  // An ended context ends the request.
  HTTPServer srv;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the call although the server is up, so the failure can only come from the
  // context.
  cancel();
  r = v.Verify(ctx, HTTPStep({{"url", value::Value(srv.URL("/ok"))}}));
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.Is(context::Canceled)) << r.Error.Message();
}

TEST(HTTPVerifier, PasswordsInTheURLAreNotShown) {
  HTTPServer srv;
  HTTPVerifier v;
  std::string url = srv.URL("/ok");
  url.insert(7, "ops:hunter2@");
  Result r = v.Verify(context::Context(), HTTPStep({{"url", value::Value(url)}}));
  ASSERT_TRUE(r.Success) << r.Message;
  // The user name stays readable and the password alone is masked; the request itself still uses
  // the full URL.
  EXPECT_THAT(r.Message, HasSubstr("ops:***@"));
  EXPECT_THAT(r.Message, Not(HasSubstr("hunter2")));
}

// Runs the default probe against a live health server, with one status for the server as a whole
// and another for a named service.
TEST(GRPCVerifier, AsksTheHealthService) {
  grpchealth::TestServer srv;
  // The empty service name stands for the whole server, which is what a step without "service"
  // asks about.
  srv.SetStatus("", "SERVING");
  srv.SetStatus("api", "NOT_SERVING");
  ASSERT_TRUE(srv.Start());
  const std::string t = srv.Target();
  GRPCVerifier v;  // the standard probe
  struct Case {
    value::Map cfg;
    bool success;
    std::string message;
    std::string status;  // empty: no data
  };
  // A service of 3 is not text and counts as absent, so it gets the server's own SERVING. The
  // unknown service comes back as an RPC error rather than a status name, which is why that case
  // expects no data.
  for (const Case& c : {
           Case{{{"target", value::Value(t)}}, true, "grpc: " + t + " is SERVING", "SERVING"},
           Case{{{"target", value::Value(t)}, {"service", value::Value("api")}}, false,
                "grpc: " + t + "/api is NOT_SERVING, want SERVING", "NOT_SERVING"},
           Case{{{"target", value::Value(t)}, {"service", value::Value(int64_t(3))}}, true,
                "grpc: " + t + " is SERVING", "SERVING"},
           Case{{}, false, "grpc: verification: invalid step config: \"target\" is required", ""},
           Case{{{"target", value::Value(t)}, {"service", value::Value("nope")}}, false,
                "grpc: health check failed: rpc error: code = NotFound desc = unknown service", ""},
       }) {
    Result r = v.Verify(context::Context(), Step{.Name = "g", .Type = "grpc", .Config = c.cfg});
    EXPECT_EQ(r.Success, c.success) << r.Message;
    EXPECT_EQ(r.Message, c.message);
    if (c.status.empty()) {
      EXPECT_TRUE(r.Data.is_null());
    } else {
      EXPECT_EQ(*r.Data.find("serving_status"), value::Value(c.status));
      // NOT_SERVING reaches this line as well: it is a failed check but not an error.
      EXPECT_FALSE(r.Error);
    }
  }
}

// Replaces the probe with one that records its arguments, so no TLS server is needed.
TEST(GRPCVerifier, PassesTheTLSFlagToItsProbe) {
  struct Seen {
    std::string target, service;
    bool tls = false;
  } seen;
  GRPCVerifier v;
  // Captures seen by reference, so each call overwrites what the previous one recorded; the checks
  // below must follow their own Verify.
  v.Check = [&](const context::Context&, const std::string& target, const std::string& service,
                bool tls) -> errors::Result<std::string> {
    seen = {target, service, tls};
    return std::string("SERVING");
  };
  // Only a true boolean turns TLS on: the text "yes" is not converted and counts as false.
  for (auto [tlsValue, want] : {std::pair{value::Value(true), true}, std::pair{value::Value("yes"), false}}) {
    Result r = v.Verify(context::Context(), Step{.Config = {{"target", value::Value("h:1")},
                                                            {"service", value::Value("s")},
                                                            {"tls", tlsValue}}});
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(seen.target, "h:1");
    EXPECT_EQ(seen.service, "s");
    EXPECT_EQ(seen.tls, want);
  }
}

Step CommandStep(value::Map cfg) { return Step{.Name = "c", .Type = "command", .Config = std::move(cfg)}; }

// Builds the list form that "args" requires; a bare string there is refused, as one of the cases
// below shows.
value::Value Strings(std::vector<std::string> items) {
  value::List l;
  for (auto& s : items) l.push_back(value::Value(s));
  return value::Value(std::move(l));
}

// Uses the real runner, so these cases depend on common Unix programs such as sh, env and pwd
// being installed.
TEST(CommandVerifier, ComparesTheExitCode) {
  testsupport::TempDir dir;
  CommandVerifier v;
  v.Runner = std::make_shared<ExecCommandRunner>();
  struct Case {
    std::string name;
    value::Map cfg;
    bool success;
    std::string message;
    int64_t exitCode;  // checked when the message is not a launch failure
    std::string out;
  };
  // The env case prints A=1 and nothing else, which shows the parent's variables are not
  // inherited, and the program is still found although the new environment has no PATH. In the
  // signal case $$ is the shell's own process id, so the shell kills itself and has no exit code
  // to give, hence -1.
  const std::vector<Case> cases = {
      {"false fails", {{"command", value::Value("false")}}, false, "command: exit code 1, want 0", 1, ""},
      {"false expected",
       {{"command", value::Value("false")}, {"expect_exit_code", value::Value(int64_t(1))}},
       true,
       "command: false exited 1",
       1,
       ""},
      {"args and stdout",
       {{"command", value::Value("echo")}, {"args", Strings({"a b", "c"})}},
       true,
       "command: echo exited 0",
       0,
       "a b c\n"},
      {"env replaces everything",
       {{"command", value::Value("env")}, {"env", value::Value(value::Map{{"A", value::Value("1")}})}},
       true,
       "command: env exited 0",
       0,
       "A=1\n"},
      {"working directory",
       {{"command", value::Value("pwd")}, {"working_dir", value::Value(dir.path())}},
       true,
       "command: pwd exited 0",
       0,
       dir.path() + "\n"},
      {"a signal is exit -1",
       {{"command", value::Value("sh")}, {"args", Strings({"-c", "kill -TERM $$"})}},
       false,
       "command: exit code -1, want 0",
       -1,
       ""},
      {"no command", {}, false, "command: verification: invalid step config: \"command\" is required", 0, ""},
      {"args not a list",
       {{"command", value::Value("true")}, {"args", value::Value("-x")}},
       false,
       "command: verification: invalid step config: \"args\" must be a list",
       0,
       ""},
  };
  for (const Case& c : cases) {
    Result r = v.Verify(context::Context(), CommandStep(c.cfg));
    EXPECT_EQ(r.Success, c.success) << c.name << ": " << r.Message;
    EXPECT_EQ(r.Message, c.message) << c.name;
    // Data is a map once the program has run, whatever its exit code. Without one, the only
    // failures in this table are config errors.
    if (r.Data.is_map()) {
      EXPECT_EQ(*r.Data.find("exit_code"), value::Value(c.exitCode)) << c.name;
      EXPECT_EQ(r.Data.find("stdout")->as_string(), c.out) << c.name;
      EXPECT_FALSE(r.Error) << c.name;
    } else {
      EXPECT_TRUE(r.Error.Is(ErrInvalidStepConfig)) << c.name;
    }
  }
}

// Three ways to run nothing: an unknown program, a missing working directory and no runner at all.
TEST(CommandVerifier, LaunchFailures) {
  testsupport::TempDir dir;
  CommandVerifier v;
  v.Runner = std::make_shared<ExecCommandRunner>();
  Result r = v.Verify(context::Context(), CommandStep({{"command", value::Value("no-such-program-zeltra")}}));
  EXPECT_EQ(r.Message,
            "command: launch failed: exec: \"no-such-program-zeltra\": executable file not found in $PATH");
  EXPECT_TRUE(r.Error);
  // The program exists here, so the message has to name the directory change and not the lookup.
  r = v.Verify(context::Context(), CommandStep({{"command", value::Value("true")},
                                                {"working_dir", value::Value(dir.Join("missing"))}}));
  EXPECT_THAT(r.Message, StartsWith("command: launch failed: chdir "));
  CommandVerifier none;
  r = none.Verify(context::Context(), CommandStep({{"command", value::Value("true")}}));
  EXPECT_EQ(r.Message, "command: no runner configured");
  // Compared for equality, not with Is: the bare sentinel is returned with no detail wrapped
  // around it.
  EXPECT_EQ(r.Error, ErrInvalidStepConfig);
}

// The program would sleep for 30 s but its context ends after 20 ms, so the call can return
// quickly only if the program is killed.
TEST(CommandVerifier, TheAttemptLimitKillsTheProgram) {
  CommandVerifier v;
  v.Runner = std::make_shared<ExecCommandRunner>();
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 20ms);
  Result r = v.Verify(ctx, CommandStep({{"command", value::Value("sleep")}, {"args", Strings({"30"})}}));
  cancel();
  EXPECT_FALSE(r.Success);
  // The kill shows as exit code -1, the same as any other signal, and not as a launch failure;
  // data is therefore present.
  EXPECT_EQ(r.Message, "command: exit code -1, want 0");
  EXPECT_EQ(*r.Data.find("exit_code"), value::Value(int64_t(-1)));
}

// The shell writes 10000 bytes to stdout and 5000 to stderr, both over the 4096 limit. Different
// letters show that the streams are kept apart, and exceeding the limit does not fail the step.
TEST(CommandVerifier, OutputSnippetsAreCut) {
  CommandVerifier v;
  v.Runner = std::make_shared<ExecCommandRunner>();
  Result r = v.Verify(context::Context(),
                      CommandStep({{"command", value::Value("sh")},
                                   {"args", Strings({"-c", "head -c 10000 /dev/zero | tr '\\0' o; "
                                                           "head -c 5000 /dev/zero | tr '\\0' e >&2"})}}));
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Data.find("stdout")->as_string(), std::string(4096, 'o'));
  EXPECT_EQ(r.Data.find("stderr")->as_string(), std::string(4096, 'e'));
}

// Looks up each kind and compares it with what the verifier reports, since Register takes the key
// from Type().
TEST(DefaultRegistry, HoldsTheThreeKinds) {
  auto reg = NewDefaultRegistry(std::make_shared<ExecCommandRunner>(), nullptr, nullptr);
  for (std::string kind : {"http", "grpc", "command"}) {
    auto [v, found] = reg->Lookup(kind);
    ASSERT_TRUE(found) << kind;
    EXPECT_EQ(v->Type(), kind);
  }
  // An unregistered kind gives a false flag and no error; the Engine turns that into the
  // unknown-type failure.
  EXPECT_FALSE(reg->Lookup("ftp").second);
}

}  // namespace
}  // namespace zeltra::gitops::verification
