// The api step against a real HTTP server on 127.0.0.1.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/runbook/steps/steps.h"
#include "tests/support/child_process.h"

namespace zeltra::steps {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using runbook::StepContext;
using runbook::StepOutput;
using value::Value;

// A server on a random loopback port, stopped when the test ends. Handlers
// that must hang wait on `release`, which the destructor opens.
class TestServer {
 public:
  TestServer() = default;
  // Binds before the thread starts, so the port is known and URL() usable once this returns. Tests
  // register their handlers first. A failed ASSERT here leaves only this function, not the calling
  // test.
  void Start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv.listen_after_bind(); });
  }
  // The order matters: hanging handlers are released before the server is stopped and its thread
  // joined, otherwise the join could wait out the full minute of the backstop. A server that was
  // never started has no thread to join.
  ~TestServer() {
    {
      // The flag changes under the mutex so that a handler between testing it and going to sleep
      // cannot miss the notification.
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Blocks a handler until the test is over (or a minute, as a backstop).
  void Hang() {
    // Set before the wait, so that another thread can tell a request is in progress while it
    // hangs.
    arrived_ = true;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 60s, [this] { return released_; });
  }
  bool arrived() const { return arrived_; }

  httplib::Server srv;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic because the test thread reads it without taking the mutex.
  std::atomic<bool> arrived_{false};
};

// Keeps the error and the output side by side, so that a test can look at either after the step
// has run.
struct Ran {
  Error err;
  StepOutput out;
};

// Runs the api step once, straight from a new registry and without a runbook around it. The
// context passed in therefore bounds this single attempt.
Ran Api(value::Map cfg, const context::Context& ctx = context::Context()) {
  auto reg = runbook::NewRegistry();
  EXPECT_FALSE(RegisterAll(*reg, {}));
  StepContext sc;
  sc.Config = std::move(cfg);
  Ran r;
  r.err = reg->Lookup("api")->Execute(ctx, sc, &r.out);
  return r;
}

// Probes the limit of 1 MiB (1048576 bytes) from both sides. A body of exactly that size is
// complete, one byte more is cut to the limit and flagged, and 8 MiB behaves the same way. Being
// cut is not a failure: the step still succeeds with status 200.
TEST(ApiHTTP, BodyLimitBoundary) {
  TestServer s;
  const size_t kMiB = 1 << 20;
  s.srv.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMiB, 'a'), "text/plain");
  });
  s.srv.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMiB + 1, 'b'), "text/plain");
  });
  s.srv.Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(8 * kMiB, 'c'), "text/plain");
  });
  s.Start();
  struct Case {
    std::string path;
    size_t want_len;
    bool truncated;
  };
  for (const Case& c : {Case{"/exact", kMiB, false}, Case{"/over", kMiB, true}, Case{"/huge", kMiB, true}}) {
    SCOPED_TRACE(c.path);
    Ran r = Api({{"url", Value(s.URL(c.path))}, {"expect_status", Value(200)}});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out.Outputs->at("body").as_string().size(), c.want_len);
    EXPECT_EQ(r.out.Outputs->at("body_truncated"), Value(c.truncated));
    EXPECT_EQ(r.out.Outputs->at("status"), Value(200));
  }
}

// /hop/N redirects to /hop/N-1 until 0 answers, so the number in the path is the number of
// redirects the client has to follow.
TEST(ApiHTTP, RedirectLimit) {
  TestServer s;
  s.srv.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
      return;
    }
    res.set_redirect("/hop/" + std::to_string(n - 1), 302);
  });
  s.Start();
  // Exactly ten redirects are still allowed.
  Ran r = Api({{"url", Value(s.URL("/hop/10"))}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out.Outputs->at("body"), Value("landed"));
  // The eleventh redirect is refused when /hop/1 answers, so the message names /hop/0, the address
  // that was not requested any more.
  r = Api({{"url", Value(s.URL("/hop/11"))}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "steps: api request: Get \"" + s.URL("/hop/0") + "\": stopped after 10 redirects");
}

// Records method, path and body of every request, so that both hops of each redirect can be
// compared in order.
TEST(ApiHTTP, SeeOtherTurnsPostIntoGetAndTemporaryKeepsIt) {
  TestServer s;
  std::mutex mu;
  std::vector<std::string> seen;
  // Handlers run on the server's threads, hence the lock. Each one records before it answers, so
  // the entry exists by the time the step returns.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(req.method + " " + req.path + " body=" + req.body);
  };
  s.srv.Post("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/target", 303);
  });
  s.srv.Put("/temporary", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/target", 307);
  });
  s.srv.Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("got", "text/plain");
  });
  s.srv.Put("/target", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 204;
  });
  s.Start();
  // The method is given in lower case, yet the server must see "POST".
  Ran r = Api({{"url", Value(s.URL("/see-other"))}, {"method", Value("post")}, {"body", Value("payload")}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out.Outputs->at("body"), Value("got"));
  r = Api({{"url", Value(s.URL("/temporary"))}, {"method", Value("PUT")}, {"body", Value("again")}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out.Outputs->at("status"), Value(204));
  // After the 303 the target gets a GET with an empty body; after the 307 it gets the same PUT
  // with the body "again".
  EXPECT_THAT(seen, ::testing::ElementsAre("POST /see-other body=payload", "GET /target body=",
                                           "PUT /temporary body=again", "PUT /target body=again"));
}

TEST(ApiHTTP, HeadAndCanonicalHeaders) {
  TestServer s;
  std::string method, custom, accept, ctype;
  // Both start as true, so the checks for false below also fail if the handler was never reached.
  bool has_ctype = true, has_accept = true;
  s.srv.Get("/h", [&](const httplib::Request&, httplib::Response& res) { res.set_content("body!", "text/plain"); });
  s.srv.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    for (const auto& [k, v] : req.headers) {
      // The loop compares the exact spelling, which the library's own lookup would hide because it
      // ignores case. "x-TRACE-id" goes in and "X-Trace-Id" has to arrive.
      if (k == "X-Trace-Id") custom = v;  // the name as it went over the wire
    }
    has_ctype = req.has_header("Content-Type");
    has_accept = req.has_header("Accept");
    res.set_content(req.body, "text/plain");
  });
  // The library answers HEAD through the Get handlers, so the method is noted ahead of routing.
  // Returning Unhandled lets the normal handler run afterwards.
  s.srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.method == "HEAD") method = "HEAD";
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Start();
  Ran r = Api({{"url", Value(s.URL("/h"))}, {"method", Value("head")}, {"expect_status", Value(200)}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(method, "HEAD");
  EXPECT_EQ(r.out.Outputs->at("body"), Value(""));

  r = Api({{"url", Value(s.URL("/echo"))},
           {"method", Value("POST")},
           {"body", Value("{\"a\":1}")},
           {"headers", Value(value::Map{{"x-TRACE-id", Value("abc")}})}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(custom, "abc");
  EXPECT_FALSE(has_ctype) << "no content type is added";
  EXPECT_FALSE(has_accept);
  EXPECT_EQ(r.out.Outputs->at("body"), Value("{\"a\":1}"));
}

TEST(ApiHTTP, CredentialsStayOnTheFirstHost) {
  TestServer other;
  // An absent header reads as an empty string, so "unset" tells a handler that never ran from a
  // header that was not sent.
  std::string auth_seen = "unset", cookie_seen = "unset", custom_seen;
  other.srv.Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    auth_seen = req.get_header_value("Authorization");
    cookie_seen = req.get_header_value("Cookie");
    custom_seen = req.get_header_value("X-Keep");
    res.set_content("ok", "text/plain");
  });
  // Started first because the redirect sent by the other server needs this one's port.
  other.Start();
  TestServer first;
  std::string first_auth;
  first.srv.Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    first_auth = req.get_header_value("Authorization");
    res.set_redirect(other.URL("/land"), 302);
  });
  first.Start();
  Ran r = Api({{"url", Value(first.URL("/start"))},
               {"headers", Value(value::Map{{"authorization", Value("Bearer t0ken")},
                                            {"cookie", Value("s=1")},
                                            {"x-keep", Value("yes")}})}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(first_auth, "Bearer t0ken");
  EXPECT_EQ(auth_seen, "");
  EXPECT_EQ(cookie_seen, "");
  EXPECT_EQ(custom_seen, "yes");
}

// The scheme is checked on the first URL and again on a redirect target. Both file cases expect
// the same message, which after the redirect names the target and not the URL the step was given.
TEST(ApiHTTP, OnlyHttpAndHttps) {
  TestServer s;
  s.srv.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  s.Start();
  Ran r = Api({{"url", Value("file:///etc/passwd")}});
  EXPECT_EQ(r.err.Message(), "steps: api request: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  r = Api({{"url", Value(s.URL("/to-file"))}});
  EXPECT_EQ(r.err.Message(), "steps: api request: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  r = Api({{"url", Value("gopher://127.0.0.1:1/")}});
  EXPECT_THAT(r.err.Message(), HasSubstr("unsupported protocol scheme \"gopher\""));
}

TEST(ApiHTTP, AttemptTimeoutEndsTheRequest) {
  TestServer s;
  s.srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    s.Hang();
    res.set_content("late", "text/plain");
  });
  s.Start();
  // The handler hangs far longer than 200 ms, so only the deadline can end this request. The error
  // must still match DeadlineExceeded through the text wrapped around it.
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 200ms);
  Ran r = Api({{"url", Value(s.URL("/slow"))}}, ctx);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(context::DeadlineExceeded));
  EXPECT_EQ(r.err.Message(), "steps: api request: Get \"" + s.URL("/slow") + "\": context deadline exceeded");
}

TEST(ApiHTTP, CancellationEndsTheRequest) {
  TestServer s;
  s.srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    s.Hang();
    res.set_content("late", "text/plain");
  });
  s.Start();
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Waits until the handler has been entered, so that the cancellation hits a request in flight
  // and not one yet to be sent. The cancel function is copied into the lambda because a structured
  // binding cannot simply be captured before C++20.
  std::thread canceller([&, c = cancel] {
    while (!s.arrived()) std::this_thread::sleep_for(5ms);
    c();
  });
  Ran r = Api({{"url", Value(s.URL("/slow"))}}, ctx);
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(context::Canceled));
  EXPECT_THAT(r.err.Message(), StartsWith("steps: api request: Get "));
}

TEST(ApiHTTP, ConnectionRefusedIsATransportError) {
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Ran r = Api({{"url", Value(url)}});
  ASSERT_TRUE(r.err);
  // Only the prefix is compared, since the rest is the transport's own wording.
  EXPECT_THAT(r.err.Message(), StartsWith("steps: api request: Get \"" + url + "\": "));
}

}  // namespace
}  // namespace zeltra::steps
