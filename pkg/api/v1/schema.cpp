/*
 * Resolves service names and gRPC paths to descriptors in protobuf's generated pool.
 * FindMethodByPath splits and checks a path, then relies on FindService, which first calls
 * SchemaFiles so that the schema is linked in.
 */
#include "pkg/api/v1/schema.h"

#include <google/protobuf/descriptor.h>

#include "zeltrane/core/v1/agent.pb.h"
#include "zeltrane/core/v1/cluster.pb.h"
#include "zeltrane/core/v1/common.pb.h"
#include "zeltrane/core/v1/controlplane.pb.h"
#include "zeltrane/core/v1/coordination.pb.h"
#include "zeltrane/core/v1/dorozaraz.pb.h"
#include "zeltrane/core/v1/event.pb.h"
#include "zeltrane/core/v1/identity.pb.h"
#include "zeltrane/core/v1/policy.pb.h"
#include "zeltrane/core/v1/runbook.pb.h"
#include "zeltrane/core/v1/secrets.pb.h"
#include "zeltrane/core/v1/state.pb.h"

namespace zeltra::apiv1 {

namespace pb = google::protobuf;
namespace v1 = zeltrane::core::v1;

// Built once, on the first call, and shared by reference; the descriptors belong to the generated
// pool.
const std::vector<const pb::FileDescriptor*>& SchemaFiles() {
  // One message per file is enough to reference (and so link) its code.
  static const std::vector<const pb::FileDescriptor*> files = {
      v1::Agent::descriptor()->file(),
      v1::ServerStatusRequest::descriptor()->file(),
      v1::StateRun::descriptor()->file(),
      v1::RegisterRequest::descriptor()->file(),
      v1::MemberInfo::descriptor()->file(),
      v1::RunbookSummary::descriptor()->file(),
      v1::Policy::descriptor()->file(),
      v1::Event::descriptor()->file(),
      v1::SecretMetadata::descriptor()->file(),
      v1::ClusterMember::descriptor()->file(),
      v1::JoinToken::descriptor()->file(),
      v1::DorozarazSummary::descriptor()->file(),
  };
  return files;
}

std::string MethodPath(const pb::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

const pb::ServiceDescriptor* FindService(std::string_view name) {
  // Called for its linking effect only; the result is not needed.
  SchemaFiles();
  std::string full(name);
  // A name with a dot is looked up as given, even outside the package.
  if (full.find('.') == std::string::npos) full = std::string(kPackage) + "." + full;
  return pb::DescriptorPool::generated_pool()->FindServiceByName(full);
}

const pb::MethodDescriptor* FindMethodByPath(std::string_view path) {
  if (path.size() < 3 || path.front() != '/') return nullptr;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view service = path.substr(0, slash);
  // Everything after the first slash, so "ListAgents/" matches no method.
  std::string_view method = path.substr(slash + 1);
  // Rejects short names, which FindService would accept. The length test keeps the index in range,
  // and the dot test refuses a longer package name such as "zeltrane.core.v1x".
  if (service.substr(0, kPackage.size()) != kPackage || service.size() <= kPackage.size() ||
      service[kPackage.size()] != '.')
    return nullptr;
  const pb::ServiceDescriptor* s = FindService(service);
  if (s == nullptr) return nullptr;
  return s->FindMethodByName(std::string(method));
}

}  // namespace zeltra::apiv1
