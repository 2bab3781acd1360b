// Signing and sending one webhook delivery: a single POST of a JSON body
// to the subscription's URL with its custom headers, the delivery's
// identifier and, when the subscription has a secret, an HMAC-SHA256
// signature of the body as sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/webhook/outbound/model.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"

namespace zeltra::webhook::outbound {

inline constexpr std::string_view kDeliveryHeader = "X-Zeltrane-Delivery";
inline constexpr std::string_view kSignatureHeader = "X-Zeltrane-Signature";
// Of an error answer's body, this much goes into the error.
inline constexpr size_t kMaxErrorBody = 1024;
// The time limit when neither the subscription nor the dispatcher has one.
inline constexpr std::chrono::seconds kFallbackTimeout{10};

// "sha256=" and the 64 lower-case hex digits of HMAC-SHA256(secret, body).
std::string Sign(std::string_view secret, std::string_view body);

// The outcome of one attempt: the answer's status (0 when none arrived)
// and the failure, if any.
struct DeliverResult {
  int StatusCode = 0;
  Error Err;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Sends `body` to the subscription once, as delivery `deliveryID`.
  virtual DeliverResult Deliver(const context::Context& ctx, const Subscription& sub, std::string_view body,
                                const std::string& deliveryID) = 0;
};

// Delivers over HTTP. Holds nothing that changes: one value serves
// concurrent deliveries.
class HTTPDispatcher : public Dispatcher {
 public:
  // Empty: one shared client with no time limit of its own.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // The time limit when the subscription gives none (TimeoutSec <= 0);
  // zero or less: kFallbackTimeout.
  std::chrono::nanoseconds DefaultTimeout{0};

  // One exchange, never retried. The time limit (the subscription's, else
  // DefaultTimeout, else 10 s) narrows `ctx` and covers connecting,
  // sending and reading the answer. Headers are set in order, each
  // replacing an earlier one of the same name: the custom headers
  // (canonical names), Content-Type "application/json", X-Zeltrane-Delivery,
  // and X-Zeltrane-Signature when the subscription has a secret; so no
  // custom header overrides the last three. A redirect is never followed:
  // following one would turn the delivery into a body-less GET (301, 302,
  // 303) or carry the signed body, its signature and the custom headers to
  // wherever the answer points (307, 308). It is the answer.
  //   2xx: the status, no error (the body is read and dropped).
  //   other status, 3xx included: the status and "dispatcher: http %d: %s"
  //     with the first 1024 bytes of the body as they came.
  //   a request that cannot be sent as written (bad URL, a header name that
  //     is no HTTP token, CR, LF or NUL in a value, a custom Content-Length
  //     or Transfer-Encoding): 0 and "dispatcher: build request: %w".
  //   no answer (refused, unresolved, the time limit): 0 and the client's
  //     error unchanged (Is(context::DeadlineExceeded) for the limit).
  DeliverResult Deliver(const context::Context& ctx, const Subscription& sub, std::string_view body,
                        const std::string& deliveryID) override;

  // The limit Deliver applies to `sub`.
  std::chrono::nanoseconds TimeLimit(const Subscription& sub) const;
};

}  // namespace zeltra::webhook::outbound
