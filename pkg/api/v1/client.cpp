/*
 * Creates the unencrypted gRPC channel here, so client.h needs no channel-creation or credentials
 * headers.
 */
#include "pkg/api/v1/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace zeltra::apiv1 {

std::shared_ptr<grpc::Channel> DialInsecure(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

}  // namespace zeltra::apiv1
