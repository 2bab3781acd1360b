// AWS Signature Version 4 for requests to S3 and services that speak its
// protocol: the canonical request, the string to sign, the signing key and
// the Authorization header. The payload is bound to the signature through
// its SHA-256 (sent as x-amz-content-sha256), or left out of it with
// "UNSIGNED-PAYLOAD" where the protocol allows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::s3client {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of no bytes.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string AccessKey;
  // Used only to derive the signing key; never printed.
  std::string SecretKey;
};

// One request as the signature sees it.
struct SignInput {
  std::string Method;
  // The path exactly as sent, already percent-encoded ("/bucket/a%20b").
  std::string CanonicalURI;
  // Query parameters, decoded; encoded and sorted by the signer.
  Fields Query;
  // Every header to sign, "host" and "x-amz-date" among them; names in any
  // letter case.
  Fields Headers;
  // Lower-case hexadecimal SHA-256 of the body, or kUnsignedPayload.
  std::string PayloadHash;
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9
// "-" "_" "." "~" with upper-case hexadecimal digits; "/" is kept unless
// `encode_slash`.
std::string UriEncode(std::string_view s, bool encode_slash);

// "name=value" pairs, both encoded, sorted by name and then value, joined
// with "&" ("name=" for an empty value). Also the query text to send, so
// that what is signed is what goes out.
std::string CanonicalQueryString(const Fields& query);

// The canonical request text and the list of signed header names
// ("host;x-amz-content-sha256;x-amz-date").
struct Canonical {
  std::string Request;
  std::string SignedHeaders;
};
Canonical CanonicalRequest(const SignInput& in);

// "20130524T000000Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

// "AWS4-HMAC-SHA256", the time, the scope and the hash of the canonical
// request, one per line.
std::string StringToSign(std::chrono::system_clock::time_point t, std::string_view region, std::string_view service,
                         std::string_view canonical_request);

// Lower-case hexadecimal HMAC-SHA256 of the string to sign under the key
// derived from the secret, the date, the region and the service.
std::string Signature(std::string_view secret_key, std::chrono::system_clock::time_point t, std::string_view region,
                      std::string_view service, std::string_view string_to_sign);

// The value of the Authorization header:
// "AWS4-HMAC-SHA256 Credential=<key>/<scope>, SignedHeaders=..., Signature=...".
std::string Authorization(const Credentials& creds, const SignInput& in, std::chrono::system_clock::time_point t,
                          std::string_view region, std::string_view service);

}  // namespace zeltra::s3client
