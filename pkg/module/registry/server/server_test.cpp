// The HTTP server around the handler: listening addresses, connections
// that send nothing, graceful shutdown, and publishing from an address
// that is not a loopback one.
#include "pkg/module/registry/server/server.h"

#include <gtest/gtest.h>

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

// A server destroyed after a shutdown past its limit keeps serving the
// request under way, but never calls back its owner, whose state the
// callback may use and which may be gone by then.
TEST(Server, NoCallbackOnceDestroyed) {
  testsupport::TempDir tmp;
  auto srv = std::make_unique<Server>(NewTestHandler(tmp.Join("data")));
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  auto called = std::make_shared<std::promise<void>>();
  srv->Start([called](Error) { called->set_value(); });
  const std::string m = ManifestText("acme/hello", "1.0.0");
  const std::string body = PublishBody(m, Package(m));
  Conn c(srv->Port());
  ASSERT_TRUE(c.Send("POST /publish HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: " + kMultipartType +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_EQ(StatusOf(c.ReadUntil("\r\n\r\n")), 100);
  EXPECT_TRUE(srv->Shutdown(std::chrono::milliseconds(300)).Is(context::DeadlineExceeded));
  srv.reset();
  ASSERT_TRUE(c.Send(body));
  std::string resp = c.ReadUntil("");
  EXPECT_NE(resp.find("HTTP/1.1 201"), std::string::npos) << resp;
  // Serving ends once that request is answered; a callback would come then.
  EXPECT_EQ(called->get_future().wait_for(std::chrono::seconds(2)), std::future_status::timeout);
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
