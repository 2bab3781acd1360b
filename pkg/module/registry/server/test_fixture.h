// Test helpers for the registry server: a server over a storage in a
// temporary directory on a free loopback port, module packages and
// multipart bodies made to order, and raw HTTP over a socket
// (tests/support/raw_http.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/registry/storage/filesystem.h"
#include "pkg/byteio/byteio.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/module/registry/server/server.h"
#include "pkg/zip/zip.h"
#include "tests/support/raw_http.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::registry::server::testing {

// Values go in as plain text with no YAML quoting, and `extra` starts on a fresh line of its own.
inline std::string ManifestText(const std::string& name, const std::string& version, const std::string& extra = "") {
  return "name: " + name + "\nversion: " + version + "\ntype: starlark\nentrypoint: main.star\n" + extra;
}

// A module package holding `manifest` as manifest.yaml and a main.star.
inline std::string Package(const std::string& manifest, const std::string& script = "def main(ctx):\n    return {}\n") {
  byteio::StringWriter out;
  {
    ::zeltra::zip::Writer z(out);
    EXPECT_FALSE(z.Add("manifest.yaml", manifest));
    EXPECT_FALSE(z.Add("main.star", script));
    // Close must run before `out` is read, because a zip's central directory is written at its
    // end. An Error tests true when it is set, hence EXPECT_FALSE.
    EXPECT_FALSE(z.Close());
  }
  return out.str();
}

struct FilePart {
  std::string name;
  std::string file;
  std::string data;
};

// No part's data may hold a line starting with "--" and this text, or the body would be split
// there.
inline const std::string kBoundary = "b0undary-2f1c";
inline const std::string kMultipartType = "multipart/form-data; boundary=" + kBoundary;

// The line break after a part's data belongs to the next delimiter, not to the data, and the last
// delimiter carries a closing "--". Names are placed inside the quotes unescaped, so they must
// hold no quote or line break.
inline std::string Multipart(const std::vector<FilePart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + p.file +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

inline std::string PublishBody(const std::string& manifest, const std::string& zip, const std::string& sig = "") {
  std::vector<FilePart> parts = {{"manifest", "manifest.yaml", manifest}, {"module", "module.zip", zip}};
  // An empty signature leaves the part out altogether instead of sending an empty one.
  if (!sig.empty()) parts.push_back({"signature", "module.sig", sig});
  return Multipart(parts);
}

// A status of 0 means the client returned an error instead of a response; `body` then holds the
// error text.
struct Reply {
  int status = 0;
  std::string type;
  std::string body;
  httpclient::Header headers;
};

// A registry server on 127.0.0.1 over a storage in a temporary directory,
// publishing at a fixed time unless `now` is changed.
class Fixture {
 public:
  // Builds from the bottom up: storage, registry, handler, server, then Listen before Start. Port
  // 0 lets the system pick a free port, which URL reads back from the server. The callbacks
  // capture `this`, so the fixture must stay at its address, and an OnError passed in by the
  // caller is replaced.
  explicit Fixture(HandlerOptions ho = {}, ServerOptions so = {}, std::string listen = "127.0.0.1:0") {
    auto fs = ::zeltra::registry::storage::NewFilesystem(tmp.Join("data"));
    EXPECT_TRUE(fs.ok());
    store = std::shared_ptr<::zeltra::registry::storage::Filesystem>(std::move(*fs));
    // The clock is read under `mu`, so a test that changes `now` while requests may be running
    // must hold `mu` too.
    reg = std::make_shared<Registry>(store, RegistryOptions{.Now = [this] {
                                       std::lock_guard<std::mutex> l(mu);
                                       return now;
                                     }});
    ho.OnError = [this](std::string_view request, const Error& err) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(std::string(request) + ": " + err.Message());
    };
    handler = std::make_shared<Handler>(reg, ho);
    srv = std::make_unique<Server>(handler, so);
    Error err = srv->Listen(listen);
    EXPECT_FALSE(err) << err.Message();
    srv->Start([this](Error e) {
      std::lock_guard<std::mutex> l(mu);
      served = e;
    });
  }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(srv->Port()) + path;
  }

  Reply Do(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
           httpclient::Header headers = {}) {
    httpclient::Request req;
    req.Method = method;
    req.URL = URL(path);
    req.Headers = std::move(headers);
    req.Body = std::move(body);
    auto resp = http->Do(context::Context(), req);
    if (!resp.ok()) return {0, "", resp.error().Message(), {}};
    return {resp->StatusCode, resp->Headers.Get("Content-Type"), resp->Body, resp->Headers};
  }
  Reply Get(const std::string& path) { return Do("GET", path); }
  Reply Publish(const std::string& body, httpclient::Header headers = {}) {
    // Set after the caller's headers are taken, so that the type names the boundary Multipart
    // used.
    headers.Set("Content-Type", kMultipartType);
    return Do("POST", "/publish", body, std::move(headers));
  }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu);
    return errors;
  }

  // Members are destroyed in reverse order: `srv` goes before the `errors`, `now` and `mu` its
  // callbacks use, and the directory goes last.
  testsupport::TempDir tmp{"zeltra-registry"};
  // Guards `now`, `errors` and `served`, which the callbacks given to the registry, handler and
  // server touch.
  std::mutex mu;
  timeutil::Time now = timeutil::Time::Date(2024, 5, 1, 12, 0, 0);
  std::vector<std::string> errors;
  Error served;
  std::shared_ptr<::zeltra::registry::storage::Filesystem> store;
  std::shared_ptr<Registry> reg;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<Server> srv;
  std::shared_ptr<httpclient::Client> http = httpclient::NewClient();
};

using Conn = testsupport::RawConn;
using testsupport::BodyOf;
using testsupport::CountResponses;
using testsupport::StatusOf;

}  // namespace zeltra::module::registry::server::testing
