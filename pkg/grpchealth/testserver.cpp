/*
 * Serves the health protocol in process on an unencrypted loopback port, answering from a map of
 * service names to statuses. SetStatus writes the map and Check reads it on gRPC's threads, so
 * both take the same mutex, while the call counter is atomic. Start fills in the port that Target
 * reports; Stop or the destructor ends the serving.
 */
#include "pkg/grpchealth/testserver.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>

#include "grpc/health/v1/health.grpc.pb.h"

namespace zeltra::grpchealth {

namespace hv1 = ::grpc::health::v1;

struct TestServer::Impl final : public hv1::Health::Service {
  std::mutex mu;
  std::map<std::string, hv1::HealthCheckResponse::ServingStatus> statuses;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::atomic<int> checks{0};

  grpc::Status Check(grpc::ServerContext*, const hv1::HealthCheckRequest* req,
                     hv1::HealthCheckResponse* resp) override {
    ++checks;
    std::lock_guard<std::mutex> lock(mu);
    auto it = statuses.find(req->service());
    if (it == statuses.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(it->second);
    return grpc::Status::OK;
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {}
TestServer::~TestServer() { Stop(); }

void TestServer::SetStatus(const std::string& service, const std::string& status) {
  hv1::HealthCheckResponse::ServingStatus s = hv1::HealthCheckResponse::UNKNOWN;
  // A name that does not parse leaves s at UNKNOWN.
  hv1::HealthCheckResponse::ServingStatus_Parse(status, &s);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->statuses[service] = s;
}

bool TestServer::Start() {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; BuildAndStart writes the chosen number to impl_->port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(impl_.get());
  impl_->server = b.BuildAndStart();
  return impl_->server != nullptr && impl_->port > 0;
}

// Clearing the pointer makes a second Stop, such as the destructor's, do nothing.
void TestServer::Stop() {
  if (impl_->server) {
    impl_->server->Shutdown();
    impl_->server->Wait();
    impl_->server.reset();
  }
}

std::string TestServer::Target() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int TestServer::Checks() const { return impl_->checks.load(); }

}  // namespace zeltra::grpchealth
