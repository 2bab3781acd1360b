/*
 * Runs a gRPC server inside the test process that answers real network calls with replies set by
 * the test and records what it was asked. A generic service takes calls as raw bytes and gives
 * each a CallReactor, which looks up the method's descriptor, reads one request, lets Impl::Take
 * record it and pick a reply, then writes the messages and finishes. Test threads and gRPC threads
 * meet in Impl, whose mutex guards programs and calls. A call that comes before its reply is set
 * gets kUnimplemented.
 */
#include "tests/controlplane/controlplane.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "pkg/api/v1/schema.h"

namespace zeltra::testcontrolplane {

namespace pb = google::protobuf;

namespace {

// The services that programs of the suite call; nothing else is served.
const std::set<std::string>& ServedServices() {
  static const std::set<std::string> s = {
      "zeltrane.core.v1.ControlPlaneService", "zeltrane.core.v1.StateService",
      "zeltrane.core.v1.PolicyService",       "zeltrane.core.v1.EventService",
      "zeltrane.core.v1.SecretsService",      "zeltrane.core.v1.ClusterService",
      "zeltrane.core.v1.IdentityService",
  };
  return s;
}

// The served method named "Service/Method" or by its full path; fails the
// running test and returns nullptr for anything else.
const pb::MethodDescriptor* ResolveMethod(std::string_view name) {
  // A leading slash is tested first because a full path contains slashes too. The failure reported
  // below does not stop the test, so callers must handle nullptr.
  const pb::MethodDescriptor* m = nullptr;
  if (!name.empty() && name.front() == '/') {
    m = apiv1::FindMethodByPath(name);
  } else if (auto slash = name.find('/'); slash != std::string_view::npos) {
    if (const pb::ServiceDescriptor* s = apiv1::FindService(name.substr(0, slash)))
      m = s->FindMethodByName(std::string(name.substr(slash + 1)));
  }
  if (m == nullptr || ServedServices().count(m->service()->full_name()) == 0) {
    ADD_FAILURE() << "testcontrolplane: \"" << name << "\" is not a method of a served service";
    return nullptr;
  }
  return m;
}

grpc::Status ToStatus(apiv1::Code code, const std::string& message) {
  // The cast needs apiv1::Code to number its values as gRPC does.
  return grpc::Status(static_cast<grpc::StatusCode>(code), message);
}

grpc::ByteBuffer Encode(const pb::Message& m) {
  std::string bytes = m.SerializeAsString();
  // This Slice constructor copies, so the buffer does not depend on bytes after the return.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string Decode(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// ---- Call and Reply ----

std::string Call::Header(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

bool Call::HasHeader(std::string_view key) const { return metadata.count(std::string(key)) > 0; }

Reply& Reply::Send(const pb::Message& message) {
  // A copy, so the caller may change or drop its message afterwards.
  std::shared_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  messages_.push_back(std::move(copy));
  return *this;
}

Reply& Reply::EndWith(apiv1::Code code, std::string message) {
  code_ = code;
  status_message_ = std::move(message);
  return *this;
}

Reply& Reply::HoldOpen() {
  hold_open_ = true;
  return *this;
}

// ---- Server ----

struct Server::Impl {
  // A handler takes precedence over the queue, which is then left untouched.
  struct Program {
    std::deque<Reply> queue;
    std::function<Reply(const Call&)> handler;
  };

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, Program> programs;  // by full path
  std::vector<Call> calls;

  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;  // declared last: stopped first

  // Records the call and picks its reply.
  Reply Take(const Call& call) {
    // The handler is copied out and run after mu is released, so that it may call Respond or
    // Calls, which lock the same mutex, and so that a slow one does not block other calls.
    std::function<Reply(const Call&)> handler;
    {
      std::lock_guard lock(mu);
      // Recorded before a reply is looked for, so calls without a programmed reply are seen by
      // Calls and WaitForCalls too.
      calls.push_back(call);
      arrived.notify_all();
      auto it = programs.find(call.method);
      if (it != programs.end()) {
        if (it->second.handler) {
          handler = it->second.handler;
        } else if (!it->second.queue.empty()) {
          Reply r = it->second.queue.front();
          // The last reply stays and repeats: with A and B queued, the calls get A, B, B and so
          // on.
          if (it->second.queue.size() > 1) it->second.queue.pop_front();
          return r;
        }
      }
    }
    if (handler) return handler(call);
    return Reply::Error(apiv1::Code::kUnimplemented, "testcontrolplane: no reply programmed for " + call.method);
  }
};

namespace {

// Carries one call through its life: one read, then writes one after another, then Finish. It is
// allocated by CreateReactor and deletes itself in OnDone, the last reaction gRPC delivers.
// Methods ending in Locked need mu_ held.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(Server::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl) {
    path_ = ctx->method();
    for (const auto& [k, v] : ctx->client_metadata())
      metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::lock_guard lock(mu_);
    method_ = apiv1::FindMethodByPath(path_);
    if (method_ == nullptr) {
      FinishLocked(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path_));
      return;
    }
    if (ServedServices().count(method_->service()->full_name()) == 0) {
      FinishLocked(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                "unknown service " + method_->service()->full_name()));
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (finished_) return;
    if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "testcontrolplane: the call carried no request"));
      return;
    }
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(method_->input_type());
    std::shared_ptr<pb::Message> req(proto->New());
    if (!req->ParseFromString(Decode(in_))) {
      FinishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "testcontrolplane: cannot decode the request"));
      return;
    }
    Call call{path_, req, metadata_};
    lock.unlock();
    Reply reply = impl_->Take(call);  // may run a test's handler: no lock held
    lock.lock();
    if (finished_) return;

    status_ = ToStatus(reply.code(), reply.status_message());
    // Holding open applies to server streams only; a unary call ignores it.
    hold_open_ = reply.hold_open() && method_->server_streaming();
    bool typed = true;
    // Respond checks types in advance, but a handler's reply is first seen here. Generated types
    // have one descriptor each, so comparing pointers is enough.
    for (const auto& m : reply.messages()) typed = typed && m->GetDescriptor() == method_->output_type();
    if (!typed) {
      status_ = grpc::Status(grpc::StatusCode::INTERNAL, "testcontrolplane: reply of the wrong type for " + path_);
    } else if (method_->server_streaming()) {
      for (const auto& m : reply.messages()) out_.push_back(Encode(*m));
    } else if (status_.ok()) {
      // A unary answer is exactly one message.
      const pb::Message* resp = reply.messages().empty()
                                    ? pb::MessageFactory::generated_factory()->GetPrototype(method_->output_type())
                                    : reply.messages().front().get();
      // Without a message an OK reply sends the type's default one. A unary reply with an error
      // status sends none.
      out_.push_back(Encode(*resp));
    }
    NextLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (!ok) {
      FinishLocked(grpc::Status::CANCELLED);
      return;
    }
    NextLocked();
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // A held stream has no operation pending, so nothing else would end it. In other states the
    // work under way reaches its own finish, and NextLocked replaces the status with CANCELLED if
    // it gets that far.
    if (holding_) FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  void NextLocked() {
    // One write at a time, as gRPC demands: OnWriteDone comes back here for the next. Two messages
    // are sent at next_ 0 and 1, and at 2 the call is held or finished.
    if (next_ < out_.size()) {
      StartWrite(&out_[next_++]);
      return;
    }
    if (hold_open_ && !cancelled_) {
      holding_ = true;
      return;
    }
    FinishLocked(cancelled_ ? grpc::Status::CANCELLED : status_);
  }

  void FinishLocked(const grpc::Status& s) {
    if (finished_) return;
    // Set before Finish, which gRPC allows once per call, so that a later reaction finds the call
    // ended.
    finished_ = true;
    Finish(s);
  }

  Server::Impl* impl_;
  // Recursive: gRPC may run a reaction inline from a Start* call.
  std::recursive_mutex mu_;
  std::string path_;
  std::multimap<std::string, std::string> metadata_;
  const pb::MethodDescriptor* method_ = nullptr;
  grpc::ByteBuffer in_;
  // Filled completely before the first write: StartWrite keeps a pointer to an element until
  // OnWriteDone, and growing the vector could move it.
  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  grpc::Status status_;
  bool hold_open_ = false;
  bool holding_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(Server::Impl* impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(impl_, ctx);
  }

 private:
  Server::Impl* impl_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start() {
  apiv1::SchemaFiles();  // the whole package in the descriptor pool
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  // Service and the reactors keep a raw pointer to Impl, so Impl is made first and must outlive
  // the server.
  s->impl_->service = std::make_unique<Service>(s->impl_.get());
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one; BuildAndStart stores it in port_, which stays 0 if
  // binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s->port_);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(s->impl_->service.get());
  s->impl_->server = builder.BuildAndStart();
  if (s->impl_->server == nullptr || s->port_ == 0) {
    return Error::New("testcontrolplane: cannot listen on 127.0.0.1");
  }
  s->address_ = "127.0.0.1:" + std::to_string(s->port_);
  return s;
}

Server::~Server() {
  if (impl_ && impl_->server) {
    // Calls still open (held streams) are cancelled at once.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    // Reactors use impl_, so their calls must be over before it is destroyed.
    impl_->server->Wait();
  }
}

void Server::Respond(std::string_view method, Reply reply) {
  const pb::MethodDescriptor* m = ResolveMethod(method);
  if (m == nullptr) return;
  for (const auto& msg : reply.messages()) {
    if (msg->GetDescriptor() != m->output_type()) {
      ADD_FAILURE() << "testcontrolplane: " << method << " answers " << m->output_type()->full_name() << ", not "
                    << msg->GetDescriptor()->full_name();
      return;
    }
  }
  if (!m->server_streaming() && reply.messages().size() > 1) {
    ADD_FAILURE() << "testcontrolplane: unary " << method << " answers one message";
    return;
  }
  std::lock_guard lock(impl_->mu);
  // Keyed by full path, so both spellings of a method share one queue.
  impl_->programs[apiv1::MethodPath(*m)].queue.push_back(std::move(reply));
}

void Server::Respond(std::string_view method, const pb::Message& response) {
  Respond(method, Reply().Send(response));
}

void Server::Handle(std::string_view method, std::function<Reply(const Call&)> handler) {
  const pb::MethodDescriptor* m = ResolveMethod(method);
  if (m == nullptr) return;
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler. Queued replies stay and serve again if an empty function is set.
  impl_->programs[apiv1::MethodPath(*m)].handler = std::move(handler);
}

std::vector<Call> Server::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<Call> Server::Calls(std::string_view method) const {
  const pb::MethodDescriptor* m = ResolveMethod(method);
  std::vector<Call> out;
  if (m == nullptr) return out;
  const std::string path = apiv1::MethodPath(*m);
  std::lock_guard lock(impl_->mu);
  for (const Call& c : impl_->calls)
    if (c.method == path) out.push_back(c);
  return out;
}

bool Server::WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  const pb::MethodDescriptor* m = ResolveMethod(method);
  if (m == nullptr) return false;
  const std::string path = apiv1::MethodPath(*m);
  std::unique_lock lock(impl_->mu);
  // The predicate counts calls since the start or the last Reset, so those that came before the
  // wait count too and an n of 0 returns at once. On timeout the result is the predicate's last
  // value.
  return impl_->arrived.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(),
                                             [&](const Call& c) { return c.method == path; })) >= n;
  });
}

void Server::Reset() {
  // Calls already under way are not touched: a held stream stays open.
  std::lock_guard lock(impl_->mu);
  impl_->programs.clear();
  impl_->calls.clear();
}

}  // namespace zeltra::testcontrolplane
