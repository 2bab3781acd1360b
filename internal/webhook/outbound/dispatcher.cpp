#include "internal/webhook/outbound/dispatcher.h"

#include <algorithm>

#include "pkg/digest/digest.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::webhook::outbound {
namespace {

// Longer limits are taken as this one, so that seconds never overflow
// the clock's nanoseconds (about a century).
constexpr int64_t kMaxTimeoutSec = int64_t{100} * 365 * 24 * 3600;

// Ends the transfer of an error answer once its first bytes are in.
const Error errEnoughBody = Error::New("dispatcher: error body read");

const std::shared_ptr<httpclient::Client>& defaultClient() {
  static const std::shared_ptr<httpclient::Client> client = httpclient::NewClient();
  return client;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string Sign(std::string_view secret, std::string_view body) {
  return "sha256=" + digest::HmacSha256Hex(secret, body);
}

std::chrono::nanoseconds HTTPDispatcher::TimeLimit(const Subscription& sub) const {
  if (sub.TimeoutSec > 0) return std::chrono::seconds(std::min(sub.TimeoutSec, kMaxTimeoutSec));
  if (DefaultTimeout.count() > 0) return DefaultTimeout;
  return kFallbackTimeout;
}

DeliverResult HTTPDispatcher::Deliver(const context::Context& ctx, const Subscription& sub, std::string_view body,
                                      const std::string& deliveryID) {
  auto [actx, cancel] = context::WithTimeout(ctx, TimeLimit(sub));
  struct CancelOnExit {
    context::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};

  httpclient::Request req;
  req.Method = "POST";
  req.URL = sub.URL;
  req.Body = std::string(body);
  req.FollowRedirects = false;
  for (const auto& [name, value] : sub.Headers) req.Headers.Set(name, value);
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set(kDeliveryHeader, deliveryID);
  if (!sub.Secret.empty()) req.Headers.Set(kSignatureHeader, Sign(sub.Secret, body));
  if (Error err = httpclient::Validate(req)) return {0, Errorf("dispatcher: build request: %w", err)};

  // A success's body is read to its end, so that the connection can serve
  // the next delivery, and dropped; of an error's only the start is kept.
  std::string head;
  req.Sink = [&head](const httpclient::Response& r) -> httpclient::BodySink {
    if (isSuccess(r.StatusCode)) return [](std::string_view) { return Error(); };
    return [&head](std::string_view chunk) -> Error {
      size_t take = std::min(chunk.size(), kMaxErrorBody - head.size());
      head.append(chunk.substr(0, take));
      return take < chunk.size() ? errEnoughBody : Error();
    };
  };
  const auto& client = HTTPClient ? HTTPClient : defaultClient();
  auto resp = client->Do(actx, req);
  if (!resp.ok()) return {0, resp.error()};
  if (isSuccess(resp->StatusCode)) return {resp->StatusCode, {}};
  return {resp->StatusCode, Errorf("dispatcher: http %d: %s", resp->StatusCode, head)};
}

}  // namespace zeltra::webhook::outbound
