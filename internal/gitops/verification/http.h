// The "http" verifier: one HTTP request, its status and, optionally, text
// in the first 4096 bytes of its body.
//
// Config: url (required), method (default GET, upper-cased), expect_status
// (0: any 2xx), expect_body_contains, headers (map of text, names in
// canonical form), body. Data: "status" and "body_snippet".
#pragma once

#include <memory>
#include <string>

#include "internal/gitops/verification/verification.h"

namespace zeltra::httpclient {
class Client;
}

namespace zeltra::gitops::verification {

// The most body bytes read and searched.
inline constexpr size_t kBodySnippetBytes = 4096;

class HTTPVerifier final : public Verifier {
 public:
  // None: a client made for the call with a 10 s time-out per request.
  std::shared_ptr<httpclient::Client> Client;

  std::string Type() const override { return "http"; }
  verification::Result Verify(const context::Context& ctx, const Step& step) override;
};

}  // namespace zeltra::gitops::verification
