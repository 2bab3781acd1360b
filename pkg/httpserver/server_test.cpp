// The server over raw sockets on 127.0.0.1: bodies as the handler reads
// them, answers as it writes them, what closes a connection and what keeps
// it, refused heads, and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "pkg/httpserver/httpserver.h"
#include "tests/support/raw_http.h"
#include "tests/support/tempdir.h"

namespace zeltra::httpserver {
namespace {

using testsupport::BodyOf;
using testsupport::CountResponses;
using testsupport::RawConn;
using testsupport::StatusOf;

// The handler of most tests: "/echo" answers with the body it read (or
// 400 and why the body could not be read), "/ignore" answers without
// reading it, "/stream" answers in parts, "/short" begins an answer it
// does not finish, "/none" does not answer at all.
class Echo {
 public:
  explicit Echo(Options opts = {})
      : srv_([this](const Request& req, Body& body, Response& res) { Serve(req, body, res); }, opts) {
    EXPECT_FALSE(srv_.Listen("127.0.0.1:0"));
    srv_.Start(nullptr);
  }
  ~Echo() { EXPECT_FALSE(srv_.Shutdown(std::chrono::seconds(30))); }

  int Port() const { return srv_.Port(); }
  Server& server() { return srv_; }
  std::string Last() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  void Serve(const Request& req, Body& body, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    if (req.Path == "/echo") {
      auto data = byteio::ReadAll(body);
      if (!data.ok()) {
        (void)res.Send(400, data.error().Message());
        return;
      }
      (void)res.Send(200, req.Method + " " + req.Path + " " + *data);
    } else if (req.Path == "/ignore") {
      (void)res.Send(200, "ignored");
    } else if (req.Path == "/stream") {
      Error err = res.Begin(200, 10);
      if (!err) err = res.Write("01234");
      if (!err) err = res.Write("56789");
      Error over = res.Write("x");
      std::lock_guard<std::mutex> l(mu_);
      last_ = err ? err.Message() : over.Message();
    } else if (req.Path == "/short") {
      if (!res.Begin(200, 10)) (void)res.Write("01234");
    } else if (req.Path == "/close") {
      res.SetHeader("Connection", "close");
      (void)res.Send(200, "bye");
    }
  }

  std::mutex mu_;
  std::string last_;
  Server srv_;
};

TEST(HttpServer, Bodies) {
  Echo e;
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"with a length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200, "POST /echo hello"},
      {"chunks, extensions and trailers",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n1\r\n,\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       200, "PUT /echo hello, world"},
      {"no body", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET /echo "},
      {"chunk size not hex", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400,
       "httpserver: malformed chunked body"},
      {"chunk without its line end", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       400, "httpserver: malformed chunked body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(e.Port());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadUntil(c.body);
    EXPECT_EQ(StatusOf(got), c.status) << got;
    EXPECT_EQ(BodyOf(got), c.body);
  }

  // A body that stops early.
  RawConn cut(e.Port());
  ASSERT_TRUE(cut.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello"));
  cut.CloseWrite();
  bool closed = false;
  std::string got = cut.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(got), 400) << got;
  EXPECT_EQ(BodyOf(got), "httpserver: request body ended early");
}

// "100 Continue" comes only when the handler reads the body; a handler
// that answers without reading sends none, and the connection ends.
TEST(HttpServer, ExpectContinue) {
  Echo e;
  RawConn asks(e.Port());
  ASSERT_TRUE(asks.Send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(asks.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asks.Send("ok"));
  std::string got = asks.ReadUntil("POST /echo ok");
  EXPECT_EQ(CountResponses(got), 2) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;

  RawConn refused(e.Port());
  ASSERT_TRUE(refused.Send("POST /ignore HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  bool closed = false;
  got = refused.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_EQ(CountResponses(got), 1) << got;
}

// An answer given before its request's body was read ends the connection,
// and what follows on it is never taken for a request, whether it came
// with the head or after the answer.
TEST(HttpServer, UnreadBodyEndsTheConnection) {
  Echo e;
  const std::string hidden = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head =
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "with the head" : "after the answer");
    RawConn c(e.Port());
    if (together) {
      ASSERT_TRUE(c.Send(head + hidden + hidden));
    } else {
      ASSERT_TRUE(c.Send(head));
      ASSERT_EQ(StatusOf(c.ReadUntil("ignored")), 200);
      c.Send(hidden + hidden);
    }
    bool closed = false;
    std::string got = c.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(CountResponses(got), 1) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // Without a body the connection goes on.
  RawConn c(e.Port());
  ASSERT_TRUE(c.Send("GET /ignore HTTP/1.1\r\n\r\n" + hidden));
  EXPECT_EQ(CountResponses(c.ReadUntil("GET /echo ")), 2);
}

TEST(HttpServer, RefusedHeads) {
  Echo e({.MaxHeaderBytes = 1024});
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"malformed", "GET /echo HTTP/1.1\r\nBad Name: x\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", 400},
      {"too large", "GET /echo HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"too large, unfinished", "GET /echo HTTP/1.1\r\nX: " + std::string(2000, 'a'), 431},
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"other version", "GET /echo HTTP/3.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(e.Port());
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    std::string got = conn.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(got), c.status) << got;
    EXPECT_EQ(CountResponses(got), 1) << got;
  }
}

// Answers in parts, HEAD, and answers that the handler gets wrong.
TEST(HttpServer, Answers) {
  Echo e;
  struct Case {
    std::string request;
    std::string response_start;
    std::string body;
    bool says_close;
    bool closed;
  };
  const Case cases[] = {
      {"GET /stream HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: ", "0123456789", false,
       false},
      {"HEAD /stream HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", false, false},
      {"GET /none HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n", "Internal Server Error\n", false, false},
      {"GET /close HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "bye", true, true},
      // Cut short: the client cannot know where the answer ends otherwise.
      {"GET /short HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "01234", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(e.Port());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadUntil(c.body.empty() ? "\r\n\r\n" : c.body);
    EXPECT_TRUE(got.starts_with(c.response_start)) << got;
    EXPECT_EQ(BodyOf(got), c.body);
    EXPECT_EQ(got.find("\r\nConnection: close\r\n") != std::string::npos, c.says_close) << got;
    if (c.request.starts_with("HEAD")) {
      EXPECT_NE(got.find("\r\nContent-Length: 10\r\n"), std::string::npos) << got;
    }
    // Closed, or ready for another request.
    if (c.closed) {
      bool closed = false;
      conn.ReadUntil("", &closed);
      EXPECT_TRUE(closed);
    } else {
      ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\n\r\n"));
      EXPECT_NE(conn.ReadUntil("GET /echo ").find("GET /echo "), std::string::npos);
    }
  }
  EXPECT_EQ(e.Last(), "httpserver: answer longer than its Content-Length");
}

TEST(HttpServer, KeepAlive) {
  Echo e({.MaxRequestsPerConnection = 3});
  struct Case {
    const char* what;
    std::string requests;
    int answers;
    bool closed;  // by the server, after those answers
  };
  const std::string get = "GET /echo HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"1.1 goes on", get + get, 2, false},
      {"1.1 asks to close", get + "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n" + get, 2, true},
      {"1.0 closes", "GET /echo HTTP/1.0\r\n\r\n" + get, 1, true},
      {"1.0 asks to go on", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, false},
      {"blank lines between requests", get + "\r\n\r\n" + get, 2, false},
      {"the last request allowed", get + get + get + get, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(e.Port());
    // A connection left open takes one more request, which closes it.
    ASSERT_TRUE(conn.Send(c.requests + (c.closed ? "" : "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n")));
    bool closed = false;
    std::string got = conn.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(CountResponses(got), c.answers + (c.closed ? 0 : 1)) << got;
    if (std::string_view(c.what).starts_with("1.0 asks")) {
      EXPECT_NE(got.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << got;
    }
  }
}

// Shutdown closes connections waiting for their next request, lets the
// one under way finish (and close), and refuses new ones.
TEST(HttpServer, Shutdown) {
  auto e = std::make_unique<Echo>();
  RawConn idle(e->Port());
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(StatusOf(idle.ReadUntil("GET /echo ")), 200);
  RawConn busy(e->Port());
  ASSERT_TRUE(busy.Send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
  std::atomic<bool> down{false};
  std::thread stopper([&] {
    EXPECT_FALSE(e->server().Shutdown(std::chrono::seconds(30)));
    down = true;
  });
  bool closed = false;
  idle.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(down);
  ASSERT_TRUE(busy.Send("cd"));
  std::string got = busy.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(BodyOf(got), "POST /echo abcd");
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  stopper.join();
  EXPECT_TRUE(down);
  RawConn after(e->Port());
  EXPECT_FALSE(after.connected());
}

// Answers "GET /?<offset>,<length>" with that part of one file through
// SendFile, and keeps what each SendFile returned.
class FileServer {
 public:
  FileServer(const std::string& path, Options opts = {})
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        srv_(
            [this](const Request& req, Body&, Response& res) {
              int64_t offset = 0, length = 0;
              size_t comma = req.Query.find(',');
              std::from_chars(req.Query.data(), req.Query.data() + comma, offset);
              std::from_chars(req.Query.data() + comma + 1, req.Query.data() + req.Query.size(), length);
              res.SetHeader("Content-Type", "application/octet-stream");
              Error err = res.SendFile(200, fd_, offset, length);
              std::lock_guard<std::mutex> l(mu_);
              results_.push_back(err ? err.Message() : "ok");
              cv_.notify_all();
            },
            opts) {
    EXPECT_GE(fd_, 0);
    EXPECT_FALSE(srv_.Listen("127.0.0.1:0"));
    srv_.Start(nullptr);
  }
  ~FileServer() {
    EXPECT_FALSE(srv_.Shutdown(std::chrono::seconds(30)));
    ::close(fd_);
  }

  int Port() const { return srv_.Port(); }
  int Fd() const { return fd_; }
  // What the `n`th SendFile returned, once it has.
  std::string Result(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return results_.size() > n; });
    return results_.size() > n ? results_[n] : "<none>";
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> results_;
  Server srv_;
};

// A file's bytes go to the client as they are, whole or in part, larger
// than the socket takes at once; the connection goes on after them, or
// ends when the file is shorter than the answer said.
TEST(HttpServer, SendFile) {
  testsupport::TempDir tmp;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  FileServer fs(tmp.WriteFile("data", content));
  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    std::string method;
    int64_t offset, length;
    std::string body;
    std::string result;
    bool closed;
  };
  const Case cases[] = {
      {"GET", 0, size, content, "ok", false},
      {"GET", 1000, 5000, content.substr(1000, 5000), "ok", false},
      {"GET", 0, 0, "", "ok", false},
      {"HEAD", 0, size, "", "ok", false},
      {"GET", size - 10, 100, content.substr(size - 10), "httpserver: file ended early", true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.offset) + "," + std::to_string(c.length));
    RawConn conn(fs.Port());
    ASSERT_TRUE(
        conn.Send(c.method + " /?" + std::to_string(c.offset) + "," + std::to_string(c.length) + " HTTP/1.1\r\n\r\n"));
    std::string head = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusOf(head), 200);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(fs.Result(n++), c.result);
    if (c.closed) {
      bool closed = false;
      EXPECT_EQ(BodyOf(conn.ReadUntil("", &closed)), c.body);
      EXPECT_TRUE(closed);
      continue;
    }
    ASSERT_TRUE(conn.Send("GET /?0,3 HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string got = conn.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(CountResponses(got), 2);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + content.substr(0, 3)))
        << got.substr(got.size() - std::min<size_t>(got.size(), 200));
    EXPECT_EQ(BodyOf(got).substr(0, c.body.size()), c.body);
    EXPECT_EQ(fs.Result(n++), "ok");
  }
  // Sending moved no offset of the descriptor.
  EXPECT_EQ(::lseek(fs.Fd(), 0, SEEK_CUR), 0);
}

// A client that goes away in the middle of a file costs only its
// connection: the process goes on serving.
TEST(HttpServer, SendFileToAClientThatLeaves) {
  testsupport::TempDir tmp;
  std::string path = tmp.WriteFile("sparse", "");
  ASSERT_EQ(::truncate(path.c_str(), int64_t(256) << 20), 0);
  FileServer fs(path);
  for (int i = 0; i < 3; ++i) {
    RawConn conn(fs.Port());
    ASSERT_TRUE(conn.Send("GET /?0," + std::to_string(int64_t(256) << 20) + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(StatusOf(conn.ReadUntil("\r\n\r\n")), 200);
  }
  for (int i = 0; i < 3; ++i) EXPECT_NE(fs.Result(i), "ok");
  RawConn after(fs.Port());
  ASSERT_TRUE(after.Send("GET /?0,5 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyOf(after.ReadUntil("")), std::string(5, '\0'));
}

// A client that takes none of a file's bytes is given up on.
TEST(HttpServer, SendFileToAClientThatTakesNothing) {
  testsupport::TempDir tmp;
  std::string path = tmp.WriteFile("sparse", "");
  // Far more than the socket's buffers hold; a hole reads as zeros.
  ASSERT_EQ(::truncate(path.c_str(), int64_t(256) << 20), 0);
  FileServer fs(path, {.WriteTimeout = std::chrono::milliseconds(300)});
  RawConn conn(fs.Port());
  ASSERT_TRUE(conn.Send("GET /?0," + std::to_string(int64_t(256) << 20) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(fs.Result(0), ErrWriteTimeout.Message());
}

}  // namespace
}  // namespace zeltra::httpserver
