#include "pkg/module/registry/server/server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::registry::server {

namespace {

// A fixed number of workers over a bounded queue of accepted connections;
// when the queue is full the accepting thread waits, and further clients
// wait in the kernel's backlog.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t max_queued) : max_queued_(max_queued) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~BoundedPool() override {
    if (!threads_.empty() && threads_.front().joinable()) shutdown();
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> l(mu_);
    space_.wait(l, [&] { return jobs_.size() < max_queued_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    l.unlock();
    work_.notify_one();
  }

  // Runs what is queued, then ends the workers.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      shutdown_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        work_.wait(l, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      fn();
    }
  }

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_, space_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool shutdown_ = false;
};

struct Address {
  std::string host;
  int port = 0;
};

Result<Address> splitAddress(std::string_view addr) {
  Address a;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return Errorf("address %s: missing port in address", addr);
    a.host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errorf("address %s: missing port in address", addr);
    a.host = std::string(addr.substr(0, colon));
    if (a.host.find(':') != std::string::npos) return Errorf("address %s: too many colons in address", addr);
    port = addr.substr(colon + 1);
  }
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    return Errorf("address %s: invalid port", addr);
  }
  return a;
}

// Why binding host:port fails, found by trying it: the server library
// only says that it did.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Sprintf("lookup %s: %s", host, ::gai_strerror(rc));
  std::string why = "bind: cannot bind";
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    why = "socket: " + fsutil::ErrnoText(errno);
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) why = "bind: " + fsutil::ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return why;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  httplib::Server srv;
  std::atomic<int> listen_fd{-1};
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;    // the thread entered the serving loop
  bool stopping = false;   // Shutdown was called
  bool calling = false;    // the thread is calling back
  bool abandoned = false;  // the Server is gone: nobody is called back
  bool done = false;       // serving ended
  std::thread thread;
};

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  Impl* im = impl_.get();
  im->handler = std::move(handler);
  im->opts = opts;
  const size_t workers = opts.Workers ? opts.Workers : 128;
  const size_t queued = opts.MaxQueued ? opts.MaxQueued : 1024;
  httplib::Server& srv = im->srv;
  // Headers and body go out in separate writes: without this, every answer
  // waits for the client's delayed acknowledgement.
  srv.set_tcp_nodelay(true);
  srv.set_read_timeout(static_cast<time_t>(opts.ReadTimeout.count()), 0);
  srv.set_write_timeout(static_cast<time_t>(opts.WriteTimeout.count()), 0);
  srv.set_keep_alive_timeout(static_cast<time_t>(opts.IdleTimeout.count()));
  srv.set_keep_alive_max_count(opts.MaxRequestsPerConnection ? opts.MaxRequestsPerConnection : 1);
  // In place of the library's own options, which share the port with any
  // other process that asks (SO_REUSEPORT): a second server on a busy port
  // must fail, not split the traffic.
  srv.set_socket_options([im](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
    im->listen_fd = sock;
  });
  srv.new_task_queue = [workers, queued] { return new BoundedPool(workers, queued); };
  im->handler->Register(srv);
}

Server::~Server() {
  if (!impl_->thread.joinable()) return;
  bool stopping;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    stopping = impl_->stopping;
  }
  if (!stopping) (void)Shutdown(std::chrono::hours(24));
  std::unique_lock<std::mutex> l(impl_->mu);
  // A callback under way may use what its owner frees once this returns.
  impl_->cv.wait(l, [&] { return impl_->done || !impl_->calling; });
  // A server that did not stop in time keeps running on its own thread
  // (which holds the state) until the process ends, but no longer calls
  // back: what the callback uses may be gone.
  if (impl_->done) {
    l.unlock();
    impl_->thread.join();
  } else {
    impl_->abandoned = true;
    l.unlock();
    impl_->thread.detach();
  }
}

Error Server::Listen(std::string_view addr) {
  auto a = splitAddress(addr);
  if (!a.ok()) return Errorf("listen tcp %s: %w", addr, a.error());
  std::vector<std::string> hosts = {a->host};
  if (a->host.empty()) hosts = {"::", "0.0.0.0"};
  std::string why;
  for (const std::string& host : hosts) {
    bool ok;
    if (a->port == 0) {
      int p = impl_->srv.bind_to_any_port(host);
      ok = p > 0;
      if (ok) impl_->port = p;
    } else {
      ok = impl_->srv.bind_to_port(host, a->port);
      if (ok) impl_->port = a->port;
    }
    if (ok) {
      // The library listens with a backlog of 5, which drops connections
      // that arrive together; listening again only raises it.
      if (int fd = impl_->listen_fd; fd >= 0) ::listen(fd, SOMAXCONN);
      return {};
    }
    why = bindFailure(host, a->port);
  }
  return Errorf("listen tcp %s: %s", addr, why);
}

int Server::Port() const { return impl_->port; }

void Server::Start(std::function<void(Error)> done) {
  std::shared_ptr<Impl> self = impl_;
  impl_->thread = std::thread([self, done = std::move(done)] {
    bool skip;
    {
      std::lock_guard<std::mutex> l(self->mu);
      skip = self->stopping;
      self->started = !skip;
    }
    bool ok = skip || self->srv.listen_after_bind();
    bool stopping, call;
    {
      std::lock_guard<std::mutex> l(self->mu);
      stopping = self->stopping;
      call = done && !self->abandoned;
      self->calling = call;
    }
    // Before serving counts as ended: whoever waits for that may then free
    // what the callback uses.
    if (call) done(ok || stopping ? Error() : Error::New("serve: accepting connections failed"));
    {
      std::lock_guard<std::mutex> l(self->mu);
      self->calling = false;
      self->done = true;
    }
    self->cv.notify_all();
  });
}

Error Server::Shutdown(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    if (!impl_->started) return {};
  }
  // The serving loop may not have begun yet: stop it once it has.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      if (impl_->done) return {};
    }
    if (impl_->srv.is_running()) break;
    if (std::chrono::steady_clock::now() >= deadline) return context::DeadlineExceeded;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->srv.stop();
  std::unique_lock<std::mutex> l(impl_->mu);
  if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->done; })) return context::DeadlineExceeded;
  return {};
}

}  // namespace zeltra::module::registry::server
