// Request heads: where they end, what they say, and which are refused.
#include "pkg/httpserver/head.h"

#include <gtest/gtest.h>

namespace zeltra::httpserver::head {
namespace {

// Covers both line endings, heads that have not fully arrived, and searches resumed partway. The
// expected end counts the blank line but not the bytes after it, here "next".
TEST(Head, End) {
  struct Case {
    std::string buf;
    size_t from;
    size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nnext", 0, 27},
      {"GET / HTTP/1.1\nHost: x\n\nnext", 0, 24},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, 0},
      // The blank line straddles what an earlier search saw.
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 26, 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 25, 27},
      {"GET / HTTP/1.1\r\n\r\n", 17, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buf);
    EXPECT_EQ(End(c.buf, c.from), c.end);
  }
}

TEST(Head, Parse) {
  // The defaults let a refused case give only its status, and let an accepted one leave out an
  // empty query or a zero length.
  struct Case {
    std::string head;
    int status;
    std::string path = "";
    std::string query = "";
    int64_t length = 0;
  };
  // This prefix is accepted by itself, as the first case shows, so a refusal of `ok` plus one more
  // piece comes from that piece.
  const std::string ok = "GET /a HTTP/1.1\r\nHost: x\r\n";
  // The path with a NUL is built with an explicit length of 6, since a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {ok, 0, "/a"},
      {"GET /a%2Fb%zz%4?q=%41 HTTP/1.1\r\n", 0, "/a/b%zz%4", "q=%41"},
      {"GET http://example.test/p/q?x=1 HTTP/1.1\r\n", 0, "/p/q", "x=1"},
      {"GET http://example.test HTTP/1.1\r\n", 0, "/"},
      {"OPTIONS * HTTP/1.1\r\n", 0, "*"},
      {"GET /%00.zip HTTP/1.0\r\n", 0, std::string("/\0.zip", 6)},
      {"POST /p HTTP/1.1\r\nContent-Length: 12\r\n", 0, "/p", "", 12},
      {"POST /p HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 12, 12\r\n", 0, "/p", "", 12},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n", 0, "/p", "", -1},
      {"POST /p HTTP/1.1\r\nX:\r\n", 0, "/p"},
      // Malformed.
      {"", 400},
      {"GET /a\r\n", 400},
      {"GET  /a HTTP/1.1\r\n", 400},
      {"GET /a HTTP/1.1 \r\n", 400},
      {"G(T /a HTTP/1.1\r\n", 400},
      {"GET /a\tb HTTP/1.1\r\n", 400},
      {"GET /a HTTPS/1.1\r\n", 400},
      {ok + "Bad Name: x\r\n", 400},
      {ok + "Host : x\r\n", 400},
      {ok + " folded\r\n", 400},
      {ok + "no colon\r\n", 400},
      {ok + "X: a\001b\r\n", 400},
      // Bodies framed two ways, or by two lengths, are refused.
      {ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n", 400},
      {ok + "Content-Length: 1\r\nContent-Length: 2\r\n", 400},
      {ok + "Content-Length: 1, 2\r\n", 400},
      {ok + "Content-Length: -1\r\n", 400},
      {ok + "Content-Length: 0x10\r\n", 400},
      {ok + "Content-Length: 99999999999999999999\r\n", 400},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
      {ok + "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"GET /a HTTP/2.0\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The cases leave out the closing blank line, which is added here. The empty case thus becomes
    // a lone CR LF, which yields no lines at all and gives 400.
    Parsed p = Parse(c.head + "\r\n", 100);
    EXPECT_EQ(p.Status, c.status);
    // A refusal returns an empty Request, so there is nothing more to compare.
    if (c.status != 0) continue;
    EXPECT_EQ(p.Req.Path, c.path);
    EXPECT_EQ(p.Req.Query, c.query);
    EXPECT_EQ(p.Req.ContentLength, c.length);
  }

  // Three fields against a limit of three: the limit itself is still allowed. The blanks around
  // the Host value are trimmed, and X-A comes twice in different case to show that the first value
  // is the one returned.
  Parsed p = Parse("PUT /x?y HTTP/1.0\r\nHost:  h  \r\nX-A: 1\r\nx-a: 2\r\n\r\n", 3);
  ASSERT_EQ(p.Status, 0);
  EXPECT_EQ(p.Req.Method, "PUT");
  EXPECT_EQ(p.Req.Target, "/x?y");
  EXPECT_EQ(p.Req.MinorVersion, 0);
  EXPECT_EQ(p.Req.Header("host"), "h");
  EXPECT_EQ(p.Req.Header("X-A"), "1");
  EXPECT_TRUE(p.Req.HasHeader("x-A"));
  EXPECT_FALSE(p.Req.HasHeader("Host2"));
  // Four fields are one over the limit of three; the request line is not counted.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 3).Status, 431);
}

// Items match whole and without case, after the blanks around them are trimmed; an empty list
// holds no token.
TEST(Head, Tokens) {
  EXPECT_TRUE(HasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(HasToken("100-continue", "100-continue"));
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("", "close"));
}

}  // namespace
}  // namespace zeltra::httpserver::head
