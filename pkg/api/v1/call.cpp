#include "pkg/api/v1/call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <cctype>

#include "pkg/api/v1/status.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::apiv1 {
namespace {

const context::Key<Metadata> kOutgoing{"grpc outgoing metadata"};

// How far apart gRPC's deadline timer and the context's may fire.
constexpr std::chrono::milliseconds kDeadlineSkew{50};

}  // namespace

context::Context AppendOutgoingMetadata(const context::Context& ctx, std::string key, std::string value) {
  Metadata md = OutgoingMetadata(ctx);
  md.emplace_back(strutil::ToLower(key), std::move(value));
  return context::WithValue(ctx, kOutgoing, std::move(md));
}

Metadata OutgoingMetadata(const context::Context& ctx) {
  const Metadata* md = ctx.Value(kOutgoing);
  return md != nullptr ? *md : Metadata{};
}

CallContext::CallContext(const context::Context& ctx)
    : ctx_(ctx), call_(std::make_unique<grpc::ClientContext>()) {
  for (const auto& [k, v] : OutgoingMetadata(ctx_)) call_->AddMetadata(k, v);
  if (auto deadline = ctx_.Deadline()) {
    const auto left = *deadline - context::Clock::now();
    call_->set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // Runs at once when the context is already done; gRPC then cancels the
  // call as soon as it starts.
  cancel_ = ctx_.OnDone([c = call_.get()] { c->TryCancel(); });
}

CallContext::~CallContext() = default;

void CallContext::Cancel() { call_->TryCancel(); }

Error CallContext::ErrorFor(const grpc::Status& status) const {
  if (status.ok()) return Error();
  const auto code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (Error done = ctx_.Err()) {
      const Code c = done.Is(context::DeadlineExceeded) ? Code::kDeadlineExceeded : Code::kCanceled;
      return StatusError(c, done.Message());
    }
    // gRPC's copy of the deadline runs on another clock and may fire a
    // moment before the context's: give the context that moment, so the
    // caller sees one error text whichever timer won.
    auto deadline = ctx_.Deadline();
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED && deadline) {
      const auto left = *deadline - context::Clock::now();
      if (left <= kDeadlineSkew) {
        if (left > context::Clock::duration::zero()) ctx_.WaitFor(left);
        return StatusError(Code::kDeadlineExceeded, context::DeadlineExceeded.Message());
      }
    }
  }
  return StatusError(status);
}

}  // namespace zeltra::apiv1
