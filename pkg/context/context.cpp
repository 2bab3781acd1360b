#include "pkg/context/context.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zeltra::context {

const errors::Error Canceled = errors::Error::New("context canceled");
const errors::Error DeadlineExceeded = errors::Error::New("context deadline exceeded");

namespace detail {

class Timer;

// One node of the context tree. A node is either a value node (carries one
// key/value, shares its parent's cancellation) or a cancellation node
// (WithCancel/WithDeadline). `canc` points at the node whose cancellation
// state this context reports: itself, an ancestor, or nothing for contexts
// that are never cancelled.
struct State {
  std::shared_ptr<State> parent;  // values are looked up through it
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  State* canc = nullptr;                // self, or the ancestor's node (kept alive through `parent`)
  std::shared_ptr<State> canc_parent;   // nearest cancellable ancestor, for propagation
  uint64_t canc_parent_reg = 0;

  std::optional<Clock::time_point> deadline;
  uint64_t timer_key = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  errors::Error err;
  errors::Error cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback the cancelling thread is running right now, so that an
  // unregistration from another thread can wait for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  ~State();

  void Cancel(const errors::Error& e, const errors::Error& c);
  // Returns 0 when the context is already done (the caller runs fn itself).
  // Takes `fn` only when it registers it.
  uint64_t Register(std::function<void()>& fn);
  void Unregister(uint64_t id);
};

// All deadlines share one thread: a sorted queue of (when, seq) → node.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: its thread outlives static destructors
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    uint64_t seq = ++seq_;
    queue_.emplace(Entry{when, seq}, std::move(s));
    keys_.emplace(seq, when);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return seq;
  }

  void Remove(uint64_t seq) {
    if (seq == 0) return;
    std::lock_guard lock(mu_);
    auto it = keys_.find(seq);
    if (it == keys_.end()) return;
    queue_.erase(Entry{it->second, seq});
    keys_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    bool operator<(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.when > Clock::now()) {
        const Clock::time_point when = it->first.when;  // the entry may go while we wait
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> w = std::move(it->second);
      keys_.erase(it->first.seq);
      queue_.erase(it);
      lock.unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded, {});
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Entry, std::weak_ptr<State>> queue_;
  std::map<uint64_t, Clock::time_point> keys_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

State::~State() {
  if (canc == this) {
    Timer::Get().Remove(timer_key);
    // A child dropped without being cancelled must not stay registered in
    // its parent until the parent ends.
    if (canc_parent && canc_parent_reg != 0) canc_parent->Unregister(canc_parent_reg);
  }
}

void State::Cancel(const errors::Error& e, const errors::Error& c) {
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    cause = c ? c : e;
    done.store(true, std::memory_order_release);
  }
  cv.notify_all();
  // Nothing is added once done is set, so draining one at a time lets a
  // concurrent Unregister take out callbacks that have not started yet.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  lock.unlock();
  Timer::Get().Remove(timer_key);
  if (canc_parent && canc_parent_reg != 0) {
    canc_parent->Unregister(canc_parent_reg);
  }
}

uint64_t State::Register(std::function<void()>& fn) {
  std::lock_guard lock(mu);
  if (done.load(std::memory_order_relaxed)) return 0;
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void State::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  if (running_thread == std::this_thread::get_id()) return;
  cv.wait(lock, [&] { return running_id != id; });
}

}  // namespace detail

using detail::State;

// ---- Registration ----

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

// ---- Context ----

Context::Context() = default;

namespace {
State* CancNode(const std::shared_ptr<State>& s) { return s ? s->canc : nullptr; }

// A shared_ptr to the cancellation node of `s` (which owns it directly or
// through its parent chain).
std::shared_ptr<State> CancShared(const std::shared_ptr<State>& s) {
  State* c = CancNode(s);
  if (!c) return nullptr;
  for (auto p = s; p; p = p->parent) {
    if (p.get() == c) return p;
  }
  return nullptr;
}
}  // namespace

bool Context::Done() const {
  State* c = CancNode(state_);
  return c && c->done.load(std::memory_order_acquire);
}

errors::Error Context::Err() const {
  State* c = CancNode(state_);
  if (!c || !c->done.load(std::memory_order_acquire)) return {};
  return c->err;
}

errors::Error Context::Cause() const {
  State* c = CancNode(state_);
  if (!c || !c->done.load(std::memory_order_acquire)) return {};
  return c->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  State* c = CancNode(state_);
  return c ? c->deadline : std::nullopt;
}

errors::Error Context::Sleep(std::chrono::nanoseconds d) const {
  if (WaitFor(d)) return Err();
  return {};
}

errors::Error SleepWith(const SleepFunc& sleep, const Context& ctx, std::chrono::nanoseconds d) {
  return sleep ? sleep(ctx, d) : ctx.Sleep(d);
}

Clock::time_point NowWith(const NowFunc& now) { return now ? now() : Clock::now(); }

void Context::Wait() const {
  State* c = CancNode(state_);
  if (!c) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // Waits beyond a century are as good as forever and keep the deadline
  // arithmetic from overflowing.
  d = std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
  State* c = CancNode(state_);
  if (!c) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(c->mu);
  auto until = Clock::now() + d;
  return c->cv.wait_until(lock, until, [&] { return c->done.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  auto c = CancShared(state_);
  if (!c) return reg;  // never done: the callback never runs
  uint64_t id = c->Register(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.state_ = std::move(c);
  reg.id_ = id;
  return reg;
}

Context Context::MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(v);
  s->canc = CancNode(parent.state_);
  return Context(std::move(s));
}

const void* Context::LookupValue(const void* key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

namespace {

// Makes a cancellation node below `parent` and hooks it to the parent's
// cancellation. `own_deadline` arms the shared timer when it is earlier
// than any inherited deadline.
std::shared_ptr<State> NewCancelNode(const Context& parent, const std::shared_ptr<State>& parent_state,
                                     std::optional<Clock::time_point> own_deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent_state;
  s->canc = s.get();
  auto pc = CancShared(parent_state);
  std::optional<Clock::time_point> inherited = pc ? pc->deadline : std::nullopt;
  bool arm = own_deadline && (!inherited || *own_deadline < *inherited);
  s->deadline = arm ? own_deadline : inherited;

  if (pc) {
    std::weak_ptr<State> w = s;
    State* praw = pc.get();
    std::function<void()> propagate = [w, praw] {
      if (auto child = w.lock()) child->Cancel(praw->err, praw->cause);
    };
    uint64_t id = pc->Register(propagate);
    if (id == 0) {
      s->Cancel(parent.Err(), parent.Cause());
      return s;
    }
    s->canc_parent = std::move(pc);
    s->canc_parent_reg = id;
  }
  if (arm) {
    if (*own_deadline <= Clock::now()) {
      s->Cancel(DeadlineExceeded, {});
    } else {
      // Registered under the lock so a racing Cancel's Remove sees the key.
      std::lock_guard lock(s->mu);
      if (!s->done.load(std::memory_order_relaxed)) {
        s->timer_key = detail::Timer::Get().Add(*own_deadline, s);
      }
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewCancelNode(parent, parent.state_, std::nullopt);
  CancelFunc cancel = [s] { s->Cancel(Canceled, {}); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, std::function<void(errors::Error)>> WithCancelCause(const Context& parent) {
  auto s = NewCancelNode(parent, parent.state_, std::nullopt);
  std::function<void(errors::Error)> cancel = [s](errors::Error cause) { s->Cancel(Canceled, cause); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewCancelNode(parent, parent.state_, deadline);
  CancelFunc cancel = [s] { s->Cancel(Canceled, {}); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->canc = nullptr;
  return Context(std::move(s));
}

// ---- SignalContext ----

namespace {
// Write end of the self-pipe of the live SignalContext, -1 when none.
std::atomic<int> g_signal_fd{-1};

extern "C" void ZeltraSignalHandler(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;  // a full pipe already holds a pending signal
  }
  errno = saved;
}
}  // namespace

struct SignalContext::Impl {
  int rfd = -1;
  int wfd = -1;
  std::atomic<int> received{0};
  std::thread watcher;
  bool stopped = false;
  std::mutex stop_mu;
};

SignalContext::SignalContext(const Context& parent, std::vector<int> signals)
    : signals_(std::move(signals)), impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe no signal can be observed; the context still works as
    // a plain cancellable one.
    impl_->stopped = true;
    return;
  }
  impl_->rfd = fds[0];
  impl_->wfd = fds[1];
  // The reader blocks in poll(); only the writer must never block.
  int fl = ::fcntl(impl_->rfd, F_GETFL);
  ::fcntl(impl_->rfd, F_SETFL, fl & ~O_NONBLOCK);
  g_signal_fd.store(impl_->wfd);

  Impl* impl = impl_.get();
  CancelFunc cancel_fn = cancel_;
  impl_->watcher = std::thread([impl, cancel_fn] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(impl->rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write end closed: Stop()
      if (b == 0) return;  // stop marker
      int expected = 0;
      if (impl->received.compare_exchange_strong(expected, b)) cancel_fn();
    }
  });

  struct sigaction sa {};
  sa.sa_handler = ZeltraSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
}

SignalContext::~SignalContext() { Stop(); }

int SignalContext::received() const { return impl_->received.load(); }

void SignalContext::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) {
    if (cancel_) cancel_();
    return;
  }
  impl_->stopped = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
  int expected = impl_->wfd;
  g_signal_fd.compare_exchange_strong(expected, -1);
  unsigned char stop = 0;
  // Blocking write of the marker: the watcher drains the pipe.
  int fl = ::fcntl(impl_->wfd, F_GETFL);
  ::fcntl(impl_->wfd, F_SETFL, fl & ~O_NONBLOCK);
  while (::write(impl_->wfd, &stop, 1) < 0 && errno == EINTR) {
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
  ::close(impl_->wfd);
  ::close(impl_->rfd);
  impl_->wfd = impl_->rfd = -1;
  // Like any other owner going away, stopping releases those waiting.
  cancel_();
}

}  // namespace zeltra::context
