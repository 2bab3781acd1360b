// The client bindings of the services the suite calls, by the names the
// commands use. Each pulls in its generated gRPC header; a component that
// calls one service may include that header and client.h alone.
#pragma once

#include "pkg/api/v1/client.h"
#include "zeltrane/core/v1/cluster.grpc.pb.h"
#include "zeltrane/core/v1/controlplane.grpc.pb.h"
#include "zeltrane/core/v1/event.grpc.pb.h"
#include "zeltrane/core/v1/identity.grpc.pb.h"
#include "zeltrane/core/v1/policy.grpc.pb.h"
#include "zeltrane/core/v1/secrets.grpc.pb.h"
#include "zeltrane/core/v1/state.grpc.pb.h"

namespace zeltra::apiv1 {

using ControlPlaneServiceClient = zeltrane::core::v1::ControlPlaneService::StubInterface;
using StateServiceClient = zeltrane::core::v1::StateService::StubInterface;
using PolicyServiceClient = zeltrane::core::v1::PolicyService::StubInterface;
using EventServiceClient = zeltrane::core::v1::EventService::StubInterface;
using SecretsServiceClient = zeltrane::core::v1::SecretsService::StubInterface;
using ClusterServiceClient = zeltrane::core::v1::ClusterService::StubInterface;
using IdentityServiceClient = zeltrane::core::v1::IdentityService::StubInterface;

}  // namespace zeltra::apiv1
