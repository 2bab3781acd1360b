#include "pkg/natsconn/memory.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace zeltra::natsconn {

struct MemoryBroker::Sub {
  std::string pattern;
  Handler handler;
  int64_t pending_limit_msgs = 65536;

  std::mutex qmu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::pair<std::string, Headers>>> queue;  // subject, (data, headers)
  bool stopping = false;

  std::recursive_mutex call_mu;  // held while the handler runs
  bool closed = false;
  std::thread delivery;

  void Run() {
    while (true) {
      std::pair<std::string, std::pair<std::string, Headers>> item;
      {
        std::unique_lock<std::mutex> lock(qmu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      std::lock_guard<std::recursive_mutex> lock(call_mu);
      if (closed) continue;
      Message m{.subject = item.first, .data = item.second.first, .headers = &item.second.second};
      // As with the real client: a handler that throws loses its message.
      try {
        handler(m);
      } catch (const std::exception&) {
      }
    }
  }
};

class MemoryBroker::MemSubscription final : public Subscription {
 public:
  MemSubscription(MemoryBroker* broker, std::shared_ptr<Sub> sub) : broker_(broker), sub_(std::move(sub)) {}
  ~MemSubscription() override { Unsubscribe(); }

  void Unsubscribe() override {
    if (!sub_) return;
    {
      std::lock_guard<std::mutex> lock(broker_->mu_);
      auto& subs = broker_->subs_;
      subs.erase(std::remove(subs.begin(), subs.end(), sub_), subs.end());
    }
    {
      std::lock_guard<std::recursive_mutex> lock(sub_->call_mu);
      sub_->closed = true;
    }
    {
      std::lock_guard<std::mutex> lock(sub_->qmu);
      sub_->stopping = true;
    }
    sub_->cv.notify_all();
    if (std::this_thread::get_id() == sub_->delivery.get_id()) {
      // Called from its own handler: the thread ends once the call returns.
      sub_->delivery.detach();
    } else {
      sub_->delivery.join();
    }
    sub_.reset();
  }

 private:
  MemoryBroker* broker_;
  std::shared_ptr<Sub> sub_;
};

class MemoryBroker::MemConn final : public Conn {
 public:
  explicit MemConn(MemoryBroker* broker) : broker_(broker) {}
  ~MemConn() override { Close(); }

  Error Publish(std::string_view subject, std::string_view data, const Headers& headers) override {
    if (closed_) return Error::New("nats: connection closed");
    if (static_cast<int64_t>(data.size()) > broker_->max_payload_) return Error::New("nats: maximum payload exceeded");
    broker_->Route(std::string(subject), std::string(data), headers);
    return {};
  }

  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler,
                                                  const SubscribeOptions& options) override {
    if (closed_) return Error::New("nats: connection closed");
    auto sub = std::make_shared<Sub>();
    sub->pattern = std::string(subject);
    sub->handler = std::move(handler);
    if (options.pending_msgs > 0) sub->pending_limit_msgs = options.pending_msgs;
    // The thread holds its own reference: a subscription removed from its
    // own handler is detached and ends after that call.
    sub->delivery = std::thread([s = sub] { s->Run(); });
    {
      std::lock_guard<std::mutex> lock(broker_->mu_);
      broker_->subs_.push_back(sub);
    }
    return std::unique_ptr<Subscription>(std::make_unique<MemSubscription>(broker_, std::move(sub)));
  }

  Error Flush(std::chrono::milliseconds) override { return closed_ ? Error::New("nats: connection closed") : Error(); }
  int64_t MaxPayload() const override { return broker_->max_payload_; }
  std::string ConnectedURL() const override { return "memory://broker"; }
  void Close() override { closed_ = true; }

 private:
  MemoryBroker* broker_;
  std::atomic<bool> closed_{false};
};

MemoryBroker::MemoryBroker(int64_t max_payload) : max_payload_(max_payload) {}

MemoryBroker::~MemoryBroker() = default;

std::unique_ptr<Conn> MemoryBroker::Connect() { return std::make_unique<MemConn>(this); }

void MemoryBroker::Route(const std::string& subject, std::string data, const Headers& headers) {
  std::vector<std::shared_ptr<Sub>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(Published{subject, headers, data.size()});
    for (const auto& s : subs_) {
      if (SubjectMatches(s->pattern, subject)) targets.push_back(s);
    }
  }
  for (const auto& s : targets) {
    {
      std::lock_guard<std::mutex> lock(s->qmu);
      if (s->stopping || static_cast<int64_t>(s->queue.size()) >= s->pending_limit_msgs) continue;
      s->queue.emplace_back(subject, std::make_pair(data, headers));
    }
    s->cv.notify_one();
  }
}

std::vector<MemoryBroker::Published> MemoryBroker::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

int MemoryBroker::LiveSubscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(subs_.size());
}

}  // namespace zeltra::natsconn
