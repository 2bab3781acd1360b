// The default dial of a control-plane command group: one plaintext gRPC
// channel per command run. The channel connects on the first call, so an
// unreachable server shows up as that call's error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/api/v1/client.h"
#include "pkg/api/v1/logging.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cpclient {

// Service is the generated service class (zeltrane::core::v1::StateService);
// errors carry the group's prefix: "<prefix>: --server is required",
// "<prefix>: dial <server>: <cause>".
template <class Service>
Result<Connection<typename Service::StubInterface>> DialGRPC(std::string_view prefix, const std::string& server) {
  if (server.empty()) return textfmt::Errorf("%s: --server is required", prefix);
  apiv1::SilenceLibraryLogging();
  std::shared_ptr<grpc::Channel> channel = apiv1::DialInsecure(server);
  if (channel == nullptr) {
    return textfmt::Errorf("%s: dial %s: %w", prefix, server, Error::New("could not create channel"));
  }
  Connection<typename Service::StubInterface> conn;
  conn.client = std::shared_ptr<typename Service::StubInterface>(Service::NewStub(channel));
  conn.close = [channel]() mutable { channel.reset(); };
  return conn;
}

// DialGRPC as a group's default DialFunc.
template <class Service>
DialFunc<typename Service::StubInterface> DefaultDial(std::string prefix) {
  return [prefix](const context::Context&, const std::string& server, const std::string&) {
    return DialGRPC<Service>(prefix, server);
  };
}

}  // namespace zeltra::cli::cpclient
