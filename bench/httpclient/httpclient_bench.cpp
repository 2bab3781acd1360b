// Requests per second against a local server: our client with kept-alive
// connections, our client opening a connection per request, and
// cpp-httplib's own keep-alive client as the yardstick a user might pick.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "pkg/httpclient/httpclient.h"

namespace {

// Times GET requests against an httplib server that runs on its own thread in the same process.
// The three benchmarks share the one server that Server() builds on first use, and PathOf turns
// their argument into the path of a 2-byte reply (0) or a 64 KiB one (1). Both ends run on the
// same machine, so the figures include the server's work.
class LocalServer {
 public:
  LocalServer() {
    // At the 2^30 request limit a run keeps its connection; a low limit would make the server
    // close it and add reconnects to the timings.
    srv_.set_keep_alive_max_count(1u << 30);
    srv_.set_tcp_nodelay(true);
    srv_.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv_.Get("/64k", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 << 10, 'x'), "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is set before URL() or port() can read it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LocalServer() {
    // stop() makes listen_after_bind return; without it join() would wait forever.
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

LocalServer& Server() {
  static LocalServer s;
  return s;
}

const char* PathOf(const benchmark::State& state) { return state.range(0) == 0 ? "/small" : "/64k"; }

void BM_KeepAlive(benchmark::State& state) {
  // Made outside the loop so that iterations can reuse its connection.
  auto client = zeltra::httpclient::NewClient();
  zeltra::httpclient::Request req;
  req.URL = Server().URL(PathOf(state));
  zeltra::context::Context ctx;
  for (auto _ : state) {
    auto r = client->Do(ctx, req);
    if (!r.ok() || r->StatusCode != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts the wait for the server thread, which this thread's CPU time would miss.
BENCHMARK(BM_KeepAlive)->Arg(0)->Arg(1)->UseRealTime();

void BM_ClientPerRequest(benchmark::State& state) {
  zeltra::httpclient::Request req;
  req.URL = Server().URL(PathOf(state));
  zeltra::context::Context ctx;
  for (auto _ : state) {
    // The client is a temporary, so its setup and teardown are timed too.
    auto r = zeltra::httpclient::NewClient()->Do(ctx, req);
    if (!r.ok() || r->StatusCode != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPerRequest)->Arg(0)->Arg(1)->UseRealTime();

void BM_HttplibKeepAlive(benchmark::State& state) {
  httplib::Client client("127.0.0.1", Server().port());
  client.set_keep_alive(true);
  const char* path = PathOf(state);
  for (auto _ : state) {
    auto r = client.Get(path);
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttplibKeepAlive)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
