#include "pkg/natsconn/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/natsconn/memory.h"
#include "tests/support/nats_server.h"

namespace zeltra::natsconn {
namespace {

using namespace std::chrono_literals;

TEST(RedactURL, CredentialsOfEveryServerAreHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://bob:s3cret@127.0.0.1:4222", "nats://bob:***@127.0.0.1:4222"},
      {"nats://t0ken@host", "nats://***@host"},
      {"tls://a:b@h1:1,nats://h2:2,nats://tok@h3", "tls://a:***@h1:1,nats://h2:2,nats://***@h3"},
      {"bob:pw@host:4222", "bob:***@host:4222"},
      {"nats://h/path@x", "nats://h/path@x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(SubjectMatches, Wildcards) {
  struct Case {
    std::string pattern, subject;
    bool match;
  };
  const Case cases[] = {
      {"a.b", "a.b", true},
      {"a.b", "a.b.c", false},
      {"a.b.c", "a.b", false},
      {"a.*", "a.b", true},
      {"a.*", "a.b.c", false},
      {"a.*.c", "a.x.c", true},
      {"a.>", "a.b.c", true},
      {"a.>", "a", false},
      {">", "a", true},
      {"zeltra.d.files.request.*", "zeltra.d.files.request.get", true},
      {"zeltra.d.files.request.*", "zeltra.d.files.response.get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectMatches(c.pattern, c.subject), c.match) << c.pattern << " " << c.subject;
}

// The same behaviour is asked of the real client and of the in-process
// broker the unit tests use.
class ConnTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      broker_ = std::make_unique<MemoryBroker>(int64_t{2} << 20);
      return;
    }
    if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ =
        std::make_unique<testsupport::NatsServer>(testsupport::NatsServer::Options{.max_payload = int64_t{2} << 20});
    Error err = server_->Start();
    ASSERT_FALSE(err) << err.Message();
  }

  std::unique_ptr<Conn> Dial() {
    if (broker_) return broker_->Connect();
    auto c = Connect(server_->URL());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::unique_ptr<MemoryBroker> broker_;
  std::unique_ptr<testsupport::NatsServer> server_;
};

// Collects what a handler saw.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, Headers>> got;

  Handler handler() {
    return [this](const Message& m) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(std::string(m.subject), std::string(m.data), *m.headers);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

TEST_P(ConnTest, PublishesWithAndWithoutHeadersToMatchingSubscribers) {
  auto pub = Dial();
  auto sub = Dial();
  ASSERT_TRUE(pub && sub);
  Inbox inbox;
  auto s = sub->Subscribe("t.*.x", inbox.handler());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE(sub->Flush(5s));
  ASSERT_FALSE(pub->Publish("t.a.x", "plain"));
  ASSERT_FALSE(pub->Publish("t.b.y", "not for us"));
  ASSERT_FALSE(pub->Publish("t.b.x", "with", {{"Zeltra-Request-Id", "r1"}, {"Zeltra-Principal-Role", "none"}}));
  ASSERT_FALSE(pub->Flush(5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  std::lock_guard<std::mutex> lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 2u);
  EXPECT_EQ(std::get<0>(inbox.got[0]), "t.a.x");
  EXPECT_EQ(std::get<1>(inbox.got[0]), "plain");
  EXPECT_TRUE(std::get<2>(inbox.got[0]).empty());
  EXPECT_EQ(std::get<1>(inbox.got[1]), "with");
  Headers h = std::get<2>(inbox.got[1]);
  std::sort(h.begin(), h.end());
  EXPECT_EQ(h, (Headers{{"Zeltra-Principal-Role", "none"}, {"Zeltra-Request-Id", "r1"}}));
}

// A handler that runs out of memory loses its message, not the process,
// and the messages after it still come.
TEST_P(ConnTest, AHandlerThatThrowsLosesOnlyItsMessage) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  Inbox inbox;
  auto record = inbox.handler();
  auto s = conn->Subscribe("t", [&record](const Message& m) {
    if (m.data == "no memory") throw std::bad_alloc();
    if (m.data == "failing library") throw std::runtime_error("x");
    record(m);
  });
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(conn->Flush(5s));
  for (const char* data : {"no memory", "first", "failing library", "second"}) ASSERT_FALSE(conn->Publish("t", data));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  std::lock_guard<std::mutex> lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 2u);
  EXPECT_EQ(std::get<1>(inbox.got[0]), "first");
  EXPECT_EQ(std::get<1>(inbox.got[1]), "second");
}

TEST_P(ConnTest, UnsubscribeWaitsForARunningHandlerAndStopsDelivery) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::atomic<int> calls{0};
  std::atomic<bool> in_handler{false}, after_unsubscribe{false}, late_call{false};
  auto s = conn->Subscribe("slow", [&](const Message&) {
    in_handler = true;
    ++calls;
    std::this_thread::sleep_for(200ms);
    if (after_unsubscribe) late_call = true;
  });
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(conn->Flush(5s));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(conn->Publish("slow", "x"));
  ASSERT_FALSE(conn->Flush(5s));
  while (!in_handler) std::this_thread::sleep_for(1ms);
  (*s)->Unsubscribe();
  after_unsubscribe = true;
  int seen = calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, seen) << "handler called after Unsubscribe returned";
  EXPECT_FALSE(late_call);
  (*s)->Unsubscribe();  // a second call does nothing
}

TEST_P(ConnTest, UnsubscribeFromItsOwnHandler) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::atomic<int> calls{0};
  std::unique_ptr<Subscription> sub;
  std::mutex mu;
  auto s = conn->Subscribe("once", [&](const Message&) {
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    if (sub) sub->Unsubscribe();
  });
  ASSERT_TRUE(s.ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    sub = std::move(*s);
  }
  ASSERT_FALSE(conn->Flush(5s));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(conn->Publish("once", "x"));
  ASSERT_FALSE(conn->Flush(5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, 1);
  std::lock_guard<std::mutex> lock(mu);
  sub.reset();
}

TEST_P(ConnTest, MaxPayloadIsReportedAndEnforced) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->MaxPayload(), int64_t{2} << 20);
  EXPECT_FALSE(conn->Publish("big", std::string(size_t{2} << 20, 'x')));
  EXPECT_EQ(conn->Publish("big", std::string((size_t{2} << 20) + 1, 'x')).Message(), "nats: maximum payload exceeded");
  conn->Close();
  EXPECT_EQ(conn->Publish("x", "y").Message(), "nats: connection closed");
}

// Subscriptions come and go while large messages for them keep arriving:
// one removed while a message for it is being read must not bring the
// process down, and its handler is not called once Unsubscribe returned.
TEST_P(ConnTest, UnsubscribeWhileMessagesStreamIn) {
  auto pub = Dial();
  auto conn = Dial();
  ASSERT_TRUE(pub && conn);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string big(size_t{1} << 20, 'm');
    while (!stop && !pub->Publish("flood", big)) {
    }
  });
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    bool unsubscribed = false, late = false;
  };
  std::vector<std::shared_ptr<Count>> counts;
  for (int i = 0; i < 200; ++i) {
    auto count = counts.emplace_back(std::make_shared<Count>());
    auto s = conn->Subscribe("flood", [count](const Message&) {
      std::lock_guard<std::mutex> lock(count->mu);
      if (count->unsubscribed) count->late = true;
      ++count->got;
      count->cv.notify_all();
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    {
      std::unique_lock<std::mutex> lock(count->mu);
      ASSERT_TRUE(count->cv.wait_for(lock, 10s, [&] { return count->got > 0; })) << "subscription " << i;
    }
    (*s)->Unsubscribe();
    std::lock_guard<std::mutex> lock(count->mu);
    count->unsubscribed = true;
  }
  stop = true;
  flood.join();
  ASSERT_FALSE(conn->Flush(10s));
  for (const auto& c : counts) {
    std::lock_guard<std::mutex> lock(c->mu);
    EXPECT_FALSE(c->late);
  }
}

INSTANTIATE_TEST_SUITE_P(Impl, ConnTest, testing::Values("nats", "memory"),
                         [](const auto& info) { return info.param; });

TEST(Connect, RefusedConnectionIsAnError) {
  int port = testsupport::FreePort();
  auto c = Connect("nats://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "nats: no server available for connection");
  ASSERT_NE(c.error().As<Status>(), nullptr);
}

TEST(Connect, DefaultServerAllowsOneMegabyte) {
  if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NatsServer server;
  ASSERT_FALSE(server.Start());
  auto c = Connect(server.URL());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->MaxPayload(), 1048576);
  EXPECT_EQ((*c)->ConnectedURL(), server.URL());
}

}  // namespace
}  // namespace zeltra::natsconn
