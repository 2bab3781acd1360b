/*
 * Makes one blocking health call per use: a fresh channel with plain or TLS credentials, a stub on
 * it, then the request under a call context built from the caller's. The answer is the name of the
 * serving status, or an error from making the channel or from the call itself.
 */
#include "pkg/grpchealth/grpchealth.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/api/v1/call.h"
#include "pkg/api/v1/status.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::grpchealth {

namespace {

namespace hv1 = ::grpc::health::v1;

// Debian's bundle of the system's trusted authorities.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::shared_ptr<grpc::ChannelCredentials> credentials(bool tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions opts;
  // gRPC's own default roots are used when the system bundle is missing.
  // gRPC never negotiates below TLS 1.2.
  if (auto pem = fsutil::ReadFile(kSystemRoots); pem.ok()) opts.pem_root_certs = std::move(*pem);
  return grpc::SslCredentials(opts);
}

}  // namespace

Result<std::string> Check(const context::Context& ctx, const std::string& target, const std::string& service,
                          bool tls) {
  // Making a channel does not connect yet, so an unreachable target shows up as a failed call
  // further down, not as a null channel.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(target, credentials(tls));
  if (!channel) return Errorf("dial %s: %w", target, Error::New("cannot make a channel"));
  auto stub = hv1::Health::NewStub(channel);
  hv1::HealthCheckRequest req;
  req.set_service(service);
  hv1::HealthCheckResponse resp;
  apiv1::CallContext call(ctx);
  grpc::Status status = stub->Check(call.get(), req, &resp);
  if (!status.ok()) return call.ErrorFor(status);
  return hv1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

}  // namespace zeltra::grpchealth
