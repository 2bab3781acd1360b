// A verification workflow of 200 HTTP checks against a local server, in
// checks per second: run one after another, and in parallel under two
// bounds. Beside it, what a user would otherwise write: the same 200
// requests through one HTTP client in a plain loop (the floor of our own
// client), and a shell-style loop that starts curl once per check.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "internal/gitops/verification/command.h"
#include "internal/gitops/verification/defaults.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/process/process.h"

namespace {

namespace gv = zeltra::gitops::verification;
constexpr int kChecks = 200;

class LocalServer {
 public:
  LocalServer() {
    srv_.set_keep_alive_max_count(1u << 30);
    srv_.set_tcp_nodelay(true);
    srv_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/healthz"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

LocalServer& Server() {
  static LocalServer s;
  return s;
}

gv::Workflow Checks(bool parallel, int64_t maxParallel) {
  gv::Workflow wf;
  wf.Name = "bench";
  wf.Parallel = parallel;
  wf.MaxParallel = maxParallel;
  for (int i = 0; i < kChecks; ++i) {
    gv::Step s;
    s.Name = "check-" + std::to_string(i);
    s.Type = "http";
    s.Config["url"] = zeltra::value::Value(Server().URL());
    s.Config["expect_body_contains"] = zeltra::value::Value("ok");
    wf.Steps.push_back(std::move(s));
  }
  return wf;
}

// As the command line runs it: one shared client, the default registry.
void RunWorkflow(benchmark::State& state, bool parallel, int64_t maxParallel) {
  auto client = zeltra::httpclient::NewClient({.Timeout = std::chrono::seconds(30)});
  auto engine =
      gv::NewEngine(gv::NewDefaultRegistry(std::make_shared<gv::ExecCommandRunner>(), client, nullptr));
  gv::Workflow wf = Checks(parallel, maxParallel);
  for (auto _ : state) {
    gv::WorkflowResult r = engine->Run(zeltra::context::Context(), wf);
    if (!r.Success) state.SkipWithError("a check failed");
  }
  state.SetItemsProcessed(state.iterations() * kChecks);
}

void BM_WorkflowSequential(benchmark::State& state) { RunWorkflow(state, false, 0); }
BENCHMARK(BM_WorkflowSequential)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WorkflowParallel(benchmark::State& state) { RunWorkflow(state, true, state.range(0)); }
BENCHMARK(BM_WorkflowParallel)->Arg(8)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainClientLoop(benchmark::State& state) {
  auto client = zeltra::httpclient::NewClient();
  zeltra::httpclient::Request req;
  req.URL = Server().URL();
  for (auto _ : state) {
    for (int i = 0; i < kChecks; ++i) {
      auto r = client->Do(zeltra::context::Context(), req);
      if (!r.ok() || r->StatusCode != 200) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kChecks);
}
BENCHMARK(BM_PlainClientLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlPerCheck(benchmark::State& state) {
  auto curl = zeltra::process::LookPath("curl");
  if (!curl.ok()) {
    state.SkipWithError("curl is not installed");
    return;
  }
  zeltra::process::Command cmd;
  cmd.path = *curl;
  cmd.args = {"-sf", "-o", "/dev/null", Server().URL()};
  for (auto _ : state) {
    for (int i = 0; i < kChecks; ++i) {
      auto r = zeltra::process::Run(zeltra::context::Context(), cmd);
      if (!r.ok() || r->exit_code != 0) state.SkipWithError("curl failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kChecks);
}
BENCHMARK(BM_CurlPerCheck)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
