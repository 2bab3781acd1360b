// The HTTP server around the handler: listening addresses, connections
// that send nothing, graceful shutdown, and publishing from an address
// that is not a loopback one.
#include "pkg/module/registry/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/module/registry/server/test_fixture.h"
#include "pkg/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace zeltra::module::registry::server {
namespace {

using namespace testing;

std::shared_ptr<Handler> NewTestHandler(const std::string& root) {
  auto fs = ::zeltra::registry::storage::NewFilesystem(root);
  EXPECT_TRUE(fs.ok());
  return NewHandlerWithLimit(std::make_shared<Registry>(std::shared_ptr<::zeltra::registry::storage::Filesystem>(std::move(*fs))), 0);
}

TEST(Server, ListenAddresses) {
  testsupport::TempDir tmp;
  auto handler = NewTestHandler(tmp.Join("data"));
  Server busy(handler);
  ASSERT_FALSE(busy.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(busy.Port());
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
      {":65536", "listen tcp :65536: address :65536: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1", "listen tcp [::1: address [::1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s(handler);
    EXPECT_EQ(s.Listen(c.addr).Message(), c.error);
  }
  // A name, and every interface.
  for (const char* addr : {"localhost:0", ":0"}) {
    SCOPED_TRACE(addr);
    Server s(handler);
    ASSERT_FALSE(s.Listen(addr));
    s.Start(nullptr);
    Conn c(s.Port());
    EXPECT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadUntil("")), 404);
    EXPECT_FALSE(s.Shutdown(std::chrono::seconds(10)));
  }
}

// Connections that go quiet are closed, and meanwhile other clients are
// served.
TEST(Server, SilentClientsAreDisconnected) {
  Fixture f({}, {.ReadTimeout = std::chrono::seconds(1), .IdleTimeout = std::chrono::seconds(1), .Workers = 2});
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"sends nothing", ""},
      {"stops inside the request line", "GET /acme/x/@v/li"},
      {"stops inside the headers", "GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n"},
      {"stops inside a body", "POST /publish HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipartType +
                                  "\r\nContent-Length: 100\r\n\r\n--" + kBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn quiet1(f.srv->Port()), quiet2(f.srv->Port());
    ASSERT_TRUE(quiet1.connected() && quiet2.connected());
    ASSERT_TRUE(quiet1.Send(c.sent));
    ASSERT_TRUE(quiet2.Send(c.sent));
    // Both workers are held; the server still accepts, and answers once
    // the silent ones are let go.
    Conn other(f.srv->Port());
    ASSERT_TRUE(other.Send("GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    quiet1.ReadUntil("", &closed);
    EXPECT_TRUE(closed) << "the connection was not closed by the server";
    quiet2.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(other.ReadUntil("")), 404);
  }
}

// A body the server refuses is never read as a request, and an answer that
// closes the connection is the last thing on it.
TEST(Server, RefusedBodyIsNeverTakenForARequest) {
  Fixture f({.MaxUpload = 1000, .PublishToken = "s3cret"});
  const std::string hidden = "GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string publish = "POST /publish HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipartType + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
    bool together;  // the body follows the head at once, else only after the answer
  };
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  const Case cases[] = {
      {"POST on a read path", "POST /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n" + length, 405, false},
      {"POST on a read path, all at once", "POST /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n" + length, 405, true},
      {"other method with a body", "PUT /publish HTTP/1.1\r\nHost: x\r\n" + length, 405, false},
      {"publish over the limit, asking first",
       publish + "Authorization: Bearer s3cret\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 400, false},
      {"publish without the token, asking first", publish + "Expect: 100-continue\r\nContent-Length: 500\r\n\r\n", 401,
       false},
      {"publish without the token", publish + length, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(f.srv->Port());
    ASSERT_TRUE(conn.connected());
    if (c.together) {
      conn.Send(c.head + hidden);
    } else {
      ASSERT_TRUE(conn.Send(c.head));
      ASSERT_EQ(StatusOf(conn.ReadUntil("\r\n\r\n")), c.status);
      conn.Send(hidden);  // may fail once the server has closed
    }
    bool closed = false;
    std::string got = conn.ReadUntil("", &closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_EQ(StatusOf(got), c.status) << got;
    EXPECT_EQ(CountResponses(got), 1) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
}

// Requests follow each other on one connection, sent one by one or all at
// once.
TEST(Server, KeepAlive) {
  Fixture f;
  const std::string m = ManifestText("acme/hello", "1.0.0");
  const std::string body = PublishBody(m, Package(m));
  const std::string list = "GET /acme/hello/@v/list HTTP/1.1\r\nHost: x\r\n\r\n";
  Conn c(f.srv->Port());
  ASSERT_TRUE(c.Send("POST /publish HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipartType +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string got = c.ReadUntil("HTTP/1.1 201 Created\r\n");
  ASSERT_EQ(StatusOf(got), 201) << got;
  ASSERT_TRUE(c.Send(list));
  got = c.ReadUntil("1.0.0\n");
  EXPECT_EQ(CountResponses(got), 2) << got;
  ASSERT_TRUE(c.Send(list + "HEAD /acme/hello/@v/1.0.0.mod HTTP/1.1\r\nHost: x\r\n\r\n" + list +
                     "GET /acme/hello/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  got = c.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(CountResponses(got), 6) << got;
  EXPECT_EQ(got.find("Connection: close"), got.rfind("Connection: close")) << "only the last answer closes";
}

// Clients that send their requests a line at a time, and never finish,
// hold no worker: others are answered meanwhile, and each slow one is let
// go once its time for the request head is over.
TEST(Server, SlowClientsDoNotHoldTheServer) {
  Fixture f({}, {.ReadTimeout = std::chrono::seconds(60), .Workers = 4});
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(f.srv->Port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n"));
  }
  for (int probe = 0; probe < 5; ++probe) {
    SCOPED_TRACE(probe);
    for (auto& s : slow) s->Send("X-Slow-" + std::to_string(probe) + ": a\r\n");
    Conn other(f.srv->Port());
    ASSERT_TRUE(other.Send("GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(StatusOf(other.ReadUntil("")), 404);
  }
}

// The time for a request's head, and for its body, counts from its start:
// a client that keeps sending a little is closed all the same.
TEST(Server, TricklingClientsAreCutOff) {
  Fixture f({}, {.ReadTimeout = std::chrono::seconds(1), .BodyTimeout = std::chrono::seconds(1)});
  struct Case {
    const char* what;
    std::string start;
    std::string drip;
    int status;  // the answer before the close, 0 for none
  };
  const Case cases[] = {
      {"head", "GET /acme/x/@v/list HTTP/1.1\r\nHost: x\r\n", "X-Drip: a\r\n", 0},
      {"body",
       "POST /publish HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipartType + "\r\nContent-Length: 100000\r\n\r\n",
       "xxxxxxxxxx", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(f.srv->Port());
    ASSERT_TRUE(conn.Send(c.start));
    // A drop every 100 ms, well within any single wait, for at most 30 s.
    bool cut = false;
    for (int i = 0; i < 300 && !cut; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cut = !conn.Send(c.drip) || conn.Peek();
    }
    EXPECT_TRUE(cut) << "the server kept reading";
    bool closed = false;
    std::string got = conn.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(got), c.status) << got;
  }
}

// Shutdown lets a request that is under way finish, then stops; a request
// that does not finish in time is left behind with an error.
TEST(Server, GracefulShutdown) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "finishes in time" : "takes too long");
    Fixture f;
    const std::string m = ManifestText("acme/hello", "1.0.0");
    const std::string body = PublishBody(m, Package(m));
    Conn c(f.srv->Port());
    ASSERT_TRUE(c.Send("POST /publish HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: " + kMultipartType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // Once the server said "continue", the request is being served.
    ASSERT_EQ(StatusOf(c.ReadUntil("\r\n\r\n")), 100);
    auto shutdown = std::async(std::launch::async, [&] {
      return f.srv->Shutdown(in_time ? std::chrono::seconds(30) : std::chrono::milliseconds(300));
    });
    if (in_time) {
      // Give the shutdown a moment to begin; the outcome does not depend
      // on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      EXPECT_TRUE(shutdown.get().Is(context::DeadlineExceeded));
    }
    ASSERT_TRUE(c.Send(body));
    std::string resp = c.ReadUntil("");
    EXPECT_NE(resp.find("HTTP/1.1 201"), std::string::npos) << resp;
    if (in_time) {
      EXPECT_FALSE(shutdown.get());
    }
    EXPECT_TRUE(f.tmp.Exists("data/acme/hello/1.0.0/info.json"));
    // No new connections once it has stopped.
    if (in_time) {
      Conn after(f.srv->Port());
      EXPECT_FALSE(after.connected());
    }
  }
}

// A server destroyed after a shutdown that ran out of time serves to the
// end on its own, but no longer calls back: its owner may be gone.
TEST(Server, NoCallbackOnceTheServerIsDestroyed) {
  testsupport::TempDir tmp;
  auto handler = NewTestHandler(tmp.Join("data"));
  std::weak_ptr<Handler> held = handler;
  auto srv = std::make_unique<Server>(std::move(handler));
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  auto calls = std::make_shared<std::atomic<int>>(0);
  srv->Start([calls](Error) { ++*calls; });
  const std::string m = ManifestText("acme/hello", "1.0.0");
  const std::string body = PublishBody(m, Package(m));
  Conn c(srv->Port());
  ASSERT_TRUE(c.Send("POST /publish HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: " + kMultipartType +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_EQ(StatusOf(c.ReadUntil("\r\n\r\n")), 100);
  EXPECT_TRUE(srv->Shutdown(std::chrono::milliseconds(100)).Is(context::DeadlineExceeded));
  srv.reset();
  ASSERT_TRUE(c.Send(body));
  EXPECT_NE(c.ReadUntil("").find("HTTP/1.1 201"), std::string::npos);
  // The serving thread holds the handler until it ends.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held.expired() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held.expired()) << "serving did not end";
  EXPECT_EQ(*calls, 0);
}

TEST(Server, ShutdownBeforeServing) {
  testsupport::TempDir tmp;
  Server s(NewTestHandler(tmp.Join("data")));
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(1)));
  Server started(NewTestHandler(tmp.Join("data")));
  ASSERT_FALSE(started.Listen("127.0.0.1:0"));
  std::promise<Error> served;
  started.Start([&](Error e) { served.set_value(e); });
  EXPECT_FALSE(started.Shutdown(std::chrono::seconds(10)));
  EXPECT_FALSE(served.get_future().get());
}

// Without a token only loopback clients publish. The non-loopback client
// is real: an address on a bridge (with no ports) in a private network
// namespace.
TEST(Server, PublishFromANonLoopbackAddress) {
  ZELTRA_NETNS_TEST();
  ASSERT_FALSE(testsupport::BringLoopbackUp());
  auto ip = testsupport::FindTool("ip");
  ASSERT_TRUE(ip.ok());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "add", "zt-br0", "type", "bridge"},
                                               {"addr", "add", "10.77.0.1/24", "dev", "zt-br0"},
                                               {"link", "set", "zt-br0", "up"}}) {
    auto r = process::Run(context::Context(), process::Command{.path = *ip, .args = args});
    ASSERT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->out : r.error().Message());
  }
  Fixture f({}, {}, "0.0.0.0:0");
  const std::string m = ManifestText("acme/hello", "1.0.0");
  const std::string body = PublishBody(m, Package(m));
  auto publish = [&](const std::string& host) {
    Conn c(f.srv->Port(), host);
    EXPECT_TRUE(c.connected());
    c.Send("POST /publish HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + kMultipartType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.ReadUntil("");
  };
  std::string refused = publish("10.77.0.1");
  EXPECT_EQ(StatusOf(refused), 403) << refused;
  EXPECT_EQ(BodyOf(refused), "publishing is allowed from loopback clients only\n");
  EXPECT_FALSE(f.tmp.Exists("data/acme"));
  // Reading is open to every client.
  Conn reader(f.srv->Port(), "10.77.0.1");
  reader.Send("GET /acme/hello/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(reader.ReadUntil("")), 404);
  EXPECT_EQ(StatusOf(publish("127.0.0.1")), 201);
}

}  // namespace
}  // namespace zeltra::module::registry::server
