// How a call inherits the caller's Context: its cancellation, its deadline
// and the outgoing metadata it carries (the bearer key among them). The
// bindings add nothing of their own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace zeltra::apiv1 {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// `ctx` with one more outgoing metadata pair; pairs already present stay.
// Keys are sent in lower case, as the protocol requires.
context::Context AppendOutgoingMetadata(const context::Context& ctx, std::string key, std::string value);

// The outgoing metadata pairs `ctx` carries, in the order they were added.
Metadata OutgoingMetadata(const context::Context& ctx);

// The gRPC context of one call made under `ctx`: the deadline and the
// outgoing metadata are copied onto it, and cancelling `ctx` cancels the
// call. Keep it alive until the call has finished.
class CallContext {
 public:
  explicit CallContext(const context::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() const { return call_.get(); }
  void Cancel();

  // The call error for a failed status. When the caller's context ended the
  // call, the description is the context's reason ("context canceled",
  // "context deadline exceeded"), under Canceled or DeadlineExceeded.
  Error ErrorFor(const grpc::Status& status) const;

 private:
  context::Context ctx_;
  std::unique_ptr<grpc::ClientContext> call_;
  context::Registration cancel_;  // declared last: released before call_
};

}  // namespace zeltra::apiv1
