// zeltra-files beside raw NATS on the same server: one nats-server
// (max_payload raised) on 127.0.0.1, the stand-in file service in this
// process on its own connection, and four transfers of the same bytes:
//   - BM_Put:        `zeltra-files put FILE bench/file.bin`, until the
//                    program has the service's account of the stored file;
//   - BM_RawPublish: the bytes published in 1 MiB messages, until a
//                    subscriber on another connection has them all;
//   - BM_Get:        `zeltra-files get bench/file.bin DEST`, chunks and the
//                    whole file checked, the destination in place;
//   - BM_RawRequest: one request, answered by a responder on another
//                    connection with the bytes in 1 MiB messages, until the
//                    requester has them all.
// The programs run under run-limited, which reports their peak resident
// size (peak_rss_MiB). Three more give what the protocol itself costs
// whoever implements it: the whole file's SHA-256, which a put's request
// announces before the first chunk may go (BM_Sha256), and the raw
// transfers of the chunk messages as the protocol has them, JSON with the
// data in base64, 4/3 of the bytes (BM_RawPublishEncoded,
// BM_RawRequestEncoded). The repetitions of all are shuffled, and the
// ratios (project time ÷ peer time) rest on their medians.
//
//   build/bench/files_compare [--mib 256] [--dir DIR] [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/time_recorder.h"
#include "internal/files/codec.h"
#include "internal/files/messages.h"
#include "pkg/context/context.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/natsconn/conn.h"
#include "pkg/process/process.h"
#include "tests/filesvc/service.h"
#include "tests/support/nats_server.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace zeltra;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "files_compare: " << what << "\n";
  std::exit(1);
}

std::unique_ptr<natsconn::Conn> dial(const std::string& url) {
  auto c = natsconn::Connect(url);
  if (!c.ok()) die(c.error().Message());
  return std::move(*c);
}

// What every benchmark shares, set up once by main.
struct Setup {
  std::string url;
  std::string dir;
  std::string input;                  // the file put sends
  std::string data;                   // its bytes, for the raw transfers
  std::vector<std::string> messages;  // its chunk messages
  std::map<std::string, double> peakMiB;
};
Setup* setup = nullptr;

// Counts the bytes a subscriber has received and lets a caller wait for a
// number of them.
class Receiver {
 public:
  void Add(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    got_ += n;
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_ >= n; })) die("raw: messages lost");
    got_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t got_ = 0;
};

// A subscription that holds a whole transfer while its handler is busy, in
// place at the server when it returns.
std::unique_ptr<natsconn::Subscription> subscribe(natsconn::Conn& conn, const std::string& subject,
                                                  natsconn::Handler handler) {
  auto sub = conn.Subscribe(subject, std::move(handler), {.pending_msgs = 65536, .pending_bytes = int64_t{1} << 30});
  if (!sub.ok()) die(sub.error().Message());
  if (Error e = conn.Flush(std::chrono::seconds(5))) die(e.Message());
  return std::move(*sub);
}

// The file's bytes in 1 MiB messages, or its chunk messages.
void publishAll(natsconn::Conn& conn, const std::string& subject, bool encoded) {
  if (encoded) {
    for (const std::string& m : setup->messages) {
      if (Error e = conn.Publish(subject, m)) die(e.Message());
    }
  } else {
    const std::string_view data = setup->data;
    for (size_t off = 0; off < data.size(); off += files::ChunkSize) {
      if (Error e = conn.Publish(subject, data.substr(off, files::ChunkSize))) die(e.Message());
    }
  }
  if (Error e = conn.Flush(std::chrono::seconds(30))) die(e.Message());
}

size_t bytesOf(bool encoded) {
  if (!encoded) return setup->data.size();
  size_t n = 0;
  for (const std::string& m : setup->messages) n += m.size();
  return n;
}

// Runs zeltra-files with `args` and waits for it to end; the outcome.
Result<process::Outcome> runProgram(std::vector<std::string> args) {
  args.insert(args.begin(), {"--nats-url", setup->url});
  return process::Run(context::Context::Background(), process::Command{.path = testsupport::ProgramPath("zeltra-files"),
                                                                       .args = std::move(args),
                                                                       .output = process::Command::Separate});
}

// Runs zeltra-files with `args` under run-limited and reports its peak
// resident size.
void runFiles(benchmark::State& state, std::vector<std::string> args) {
  const std::string peak = setup->dir + "/peak";
  std::vector<std::string> argv = {"--address-space",
                                   std::to_string(int64_t{1} << 40),
                                   "--peak-rss-file",
                                   peak,
                                   "--",
                                   testsupport::ProgramPath("zeltra-files"),
                                   "--nats-url",
                                   setup->url};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Command cmd{
      .path = testsupport::ToolPath("run-limited"), .args = std::move(argv), .output = process::Command::Separate};
  double peakMiB = 0;
  for (auto _ : state) {
    auto r = process::Run(context::Context::Background(), cmd);
    if (!r.ok()) die(r.error().Message());
    if (!r->Success()) die("zeltra-files " + args[0] + ": " + r->err);
    state.PauseTiming();
    auto text = fsutil::ReadFile(peak);
    if (!text.ok()) die(text.error().Message());
    peakMiB = std::max(peakMiB, std::strtod(text->c_str(), nullptr) / 1024);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peakMiB;
  double& most = setup->peakMiB[args[0]];
  most = std::max(most, peakMiB);
  state.SetBytesProcessed(static_cast<int64_t>(setup->data.size()) * state.iterations());
}

// Each transfer makes a new file, on the service and here: what replacing
// an earlier one costs (the system freeing its blocks and cached pages,
// 0.1 s or more for these sizes) is left out of the times, as the raw
// transfers write no file. Run before the timed iteration.
void BM_Put(benchmark::State& state) {
  (void)runProgram({"delete", "bench/file.bin"});
  runFiles(state, {"put", setup->input, "bench/file.bin"});
}
BENCHMARK(BM_Put)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  ::unlink((setup->dir + "/copy.bin").c_str());
  runFiles(state, {"get", "bench/file.bin", setup->dir + "/copy.bin"});
}
BENCHMARK(BM_Get)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 1: the chunk messages instead of the bare bytes.
void BM_RawPublish(benchmark::State& state) {
  const bool encoded = state.range(0) != 0;
  auto pub = dial(setup->url);
  auto subConn = dial(setup->url);
  Receiver rx;
  auto sub = subscribe(*subConn, "bench.raw", [&](const natsconn::Message& m) { rx.Add(m.data.size()); });
  for (auto _ : state) {
    publishAll(*pub, "bench.raw", encoded);
    rx.WaitFor(bytesOf(encoded));
  }
  state.SetBytesProcessed(static_cast<int64_t>(setup->data.size()) * state.iterations());
}
BENCHMARK(BM_RawPublish)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawRequest(benchmark::State& state) {
  const bool encoded = state.range(0) != 0;
  auto requester = dial(setup->url);
  auto responderConn = dial(setup->url);
  // The request carries the subject the answer goes to, as a get's does.
  auto responder = subscribe(*responderConn, "bench.request", [&](const natsconn::Message& m) {
    publishAll(*responderConn, std::string(m.data), encoded);
  });
  Receiver rx;
  auto inbox = subscribe(*requester, "bench.answer", [&](const natsconn::Message& m) { rx.Add(m.data.size()); });
  for (auto _ : state) {
    if (Error e = requester->Publish("bench.request", "bench.answer")) die(e.Message());
    rx.WaitFor(bytesOf(encoded));
  }
  state.SetBytesProcessed(static_cast<int64_t>(setup->data.size()) * state.iterations());
}
BENCHMARK(BM_RawRequest)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(digest::Sha256Hex(setup->data));
  state.SetBytesProcessed(static_cast<int64_t>(setup->data.size()) * state.iterations());
}
BENCHMARK(BM_Sha256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char* kPut = "BM_Put/iterations:1/real_time";
constexpr const char* kGet = "BM_Get/iterations:1/real_time";
constexpr const char* kPublish = "BM_RawPublish/0/iterations:1/real_time";
constexpr const char* kRequest = "BM_RawRequest/0/iterations:1/real_time";
constexpr const char* kPublishEncoded = "BM_RawPublish/1/iterations:1/real_time";
constexpr const char* kRequestEncoded = "BM_RawRequest/1/iterations:1/real_time";
constexpr const char* kSha256 = "BM_Sha256/iterations:1/real_time";

void printSummary(const bench::TimeRecorder& rec, size_t mib) {
  const double put = rec.Time(kPut), get = rec.Time(kGet), publish = rec.Time(kPublish), request = rec.Time(kRequest);
  if (put <= 0 || get <= 0 || publish <= 0 || request <= 0) return;
  std::printf("\n%zu MiB through nats-server on 127.0.0.1, medians of shuffled repetitions:\n", mib);
  std::printf("  %-5s %14s %12s %8s %15s\n", "", "zeltra-files", "raw NATS", "ratio", "peak RSS");
  std::printf("  %-5s %11.1f ms %9.1f ms %7.2fx %11.1f MiB\n", "put", put, publish, put / publish,
              setup->peakMiB["put"]);
  std::printf("  %-5s %11.1f ms %9.1f ms %7.2fx %11.1f MiB\n", "get", get, request, get / request,
              setup->peakMiB["get"]);
  const double sha = rec.Time(kSha256), publishEncoded = rec.Time(kPublishEncoded),
               requestEncoded = rec.Time(kRequestEncoded);
  if (sha <= 0 || publishEncoded <= 0 || requestEncoded <= 0) return;
  std::printf(
      "What the protocol costs any client (the whole file's SHA-256 before the first chunk; chunks as\n"
      "JSON with base64 data):\n");
  std::printf("  %-5s %11.1f ms %9.1f ms %7.2fx  (SHA-256 %.1f ms + chunk messages published %.1f ms)\n", "put",
              sha + publishEncoded, publish, (sha + publishEncoded) / publish, sha, publishEncoded);
  std::printf("  %-5s %11.1f ms %9.1f ms %7.2fx  (chunk messages requested)\n", "get", requestEncoded, request,
              requestEncoded / request);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  std::string dirArg;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dirArg = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  if (mib == 0) die("--mib must be at least 1");
  if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) die(why);
  testsupport::NatsServer server({.max_payload = 2 << 20});
  if (Error e = server.Start()) die(e.Message());
  std::unique_ptr<testsupport::TempDir> tmp;
  if (dirArg.empty()) tmp = std::make_unique<testsupport::TempDir>("zeltra-bench-files");

  Setup s{.url = server.URL(), .dir = dirArg.empty() ? tmp->path() : dirArg};
  s.data.resize(mib << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 8 <= s.data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s.data[i], &x, 8);
  }
  s.input = s.dir + "/input.bin";
  if (Error e = fsutil::WriteFileAtomic(s.input, s.data, 0644, {.fsync = false})) die(e.Message());
  setup = &s;

  auto serviceConn = dial(server.URL());
  testfilesvc::Service service(serviceConn.get(), "default", s.dir + "/store");
  if (Error e = service.Start()) die(e.Message());
  // The file a get fetches is there before any get runs.
  {
    auto r = runProgram({"put", s.input, "bench/file.bin"});
    if (!r.ok() || !r->Success()) die("first put failed: " + (r.ok() ? r->err : r.error().Message()));
  }

  for (int64_t i = 0, total = files::ChunkCount(static_cast<int64_t>(s.data.size())); i < total; ++i) {
    const std::string_view part = std::string_view(s.data).substr(static_cast<size_t>(i * files::ChunkSize),
                                                                  static_cast<size_t>(files::ChunkSize));
    s.messages.push_back(files::EncodeChunk(files::ChunkView{.ID = "00000000-0000-4000-8000-000000000000",
                                                             .FileID = "bench/file.bin",
                                                             .Index = i,
                                                             .Total = total,
                                                             .Data = part,
                                                             .Hash = files::HashOf(part)}));
  }

  bench::TimeRecorder rec;
  if (!bench::RunRepeated(args, rec)) return 1;
  printSummary(rec, mib);
  service.Stop();
  return 0;
}
