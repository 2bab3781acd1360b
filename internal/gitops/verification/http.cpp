/*
 * Carries out one HTTP step in three stages: read the config, build and validate the request, then
 * send it and judge the answer. A failure before an answer arrives returns a cause and no data,
 * while a mismatch in the answer returns data and no cause. The status is judged before the body,
 * so a wrong status is what gets reported when both are wrong.
 */
#include "internal/gitops/verification/http.h"

#include <algorithm>
#include <cctype>

#include "internal/gitops/verification/config.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::verification {

namespace {

constexpr std::chrono::seconds kOwnClientTimeout{10};

}  // namespace

Result HTTPVerifier::Verify(const context::Context& ctx, const Step& step) {
  const auto start = context::Clock::now();
  const value::Map& cfg = step.Config;

  auto url = cfgString(cfg, "url");
  if (!url.ok()) return failf(start, url.error(), Sprintf("http: %v", url.error()));
  std::string method = strutil::ToUpper(cfgOptString(cfg, "method"));
  if (method.empty()) method = "GET";
  // 0 doubles as "not set", so an explicit 0 also accepts any 2xx.
  auto expect_status = cfgIntOpt(cfg, "expect_status", 0);
  if (!expect_status.ok()) return failf(start, expect_status.error(), Sprintf("http: %v", expect_status.error()));
  std::string expect_body = cfgOptString(cfg, "expect_body_contains");
  auto headers = cfgStringMap(cfg, "headers");
  if (!headers.ok()) return failf(start, headers.error(), Sprintf("http: %v", headers.error()));
  std::string body = cfgOptString(cfg, "body");

  httpclient::Request req;
  req.Method = method;
  req.URL = *url;
  if (!body.empty()) req.Body = body;
  // The Result holds a value that may itself be empty: one dereference tests for a map, two reach
  // it.
  if (*headers) {
    for (const auto& [name, v] : **headers) req.Headers.Set(httpclient::CanonicalHeaderKey(name), v);
  }
  req.MaxBodyBytes = static_cast<int64_t>(kBodySnippetBytes);
  req.TruncateBody = true;
  // Header names that are not tokens and values with CR, LF or NUL are
  // refused here, before anything is sent.
  if (Error bad = httpclient::Validate(req)) {
    // %w keeps ErrInvalidStepConfig in the cause so callers can match it with Is; the message
    // leaves that text out.
    return failf(start, Errorf("%w: build request: %v", ErrInvalidStepConfig, bad),
                 Sprintf("http: build request: %v", bad));
  }

  std::shared_ptr<httpclient::Client> client = Client;
  // The fallback goes into the local pointer, not the member, so concurrent calls never write
  // shared state.
  if (!client) client = httpclient::NewClient({.Timeout = kOwnClientTimeout});
  auto resp = client->Do(ctx, req);
  if (!resp.ok()) return failf(start, resp.error(), Sprintf("http: request failed: %v", resp.error()));

  // A body that broke off after the status line still counts as what it
  // delivered.
  std::string snippet = resp->Body.substr(0, std::min(resp->Body.size(), kBodySnippetBytes));
  value::Map data;
  data["status"] = value::Value(static_cast<int64_t>(resp->StatusCode));
  data["body_snippet"] = value::Value(snippet);

  // Copies data rather than moving it, and has to be called before data is moved out below.
  auto mismatch = [&](std::string message) {
    Result r = failf(start, Error(), std::move(message));
    r.Data = value::Value(data);
    return r;
  };
  const int status = resp->StatusCode;
  if (*expect_status != 0) {
    if (status != *expect_status) return mismatch(Sprintf("http: status %d, want %d", status, *expect_status));
  } else if (status < 200 || status > 299) {
    return mismatch(Sprintf("http: status %d is not 2xx", status));
  }
  // Text that straddles the 4096-byte cut is not found either.
  if (!expect_body.empty() && snippet.find(expect_body) == std::string::npos) {
    return mismatch(Sprintf("http: body does not contain %q", expect_body));
  }

  Result r;
  r.Success = true;
  r.Message = Sprintf("http: %s %s \u2192 %d", method, httpclient::RedactURL(*url), status);
  r.Data = value::Value(std::move(data));
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

}  // namespace zeltra::gitops::verification
