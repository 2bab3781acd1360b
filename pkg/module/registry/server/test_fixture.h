// Test helpers for the registry server: a server over a storage in a
// temporary directory on a free loopback port, module packages and
// multipart bodies made to order, and raw HTTP over a socket for what an
// HTTP client would tidy up (dot segments, unsent bodies, silence).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/registry/storage/filesystem.h"
#include "pkg/byteio/byteio.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/module/registry/server/server.h"
#include "pkg/zip/zip.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::registry::server::testing {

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
    EXPECT_FALSE(z.Close());
  }
  return out.str();
}

struct FilePart {
  std::string name;
  std::string file;
  std::string data;
};

inline const std::string kBoundary = "b0undary-2f1c";
inline const std::string kMultipartType = "multipart/form-data; boundary=" + kBoundary;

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
  if (!sig.empty()) parts.push_back({"signature", "module.sig", sig});
  return Multipart(parts);
}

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
  explicit Fixture(HandlerOptions ho = {}, ServerOptions so = {}, std::string listen = "127.0.0.1:0") {
    auto fs = ::zeltra::registry::storage::NewFilesystem(tmp.Join("data"));
    EXPECT_TRUE(fs.ok());
    store = std::shared_ptr<::zeltra::registry::storage::Filesystem>(std::move(*fs));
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
    headers.Set("Content-Type", kMultipartType);
    return Do("POST", "/publish", body, std::move(headers));
  }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu);
    return errors;
  }

  testsupport::TempDir tmp{"zeltra-registry"};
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

// A plain TCP connection for requests written by hand. Reads give up after
// 30 seconds so that a server that never answers fails the test instead of
// hanging it.
class Conn {
 public:
  explicit Conn(int port, const std::string& host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `want` has arrived (or, for "", until the peer closes).
  // Returns what arrived; `closed` tells whether the peer closed.
  std::string ReadUntil(std::string_view want, bool* closed = nullptr) {
    char buf[4096];
    for (;;) {
      if (!want.empty() && got_.find(want) != std::string::npos) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = n == 0;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// The status code of a raw response, 0 when there is none.
inline int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

// The body of a raw response (after the blank line).
inline std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace zeltra::module::registry::server::testing
