// The connection on the NATS C client.
#include <nats/nats.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/dynlib/dynlib.h"
#include "pkg/natsconn/conn.h"

namespace zeltra::natsconn {

namespace {

// The client library is opened on first use (pkg/dynlib), not linked: with
// the shared OpenSSL and the protobuf runtime it needs, loading it cost
// every start of a program that links the connection, whether or not the
// run ever connected.
// clang-format off
#define ZELTRA_NATS_FUNCTIONS(X) \
  X(natsConnection_Close) X(natsConnection_Connect) X(natsConnection_Destroy) X(natsConnection_FlushTimeout) \
  X(natsConnection_GetConnectedUrl) X(natsConnection_GetMaxPayload) X(natsConnection_Publish) \
  X(natsConnection_PublishMsg) X(natsConnection_Status) X(natsConnection_Subscribe) X(natsMsgHeader_Add) \
  X(natsMsgHeader_Get) X(natsMsgHeader_Keys) X(natsMsg_Create) X(natsMsg_Destroy) X(natsMsg_GetData) \
  X(natsMsg_GetDataLength) X(natsMsg_GetSubject) X(natsOptions_Create) X(natsOptions_Destroy) \
  X(natsOptions_SetURL) X(natsStatus_GetText) X(natsSubscription_Destroy) X(natsSubscription_SetOnCompleteCB) \
  X(natsSubscription_SetPendingLimits) X(natsSubscription_Unsubscribe)
// clang-format on

struct NatsFunctions {
#define ZELTRA_NATS_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTRA_NATS_FUNCTIONS(ZELTRA_NATS_MEMBER)
#undef ZELTRA_NATS_MEMBER
};
NatsFunctions natslib;  // valid once LoadNats succeeded

// Opens the client library, once per process; later calls give the first
// call's outcome. Errors: "nats: " and dynlib's reason.
Error LoadNats() {
  static const Error err = []() -> Error {
    static dynlib::Library lib({"libnats.so.3.4"});
    Error e = lib.Open();
#define ZELTRA_NATS_BIND(name) \
  if (!e) e = lib.Bind(#name, natslib.name);
    ZELTRA_NATS_FUNCTIONS(ZELTRA_NATS_BIND)
#undef ZELTRA_NATS_BIND
    if (e) return Error::WithCauses("nats: " + e.Message(), {e});
    return {};
  }();
  return err;
}

// "nats: " and the client's text for `s` in lower case, as in "nats:
// maximum payload exceeded" or "nats: no server available for connection".
Error statusError(natsStatus s) {
  std::string text = natslib.natsStatus_GetText(s);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::WithPayload("nats: " + text, Status{static_cast<int>(s)});
}

// One subscription's handler and the lock that lets Unsubscribe wait for a
// running call. The client's callback gets a raw pointer to it; `self`
// keeps it alive until the client says the subscription is complete (no
// call can come after that).
struct SubState {
  std::recursive_mutex mu;
  bool closed = false;
  Handler handler;
  std::shared_ptr<SubState> self;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* s = static_cast<SubState*>(closure);
  // Nothing may be thrown into the client's thread: a message whose
  // handling throws (memory ran out) is lost, and delivery goes on.
  try {
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    if (!s->closed) {
      Headers headers;
      const char** keys = nullptr;
      int count = 0;
      if (natslib.natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i) {
          const char* value = nullptr;
          if (natslib.natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value != nullptr) {
            headers.emplace_back(keys[i], value);
          }
        }
        free(static_cast<void*>(keys));
      }
      Message m{.subject = natslib.natsMsg_GetSubject(msg),
                .data = std::string_view(natslib.natsMsg_GetData(msg),
                                         static_cast<size_t>(natslib.natsMsg_GetDataLength(msg))),
                .headers = &headers};
      s->handler(m);
    }
  } catch (const std::exception&) {
  }
  natslib.natsMsg_Destroy(msg);
}

void onComplete(void* closure) {
  auto* s = static_cast<SubState*>(closure);
  // Dropping the last reference may destroy *s; move it out first.
  std::shared_ptr<SubState> keep = std::move(s->self);
}

// The client's reading thread looks a subscription up for each arriving
// message, lets go of the connection's lock and only then locks the
// subscription, holding no reference of its own: a subscription freed in
// between (removed, its delivery thread gone, its handle destroyed) takes
// the process down. The reading thread handles the answer to a flush only
// after every message it read before, so a removed subscription's handle is
// destroyed once a flush begun after the removal has come back. Without
// that proof (no live connection, no answer in time) the handle waits for
// a later flush, or until the connection and its subscriptions are gone.
class Retired {
 public:
  explicit Retired(natsConnection* nc) : nc_(nc) {}
  ~Retired() { Destroy(parked_); }
  Retired(const Retired&) = delete;
  Retired& operator=(const Retired&) = delete;

  // Destroys `sub`, already removed from the connection, once that is safe.
  void Release(natsSubscription* sub) {
    std::vector<natsSubscription*> batch = Take();
    batch.push_back(sub);
    const bool flushed = natslib.natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED &&
                         natslib.natsConnection_FlushTimeout(nc_, kReleaseFlushMs) == NATS_OK;
    Settle(std::move(batch), flushed);
  }

  // Around any flush: what was waiting before it began is destroyed once
  // it came back, and waits again otherwise.
  std::vector<natsSubscription*> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(parked_, {});
  }
  void Settle(std::vector<natsSubscription*> batch, bool flushed) {
    if (flushed) {
      Destroy(batch);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    parked_.insert(parked_.end(), batch.begin(), batch.end());
  }

 private:
  static constexpr int64_t kReleaseFlushMs = 5000;

  static void Destroy(const std::vector<natsSubscription*>& subs) {
    for (natsSubscription* sub : subs) natslib.natsSubscription_Destroy(sub);
  }

  natsConnection* nc_;
  std::mutex mu_;
  std::vector<natsSubscription*> parked_;
};

class NatsSubscription final : public Subscription {
 public:
  NatsSubscription(natsSubscription* sub, std::shared_ptr<SubState> state, std::shared_ptr<Retired> retired)
      : sub_(sub), state_(std::move(state)), retired_(std::move(retired)) {}
  ~NatsSubscription() override { Unsubscribe(); }

  void Unsubscribe() override {
    if (sub_ == nullptr) return;
    (void)natslib.natsSubscription_Unsubscribe(sub_);
    {
      std::lock_guard<std::recursive_mutex> lock(state_->mu);
      state_->closed = true;
    }
    retired_->Release(sub_);
    sub_ = nullptr;
    // The handler (and whatever it captured, often the owner of this
    // subscription) goes with the state once the client completes the
    // subscription, as with the memory broker; holding it here would keep
    // such an owner alive for ever.
    state_.reset();
  }

 private:
  natsSubscription* sub_;
  std::shared_ptr<SubState> state_;
  std::shared_ptr<Retired> retired_;
};

class NatsConn final : public Conn {
 public:
  explicit NatsConn(natsConnection* nc) : nc_(nc), retired_(std::make_shared<Retired>(nc)) {}
  ~NatsConn() override {
    Close();
    retired_.reset();  // the last subscription may keep it a little longer
    natslib.natsConnection_Destroy(nc_);
  }

  Error Publish(std::string_view subject, std::string_view data, const Headers& headers) override {
    std::string subj(subject);
    if (headers.empty()) {
      natsStatus s = natslib.natsConnection_Publish(nc_, subj.c_str(), data.data(), static_cast<int>(data.size()));
      return s == NATS_OK ? Error() : statusError(s);
    }
    natsMsg* msg = nullptr;
    natsStatus s = natslib.natsMsg_Create(&msg, subj.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    for (size_t i = 0; s == NATS_OK && i < headers.size(); ++i) {
      s = natslib.natsMsgHeader_Add(msg, headers[i].first.c_str(), headers[i].second.c_str());
    }
    if (s == NATS_OK) s = natslib.natsConnection_PublishMsg(nc_, msg);
    natslib.natsMsg_Destroy(msg);
    return s == NATS_OK ? Error() : statusError(s);
  }

  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler,
                                                  const SubscribeOptions& options) override {
    auto state = std::make_shared<SubState>();
    state->handler = std::move(handler);
    state->self = state;
    std::string subj(subject);
    natsSubscription* sub = nullptr;
    natsStatus s = natslib.natsConnection_Subscribe(&sub, nc_, subj.c_str(), &onMessage, state.get());
    if (s != NATS_OK) {
      state->self.reset();
      return statusError(s);
    }
    s = natslib.natsSubscription_SetOnCompleteCB(sub, &onComplete, state.get());
    if (s == NATS_OK && (options.pending_msgs > 0 || options.pending_bytes > 0)) {
      int msgs = options.pending_msgs > 0 ? options.pending_msgs : 65536;
      int64_t bytes = options.pending_bytes > 0 ? options.pending_bytes : int64_t{64} << 20;
      s = natslib.natsSubscription_SetPendingLimits(sub, msgs, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
    }
    auto wrapped = std::make_unique<NatsSubscription>(sub, state, retired_);
    if (s != NATS_OK) return statusError(s);  // the wrapper unsubscribes
    return std::unique_ptr<Subscription>(std::move(wrapped));
  }

  Error Flush(std::chrono::milliseconds timeout) override {
    auto batch = retired_->Take();
    natsStatus s = natslib.natsConnection_FlushTimeout(nc_, timeout.count());
    retired_->Settle(std::move(batch), s == NATS_OK);
    return s == NATS_OK ? Error() : statusError(s);
  }

  int64_t MaxPayload() const override { return natslib.natsConnection_GetMaxPayload(nc_); }

  std::string ConnectedURL() const override {
    char buf[512];
    if (natslib.natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return "";
    return buf;
  }

  void Close() override { natslib.natsConnection_Close(nc_); }

 private:
  natsConnection* nc_;
  std::shared_ptr<Retired> retired_;
};

}  // namespace

Result<std::unique_ptr<Conn>> Connect(std::string_view url) {
  if (Error e = LoadNats()) return e;
  natsOptions* opts = nullptr;
  natsStatus s = natslib.natsOptions_Create(&opts);
  if (s != NATS_OK) return statusError(s);
  std::string u(url);
  s = natslib.natsOptions_SetURL(opts, u.c_str());
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natslib.natsConnection_Connect(&nc, opts);
  natslib.natsOptions_Destroy(opts);
  if (s != NATS_OK) return statusError(s);
  return std::unique_ptr<Conn>(std::make_unique<NatsConn>(nc));
}

}  // namespace zeltra::natsconn
