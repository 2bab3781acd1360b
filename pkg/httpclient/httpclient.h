// The suite's HTTP client. Everything that speaks HTTP to the outside goes
// through a Client, so that the rules every caller relies on live in one
// place: http and https only, at every hop; redirects followed by our own
// code (301, 302 and 303 turn a request other than GET and HEAD into a
// body-less GET, 307 and 308 repeat it as it was, at most ten); credentials
// (Authorization, Cookie, the URL's user and password) never carried to
// another host or port; the loopback host never reached through a proxy;
// TLS peers always verified; passwords in URLs shown as "***" in messages.
//
// Callers hold a std::shared_ptr<Client> so that tests can hand them a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::httpclient {

// The response body was longer than the request allowed.
inline const Error ErrBodyTooLarge = Error::New("response body too large");

// "Content-Type" for "content-type": the first letter and every letter after
// a hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added. Names are kept in canonical
// form, so lookups do not care about letter case; a name may carry several
// values.
class Header {
 public:
  Header() = default;
  // Adds each pair in order (repeated names keep every value).
  Header(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by this one (kept where the first was).
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // The first value, "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Entries() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  bool operator==(const Header&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Fills `buf` with up to `len` bytes of the request body and returns how
// many it wrote; 0 ends the body. An error stops the request.
using BodySource = std::function<Result<size_t>(char* buf, size_t len)>;

// Receives the response body a chunk at a time. An error stops the transfer
// and comes back as Response::BodyError.
using BodySink = std::function<Error(std::string_view chunk)>;

struct Response;

// Called once the final response's status and headers are in, before any of
// its body. A sink it returns receives the body; an empty one leaves the
// body in Response::Body. Lets a download stream a 200 to a file while an
// error answer's short body is kept for its message.
using SinkChooser = std::function<BodySink(const Response& head)>;

// A redirect about to be followed.
struct Redirect {
  int StatusCode = 0;
  // Where the next request goes, with the user and password already removed
  // when it leaves the first host.
  std::string URL;
  // The next request's method.
  std::string Method;
  // 1 for the first redirect of the request.
  int Number = 0;
};

// Vets every redirect before it is followed; an error fails the request.
using RedirectCheck = std::function<Error(const Redirect&)>;

struct Request {
  std::string Method = "GET";  // empty means GET
  std::string URL;
  Header Headers;

  // The body, either whole in memory or read from `Source` while it is
  // sent; set at most one. No body when neither is set (POST, PUT and PATCH
  // then send an empty one).
  std::optional<std::string> Body;
  BodySource Source;
  // Length of what `Source` yields, sent as Content-Length; below 0 the
  // length is unknown and the body goes out in chunks. A streamed body
  // cannot be sent twice, so a 307 or 308 answer to it is returned as the
  // response instead of being followed.
  int64_t SourceLength = -1;

  // The largest response body read, in bytes; 0 means no limit. A longer
  // body stops the transfer with ErrBodyTooLarge in Response::BodyError,
  // or, with TruncateBody, keeps the first MaxBodyBytes bytes and sets
  // Response::Truncated. (Read "limit plus one" bytes with TruncateBody to
  // learn whether a body went over a limit.)
  int64_t MaxBodyBytes = 0;
  bool TruncateBody = false;
  // Where the final response body goes; empty keeps it in Response::Body.
  SinkChooser Sink;

  // Overall time for the request, every redirect and the whole response
  // body; the connection set-up of each hop within ConnectTimeout. Zero
  // takes the client's setting (Options). Either ends the request with an
  // error that Is(context::DeadlineExceeded).
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  // Once connected, the request fails when no byte moves in either
  // direction for this long (whole seconds, at least one), whatever its
  // overall time: a peer that went away without closing the connection
  // cannot hold a long transfer forever. Zero: no such limit. The error
  // Is(context::DeadlineExceeded).
  std::chrono::nanoseconds StallTimeout{0};

  // False returns a redirect answer as the response.
  bool FollowRedirects = true;
  RedirectCheck CheckRedirect;
};

struct Response {
  int StatusCode = 0;
  Header Headers;
  // The body, unless a sink took it.
  std::string Body;
  // TruncateBody cut the body at MaxBodyBytes.
  bool Truncated = false;
  // Set when the body failed after the status and headers had arrived: the
  // connection broke, the context ended, the body went over MaxBodyBytes,
  // or the sink failed (its error unchanged). Body holds what was read.
  Error BodyError;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request, following redirects, and reads the final response's
  // body. Fails only when no final response arrived: an invalid request,
  // a refused scheme or redirect, a transport failure, the context's end
  // or a time-out, each as `Op "URL": cause` with Op "Get", "Post", ...
  // (invalid requests as Validate reports them). Body failures after that
  // are in Response::BodyError. Safe for concurrent use.
  virtual Result<Response> Do(const context::Context& ctx, const Request& req) = 0;
};

struct Options {
  // PEM file (one certificate or a bundle) of the authorities trusted for
  // https instead of the system's; empty means the system's.
  std::string CAFile;
  // Defaults for requests that set no time-out of their own; zero: none.
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
};

// A client on libcurl. Connections are kept open and reused by later
// requests through the same client; proxies come from the environment
// (http_proxy, https_proxy, no_proxy), except for the loopback host.
// libcurl itself is loaded when the first URL is parsed (a request, Validate,
// Hostname …), so a program that never makes a request does not load it;
// where it cannot be loaded, those calls fail with "httpclient: dynlib:
// cannot load libcurl.so.4: <reason>".
std::shared_ptr<Client> NewClient(Options opts = {});

// The URL with the password of its user information replaced by "***",
// for messages.
std::string RedactURL(const std::string& url);

// Whether credentials (a token, a password) may travel to `url`: over
// https, or over plain http to a loopback host (localhost, 127.0.0.0/8,
// ::1) only. Otherwise the error says why: `refusing to send credentials
// over http to "example.com": use https (plain http only to a loopback
// host)`, or the URL's parse error.
Error CheckCredentialTransport(const std::string& url);

// Refuses a header field a request cannot carry as written: a name that is
// not an HTTP token ("invalid header field name %q"), CR, LF or NUL in the
// value ("invalid header field value for %q"), or Content-Length or
// Transfer-Encoding ("header %q is set by the client"): the client frames
// the body itself, and a second framing would let the peer read the body's
// tail as another request.
Error ValidateHeaderField(std::string_view name, std::string_view value);

// Where a redirect's Location leads from `base`, resolved the way the
// client resolves it when it follows redirects itself. An unparsable
// reference comes back as it is, so that sending it fails naming it.
std::string ResolveReference(const std::string& base, const std::string& ref);

// The host name of a URL as written (letter case kept), without its port
// and without the brackets of an IPv6 literal. Error: `parse "<url>":
// <reason>`, the password of the URL shown as "***".
Result<std::string> Hostname(const std::string& url);

// Refuses a request that cannot be sent as written: a method that is not an
// HTTP token, a header field ValidateHeaderField refuses, a URL that does
// not parse, both a body and a source.
Error Validate(const Request& req);

}  // namespace zeltra::httpclient
