// The client against real HTTP and HTTPS servers on 127.0.0.1.
#include "pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace zeltra::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A server on a random loopback port, stopped when the test ends. It notes
// the client port of every request, one per connection. Handlers that must
// hang wait on Hang(), which the destructor releases.
//
// A handler can outlive the request that the test saw end: a content
// provider whose client stopped reading goes on writing until the server is
// stopped. What handlers capture by reference must therefore be declared
// before the server, so that it is destroyed after the server's threads are
// joined.
class TestServer {
 public:
  TestServer() : srv_(std::make_unique<httplib::Server>()) {}
  TestServer(const std::string& cert, const std::string& key)
      : srv_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), scheme_("https") {}
  ~TestServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    srv_->set_keep_alive_max_count(1000);
    srv_->set_keep_alive_timeout(2);
    srv_->set_tcp_nodelay(true);
    srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> l(mu_);
      ports_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
  }

  httplib::Server& srv() { return *srv_; }
  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Hang() {
    arrived_ = true;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 60s, [this] { return released_; });
  }
  bool arrived() const { return arrived_; }
  size_t connections() {
    std::lock_guard<std::mutex> l(mu_);
    return ports_.size();
  }
  int requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> arrived_{false};
  std::set<int> ports_;
  int requests_ = 0;
};

// A port that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Registers `fn` for the common methods (HEAD goes to the GET handler).
void Any(httplib::Server& srv, const std::string& pattern, httplib::Server::Handler fn) {
  srv.Get(pattern, fn);
  srv.Post(pattern, fn);
  srv.Put(pattern, fn);
  srv.Patch(pattern, fn);
  srv.Delete(pattern, fn);
}

Request Get(const std::string& url) {
  Request r;
  r.URL = url;
  return r;
}

TEST(HttpHeader, CanonicalNamesAndSeveralValues) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");

  Header h{{"x-one", "1"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(h.Get("X-ONE"), "1");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_THAT(h.Values("SET-COOKIE"), ElementsAre("a=1", "b=2"));
  h.Set("x-one", "uno");
  h.Set("set-cookie", "c=3");  // replaces both, where the first stood
  h.Add("X-Two", "2");
  EXPECT_THAT(h.Entries(), ElementsAre(std::pair<std::string, std::string>("X-One", "uno"),
                                       std::pair<std::string, std::string>("Set-Cookie", "c=3"),
                                       std::pair<std::string, std::string>("X-Two", "2")));
  h.Del("x-ONE");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_TRUE(h.Has("x-two"));
}

TEST(HttpResponse, StatusAndHeaders) {
  TestServer s;
  s.srv().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("x-multi", "a");
    res.set_header("X-Multi", "b");
    res.set_content("made", "text/plain");
  });
  s.Start();
  auto c = NewClient();
  auto r = c->Do(context::Context(), Get(s.URL("/h")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_EQ(r->Body, "made");
  EXPECT_FALSE(r->BodyError);
  EXPECT_EQ(r->Headers.Get("content-type"), "text/plain");
  EXPECT_THAT(r->Headers.Values("X-MULTI"), ElementsAre("a", "b"));
}

TEST(HttpValidate, RefusesWhatCannotBeSent) {
  struct Case {
    std::string name;
    Request req;
    std::string want;  // "" means valid
  };
  auto with = [](auto edit) {
    Request r = Get("http://127.0.0.1:1/x");
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"plain", with([](Request&) {}), ""},
      {"custom_method", with([](Request& r) { r.Method = "PROPFIND"; }), ""},
      {"method_with_space", with([](Request& r) { r.Method = "GE T"; }), "invalid method \"GE T\""},
      {"header_name_with_space", with([](Request& r) { r.Headers.Add("bad name", "1"); }),
       "invalid header field name \"Bad name\""},
      {"header_name_with_colon", with([](Request& r) { r.Headers.Add("x:y", "1"); }),
       "invalid header field name \"X:y\""},
      {"empty_header_name", with([](Request& r) { r.Headers.Add("", "1"); }), "invalid header field name \"\""},
      {"value_with_crlf", with([](Request& r) { r.Headers.Add("x-a", "1\r\nEvil: yes"); }),
       "invalid header field value for \"X-A\""},
      {"value_with_lf", with([](Request& r) { r.Headers.Add("x-a", "1\nb"); }),
       "invalid header field value for \"X-A\""},
      {"value_with_nul", with([](Request& r) { r.Headers.Add("x-a", std::string("1\0b", 3)); }),
       "invalid header field value for \"X-A\""},
      {"empty_value", with([](Request& r) { r.Headers.Add("x-a", ""); }), ""},
      // The client frames the body itself; a second length would let the
      // peer read the body's tail as a request of its own.
      {"content_length", with([](Request& r) { r.Headers.Add("content-LENGTH", "2"); }),
       "header \"Content-Length\" is set by the client"},
      {"transfer_encoding", with([](Request& r) { r.Headers.Add("Transfer-Encoding", "chunked"); }),
       "header \"Transfer-Encoding\" is set by the client"},
      {"body_and_source", with([](Request& r) {
         r.Body = "b";
         r.Source = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
       }),
       "request has both a body and a body source"},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error e = Validate(tc.req);
    if (tc.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), tc.want);
    auto r = c->Do(context::Context(), tc.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  Error e = Validate(Get("http://u:pw@[::1"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::StartsWith("parse \"http://u:***@[::1\": "));
}

TEST(HttpRedirects, MethodAndBodyPerStatus) {
  TestServer s;
  std::mutex mu;
  std::vector<std::string> seen;
  Any(s.srv(), R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/target", std::stoi(req.matches[1]));
  });
  Any(s.srv(), "/target", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(req.method + " body=" + req.body + " len=" + req.get_header_value("Content-Length"));
    res.set_content("landed", "text/plain");
  });
  s.Start();
  struct Case {
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string want;
  };
  const Case cases[] = {
      {301, "POST", "p", "GET body= len="},        {302, "POST", "p", "GET body= len="},
      {303, "PUT", "p", "GET body= len="},         {303, "GET", std::nullopt, "GET body= len="},
      {302, "HEAD", std::nullopt, "HEAD body= len="}, {307, "POST", "p", "POST body=p len=1"},
      {308, "PUT", "again", "PUT body=again len=5"}, {307, "DELETE", std::nullopt, "DELETE body= len="},
      {303, "PATCH", std::nullopt, "GET body= len="}, {308, "PATCH", std::nullopt, "PATCH body= len=0"},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.method);
    seen.clear();
    Request req = Get(s.URL("/r/" + std::to_string(tc.status)));
    req.Method = tc.method;
    req.Body = tc.body;
    auto r = c->Do(context::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, tc.method == "HEAD" ? "" : "landed");
    EXPECT_THAT(seen, ElementsAre(tc.want));
  }
}

TEST(HttpRedirects, AtMostTen) {
  TestServer s;
  s.srv().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("landed", "text/plain");
    res.set_redirect("/hop/" + std::to_string(n - 1), 302);
  });
  s.Start();
  auto c = NewClient();
  auto r = c->Do(context::Context(), Get(s.URL("/hop/10")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "landed");
  r = c->Do(context::Context(), Get(s.URL("/hop/11")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"" + s.URL("/hop/0") + "\": stopped after 10 redirects");
}

TEST(HttpRedirects, CredentialsStayWithTheFirstHostAndPort) {
  struct Seen {
    std::string auth = "unset", cookie = "unset", keep = "unset";
  };
  std::mutex mu;
  Seen seen;
  auto land = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    seen = {req.get_header_value("Authorization"), req.get_header_value("Cookie"), req.get_header_value("X-Keep")};
    res.set_content("ok", "text/plain");
  };
  TestServer other;
  other.srv().Get("/land", land);
  other.Start();
  TestServer first;
  first.srv().Get("/land", land);
  first.srv().Get("/to", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("u"), 302);
  });
  first.Start();
  const std::string same = first.URL("/land");
  const std::string other_port = other.URL("/land");
  const std::string other_name = "http://localhost:" + std::to_string(first.port()) + "/land";
  const std::string with_user = "http://user:secret@127.0.0.1:" + std::to_string(first.port());
  const std::string basic = "Basic dXNlcjpzZWNyZXQ=";  // user:secret

  struct Case {
    std::string name;
    std::string start;  // base URL of the first request
    std::string to;     // where it redirects
    bool headers;       // send Authorization and Cookie headers
    Seen want;
  };
  const Case cases[] = {
      {"same_host_and_port_keeps", first.URL(""), same, true, {"Bearer t0ken", "s=1", "yes"}},
      {"other_port_drops", first.URL(""), other_port, true, {"", "", "yes"}},
      {"other_host_name_drops", first.URL(""), other_name, true, {"", "", "yes"}},
      {"url_user_kept_on_same_host", with_user, "/land", false, {basic, "", "yes"}},
      {"url_user_dropped_elsewhere", with_user, other_port, false, {"", "", "yes"}},
      {"user_in_location_dropped_elsewhere", first.URL(""),
       "http://user:secret@127.0.0.1:" + std::to_string(other.port()) + "/land", false, {"", "", "yes"}},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    seen = Seen();
    Request req = Get(tc.start + "/to?u=" + httplib::detail::encode_query_param(tc.to));
    req.Headers.Add("X-Keep", "yes");
    if (tc.headers) {
      req.Headers.Add("authorization", "Bearer t0ken");
      req.Headers.Add("cookie", "s=1");
    }
    auto r = c->Do(context::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen.auth, tc.want.auth);
    EXPECT_EQ(seen.cookie, tc.want.cookie);
    EXPECT_EQ(seen.keep, tc.want.keep);
  }
}

TEST(HttpRedirects, OnlyHttpAndHttpsAtEveryHop) {
  TestServer s;
  s.srv().Get("/to", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("u"), 302);
  });
  s.Start();
  const std::string ftp_same = "ftp://u:pw@127.0.0.1:" + std::to_string(s.port()) + "/x";
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:1/", "Get \"gopher://127.0.0.1:1/\": unsupported protocol scheme \"gopher\""},
      {s.URL("/to?u=file:///etc/passwd"), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {s.URL("/to?u=ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      // Same host and port: the user and password are kept, and hidden.
      {s.URL("/to?u=" + httplib::detail::encode_query_param(ftp_same)),
       "Get \"ftp://u:***@127.0.0.1:" + std::to_string(s.port()) + "/x\": unsupported protocol scheme \"ftp\""},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = c->Do(context::Context(), Get(tc.url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST(HttpRedirects, NoFollowAndHopCheck) {
  TestServer s;
  s.srv().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("landed", "text/plain");
    res.set_redirect("/hop/" + std::to_string(n - 1), n == 2 ? 307 : 302);
    res.set_content("moving", "text/plain");
  });
  s.srv().Post("/hop/3", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop/2", 302); });
  s.Start();
  auto c = NewClient();

  Request req = Get(s.URL("/hop/3"));
  req.FollowRedirects = false;
  auto r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Headers.Get("location"), "/hop/2");
  EXPECT_EQ(r->Body, "moving");
  EXPECT_EQ(s.requests(), 1);

  std::vector<std::string> hops;
  const Error refused = Error::New("domain not allowed");
  req = Get(s.URL("/hop/3"));
  req.Method = "POST";
  req.Body = "x";
  req.CheckRedirect = [&](const Redirect& hop) -> Error {
    hops.push_back(std::to_string(hop.Number) + " " + std::to_string(hop.StatusCode) + " " + hop.Method + " " +
                   hop.URL);
    return {};
  };
  r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "landed");
  EXPECT_THAT(hops, ElementsAre("1 302 GET " + s.URL("/hop/2"), "2 307 GET " + s.URL("/hop/1"),
                                "3 302 GET " + s.URL("/hop/0")));

  hops.clear();
  int before = s.requests();
  req.CheckRedirect = [&](const Redirect& hop) -> Error {
    hops.push_back(hop.URL);
    return hop.Number == 2 ? refused : Error();
  };
  r = c->Do(context::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(refused));
  EXPECT_EQ(r.error().Message(), "Post \"" + s.URL("/hop/1") + "\": domain not allowed");
  EXPECT_EQ(s.requests() - before, 2) << "the refused hop is never requested";
}

TEST(HttpMessages, PasswordsAreHidden) {
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto c = NewClient();
  auto r = c->Do(context::Context(), Get("http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("Get \"http://admin:***@127.0.0.1:" + std::to_string(port) + "/x\": "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("hunter2")));
}

TEST(HttpMessages, RedactURLHidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"https://u:pw@h.example/p?q=1", "https://u:***@h.example/p?q=1"},
                        Case{"https://u@h.example/p", "https://u@h.example/p"},
                        Case{"http://h.example/a@b", "http://h.example/a@b"}, Case{"not a url", "not a url"}}) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(HttpURLs, HostnamesAsWrittenAndResolvedReferences) {
  struct HostCase {
    std::string url, host;
  };
  for (const HostCase& c :
       {HostCase{"http://Api.Example.com:8080/x", "Api.Example.com"}, HostCase{"https://u:pw@h.example/p", "h.example"},
        HostCase{"http://[::1]:80/", "::1"}, HostCase{"http://127.0.0.1/", "127.0.0.1"}}) {
    auto h = Hostname(c.url);
    ASSERT_TRUE(h.ok()) << c.url << ": " << h.error().Message();
    EXPECT_EQ(*h, c.host) << c.url;
  }
  auto bad = Hostname("http://u:secret@[::1/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse \""));
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("secret")));

  struct RefCase {
    std::string base, ref, want;
  };
  for (const RefCase& c : {RefCase{"http://a.example/x/y", "/z", "http://a.example/z"},
                           RefCase{"http://a.example/x/y", "z?q=1", "http://a.example/x/z?q=1"},
                           RefCase{"http://a.example/x", "https://b.example:8443/", "https://b.example:8443/"},
                           RefCase{"http://a.example/x", "//c.example/p", "http://c.example/p"}}) {
    EXPECT_EQ(ResolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

TEST(HttpCredentials, TravelOnlyOverHttpsOrToLoopback) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : {Case{"https://git.example/r.git", true}, Case{"HTTPS://git.example", true},
                        Case{"http://127.0.0.1:8080/r.git", true}, Case{"http://127.8.9.10/", true},
                        Case{"http://localhost:1/x", true}, Case{"http://[::1]:9/x", true},
                        Case{"http://git.example/r.git", false}, Case{"http://10.0.0.1/r.git", false},
                        Case{"http://127.0.0.1.example/r", false}, Case{"http://[::2]/x", false},
                        Case{"ftp://127.0.0.1/x", false}, Case{"git@git.example:r.git", false}}) {
    Error err = CheckCredentialTransport(c.url);
    EXPECT_EQ(!err, c.ok) << c.url << ": " << err.Message();
  }
  EXPECT_EQ(CheckCredentialTransport("http://u:secret@git.example/r").Message(),
            "refusing to send credentials over http to \"git.example\": use https (plain http only to a loopback host)");
}

TEST(HttpStreaming, UploadFromASource) {
  TestServer s;
  struct Got {
    std::string method, body, length, encoding;
  };
  std::mutex mu;
  std::vector<Got> got;
  Any(s.srv(), "/up", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back({req.method, req.body, req.get_header_value("Content-Length"),
                   req.get_header_value("Transfer-Encoding")});
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  s.srv().Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/up", 303); });
  s.srv().Put("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/up", 307); });
  s.Start();

  std::string payload;
  for (int i = 0; payload.size() < (3u << 20) + 17; ++i) payload += std::to_string(i) + ",";
  // Hands out the payload in uneven chunks, never more than asked for.
  auto source_of = [](const std::string& data) {
    auto pos = std::make_shared<size_t>(0);
    return [data, pos](char* buf, size_t len) -> Result<size_t> {
      size_t n = std::min({len, data.size() - *pos, size_t{7777}});
      std::memcpy(buf, data.data() + *pos, n);
      *pos += n;
      return n;
    };
  };
  struct Case {
    std::string name, method, path;
    int64_t length;
    int want_status;
    Got want;
  };
  const std::string size = std::to_string(payload.size());
  const Case cases[] = {
      {"known_length", "PUT", "/up", static_cast<int64_t>(payload.size()), 200, {"PUT", payload, size, ""}},
      {"unknown_length_is_chunked", "POST", "/up", -1, 200, {"POST", payload, "", "chunked"}},
      {"see_other_drops_the_body", "POST", "/see-other", -1, 200, {"GET", "", "", ""}},
      {"temporary_redirect_is_returned", "PUT", "/temporary", -1, 307, {}},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    got.clear();
    Request req = Get(s.URL(tc.path));
    req.Method = tc.method;
    req.Source = source_of(payload);
    req.SourceLength = tc.length;
    auto r = c->Do(context::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, tc.want_status);
    std::lock_guard<std::mutex> l(mu);
    if (tc.want_status != 200) {
      EXPECT_THAT(got, IsEmpty());
      EXPECT_EQ(r->Headers.Get("Location"), "/up");
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, tc.want.method);
    EXPECT_TRUE(got[0].body == tc.want.body) << got[0].body.size() << " bytes arrived";
    EXPECT_EQ(got[0].length, tc.want.length);
    EXPECT_EQ(got[0].encoding, tc.want.encoding);
  }

  const Error broken = Error::New("disk gone");
  Request req = Get(s.URL("/up"));
  req.Method = "POST";
  auto sent = std::make_shared<int>(0);
  req.Source = [&, sent](char* buf, size_t len) -> Result<size_t> {
    if (++*sent > 3) return broken;
    std::memset(buf, 'x', len);
    return len;
  };
  auto r = c->Do(context::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(broken));
  EXPECT_EQ(r.error().Message(), "Post \"" + s.URL("/up") + "\": disk gone");
}

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

TEST(HttpStreaming, DownloadToASink) {
  // Made before the server, so that it outlives a handler still writing it
  // to a client that went away.
  const std::string big = Pattern((5u << 20) + 3);
  TestServer s;
  s.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Object", "big");
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      for (size_t off = 0; off < big.size(); off += 100000)
        sink.write(big.data() + off, std::min<size_t>(100000, big.size() - off));
      sink.done();
      return true;
    });
  });
  s.srv().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
  });
  s.Start();
  auto c = NewClient();

  // A 200 goes to the sink; an error answer stays in memory.
  std::string streamed;
  int chunks = 0;
  std::vector<std::string> heads;
  Request req;
  req.Sink = [&](const Response& head) -> BodySink {
    heads.push_back(std::to_string(head.StatusCode) + " " + head.Headers.Get("x-object"));
    if (head.StatusCode != 200) return {};
    return [&](std::string_view chunk) -> Error {
      ++chunks;
      streamed.append(chunk);
      return {};
    };
  };
  req.URL = s.URL("/big");
  auto r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->BodyError);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "");
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big);
  EXPECT_GT(chunks, 1);

  req.URL = s.URL("/missing");
  r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Body, "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_THAT(heads, ElementsAre("200 big", "404 "));

  // A failing sink stops the transfer; the answer's status stays known.
  const Error full = Error::New("no space left");
  int calls = 0;
  req.URL = s.URL("/big");
  req.Sink = [&](const Response&) -> BodySink {
    return [&](std::string_view) -> Error { return ++calls == 2 ? full : Error(); };
  };
  r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(r->BodyError.Is(full));
  EXPECT_EQ(calls, 2);
}

TEST(HttpBodyLimit, FailsOrTruncates) {
  // Made before the server, so that it outlives a handler still writing it
  // to a client that went away.
  const std::string body = Pattern(1000);
  TestServer s;
  s.srv().Get("/body", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  s.srv().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 10; ++i) sink.write(body.data() + i * 100, 100);
      sink.done();
      return true;
    });
  });
  s.Start();
  struct Case {
    std::string name, path;
    int64_t max;
    bool truncate;
    size_t want_len;
    bool want_truncated;
    bool want_too_large;
  };
  const Case cases[] = {
      {"no_limit", "/body", 0, false, 1000, false, false},
      {"exactly_the_limit", "/body", 1000, false, 1000, false, false},
      {"one_over", "/body", 999, false, 999, false, true},
      {"far_over_chunked", "/chunked", 250, false, 250, false, true},
      {"truncated_at_limit", "/body", 999, true, 999, true, false},
      {"limit_plus_one_tells_truncation", "/chunked", 301, true, 301, true, false},
      {"truncate_mode_fitting", "/body", 1000, true, 1000, false, false},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req = Get(s.URL(tc.path));
    req.MaxBodyBytes = tc.max;
    req.TruncateBody = tc.truncate;
    auto r = c->Do(context::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, body.substr(0, tc.want_len));
    EXPECT_EQ(r->Truncated, tc.want_truncated);
    EXPECT_EQ(r->BodyError.Is(ErrBodyTooLarge), tc.want_too_large) << r->BodyError.Message();
    if (tc.want_too_large) {
      EXPECT_EQ(r->BodyError.Message(), "response body too large: over " + std::to_string(tc.max) + " bytes");
    } else {
      EXPECT_FALSE(r->BodyError) << r->BodyError.Message();
    }
  }

  // The limit holds for a sink as well.
  std::string got;
  Request req = Get(s.URL("/chunked"));
  req.MaxBodyBytes = 450;
  req.Sink = [&](const Response&) -> BodySink {
    return [&](std::string_view chunk) -> Error {
      got.append(chunk);
      return {};
    };
  };
  auto r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->BodyError.Is(ErrBodyTooLarge));
  EXPECT_EQ(got, body.substr(0, 450));
}

TEST(HttpTimeouts, EndARequestNobodyAnswers) {
  SilentServer silent;
  struct Case {
    std::string name;
    std::chrono::nanoseconds client, request, context;
    std::string want_suffix;
  };
  const Case cases[] = {
      {"request_time_out", 0ns, 150ms, 0ns, "time-out of 150ms exceeded"},
      {"client_default", 150ms, 0ns, 0ns, "time-out of 150ms exceeded"},
      {"request_overrides_client", 60s, 150ms, 0ns, "time-out of 150ms exceeded"},
      {"context_deadline", 0ns, 60s, 150ms, "context deadline exceeded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewClient(Options{.Timeout = tc.client});
    Request req = Get(silent.URL());
    req.Timeout = tc.request;
    context::Context ctx;
    context::CancelFunc cancel = [] {};
    if (tc.context.count() > 0) std::tie(ctx, cancel) = context::WithTimeout(ctx, tc.context);
    auto r = c->Do(ctx, req);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(context::DeadlineExceeded)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "Get \"" + silent.URL() + "\": " + tc.want_suffix);
  }
}

TEST(HttpTimeouts, CoverTheBody) {
  TestServer s;
  s.srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      s.Hang();
      sink.done();
      return true;
    });
  });
  s.Start();
  auto c = NewClient();
  Request req = Get(s.URL("/stall"));
  req.Timeout = 200ms;
  auto r = c->Do(context::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "first");
  EXPECT_TRUE(r->BodyError.Is(context::DeadlineExceeded)) << r->BodyError.Message();
}

// A peer that stops sending, before its answer or in the middle of the
// body, ends the request after the stall time-out even with no overall one.
TEST(HttpTimeouts, StallEndsAQuietTransfer) {
  SilentServer silent;
  TestServer s;
  s.srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      s.Hang();
      sink.done();
      return true;
    });
  });
  s.Start();
  auto c = NewClient(Options{.ConnectTimeout = 30s});
  {
    SCOPED_TRACE("no answer");
    Request req = Get(silent.URL());
    req.StallTimeout = 1s;
    auto r = c->Do(context::Context(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(context::DeadlineExceeded)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "Get \"" + silent.URL() + "\": stall time-out of 1s exceeded");
  }
  {
    SCOPED_TRACE("body stops");
    Request req = Get(s.URL("/stall"));
    req.StallTimeout = 1s;
    auto r = c->Do(context::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "first");
    EXPECT_TRUE(r->BodyError.Is(context::DeadlineExceeded)) << r->BodyError.Message();
    EXPECT_EQ(r->BodyError.Message(), "stall time-out of 1s exceeded");
  }
}

TEST(HttpCancellation, StopsTheTransfer) {
  TestServer s;
  s.srv().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    s.Hang();
    res.set_content("late", "text/plain");
  });
  s.srv().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string piece(4096, 'z');
      while (sink.is_writable() && sink.write(piece.data(), piece.size())) {
      }
      return false;
    });
  });
  s.srv().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.Start();
  auto c = NewClient();

  // Before any answer: the request fails.
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread canceller([&s, cancel = cancel] {
    while (!s.arrived()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = c->Do(ctx, Get(s.URL("/hang")));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(context::Canceled));
  EXPECT_EQ(r.error().Message(), "Get \"" + s.URL("/hang") + "\": context canceled");

  // During the body: the body fails, the answer stays.
  auto [ctx2, cancel2] = context::WithCancel(context::Context());
  int64_t received = 0;
  Request req = Get(s.URL("/endless"));
  req.Sink = [&, cancel2 = cancel2](const Response&) -> BodySink {
    return [&, cancel2](std::string_view chunk) -> Error {
      received += static_cast<int64_t>(chunk.size());
      if (received > (1 << 20)) cancel2();
      return {};
    };
  };
  r = c->Do(ctx2, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(r->BodyError.Is(context::Canceled)) << r->BodyError.Message();

  // The client is still usable afterwards.
  r = c->Do(context::Context(), Get(s.URL("/ok")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(HttpKeepAlive, OneClientReusesItsConnections) {
  TestServer s;
  s.srv().Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
  s.srv().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/n", 302); });
  s.Start();
  {
    auto c = NewClient();
    for (int i = 0; i < 20; ++i) {
      auto r = c->Do(context::Context(), Get(s.URL(i % 2 ? "/n" : "/moved")));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_EQ(r->Body, "n");
    }
  }
  EXPECT_EQ(s.connections(), 1u);

  // A client per request opens a connection per request.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NewClient()->Do(context::Context(), Get(s.URL("/n"))).ok());
  EXPECT_EQ(s.connections(), 6u);

  // Threads sharing a client each keep to a connection of their own.
  {
    auto c = NewClient();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto r = c->Do(context::Context(), Get(s.URL("/n")));
          if (r.ok() && r->Body == "n") ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 100);
  }
  EXPECT_LE(s.connections(), 6u + 4u);
  EXPECT_GT(s.connections(), 6u);
}

TEST(HttpProxy, LoopbackIsNeverProxied) {
  TestServer s;
  s.srv().Get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  s.Start();
  int dead = testsupport::FreePort();
  ASSERT_GT(dead, 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit Env(const std::string& proxy) {
      for (const char* k : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(k);
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      }
      setenv("http_proxy", proxy.c_str(), 1);
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
    }
    ~Env() {
      for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }
  } env(proxy);
  auto c = NewClient();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = c->Do(context::Context(), Get("http://" + host + ":" + std::to_string(s.port()) + "/direct"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "direct");
  }
}

// A throwaway certificate authority and a server certificate for 127.0.0.1.
class Pki {
 public:
  explicit Pki(const testsupport::TempDir& dir, const std::string& name) {
    ca_key_ = EVP_EC_gen("P-256");
    ca_ = Make(ca_key_, name + " CA", nullptr, nullptr, true);
    key_ = EVP_EC_gen("P-256");
    leaf_ = Make(key_, "127.0.0.1", ca_, ca_key_, false);
    ca_path = Write(dir.Join(name + "-ca.pem"), [&](FILE* f) { return PEM_write_X509(f, ca_); });
    cert_path = Write(dir.Join(name + "-cert.pem"), [&](FILE* f) { return PEM_write_X509(f, leaf_); });
    key_path = Write(dir.Join(name + "-key.pem"), [&](FILE* f) {
      return PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  ~Pki() {
    X509_free(leaf_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
  }
  std::string ca_path, cert_path, key_path;

 private:
  static X509* Make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts = {{NID_subject_key_identifier, "hash"}};
    if (ca) {
      exts.push_back({NID_basic_constraints, "critical,CA:TRUE"});
      exts.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    } else {
      exts.push_back({NID_basic_constraints, "critical,CA:FALSE"});
      exts.push_back({NID_subject_alt_name, "IP:127.0.0.1"});
      exts.push_back({NID_ext_key_usage, "serverAuth"});
      exts.push_back({NID_authority_key_identifier, "keyid:always"});
    }
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      EXPECT_NE(ext, nullptr) << value;
      if (ext) X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()), 0);
    return x;
  }
  template <class F>
  static std::string Write(const std::string& path, F write) {
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return path;
    EXPECT_EQ(write(f), 1) << path;
    std::fclose(f);
    return path;
  }
  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
  X509* leaf_ = nullptr;
};

TEST(HttpTLS, PeersAreVerifiedAgainstTheChosenRoots) {
  testsupport::TempDir dir;
  Pki ours(dir, "ours");
  Pki stranger(dir, "stranger");
  TestServer s(ours.cert_path, ours.key_path);
  s.srv().Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("sealed", "text/plain"); });
  s.Start();
  struct Case {
    std::string name;
    std::string ca_file;
    bool ok;
  };
  const Case cases[] = {
      {"system_roots_do_not_know_it", "", false},
      {"our_authority", ours.ca_path, true},
      {"another_authority", stranger.ca_path, false},
      {"missing_file", dir.Join("none.pem"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewClient(Options{.CAFile = tc.ca_file});
    auto r = c->Do(context::Context(), Get(s.URL("/secure")));
    if (tc.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Body, "sealed");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith("Get \"" + s.URL("/secure") + "\": "));
    }
  }
}

}  // namespace
}  // namespace zeltra::httpclient
