// An in-process control plane for tests: a gRPC server on 127.0.0.1 with an
// ephemeral port that serves ControlPlaneService, StateService,
// PolicyService, EventService, SecretsService, ClusterService and
// IdentityService. Each test programs what a method answers (a response,
// stream events, a final status) and reads back the calls it received, with
// their requests and metadata.
//
//   auto cp = testcontrolplane::Server::Start();
//   (*cp)->Respond("ControlPlaneService/ListAgents", list_response);
//   (*cp)->Respond("StateService/ApplyState",
//                  Reply().Send(run_id_event).Send(terminal_event));
//   (*cp)->Respond("IdentityService/DeleteJoinToken",
//                  Reply::Error(apiv1::Code::kNotFound, "no such token"));
//   ... run the command against (*cp)->address() ...
//   auto calls = (*cp)->Calls("ControlPlaneService/ListAgents");
//   EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
//
// Methods are named "Service/Method" or by their full path
// ("/zeltrane.core.v1.StateService/ApplyState"). A name that is not a
// method of a served service fails the running test.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/v1/status.h"
#include "pkg/errors/errors.h"

namespace zeltra::testcontrolplane {

// One call as the server received it.
struct Call {
  std::string method;  // full path
  std::shared_ptr<const google::protobuf::Message> request;
  // Metadata keys are lower case; gRPC's own entries (user-agent and the
  // like) are included.
  std::multimap<std::string, std::string> metadata;

  // The first value of `key`, or "" when the call carried none.
  std::string Header(std::string_view key) const;
  bool HasHeader(std::string_view key) const;

  template <class T>
  T Request() const {
    T out;
    out.CopyFrom(*request);
    return out;
  }
};

// What the server answers to one call: messages (the unary response, or the
// stream events in order), then a final status. A unary reply without a
// message and with status OK answers the empty response.
class Reply {
 public:
  Reply() = default;

  // The response, or the next stream event. Must be the method's response
  // type.
  Reply& Send(const google::protobuf::Message& message);
  // The status the call ends with after the messages (OK by default). A
  // unary call with an error status sends no message.
  Reply& EndWith(apiv1::Code code, std::string message);
  // Leaves a stream open after its messages until the client cancels it.
  Reply& HoldOpen();

  static Reply Error(apiv1::Code code, std::string message) { return Reply().EndWith(code, std::move(message)); }

  const std::vector<std::shared_ptr<const google::protobuf::Message>>& messages() const { return messages_; }
  apiv1::Code code() const { return code_; }
  const std::string& status_message() const { return status_message_; }
  bool hold_open() const { return hold_open_; }

 private:
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages_;
  apiv1::Code code_ = apiv1::Code::kOK;
  std::string status_message_;
  bool hold_open_ = false;
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system.
  static Result<std::unique_ptr<Server>> Start();
  // Cancels calls still in flight and stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Queues a reply of `method`. Calls take the queued replies in order; the
  // last one also answers every later call. A method with nothing queued
  // and no handler answers Unimplemented.
  void Respond(std::string_view method, Reply reply);
  void Respond(std::string_view method, const google::protobuf::Message& response);
  // Answers every call of `method` with what `handler` returns for it; takes
  // precedence over queued replies. The handler runs on a server thread.
  void Handle(std::string_view method, std::function<Reply(const Call&)> handler);

  // Every call received so far, in order of arrival; or those of one method.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view method) const;

  // Blocks until `method` has received at least `n` calls or `timeout` has
  // passed; true when the calls arrived. For tests whose client runs on
  // another thread.
  bool WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;

  // The requests of one method, in order of arrival.
  template <class T>
  std::vector<T> Requests(std::string_view method) const {
    std::vector<T> out;
    for (const Call& c : Calls(method)) out.push_back(c.Request<T>());
    return out;
  }

  // Forgets programmed replies, handlers and recorded calls.
  void Reset();

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = 0;
};

}  // namespace zeltra::testcontrolplane
