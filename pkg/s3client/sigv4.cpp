#include "pkg/s3client/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "pkg/digest/digest.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::s3client {
namespace {

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::tm Utc(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string DateStamp(std::chrono::system_clock::time_point t) {
  std::tm tm = Utc(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string Scope(std::chrono::system_clock::time_point t, std::string_view region, std::string_view service) {
  return DateStamp(t) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

}  // namespace

std::string UriEncode(std::string_view s, bool encode_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string CanonicalQueryString(const Fields& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, true), UriEncode(v, true));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

Canonical CanonicalRequest(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : in.Headers) {
    std::string name = strutil::ToLower(k);
    std::string value = TrimValue(v);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end()) {
      it->second += "," + value;  // repeated names join their values
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  std::sort(headers.begin(), headers.end());
  Canonical c;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!c.SignedHeaders.empty()) c.SignedHeaders += ';';
    c.SignedHeaders += k;
  }
  c.Request = in.Method + "\n" + (in.CanonicalURI.empty() ? "/" : in.CanonicalURI) + "\n" +
              CanonicalQueryString(in.Query) + "\n" + canonical_headers + "\n" + c.SignedHeaders + "\n" +
              in.PayloadHash;
  return c;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::tm tm = Utc(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string StringToSign(std::chrono::system_clock::time_point t, std::string_view region, std::string_view service,
                         std::string_view canonical_request) {
  return "AWS4-HMAC-SHA256\n" + AmzDate(t) + "\n" + Scope(t, region, service) + "\n" +
         digest::Sha256Hex(canonical_request);
}

std::string Signature(std::string_view secret_key, std::chrono::system_clock::time_point t, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
  std::string key = digest::HmacSha256("AWS4" + std::string(secret_key), DateStamp(t));
  key = digest::HmacSha256(key, region);
  key = digest::HmacSha256(key, service);
  key = digest::HmacSha256(key, "aws4_request");
  return digest::HmacSha256Hex(key, string_to_sign);
}

std::string Authorization(const Credentials& creds, const SignInput& in, std::chrono::system_clock::time_point t,
                          std::string_view region, std::string_view service) {
  Canonical c = CanonicalRequest(in);
  std::string sts = StringToSign(t, region, service, c.Request);
  return "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + Scope(t, region, service) +
         ", SignedHeaders=" + c.SignedHeaders + ", Signature=" + Signature(creds.SecretKey, t, region, service, sts);
}

}  // namespace zeltra::s3client
