// Signed webhook deliveries per second to a local receiver over one
// kept-alive connection, beside cpp-httplib's keep-alive client sending the
// same signed POST (what a user might write by hand); and the cost of
// signing per KiB of payload, beside OpenSSL's bare HMAC.
//
//   build/bench/webhook_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "internal/webhook/outbound/dispatcher.h"
#include "internal/webhook/outbound/testing/receiver.h"

namespace {

namespace outbound = zeltra::webhook::outbound;

// The receiver and both senders take this one value, so their signatures are made with the same
// key.
constexpr const char* kSecret = "bench-secret";

// Starts the receiver on first use and shares it between the benchmarks. It is never deleted, so
// it stays up until the process ends; if it cannot start, the program aborts.
outbound::testing::Receiver& Server() {
  static outbound::testing::Receiver* rx = [] {
    auto* r = new outbound::testing::Receiver(kSecret);
    r->CountOnly(true);
    if (!r->Start()) std::abort();
    return r;
  }();
  return *rx;
}

// Pads the body to n bytes. The prefix is 32 bytes and the ending 2, so n = 256 gets 222 fill
// characters. Below 34 the test avoids an unsigned wrap and the result is 34 bytes, longer than
// asked.
std::string Payload(size_t n) {
  std::string body = R"({"event":"webhook.test","data":")";
  body.append(n > body.size() + 2 ? n - body.size() - 2 : 0, 'x');
  return body + "\"}";
}

void BM_SignedDelivery(benchmark::State& state) {
  outbound::HTTPDispatcher d;
  // One client serves all iterations, which lets the connection be reused; making it inside the
  // loop would add connection setup to each delivery.
  d.HTTPClient = zeltra::httpclient::NewClient();
  outbound::Subscription sub;
  sub.ID = "bench";
  // This call also starts the receiver if needed, before timing begins.
  sub.URL = Server().URL();
  sub.Secret = kSecret;
  sub.Headers = {{"X-Team", "ops"}};
  const std::string body = Payload(static_cast<size_t>(state.range(0)));
  zeltra::context::Context ctx;
  for (auto _ : state) {
    auto r = d.Deliver(ctx, sub, body, "delivery-id");
    if (r.StatusCode != 204) state.SkipWithError("delivery failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignedDelivery)->Arg(256)->Arg(16 << 10)->UseRealTime();

void BM_HttplibSignedPost(benchmark::State& state) {
  httplib::Client client("127.0.0.1", Server().Port());
  client.set_keep_alive(true);
  // Without this, small writes could wait for an acknowledgement and the peer would look slower
  // than it is.
  client.set_tcp_nodelay(true);
  const std::string body = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The signature is computed again for each request, so this side pays for signing inside the
    // timed loop as well.
    httplib::Headers h = {{"X-Team", "ops"},
                          {"X-Zeltrane-Delivery", "delivery-id"},
                          {"X-Zeltrane-Signature", outbound::testing::SignatureOf(kSecret, body)}};
    // The result is false when no response came back, so it must be tested before the status is
    // read.
    auto r = client.Post("/hook", h, body, "application/json");
    if (!r || r->status != 204) state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HttplibSignedPost)->Arg(256)->Arg(16 << 10)->UseRealTime();

// Per KiB: the time per iteration divided by the payload's KiB.
void SetPerKiB(benchmark::State& state) {
  // Call this after the timed loop, because iterations() counts only those already run. For 16
  // KiB, 100 iterations in 1 ms make 1,600,000 KiB per second, inverted to 0.625 microseconds per
  // KiB.
  const double kib = static_cast<double>(state.range(0)) / 1024.0;
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["per_KiB"] =
      benchmark::Counter(kib, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Sign(benchmark::State& state) {
  const std::string body = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(outbound::Sign(kSecret, body));
  SetPerKiB(state);
}
BENCHMARK(BM_Sign)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

void BM_OpenSSLHmac(benchmark::State& state) {
  const std::string body = Payload(static_cast<size_t>(state.range(0)));
  const std::string key = kSecret;
  // The buffer fits the largest digest OpenSSL supports; SHA-256 fills 32 bytes of it.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), md, &len);
    benchmark::DoNotOptimize(md);
  }
  SetPerKiB(state);
}
BENCHMARK(BM_OpenSSLHmac)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

}  // namespace
