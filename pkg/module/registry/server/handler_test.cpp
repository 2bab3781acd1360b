// The registry protocol over HTTP on 127.0.0.1: every answer of the read
// and publish routes, the upload limit, other methods, paths that try to
// leave the storage, and publications that race.
#include "pkg/module/registry/server/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "pkg/module/cas/hash.h"
#include "pkg/module/registry/client.h"
#include "pkg/module/registry/server/test_fixture.h"
#include "pkg/zip/testing.h"

namespace zeltra::module::registry::server {
namespace {

using namespace testing;

// The list and the plain-text errors are expected with exactly this type; the comparison is on the
// whole header value, so the charset parameter counts too.
constexpr std::string_view kText = "text/plain; charset=utf-8";

// One unsigned version is stored first, so that the 404 rows for 1.1.0 and for the signature come
// from a missing version or object and not from a missing module.
TEST(Protocol, ReadAnswers) {
  Fixture f;
  const std::string manifest = ManifestText("acme/hello", "1.0.0");
  ASSERT_EQ(f.Publish(PublishBody(manifest, Package(manifest))).status, 201);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A path that cannot be understood gets 400, and one that is well formed but names nothing
  // stored gets 404. The suffix picks the action before the version is looked at: 1.0.0.tar fails
  // as an unknown action, while latest.zip has a known suffix and fails on its version. An escaped
  // slash stays inside its segment, so 1.0.0%2fmodule.zip is judged as the version text
  // "1.0.0/module" and refused.
  const Case cases[] = {
      {"/acme/other/@v/list", 404, "not found\n"},
      {"/Acme/hello/@v/list", 400, "invalid module name\n"},
      {"/acme/hello/@v/", 400, "invalid module name\n"},
      {"/acme/@v/list", 400, "invalid module name\n"},
      {"/acme/hello", 400, "not a module-proxy path\n"},
      {"/@v/list", 400, "not a module-proxy path\n"},
      {"/", 400, "not a module-proxy path\n"},
      {"/publish", 400, "not a module-proxy path\n"},
      {"/acme/hello/@v/1.0.0.tar", 400, "unknown action\n"},
      {"/acme/hello/@v/lists", 400, "unknown action\n"},
      {"/acme/hello/@v/1.1.0.info", 404, "not found\n"},
      {"/acme/hello/@v/1.1.0.mod", 404, "not found\n"},
      {"/acme/hello/@v/1.1.0.zip", 404, "not found\n"},
      {"/acme/hello/@v/1.0.0.sig", 404, "not found\n"},  // unsigned
      {"/acme/hello/@v/latest.zip", 400, "invalid version\n"},
      {"/acme/hello/@v/.zip", 400, "invalid version\n"},
      {"/acme/hello/@v/1.0.0%2fmodule.zip", 400, "invalid version\n"},
      {"/acme/hello/@v/..%2f..%2f..%2fdata%2facme%2fhello%2f1.0.0.zip", 400, "invalid version\n"},
      {"/..%2facme%2fhello/@v/list", 400, "invalid module name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = f.Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.type, kText);
  }
  // Refusals with 4xx are the client's doing and leave no entry in the error log;
  // InfoTimesAndStoredRecords shows the opposite for a 500.
  EXPECT_TRUE(f.Errors().empty());
}

// Dot segments as sent, without an HTTP client that resolves them first.
TEST(Protocol, PathsThatClimbOutAreRefused) {
  Fixture f;
  // A real file waits outside the data directory, so a path that did climb out would have
  // something to serve and the test would not pass on a mere absence.
  f.tmp.WriteFile("secret/@v/list", "outside the storage\n");
  f.tmp.WriteFile("data/acme/hello/x", "inside");
  // The expected answers show where a path is split. In the first row the name ends at the first
  // /@v/, leaving "../../../secret/@v/list" as the version; a split at the last one would report
  // an invalid module name instead. %00 decodes to a zero byte, which is no version text either.
  const std::pair<std::string, std::string> cases[] = {
      {"/acme/hello/@v/../../../secret/@v/list.mod", "invalid version\n"},
      {"/acme/hello/@v/../../../../etc/passwd.zip", "invalid version\n"},
      {"/../secret/@v/list", "invalid module name\n"},
      {"/acme/../../secret/@v/list", "invalid module name\n"},
      {"/acme/hello/@v/1.0.0/../../x.mod", "invalid version\n"},
      {"/acme/hello/@v/%00.zip", "invalid version\n"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    // Connection: close ends the connection after one answer, so each path needs a connection of
    // its own.
    Conn c(f.srv->Port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string resp = c.ReadUntil("");
    EXPECT_EQ(StatusOf(resp), 400) << resp;
    EXPECT_EQ(BodyOf(resp), body);
  }
}

// The manifest says v1.2, which is stored and listed as 1.2.0. The text as written survives in two
// places: the manifest itself and the Version member of the info answer.
TEST(Protocol, PublishedVersionIsServedUnderItsCanonicalText) {
  Fixture f;
  // The description holds characters that HTML or JSON escaping would change, so an equal body
  // from the .mod route proves that the manifest comes back byte for byte.
  const std::string manifest = ManifestText("acme/hello", "v1.2", "description: <b>&</b>\n");
  const std::string zip = Package(manifest);
  // The signature is opaque to publishing: it is stored as sent, and the .sig route must return
  // the same text.
  const std::string sig = R"({"algorithm":"ed25519","signature":"c2ln"})";
  Reply pub = f.Publish(PublishBody(manifest, zip, sig));
  EXPECT_EQ(pub.status, 201);
  EXPECT_EQ(pub.body, "");

  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The info answer is not the stored record: its keys are capitalised, it ends in a newline and
  // it leaves out the hash that info.json holds.
  const Case cases[] = {
      {"/acme/hello/@v/list", std::string(kText), "1.2.0\n"},
      {"/acme/hello/@v/1.2.0.info", "application/json", "{\"Version\":\"v1.2\",\"Time\":\"2024-05-01T12:00:00Z\"}\n"},
      {"/acme/hello/@v/1.2.0.mod", "application/x-yaml", manifest},
      {"/acme/hello/@v/1.2.0.zip", "application/zip", zip},
      {"/acme/hello/@v/1.2.0.sig", "application/json", sig},
      // Any text of the same version names it.
      {"/acme/hello/@v/v1.2.zip", "application/zip", zip},
      {"/acme/hello/@v/1.2.mod", "application/x-yaml", manifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = f.Get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.body, c.body);
  }
  // The record on disk: compact, lower-case keys, no newline.
  EXPECT_EQ(f.tmp.ReadFile("data/acme/hello/1.2.0/info.json"),
            "{\"version\":\"v1.2\",\"time\":\"2024-05-01T12:00:00Z\",\"hash\":\"" + cas::HashBytes(zip) + "\"}");
  // module.sig is here because this upload was signed; an unsigned version has the other three
  // files alone.
  EXPECT_EQ(f.tmp.List("data/acme/hello/1.2.0"),
            (std::vector<std::string>{"info.json", "manifest.yaml", "module.sig", "module.zip"}));

  // The same version again, as 1.2.0 and with other content: refused, and
  // the first upload stays as it was.
  const std::string again = ManifestText("acme/hello", "1.2.0");
  // Both v1.2 and 1.2.0 lead to the key acme/hello/1.2.0/info.json, so the second upload finds the
  // first one's record and gets 409 although its text and content differ.
  Reply dup = f.Publish(PublishBody(again, Package(again)));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "version already exists\n");
  // All three objects are read again, since a refusal that came after a partial write would show
  // up as a mix of the two uploads.
  EXPECT_EQ(f.Get("/acme/hello/@v/1.2.0.zip").body, zip);
  EXPECT_EQ(f.Get("/acme/hello/@v/1.2.0.mod").body, manifest);
  EXPECT_EQ(f.Get("/acme/hello/@v/1.2.0.sig").body, sig);

  // HEAD answers like GET without the body.
  Reply head = f.Do("HEAD", "/acme/hello/@v/1.2.0.zip");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length must be that of the body a GET would send, not of the empty body received here.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(zip.size()));
}

TEST(Protocol, ListInPrecedenceOrderSkippingWhatIsNoVersion) {
  Fixture f;
  // Published out of order on purpose. Sorted as text, 1.10.0 would come before 1.2.0; by
  // precedence the numbers are compared, and the release candidate comes before its release.
  for (const char* v : {"1.10.0", "1.2.0", "1.2.0-rc.1"}) {
    const std::string m = ManifestText("acme/hello", v);
    ASSERT_EQ(f.Publish(PublishBody(m, Package(m))).status, 201) << v;
  }
  // Left in the storage by hand or by a failed publication: a directory
  // that is no version, and a version without its record.
  f.tmp.WriteFile("data/acme/hello/junk/info.json", "{}");
  // Without info.json a version is not published, so 2.0.0 must stay out of the list even though
  // its package is there.
  f.tmp.WriteFile("data/acme/hello/2.0.0/module.zip", "half a publication");
  Reply r = f.Get("/acme/hello/@v/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1.2.0-rc.1\n1.2.0\n1.10.0\n");
}

TEST(Protocol, InfoTimesAndStoredRecords) {
  Fixture f;
  {
    // The server reads the clock while it handles requests, so the test changes it under the
    // fixture's mutex.
    std::lock_guard<std::mutex> l(f.mu);
    // The last argument is nanoseconds: 120000000 is 0.12 s, and the expected text drops the
    // trailing zeros to give .12.
    f.now = timeutil::Time::Date(2024, 5, 1, 12, 0, 0, 120000000);
  }
  const std::string m = ManifestText("acme/hello", "1.0.0");
  ASSERT_EQ(f.Publish(PublishBody(m, Package(m))).status, 201);
  EXPECT_EQ(f.Get("/acme/hello/@v/1.0.0.info").body, "{\"Version\":\"1.0.0\",\"Time\":\"2024-05-01T12:00:00.12Z\"}\n");

  // Records written by another hand: HTML-sensitive characters escaped, a
  // missing time shown as the zero time, a corrupt record a server error.
  f.tmp.WriteFile("data/acme/hello/2.0.0/info.json", R"({"version":"2.0.0<&>"})");
  EXPECT_EQ(f.Get("/acme/hello/@v/2.0.0.info").body,
            "{\"Version\":\"2.0.0\\u003c\\u0026\\u003e\",\"Time\":\"0001-01-01T00:00:00Z\"}\n");
  f.tmp.WriteFile("data/acme/hello/3.0.0/info.json", "{\"version\":3}");
  // The client learns only that the registry failed. The cause, naming the module, the version and
  // the member, goes to the log.
  Reply bad = f.Get("/acme/hello/@v/3.0.0.info");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "registry error\n");
  // The message grows on its way up: decodeInfo names the member, readInfo adds the module and
  // version, and the request line stands in front. Comparing the whole vector also proves that the
  // earlier requests logged nothing.
  EXPECT_EQ(f.Errors(), std::vector<std::string>{"GET /acme/hello/@v/3.0.0.info: registry: corrupt info for "
                                                 "acme/hello@3.0.0: member \"version\" is not a string"});
}

TEST(Protocol, PublishRefusals) {
  using ::zeltra::zip::testing::Archive;
  Fixture f;
  const std::string good = ManifestText("acme/hello", "1.0.0", "capabilities:\n    kv: {}\n");
  const std::string zip = Package(good);
  // The reason is taken from the zip reader itself, so this test does not depend on how that
  // package words it.
  const std::string notzip_err = ::zeltra::zip::Reader::Open("not a zip").error().Message();
  // The words appear twice because the handler puts "invalid module: " before an error whose own
  // text already begins with "registry: invalid module: ".
  const std::string invalid = "invalid module: registry: invalid module: ";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    std::string answer;
  };
  // The rows follow the order of the checks: the form, its parts, the uploaded manifest, then the
  // package and the manifest inside it. A row therefore has to be valid up to the step it is
  // about; the zip rows, for example, all carry the good manifest. A manifest sent without a file
  // name is a form value, not a file, and counts as missing.
  const Case cases[] = {
      {"not multipart", "application/json", "{}", "invalid multipart body (or too large)\n"},
      {"no closing delimiter", kMultipartType, "--" + kBoundary + "\r\n\r\nx",
       "invalid multipart body (or too large)\n"},
      {"no manifest", kMultipartType, Multipart({{"module", "module.zip", zip}}), "missing manifest part\n"},
      {"no module", kMultipartType, Multipart({{"manifest", "manifest.yaml", good}}), "missing module part\n"},
      {"manifest as a value", kMultipartType,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" + good + "\r\n" +
           Multipart({{"module", "module.zip", zip}}),
       "missing manifest part\n"},
      {"manifest not yaml", kMultipartType, PublishBody("name: [", zip),
       invalid + "manifest: parse: yaml: line 2: did not find expected node content\n"},
      {"invalid manifest", kMultipartType,
       PublishBody("name: acme/hello\nversion: 1.0.0\ntype: wasm\nentrypoint: main.star\n", zip),
       invalid + "manifest: type \"wasm\" is reserved for v1.1; v1.0 is starlark-only\n"},
      {"bad name", kMultipartType, PublishBody(ManifestText("Acme/hello", "1.0.0"), zip),
       invalid + "manifest: name \"Acme/hello\" must be namespaced lowercase vendor/pkg\n"},
      {"empty module", kMultipartType, PublishBody(good, ""), invalid + "empty module zip\n"},
      {"module not a zip", kMultipartType, PublishBody(good, "not a zip"), invalid + "package: " + notzip_err + "\n"},
      {"zip without manifest", kMultipartType,
       PublishBody(good,
                   [] {
                     // A readable archive that lacks manifest.yaml, which passes the opening of
                     // the zip and the entry checks and fails on the lookup.
                     byteio::StringWriter out;
                     ::zeltra::zip::Writer z(out);
                     (void)z.Add("main.star", "x");
                     (void)z.Close();
                     return out.str();
                   }()),
       invalid + "package has no manifest.yaml\n"},
      {"other version inside", kMultipartType,
       PublishBody(good, Package(ManifestText("acme/hello", "1.0.1", "capabilities:\n    kv: {}\n"))),
       invalid + "uploaded manifest differs from the package's manifest.yaml in version\n"},
      {"other name and grants inside", kMultipartType,
       PublishBody(good, Package(ManifestText("acme/other", "1.0.0", "capabilities:\n    exec: {}\n"))),
       invalid + "uploaded manifest differs from the package's manifest.yaml in name, capabilities\n"},
      {"other dependencies inside", kMultipartType,
       PublishBody(good, Package(good + "dependencies:\n    acme/base: ^1.0\n")),
       invalid + "uploaded manifest differs from the package's manifest.yaml in dependencies\n"},
      // Entries that readers could take differently from the checks here.
      {"second manifest inside", kMultipartType,
       PublishBody(good, Archive({{"manifest.yaml", good}, {"main.star", "x"}, {"manifest.yaml", "name: [\n"}})),
       invalid + "package: zip: unsafe entry: \"manifest.yaml\": same path as \"manifest.yaml\"\n"},
      {"name climbing out", kMultipartType,
       PublishBody(good, Archive({{"manifest.yaml", good}, {"main.star", "x"}, {"../../main.star", "y"}})),
       invalid + "package: zip: unsafe entry: \"../../main.star\": name has a \"..\" element\n"},
      {"absolute name", kMultipartType, PublishBody(good, Archive({{"manifest.yaml", good}, {"/main.star", "x"}})),
       invalid + "package: zip: unsafe entry: \"/main.star\": absolute name\n"},
      {"symbolic link", kMultipartType,
       PublishBody(good, Archive({{"manifest.yaml", good}, {"main.star", "/etc/passwd", true}})),
       invalid + "package: zip: unsafe entry: \"main.star\": symbolic link\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Do is used and not the fixture's Publish, because the first row needs a content type other
    // than multipart.
    Reply r = f.Do("POST", "/publish", c.body, {{"Content-Type", c.type}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.type, kText);
  }
  // Nothing was stored; descriptions and other free text may differ.
  EXPECT_TRUE(f.tmp.List("data").empty());
  // Only name, version, capabilities and dependencies are compared with the manifest in the
  // package, so an added description is accepted.
  const std::string described = good + "description: the uploaded one says more\n";
  EXPECT_EQ(f.Publish(PublishBody(described, zip)).status, 201);
  // Equal versions in other spellings match.
  const std::string spelled = ManifestText("acme/hello", "v2");
  EXPECT_EQ(f.Publish(PublishBody(spelled, Package(ManifestText("acme/hello", "2.0.0")))).status, 201);
}

// The client of the module commands against this server: the answers
// become the errors the commands report.
TEST(Protocol, ClientSeesTheSameErrors) {
  Fixture f;
  Client c(f.URL());
  const context::Context ctx;
  const std::string m = ManifestText("acme/hello", "1.0.0");
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the publication
  // succeeded.
  EXPECT_FALSE(c.Publish(ctx, m, Package(m), ""));
  Error dup = c.Publish(ctx, m, Package(m), "");
  EXPECT_TRUE(dup.Is(ErrVersionExists));
  Error bad = c.Publish(ctx, m, "", "");
  EXPECT_TRUE(bad.Is(ErrInvalidModule));
  // The client puts its own ErrInvalidModule text before the server's answer, without the final
  // newline. That adds a third prefix to the two explained in PublishRefusals.
  EXPECT_EQ(bad.Message(), "registry: invalid module: invalid module: registry: invalid module: empty module zip");
  auto list = c.ListVersions(ctx, "acme/hello");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // Package must give the same bytes for the same manifest each time, or the hash of this second
  // build would not match the published one.
  EXPECT_EQ((*list)[0].Hash, cas::HashBytes(Package(m)));
  auto missing = c.ListVersions(ctx, "acme/none");
  EXPECT_TRUE(missing.error().Is(ErrModuleNotFound));
}

// A body is counted as it arrives: the limit itself passes, one byte more
// is refused, with a declared length or in chunks.
TEST(Protocol, UploadLimit) {
  // Small enough to reach by padding a manifest, yet larger than the form with an unpadded one.
  constexpr int64_t kLimit = 4096;
  Fixture f({.MaxUpload = kLimit});
  EXPECT_EQ(f.handler->maxUpload(), kLimit);
  // Builds a valid form of exactly the given size. The form is made once to measure it, then the
  // manifest gets a comment line that fills the gap. If the plain form has 900 bytes and 4096 are
  // wanted, pad is 3194, and with "#" and the newline the total is 900 + 3194 + 2 = 4096.
  auto bodyOfSize = [](const std::string& version, int64_t size) {
    std::string m = ManifestText("acme/hello", version);
    std::string zip = Package(m);
    std::string body = PublishBody(m, zip);
    // Pad the manifest with a comment up to the size wanted (the package
    // holds the unpadded manifest; comments do not count).
    int64_t pad = size - static_cast<int64_t>(body.size()) - 2;
    EXPECT_GE(pad, 0);
    return PublishBody(m + "#" + std::string(static_cast<size_t>(pad), 'x') + "\n", zip);
  };
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    // The body of exact size is stored in each pass, so the passes need different versions; with
    // the same one the second would end in 409 instead of 201.
    const std::string version = chunked ? "2.0.0" : "1.0.0";
    auto send = [&](const std::string& body) {
      httpclient::Request req;
      req.Method = "POST";
      req.URL = f.URL("/publish");
      req.Headers.Set("Content-Type", kMultipartType);
      if (chunked) {
        // The remaining bytes sit behind a shared pointer, so copies of the Source function all
        // continue from the same position.
        auto rest = std::make_shared<std::string>(body);
        req.Source = [rest](char* buf, size_t len) -> Result<size_t> {
          // At most 1000 bytes go out per call, so a body of 4097 bytes takes at least five. The
          // limit is thus passed in a late piece, with no declared length to refuse it by. Once
          // the string is empty, n is 0, which ends the body.
          size_t n = std::min<size_t>({len, rest->size(), 1000});
          std::copy_n(rest->data(), n, buf);
          rest->erase(0, n);
          return n;
        };
      } else {
        req.Body = body;
      }
      auto r = f.http->Do(context::Context(), req);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // A failed request has no response to read, so an empty Reply is returned and the status
      // checks that follow fail as well.
      return r.ok() ? Reply{r->StatusCode, r->Headers.Get("Content-Type"), r->Body, r->Headers} : Reply{};
    };
    std::string over = bodyOfSize(version, kLimit + 1);
    // Checks the helper before the server: a body that missed its size by a byte would test the
    // wrong side of the limit.
    ASSERT_EQ(static_cast<int64_t>(over.size()), kLimit + 1);
    Reply r = send(over);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid multipart body (or too large)\n");
    // Far beyond it too, and the connection stays usable or is closed
    // cleanly: the next request gets its answer either way.
    EXPECT_EQ(send(over + std::string(1 << 20, 'z')).status, 400);
    std::string exact = bodyOfSize(version, kLimit);
    ASSERT_EQ(static_cast<int64_t>(exact.size()), kLimit);
    // With chunks, the framing makes the bytes on the wire exceed 4096, so a 201 also shows that
    // only the body itself is counted.
    EXPECT_EQ(send(exact).status, 201);
  }
  // 0 and negative limits mean 64 MiB.
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    // 64 << 20 is 67108864 bytes. The handler is asked directly, without a server or an upload of
    // that size.
    EXPECT_EQ(NewHandlerWithLimit(f.reg, limit)->maxUpload(), int64_t{64} << 20);
  }
}

// A client that asks before sending a body learns of a refusal without
// sending it.
TEST(Protocol, RefusalsBeforeTheBody) {
  Fixture f({.MaxUpload = 1000, .PublishToken = "s3cret"});
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  // The rows show the order of the checks. The first has an acceptable length but no token and
  // gets 401. With the token, 1001 bytes are over the limit of 1000 and get 400, while exactly
  // 1000 are invited with 100 Continue.
  const Case cases[] = {
      {"Content-Length: 500\r\n", 401, "unauthorized\n"},
      {"Authorization: Bearer s3cret\r\nContent-Length: 1001\r\n", 400, "invalid multipart body (or too large)\n"},
      {"Authorization: Bearer s3cret\r\nContent-Length: 1000\r\n", 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    Conn conn(f.srv->Port());
    ASSERT_TRUE(conn.connected());
    // Expect: 100-continue asks for permission before the body follows. The test sends no body at
    // all, so whatever comes back was decided on the headers.
    ASSERT_TRUE(conn.Send("POST /publish HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipartType +
                          "\r\nExpect: 100-continue\r\n" + c.headers + "\r\n"));
    // The connection may stay open after the answer, so reading stops at known text: the blank
    // line that ends the interim response, or the expected error body.
    std::string resp = conn.ReadUntil(c.status == 100 ? "\r\n\r\n" : c.body);
    EXPECT_EQ(StatusOf(resp), c.status) << resp;
    if (c.status != 100) {
      EXPECT_EQ(BodyOf(resp), c.body);
    }
  }
}

TEST(Protocol, OtherMethods) {
  Fixture f;
  struct Case {
    std::string method;
    std::string path;
    std::string allow;
  };
  // POST is allowed on exactly /publish; with a slash at the end it is treated as a read path. The
  // method is judged before the path, since OPTIONS on / gets 405 where a GET gets 400.
  const Case cases[] = {
      {"PUT", "/acme/hello/@v/list", "GET, HEAD"}, {"POST", "/acme/hello/@v/list", "GET, HEAD"},
      {"POST", "/publish/", "GET, HEAD"},          {"DELETE", "/publish", "GET, HEAD, POST"},
      {"PATCH", "/publish", "GET, HEAD, POST"},    {"OPTIONS", "/", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = f.Do(c.method, c.path, std::string("a body that is never read"));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
    EXPECT_EQ(r.headers.Get("Allow"), c.allow);
    // The unread body is still in the stream, and on a kept connection it would be taken for the
    // start of the next request, so the server has to close it.
    EXPECT_EQ(r.headers.Get("Connection"), "close");
  }
  EXPECT_TRUE(f.tmp.List("data").empty());
}

TEST(Protocol, PublishToken) {
  Fixture f({.PublishToken = "s3cret-token"});
  const std::string m = ManifestText("acme/hello", "1.0.0");
  const std::string body = PublishBody(m, Package(m));
  struct Case {
    std::string authorization;  // "" for none
    int status;
  };
  // Each row misses in one way: no header, another token, the right token with more after it,
  // another scheme, a scheme without a token, and a token without a scheme.
  const Case cases[] = {
      {"", 401},       {"Bearer wrong", 401}, {"Bearer s3cret-token-and-more", 401}, {"Basic s3cret-token", 401},
      {"Bearer", 401}, {"s3cret-token", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    httpclient::Header h;
    // With an empty text the header is left out altogether, which is a different request from one
    // with an empty value.
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    Reply r = f.Publish(body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "unauthorized\n");
    // The answer must not repeat any part of the configured token.
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(f.tmp.List("data").empty());
  // The scheme name is matched without regard to case, and more than one space before the token is
  // accepted.
  EXPECT_EQ(f.Publish(body, {{"Authorization", "bearer  s3cret-token"}}).status, 201);

  // The module commands' client sends the token it is given.
  Client without(f.URL());
  Client with(f.URL(), {.Token = "s3cret-token"});
  const std::string m2 = ManifestText("acme/hello", "1.1.0");
  // The client has no error of its own for a missing token, so the status number is what the user
  // sees.
  EXPECT_EQ(without.Publish(context::Context(), m2, Package(m2), "").Message(), "registry: publish status 401");
  EXPECT_FALSE(with.Publish(context::Context(), m2, Package(m2), ""));
  // Reading needs no token.
  EXPECT_EQ(f.Get("/acme/hello/@v/list").body, "1.0.0\n1.1.0\n");
}

TEST(Protocol, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"128.0.0.1", false},  {"::2", false},       {"::ffff:10.1.2.3", false},
      {"fe80::1", false},  {"", false},           {"localhost", false}, {"127.0.0.1.evil", false},
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(IsLoopback(addr), loopback) << addr;
}

// Versions that differ only in build metadata are one version: the second
// is refused as already there, whichever came first, so a client never
// gets one or the other for the same version.
TEST(Protocol, VersionsOfEqualPrecedenceAreOneVersion) {
  Fixture f;
  struct Case {
    std::string version;
    int status;
  };
  // The rows build on each other and must run in this order. 1.0.0 is taken by the plain version
  // and 2.0.0 by one with metadata, which covers both directions. A release candidate has a
  // precedence of its own, so 2.0.0-rc.1 is new although 2.0.0+b1 exists.
  const Case cases[] = {
      {"1.0.0", 201}, {"1.0.0+b2", 409}, {"v1.0+b3", 409},    {"2.0.0+b1", 201},
      {"2.0.0", 409}, {"2.0.0+b2", 409}, {"2.0.0-rc.1", 201}, {"2.0.0-rc.1+x", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string m = ManifestText("acme/hello", c.version);
    Reply r = f.Publish(PublishBody(m, Package(m)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(r.body, "version already exists\n");
    }
  }
  // The version stored first keeps its metadata in the list, so 2.0.0 appears as 2.0.0+b1.
  EXPECT_EQ(f.Get("/acme/hello/@v/list").body, "1.0.0\n2.0.0-rc.1\n2.0.0+b1\n");
  const std::string m = ManifestText("acme/hello", "1.0.0+b9");
  // The message names the version that was asked for, not the stored 1.0.0 it collides with.
  EXPECT_EQ(f.reg->PublishSigned(context::Context(), m, Package(m), "").Message(),
            "registry: version already exists: acme/hello@1.0.0+b9");

  // Publications that race: exactly one of them is stored.
  constexpr int kClients = 8;
  // Each thread writes its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> status(kClients);
  std::barrier start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::string mi = ManifestText("acme/race", "3.0.0+build." + std::to_string(i));
      // The barrier lets all the threads go at once; without it the first could finish before the
      // last is started.
      start.arrive_and_wait();
      status[i] = f.Publish(PublishBody(mi, Package(mi))).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 201), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), kClients - 1);
  EXPECT_EQ(f.tmp.List("data/acme/race").size(), 1u);
}

// Exactly one of several publications of one version succeeds, and the
// stored objects all come from it.
TEST(Protocol, ConcurrentPublicationsOfOneVersion) {
  Fixture f;
  constexpr int kClients = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round publishes a new version, since a repeated one would be refused for all clients.
    const std::string version = "1.0." + std::to_string(round);
    std::vector<std::string> manifests, zips;
    for (int i = 0; i < kClients; ++i) {
      manifests.push_back(ManifestText("acme/race", version, "description: upload " + std::to_string(i) + "\n"));
      // Every upload has its own letter repeated 20000 times, so the packages differ and a mix of
      // two uploads can be told from either.
      zips.push_back(Package(manifests.back(), "# upload " + std::to_string(i) + "\n" + std::string(20000, 'a' + i)));
    }
    std::vector<int> status(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        status[i] = f.Publish(PublishBody(manifests[i], zips[i], "sig " + std::to_string(i))).status;
      });
    }
    for (auto& t : threads) t.join();
    int winner = -1;
    for (int i = 0; i < kClients; ++i) {
      if (status[i] == 201) {
        EXPECT_EQ(winner, -1) << "two publications succeeded";
        winner = i;
      } else {
        EXPECT_EQ(status[i], 409);
      }
    }
    ASSERT_GE(winner, 0);
    const std::string dir = "data/acme/race/" + version + "/";
    // Each object is compared with the winner's, and the record has to hold the hash of the
    // winner's package; a losing upload that wrote any one of them would be noticed.
    EXPECT_EQ(f.tmp.ReadFile(dir + "manifest.yaml"), manifests[winner]);
    EXPECT_EQ(f.tmp.ReadFile(dir + "module.zip"), zips[winner]);
    EXPECT_EQ(f.tmp.ReadFile(dir + "module.sig"), "sig " + std::to_string(winner));
    EXPECT_NE(f.tmp.ReadFile(dir + "info.json").find(cas::HashBytes(zips[winner])), std::string::npos);
  }
}

// What a failed publication left behind never mixes with the next one.
TEST(Protocol, RepublishAfterAFailedPublication) {
  Fixture f;
  // A publication that died after storing its objects, before the record.
  f.tmp.WriteFile("data/acme/hello/1.0.0/manifest.yaml", "old");
  f.tmp.WriteFile("data/acme/hello/1.0.0/module.zip", "old");
  f.tmp.WriteFile("data/acme/hello/1.0.0/module.sig", "old signature");
  // The objects without a record do not make a version, and a module without versions is answered
  // with 404, not with an empty list.
  EXPECT_EQ(f.Get("/acme/hello/@v/list").status, 404);
  const std::string m = ManifestText("acme/hello", "1.0.0");
  EXPECT_EQ(f.Publish(PublishBody(m, Package(m))).status, 201);
  EXPECT_EQ(f.Get("/acme/hello/@v/1.0.0.zip").body, Package(m));
  // The new upload is unsigned. The old signature must be gone, or it would be served as that of a
  // package it was not made for.
  EXPECT_EQ(f.Get("/acme/hello/@v/1.0.0.sig").status, 404);

  // Whatever the failed one left, even a directory where the package goes,
  // is replaced whole.
  f.tmp.MakeDir("data/acme/hello/2.0.0/module.zip/x");
  const std::string m2 = ManifestText("acme/hello", "2.0.0");
  EXPECT_EQ(f.Publish(PublishBody(m2, Package(m2))).status, 201);
  EXPECT_EQ(f.Get("/acme/hello/@v/2.0.0.zip").body, Package(m2));
  EXPECT_EQ(f.tmp.List("data/acme/hello/2.0.0"),
            (std::vector<std::string>{"info.json", "manifest.yaml", "module.zip"}));

  // A storage that fails: a file where the version's directory goes.
  f.tmp.WriteFile("data/acme/hello/3.0.0", "in the way");
  const std::string m3 = ManifestText("acme/hello", "3.0.0");
  Reply r = f.Publish(PublishBody(m3, Package(m3)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "registry error\n");
  ASSERT_EQ(f.Errors().size(), 1u);
  // Only the beginning is compared, because the rest of the message comes from the storage and may
  // vary with the system.
  EXPECT_TRUE(f.Errors()[0].starts_with("POST /publish: storage: commit: ")) << f.Errors()[0];
  EXPECT_EQ(f.tmp.ReadFile("data/acme/hello/3.0.0"), "in the way");
  EXPECT_EQ(f.Get("/acme/hello/@v/list").body, "1.0.0\n2.0.0\n");
  // Nothing of it is left, not even hidden.
  EXPECT_EQ(f.tmp.List("data/acme/hello"), (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0"}));
}

}  // namespace
}  // namespace zeltra::module::registry::server
