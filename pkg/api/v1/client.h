// Running calls of the client bindings. A service's client is its generated
// stub interface (zeltrane::core::v1::ControlPlaneService::StubInterface,
// aliased ControlPlaneServiceClient in services.h), made over a channel that
// the caller opens and closes. CallUnary and OpenServerStream run one
// operation under the caller's Context; ReadStream reads a server stream the
// way every caller does.
//
// This header pulls in gRPC: include it only where calls are made, together
// with the generated header of the service called.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <type_traits>

#include "pkg/api/v1/call.h"
#include "pkg/api/v1/status.h"

namespace zeltra::apiv1 {

// A plaintext channel to `target` ("host:port") with the library's default
// settings. It connects on the first call, so an unreachable server shows
// up as that call's error.
std::shared_ptr<grpc::Channel> DialInsecure(const std::string& target);

// One unary operation: a new response, or the call error, never both.
//   CallUnary(ctx, *client, &ControlPlaneServiceClient::ListAgents, req)
template <class Client, class Req, class Resp>
Result<Resp> CallUnary(const context::Context& ctx, std::type_identity_t<Client>& client,
                       grpc::Status (Client::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  CallContext call(ctx);
  Resp resp;
  grpc::Status status = (client.*method)(call.get(), req, &resp);
  if (!status.ok()) return call.ErrorFor(status);
  return resp;
}

// The receiving side of a server stream.
template <class Resp>
class ServerStream {
 public:
  ServerStream(std::unique_ptr<CallContext> call, std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader)
      : call_(std::move(call)), reader_(std::move(reader)) {}
  ~ServerStream() { Close(); }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // true with *out set to the next message; false when the server ended the
  // stream normally; otherwise the error that ended it (opening errors show
  // up here too).
  Result<bool> Recv(Resp* out) {
    if (done_) {
      if (err_) return err_;
      return false;
    }
    out->Clear();
    if (reader_->Read(out)) return true;
    done_ = true;
    err_ = call_->ErrorFor(reader_->Finish());
    if (err_) return err_;
    return false;
  }

  // Stops reading before the server ends the stream: the call is cancelled
  // and released. Nothing happens once the stream has ended.
  void Close() {
    if (done_ || reader_ == nullptr) return;
    done_ = true;
    call_->Cancel();
    Resp discard;
    while (reader_->Read(&discard)) {
    }
    (void)reader_->Finish();
  }

 private:
  std::unique_ptr<CallContext> call_;
  std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader_;
  bool done_ = false;
  Error err_;
};

// Opens a server stream: the single request is sent and the sending side
// closed.
//   OpenServerStream(ctx, *client, &StateServiceClient::ApplyState, req)
template <class Client, class Req, class Resp>
std::unique_ptr<ServerStream<Resp>> OpenServerStream(
    const context::Context& ctx, std::type_identity_t<Client>& client,
    std::unique_ptr<grpc::ClientReaderInterface<Resp>> (Client::*method)(grpc::ClientContext*, const Req&),
    const Req& req) {
  auto call = std::make_unique<CallContext>(ctx);
  auto reader = (client.*method)(call->get(), req);
  return std::make_unique<ServerStream<Resp>>(std::move(call), std::move(reader));
}

// Reads messages until the server ends the stream, handing each to
// `handle`, which returns true to go on, false to stop reading early (not
// an error), or an Error to stop with it. Handlers look at the member of
// the `event` oneof they handle and pass over the others, including
// messages with no member set. A normal end of the stream is no error.
template <class Resp, class Handler>
Error ReadStream(ServerStream<Resp>& stream, Handler&& handle) {
  for (;;) {
    Resp msg;
    Result<bool> got = stream.Recv(&msg);
    if (!got.ok()) return got.error();
    if (!*got) return Error();
    Result<bool> go_on = handle(static_cast<const Resp&>(msg));
    if (!go_on.ok()) {
      stream.Close();
      return go_on.error();
    }
    if (!*go_on) {
      stream.Close();
      return Error();
    }
  }
}

}  // namespace zeltra::apiv1
