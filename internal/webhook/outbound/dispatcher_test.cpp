// Deliveries to a receiver on 127.0.0.1 that checks each signature against
// the raw body it got.
#include "internal/webhook/outbound/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/webhook/outbound/testing/receiver.h"

namespace zeltra::webhook::outbound {
namespace {

using namespace std::chrono_literals;
using outbound::testing::Received;
using outbound::testing::Receiver;
using outbound::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kBody =
    R"({"event":"webhook.test","subscription":"s-1","emitted_at":"2025-01-02T03:04:05.5Z"})";

Subscription Sub(const std::string& url, const std::string& secret = "") {
  Subscription s;
  s.ID = "s-1";
  s.URL = url;
  s.Secret = secret;
  s.TimeoutSec = 5;
  return s;
}

// A dispatcher with a client of its own, whose connections close with it
// (the shared default client would keep them open past the receiver).
HTTPDispatcher Dispatcher(std::chrono::nanoseconds defaultTimeout = {}) {
  HTTPDispatcher d;
  d.HTTPClient = httpclient::NewClient();
  d.DefaultTimeout = defaultTimeout;
  return d;
}

TEST(Sign, HexHmacOfTheBodyAsSent) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_NE(Sign("k", "{\"a\":1}"), Sign("k", "{\"a\":1} "));
}

// The fixed headers win over custom ones of the same name, whatever their
// letter case; other custom headers arrive under their canonical names.
TEST(Deliver, HeadersAndSignature) {
  struct Case {
    std::string name;
    std::string secret;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> want;  // lower-case name -> value; "" means absent
  };
  const Case cases[] = {
      {"signed, with custom headers",
       "s3cret",
       {{"x-team-TOKEN", "abc"},
        {"content-type", "text/plain"},
        {"X-ZELTRANE-DELIVERY", "forged"},
        {"x-zeltrane-signature", "sha256=forged"}},
       {{"x-team-token", "abc"}, {"content-type", "application/json"}, {"x-zeltrane-delivery", "d-1"}}},
      {"unsigned",
       "",
       {},
       {{"content-type", "application/json"}, {"x-zeltrane-delivery", "d-1"}, {"x-zeltrane-signature", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx(c.secret);
    ASSERT_TRUE(rx.Start());
    Subscription sub = Sub(rx.URL(), c.secret);
    sub.Headers = c.headers;
    HTTPDispatcher d = Dispatcher();
    DeliverResult r = d.Deliver(context::Context(), sub, kBody, "d-1");
    EXPECT_EQ(r.StatusCode, 204);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    auto got = rx.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Method, "POST");
    EXPECT_EQ(got[0].Path, "/hook");
    EXPECT_EQ(got[0].Body, kBody);
    for (const auto& [name, value] : c.want) EXPECT_EQ(got[0].Header(name), value) << name;
    EXPECT_EQ(got[0].SignatureValid, !c.secret.empty());
    if (!c.secret.empty()) {
      EXPECT_THAT(got[0].Header("x-zeltrane-signature"), StartsWith("sha256="));
    }
  }
}

// One exchange per call: an error answer is reported, never retried, with
// the start of its body exactly as it came.
TEST(Deliver, AnswersAndTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // "" means success
  };
  const std::string big(5000, 'e');
  std::string numbered;
  for (int i = 0; numbered.size() < 3000; ++i) numbered += std::to_string(i) + ",";
  const Case cases[] = {
      {200, "ok", ""},
      {204, "", ""},
      {202, std::string(200000, 'a'), ""},
      {500, "boom", "dispatcher: http 500: boom"},
      {500, big, "dispatcher: http 500: " + big.substr(0, 1024)},
      {404, numbered, "dispatcher: http 404: " + numbered.substr(0, 1024)},
      {400, std::string(1024, 'x'), "dispatcher: http 400: " + std::string(1024, 'x')},
      {503, "  keep my blanks \n", "dispatcher: http 503:   keep my blanks \n"},
      {302, "", "dispatcher: http 302: "},  // a redirect without Location is the answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Receiver rx("k");
    rx.OnRequest([&](const Received&) { return Reply{c.status, c.body}; });
    ASSERT_TRUE(rx.Start());
    HTTPDispatcher d = Dispatcher();
    DeliverResult r = d.Deliver(context::Context(), Sub(rx.URL(), "k"), kBody, "d-1");
    EXPECT_EQ(r.StatusCode, c.status);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.Message(), c.wantErr);
    }
    EXPECT_EQ(rx.Count(), 1u);
  }
}

TEST(Deliver, TimeLimitChoice) {
  struct Case {
    int64_t timeoutSec;
    std::chrono::nanoseconds defaultTimeout;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {0, 0s, 10s}, {-1, -5s, 10s}, {3, 0s, 3s}, {3, 7s, 3s}, {0, 7s, 7s}, {-2, 250ms, 250ms},
  };
  for (const Case& c : cases) {
    HTTPDispatcher d;
    d.DefaultTimeout = c.defaultTimeout;
    Subscription s;
    s.TimeoutSec = c.timeoutSec;
    EXPECT_EQ(d.TimeLimit(s), c.want) << c.timeoutSec;
  }
  // Seconds beyond what the clock holds are capped, never wrapped.
  Subscription huge;
  huge.TimeoutSec = INT64_MAX;
  EXPECT_GT(HTTPDispatcher().TimeLimit(huge), 24h * 365 * 50);
}

// A receiver that never answers costs the time limit, no more: the
// subscription's own, or the dispatcher's default when it has none.
TEST(Deliver, NoAnswerWithinTheLimit) {
  outbound::testing::SilentPort silent;
  ASSERT_GT(silent.Port(), 0);
  struct Case {
    int64_t timeoutSec;
    std::chrono::nanoseconds defaultTimeout;
  };
  for (const Case& c : {Case{1, 0s}, Case{0, 300ms}}) {
    SCOPED_TRACE(c.timeoutSec);
    HTTPDispatcher d = Dispatcher(c.defaultTimeout);
    Subscription sub = Sub(silent.URL(), "k");
    sub.TimeoutSec = c.timeoutSec;
    DeliverResult r = d.Deliver(context::Context(), sub, kBody, "d-1");
    EXPECT_EQ(r.StatusCode, 0);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err.Is(context::DeadlineExceeded)) << r.Err.Message();
    EXPECT_THAT(r.Err.Message(), StartsWith("Post \"" + silent.URL() + "\": "));
  }
}

// Requests that cannot go out as written never reach the receiver.
TEST(Deliver, RefusedBeforeSending) {
  Receiver rx("k");
  ASSERT_TRUE(rx.Start());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"unparsable url", "http://[::1", {}, "dispatcher: build request: parse \"http://[::1\": "},
      {"header name with a blank",
       rx.URL(),
       {{"x bad", "1"}},
       "dispatcher: build request: invalid header field name \"X bad\""},
      {"header value with CR LF",
       rx.URL(),
       {{"x-a", "1\r\nX-Injected: yes"}},
       "dispatcher: build request: invalid header field value for \"X-A\""},
      {"header value with NUL",
       rx.URL(),
       {{"x-a", std::string("1\0", 2)}},
       "dispatcher: build request: invalid header field value for \"X-A\""},
      {"a second body length",
       rx.URL(),
       {{"content-length", "2"}},
       "dispatcher: build request: header \"Content-Length\" is set by the client"},
      {"chunked framing",
       rx.URL(),
       {{"Transfer-Encoding", "chunked"}},
       "dispatcher: build request: header \"Transfer-Encoding\" is set by the client"},
      {"another scheme", "ftp://127.0.0.1/x", {}, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscription sub = Sub(c.url, "k");
    sub.Headers = c.headers;
    DeliverResult r = Dispatcher().Deliver(context::Context(), sub, kBody, "d-1");
    EXPECT_EQ(r.StatusCode, 0);
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err.Message(), StartsWith(c.wantPrefix));
  }
  EXPECT_EQ(rx.Count(), 0u);

  // Nobody listening: no answer, status 0.
  int closedPort = 0;
  {
    Receiver gone;
    ASSERT_TRUE(gone.Start());
    closedPort = gone.Port();
  }
  DeliverResult r = Dispatcher().Deliver(context::Context(),
                                         Sub("http://127.0.0.1:" + std::to_string(closedPort) + "/hook"), kBody, "d-1");
  EXPECT_EQ(r.StatusCode, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.Message(), StartsWith("Post \"http://127.0.0.1:" + std::to_string(closedPort)));
}

// A redirect is the answer, never followed: a 301, 302 or 303 would turn
// the delivery into a body-less GET that a receiver may answer with a
// success; a 307 or 308 would carry the signed body, its signature and the
// custom headers to another host. Nothing reaches the place the answer
// points to, wherever that is, and the delivery fails with its status.
TEST(Deliver, RedirectsAreNotFollowed) {
  Receiver elsewhere("k");
  ASSERT_TRUE(elsewhere.Start());
  struct Case {
    int status;
    std::string location;
  };
  const Case cases[] = {
      {301, elsewhere.URL("/moved")}, {302, elsewhere.URL("/moved")}, {303, elsewhere.URL("/moved")},
      {307, elsewhere.URL("/moved")}, {308, elsewhere.URL("/moved")}, {302, "/same-host"},
      {307, "ftp://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    Receiver rx("k");
    rx.OnRequest([&](const Received& r) {
      if (r.Path == "/hook") return Reply{c.status, "moved", c.location};
      return Reply{200, "reached"};
    });
    ASSERT_TRUE(rx.Start());
    Subscription sub = Sub(rx.URL(), "k");
    sub.Headers = {{"X-Team-Token", "abc"}};
    DeliverResult r = Dispatcher().Deliver(context::Context(), sub, kBody, "d-1");
    EXPECT_EQ(r.StatusCode, c.status);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), "dispatcher: http " + std::to_string(c.status) + ": moved");
    auto got = rx.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Method, "POST");
    EXPECT_TRUE(got[0].SignatureValid);
  }
  EXPECT_EQ(elsewhere.Count(), 0u);
}

// A success's body is read to its end, so one connection carries delivery
// after delivery.
TEST(Deliver, KeepsTheConnectionForTheNextDelivery) {
  Receiver rx("k");
  rx.OnRequest([](const Received&) { return Reply{200, std::string(100000, 'b')}; });
  ASSERT_TRUE(rx.Start());
  HTTPDispatcher d = Dispatcher();
  for (int i = 0; i < 3; ++i) {
    DeliverResult r = d.Deliver(context::Context(), Sub(rx.URL(), "k"), kBody, "d-" + std::to_string(i));
    ASSERT_EQ(r.StatusCode, 200);
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  std::set<int> ports;
  std::set<std::string> ids;
  for (const Received& r : rx.Requests()) {
    ports.insert(r.RemotePort);
    ids.insert(r.Header("x-zeltrane-delivery"));
    EXPECT_TRUE(r.SignatureValid);
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(ids, (std::set<std::string>{"d-0", "d-1", "d-2"}));
}

}  // namespace
}  // namespace zeltra::webhook::outbound
