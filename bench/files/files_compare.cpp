// Throughput of zeltra-files' transfers beside the ceiling of the same
// server: one nats-server (max_payload raised) on 127.0.0.1, the fake file
// service in this process on its own connection, and
//   - raw:  the same bytes published in 1 MiB messages, timed until a
//           subscriber on another connection has them all;
//   - put:  transport::Client::Put of the file, until the service has
//           stored it and answered;
//   - get:  transport::Client::Get of it, chunks checked and joined, hash
//           verified.
// Prints MB/s of each (best of --runs) and the ratio to raw.
//
//   build/bench/files_compare [--mib 64] [--runs 3]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "internal/files/messages.h"
#include "internal/files/transport/client.h"
#include "pkg/natsconn/conn.h"
#include "tests/filesvc/service.h"
#include "tests/support/nats_server.h"
#include "tests/support/tempdir.h"

using namespace zeltra;
using Clock = std::chrono::steady_clock;

namespace {

double mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "files_compare: " << what << "\n";
  std::exit(1);
}

std::unique_ptr<natsconn::Conn> dial(const std::string& url) {
  auto c = natsconn::Connect(url);
  if (!c.ok()) die(c.error().Message());
  return std::move(*c);
}

// Publishes `data` in 1 MiB messages; returns when a subscriber on
// another connection has received every byte.
Clock::duration raw(const std::string& url, const std::string& data) {
  auto pub = dial(url);
  auto subConn = dial(url);
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  auto sub = subConn->Subscribe("bench.raw",
                                [&](const natsconn::Message& m) {
                                  std::lock_guard<std::mutex> lock(mu);
                                  got += m.data.size();
                                  cv.notify_all();
                                },
                                {.pending_msgs = 65536, .pending_bytes = int64_t{1} << 30});
  if (!sub.ok()) die(sub.error().Message());
  if (Error e = subConn->Flush(std::chrono::seconds(5))) die(e.Message());
  const auto start = Clock::now();
  for (size_t off = 0; off < data.size(); off += files::ChunkSize) {
    if (Error e = pub->Publish("bench.raw", std::string_view(data).substr(off, files::ChunkSize))) die(e.Message());
  }
  if (Error e = pub->Flush(std::chrono::seconds(30))) die(e.Message());
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return got >= data.size(); })) die("raw: messages lost");
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (auto why = testsupport::NatsServer::Unavailable(); !why.empty()) die(why);
  testsupport::NatsServer server({.max_payload = 2 << 20});
  if (Error e = server.Start()) die(e.Message());
  testsupport::TempDir dir("zeltra-bench-files");

  std::string data(mib << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }

  auto serviceConn = dial(server.URL());
  testfilesvc::Service service(serviceConn.get(), "default", dir.Join("store"));
  if (Error e = service.Start()) die(e.Message());
  auto clientConn = dial(server.URL());
  files::SchemeSubjects subjects(*nats::SubjectBuilder::New("default"));
  auto client = files::transport::NewClient(clientConn.get(), &subjects);
  if (!client.ok()) die(client.error().Message());
  context::Context ctx;

  Clock::duration bestRaw = Clock::duration::max(), bestPut = bestRaw, bestGet = bestRaw;
  for (int r = 0; r < runs; ++r) {
    bestRaw = std::min(bestRaw, raw(server.URL(), data));

    auto start = Clock::now();
    auto md = (*client)->Put(ctx, data, files::FileMetadata{.Path = "bench/file.bin"});
    if (!md.ok()) die("put: " + md.error().Message());
    bestPut = std::min(bestPut, Clock::now() - start);

    start = Clock::now();
    auto got = (*client)->Get(ctx, "bench/file.bin", 0);
    if (!got.ok()) die("get: " + got.error().Message());
    bestGet = std::min(bestGet, Clock::now() - start);
    if (got->Data.size() != data.size()) die("get: wrong size");
  }
  const double rawRate = mbps(data.size(), bestRaw);
  std::printf("file %zu MiB, best of %d runs, nats-server on 127.0.0.1\n", mib, runs);
  std::printf("%-28s %10.1f MB/s\n", "raw publish, 1 MiB messages", rawRate);
  std::printf("%-28s %10.1f MB/s  ratio %.2f\n", "put", mbps(data.size(), bestPut),
              mbps(data.size(), bestPut) / rawRate);
  std::printf("%-28s %10.1f MB/s  ratio %.2f\n", "get", mbps(data.size(), bestGet),
              mbps(data.size(), bestGet) / rawRate);
  service.Stop();
  return 0;
}
