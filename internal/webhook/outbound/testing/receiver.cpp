/*
 * Serves HTTP on a background thread, stores what each request brought unless only counting is on,
 * and lets a callback choose the answer. The handler reads the secret, the callback and the
 * count-only switch without a lock, so they must be set before Start. The stored requests are
 * guarded by a mutex and the count is atomic, so a test can read both while requests arrive.
 * SilentPort stands apart from this: it listens on a raw socket and never accepts.
 */
#include "internal/webhook/outbound/testing/receiver.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/digest/digest.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::webhook::outbound::testing {

std::string SignatureOf(const std::string& secret, const std::string& body) {
  return "sha256=" + digest::HmacSha256Hex(secret, body);
}

std::string Received::Header(const std::string& lowerName) const {
  auto it = Headers.find(lowerName);
  return it == Headers.end() ? "" : it->second;
}

struct Receiver::Impl {
  std::string secret;
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<Received> seen;
  std::atomic<size_t> count{0};
  bool countOnly = false;
  std::function<Reply(const Received&)> answer = [](const Received&) { return Reply{}; };

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Counted before the record is stored, so Count can briefly run ahead of Requests.
    ++count;
    Received r;
    if (!countOnly) {
      r.Method = req.method;
      r.Path = req.path;
      r.Body = req.body;
      r.RemotePort = req.remote_port;
      for (const auto& [k, v] : req.headers) {
        // Names that differ only in case share a slot. Values 1 and 2, met in that order, give
        // "1,2"; an empty value met first adds no leading comma.
        std::string& slot = r.Headers[strutil::ToLower(k)];
        slot = slot.empty() ? v : slot + "," + v;
      }
      auto sig = req.headers.find("X-Zeltrane-Signature");
      r.SignatureValid = sig != req.headers.end() && sig->second == SignatureOf(secret, req.body);
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(r);
    }
    // The lock ended with the block above, so the callback may call Requests without a deadlock.
    // In count-only mode it gets a Received with default fields.
    Reply reply = answer(r);
    res.status = reply.Status;
    if (!reply.Location.empty()) res.set_header("Location", reply.Location);
    if (!reply.Body.empty()) res.set_content(reply.Body, "text/plain");
  }
};

Receiver::Receiver(std::string secret) : impl_(std::make_unique<Impl>()) { impl_->secret = std::move(secret); }

// The thread uses Impl, so it must have ended before impl_ is destroyed. It is not joinable when
// Start was never called or could not bind.
Receiver::~Receiver() {
  impl_->srv.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Receiver::OnRequest(std::function<Reply(const Received&)> fn) { impl_->answer = std::move(fn); }
void Receiver::CountOnly(bool on) { impl_->countOnly = on; }

bool Receiver::Start() {
  auto& srv = impl_->srv;
  srv.set_keep_alive_max_count(1u << 30);
  srv.set_keep_alive_timeout(5);
  srv.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  srv.Post(".*", handler);
  srv.Get(".*", handler);
  srv.Put(".*", handler);
  // Binding here and not on the thread makes the port known before Start returns.
  impl_->port = srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
  // A stop before the server runs would be lost, and its thread would
  // listen on forever.
  for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return srv.is_running();
}

int Receiver::Port() const { return impl_->port; }

std::string Receiver::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<Received> Receiver::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

size_t Receiver::Count() const { return impl_->count; }

SilentPort::SilentPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The zeroed port asks the kernel for a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The kernel completes handshakes for queued connections by itself, so a client connects and
  // then waits for a reply.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPort::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

}  // namespace zeltra::webhook::outbound::testing
