/*
 * Runs Client against a real HTTP server on the loopback interface and checks results, exact error
 * texts and, in the listing tests, which requests were sent. Each test registers its routes, calls
 * Start, and only then builds the client, because the port in URL is unknown until Start has bound
 * it. Server notes requests from its own threads, so its record is kept under a mutex.
 */
#include "pkg/module/registry/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/module/cas/hash.h"

namespace zeltra::module::registry {
namespace {

// An HTTP server on 127.0.0.1 that records every request line.
class Server {
 public:
  Server() {
    // This handler runs before routing, so requests that match no route are recorded too.
    // Returning Unhandled lets the normal routing go on.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req.method + " " + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~Server() {
    // stop makes the listening call return, so it must come before join, which would otherwise
    // wait forever. The thread is not joinable when Start was not called or gave up before
    // creating it.
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Kept apart from the constructor because ASSERT macros need a function returning void, and
  // because routes are registered first. A failed assertion leaves Start only, not the calling
  // test.
  void Start() {
    // The system picks a free port, so test runs side by side do not collide.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits until the server accepts requests, at most 200 times 5 ms, or about one second.
    for (int i = 0; i < 200 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, because server threads may append to the record as soon as the lock is
  // released.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }
  httplib::Server& srv() { return srv_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Dereferences the result unchecked, so it is only for literals that parse.
semver::Version V(const char* s) { return *semver::Parse(s); }

void Text(httplib::Server& srv, const std::string& path, int status, const std::string& body,
          const char* type = "text/plain; charset=utf-8") {
  // The lambda copies the body, since callers pass temporaries that are gone when a request
  // arrives. Of the type it copies only the pointer, so that must be a string literal or live as
  // long as the server.
  srv.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  });
}

TEST(Client, ListingWithAndWithoutHashes) {
  Server s;
  const std::string zip11 = "PK zip of 1.1.0";
  // The hash of unrelated text: had the client hashed a package instead of using the registry's
  // value, the comparison below would fail.
  const std::string given = cas::HashBytes("whatever the registry says");
  // Splitting on white space gives three fields; "garbage" does not parse and is skipped, and the
  // indent before 1.1.0 does not matter.
  Text(s.srv(), "/acme/web/@v/list", 200, "1.0.0\ngarbage\n  1.1.0\n");
  Text(s.srv(), "/acme/web/@v/1.0.0.info", 200, R"({"Version":"1.0.0","hash":")" + given + "\"}\n", "application/json");
  // Without a "hash" member the client has to download 1.1.0 and hash it.
  Text(s.srv(), "/acme/web/@v/1.1.0.info", 200, R"({"Version":"1.1.0","Time":"2024-01-01T00:00:00Z"})",
       "application/json");
  Text(s.srv(), "/acme/web/@v/1.1.0.zip", 200, zip11, "application/zip");
  s.Start();

  // Trailing slashes of the base make no difference to the paths.
  auto c = NewClient(s.URL() + "//");
  EXPECT_EQ(c->Base(), s.URL());
  auto list = c->ListVersions(context::Context(), "acme/web");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Version.String(), "1.0.0");
  EXPECT_EQ((*list)[0].Hash, given);
  EXPECT_EQ((*list)[1].Version.String(), "1.1.0");
  EXPECT_EQ((*list)[1].Hash, cas::HashBytes(zip11));
  // The absence of 1.0.0.zip shows that a hash given in .info saves the download.
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{"GET /acme/web/@v/list", "GET /acme/web/@v/1.0.0.info",
                                                "GET /acme/web/@v/1.1.0.info", "GET /acme/web/@v/1.1.0.zip"}));

  // A second listing by the same client downloads nothing again.
  s.Clear();
  auto again = c->ListVersions(context::Context(), "acme/web");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[1].Hash, cas::HashBytes(zip11));
  // The list and both .info files are asked for again; only the hash computed from the package is
  // remembered.
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{"GET /acme/web/@v/list", "GET /acme/web/@v/1.0.0.info",
                                                "GET /acme/web/@v/1.1.0.info"}));
}

TEST(Client, ListingFailures) {
  Server s;
  Text(s.srv(), "/acme/empty/@v/list", 200, "");
  // Neither word parses as a version, so this list ends in the same "no versions" error as the
  // empty one.
  Text(s.srv(), "/acme/junk/@v/list", 200, "latest\nnext\n");
  Text(s.srv(), "/acme/gone/@v/list", 404, "not found\n");
  Text(s.srv(), "/acme/broken/@v/list", 500, "registry error\n");
  Text(s.srv(), "/acme/noinfo/@v/list", 200, "1.0.0\n");
  Text(s.srv(), "/acme/noinfo/@v/1.0.0.info", 404, "not found\n");
  Text(s.srv(), "/acme/nozip/@v/list", 200, "1.0.0\n");
  // Valid JSON without a hash sends the client on to the package, whose 404 then becomes the
  // error.
  Text(s.srv(), "/acme/nozip/@v/1.0.0.info", 200, "{}");
  Text(s.srv(), "/acme/nozip/@v/1.0.0.zip", 404, "not found\n");
  // An answer that breaks off counts as no answer: status 0.
  Text(s.srv(), "/acme/cut/@v/list", 200, "1.0.0\n");
  s.srv().Get("/acme/cut/@v/1.0.0.info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends 4 of the 100 announced bytes. The second arrives with offset 4 and
      // returns false, which makes the server drop the connection with 96 bytes still owed.
      if (offset > 0) return false;
      sink.write("{\"ha", 4);
      return true;
    });
  });
  s.Start();
  auto c = NewClient(s.URL());
  // not_found tells whether the error must wrap ErrModuleNotFound. The two 404 cases differ: a
  // missing .info for a listed version does not wrap it, a missing package does.
  struct Case {
    const char* name;
    std::string text;
    bool not_found;
  } cases[] = {
      {"acme/empty", "registry: not found: acme/empty (no versions)", true},
      {"acme/junk", "registry: not found: acme/junk (no versions)", true},
      {"acme/gone", "registry: not found: acme/gone", true},
      {"acme/broken", "registry: list acme/broken: status 500", false},
      {"acme/noinfo", "registry: info acme/noinfo@1.0.0: status 404", false},
      {"acme/nozip", "registry: not found: acme/nozip@1.0.0 zip", true},
      {"acme/cut", "registry: info acme/cut@1.0.0: status 0", false},
      {"Acme/x", "registry: not found: bad module name \"Acme/x\"", true},
      {"acme/x/../../publish", "registry: not found: bad module name \"acme/x/../../publish\"", true},
  };
  for (const Case& k : cases) {
    auto r = c->ListVersions(context::Context(), k.name);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().Message(), k.text);
    EXPECT_EQ(r.error().Is(ErrModuleNotFound), k.not_found) << k.name;
  }
  // Names that are no module names never reach the server.
  for (const std::string& line : s.Seen()) {
    EXPECT_EQ(line.find("Acme"), std::string::npos) << line;
    EXPECT_EQ(line.find("publish"), std::string::npos) << line;
  }
}

TEST(Client, ManifestZipAndSignature) {
  Server s;
  Text(s.srv(), "/acme/web/@v/1.2.0.mod", 200, "name: acme/web\nversion: 1.2.0\ndependencies:\n    acme/base: ^1\n",
       "application/x-yaml");
  Text(s.srv(), "/acme/web/@v/1.3.0.mod", 500, "registry error\n");
  // An unclosed YAML list, sent with status 200, so the failure comes from the parser and not from
  // the status check.
  Text(s.srv(), "/acme/web/@v/1.4.0.mod", 200, "name: [\n", "application/x-yaml");
  Text(s.srv(), "/acme/web/@v/1.2.0.zip", 200, "zip bytes", "application/zip");
  Text(s.srv(), "/acme/web/@v/1.3.0.zip", 502, "bad gateway\n");
  Text(s.srv(), "/acme/web/@v/1.2.0.sig", 200, R"({"key_id":"k","algorithm":"ed25519","value":"AAE="})",
       "application/json");
  Text(s.srv(), "/acme/web/@v/1.3.0.sig", 500, "registry error\n");
  Text(s.srv(), "/acme/web/@v/1.4.0.sig", 200, R"({"key_id":"k"})", "application/json");
  s.Start();
  auto c = NewClient(s.URL());
  context::Context ctx;

  // "v1.2" becomes 1.2.0 in canonical form, and that is the path requested; no route for "v1.2"
  // exists.
  auto m = c->GetManifest(ctx, "acme/web", V("v1.2"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Dependencies.at("acme/base"), "^1");
  // No route is registered for 1.9.0, so the server's own 404 stands in for a missing version here
  // and below.
  EXPECT_EQ(c->GetManifest(ctx, "acme/web", V("1.9.0")).error().Message(), "registry: not found: acme/web@1.9.0");
  EXPECT_TRUE(c->GetManifest(ctx, "acme/web", V("1.9.0")).error().Is(ErrModuleNotFound));
  EXPECT_EQ(c->GetManifest(ctx, "acme/web", V("1.3.0")).error().Message(), "registry: mod acme/web@1.3.0: status 500");
  // rfind with position 0 tests for a prefix, which leaves the rest of the parser's message open.
  EXPECT_EQ(c->GetManifest(ctx, "acme/web", V("1.4.0")).error().Message().rfind("manifest: parse: ", 0), 0u);

  EXPECT_EQ(*c->FetchZip(ctx, "acme/web", V("1.2.0")), "zip bytes");
  EXPECT_EQ(c->FetchZip(ctx, "acme/web", V("1.9.0")).error().Message(), "registry: not found: acme/web@1.9.0 zip");
  EXPECT_EQ(c->FetchZip(ctx, "acme/web", V("1.3.0")).error().Message(), "registry: zip acme/web@1.3.0: status 502");

  auto sig = c->FetchSignature(ctx, "acme/web", V("1.2.0"));
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  ASSERT_TRUE(sig->has_value());
  // "AAE=" is base64 for the two bytes 0 and 1. The explicit length is needed because a plain
  // literal would end at the zero byte.
  EXPECT_EQ((*sig)->Value, std::string("\x00\x01", 2));
  // The same 404 that is an error for a manifest or package means "unsigned" here.
  auto unsigned_version = c->FetchSignature(ctx, "acme/web", V("1.9.0"));
  ASSERT_TRUE(unsigned_version.ok());
  EXPECT_FALSE(unsigned_version->has_value());
  EXPECT_EQ(c->FetchSignature(ctx, "acme/web", V("1.3.0")).error().Message(),
            "registry: sig acme/web@1.3.0: status 500");
  // The signature parser's error comes through unchanged, with no registry prefix added.
  EXPECT_EQ(c->FetchSignature(ctx, "acme/web", V("1.4.0")).error().Message(),
            "verify: invalid key: incomplete signature artifact");
}

TEST(Client, TruncatedAndOversizedBodies) {
  Server s;
  // Announces 1000 bytes, sends 10 and hangs up.
  s.srv().Get("/acme/web/@v/1.0.0.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  // One byte over the limit, 67,108,865 bytes, so this case and the one at exactly 67,108,864 pin
  // the boundary from both sides.
  const std::string huge(static_cast<size_t>(kMaxResponseBytes) + 1, 'z');
  s.srv().Get("/acme/web/@v/2.0.0.zip",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(huge, "application/zip"); });
  s.srv().Get("/acme/web/@v/3.0.0.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge.substr(0, kMaxResponseBytes), "application/zip");
  });
  s.Start();
  auto c = NewClient(s.URL());

  auto cut = c->FetchZip(context::Context(), "acme/web", V("1.0.0"));
  ASSERT_FALSE(cut.ok());
  // The status was already 200 when the connection broke, yet the call fails. Only the method and
  // URL are compared, as the cause after them depends on the HTTP client.
  EXPECT_EQ(cut.error().Message().rfind("Get \"" + s.URL() + "/acme/web/@v/1.0.0.zip\": ", 0), 0u)
      << cut.error().Message();

  auto big = c->FetchZip(context::Context(), "acme/web", V("2.0.0"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(httpclient::ErrBodyTooLarge)) << big.error().Message();

  auto at_limit = c->FetchZip(context::Context(), "acme/web", V("3.0.0"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  // The limit is inclusive: a body of exactly 64 MiB is returned whole.
  EXPECT_EQ(at_limit->size(), static_cast<size_t>(kMaxResponseBytes));
}

TEST(Client, Publish) {
  Server s;
  struct Upload {
    std::vector<std::string> parts;
    std::map<std::string, std::string> content;
    std::string auth;
    std::string type;
  };
  std::mutex mu;
  std::vector<Upload> uploads;
  // The handler answers with these two values; the loop at the end sets them before each upload to
  // play a different server reply.
  int next_status = 201;
  std::string next_body;
  s.srv().Post("/publish", [&](const httplib::Request& req, httplib::Response& res) {
    Upload u;
    // httplib keeps the parts in a map sorted by name, so the recorded order is manifest, module,
    // signature whatever order they were sent in.
    for (const auto& [name, file] : req.files) {
      u.parts.push_back(name + "=" + file.filename + "|" + file.content_type);
      u.content[name] = file.content;
    }
    u.auth = req.get_header_value("Authorization");
    u.type = req.get_header_value("Content-Type");
    std::lock_guard<std::mutex> l(mu);
    uploads.push_back(u);
    res.status = next_status;
    if (!next_body.empty()) res.set_content(next_body, "text/plain; charset=utf-8");
  });
  s.Start();
  context::Context ctx;

  auto anon = NewClient(s.URL());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the upload
  // succeeded.
  ASSERT_FALSE(anon->Publish(ctx, "name: acme/web\n", "zip bytes", "")) << "unsigned publish";
  auto tok = NewClient(s.URL(), ClientOptions{.Token = "s3cret-token"});
  ASSERT_FALSE(tok->Publish(ctx, "name: acme/web\n", "zip bytes", "{\"sig\":1}"));
  ASSERT_EQ(uploads.size(), 2u);
  // Two parts only: an empty signature is left out of the form, not sent as an empty part.
  EXPECT_EQ(uploads[0].parts, (std::vector<std::string>{"manifest=manifest.yaml|application/octet-stream",
                                                        "module=module.zip|application/octet-stream"}));
  EXPECT_EQ(uploads[0].content["module"], "zip bytes");
  // httplib gives an empty string for a header that is absent, so this shows that no Authorization
  // header was sent.
  EXPECT_EQ(uploads[0].auth, "");
  EXPECT_EQ(uploads[0].type.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(uploads[1].parts.size(), 3u);
  EXPECT_EQ(uploads[1].content["signature"], "{\"sig\":1}");
  EXPECT_EQ(uploads[1].content["manifest"], "name: acme/web\n");
  EXPECT_EQ(uploads[1].auth, "Bearer s3cret-token");

  // An empty Error in the last field means that no particular sentinel is expected. In the 400
  // case the server's text already holds the sentinel's words, so they appear twice once the
  // client has added its own.
  struct Case {
    int status;
    std::string body;
    std::string text;
    Error is;
  } cases[] = {
      {409, "version already exists\n", "registry: version already exists (remote)", ErrVersionExists},
      {400, "invalid module: registry: invalid module: manifest: entrypoint is required\n",
       "registry: invalid module: invalid module: registry: invalid module: manifest: entrypoint is required",
       ErrInvalidModule},
      {500, "registry error\n", "registry: publish status 500", {}},
      {401, "unauthorized\n", "registry: publish status 401", {}},
  };
  for (const Case& k : cases) {
    next_status = k.status;
    next_body = k.body;
    Error err = tok->Publish(ctx, "m", "z", "");
    ASSERT_TRUE(err) << k.status;
    EXPECT_EQ(err.Message(), k.text);
    if (k.is) EXPECT_TRUE(err.Is(k.is));
    // A refused upload, 401 included, must not repeat the token in its error.
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zeltra::module::registry
