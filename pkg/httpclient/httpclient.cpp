// The client on libcurl. Redirects are followed here rather than by libcurl
// so that the method, body and credential rules of every hop are ours.
//
// Each transfer runs on a multi handle so that a cancelled context can wake
// it at once. Idle (multi, easy) pairs wait in a pool: the multi handle owns
// the connection cache, so a later request through the same client finds its
// connection still open, and concurrent requests each take a pair of their
// own.
#include "pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "pkg/duration/duration.h"
#include "pkg/dynlib/dynlib.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::httpclient {
namespace {

// Do compares its count with this before it follows, so ten redirects are followed and the
// eleventh is an error: at most eleven requests for one Do.
constexpr int kMaxRedirects = 10;
// Pairs kept for reuse; more than this many at once are closed after use.
constexpr size_t kMaxIdle = 16;
// A redirect's own body is read so its connection can serve the next hop;
// past this size the connection is given up instead.
constexpr int64_t kMaxRedirectBody = 64 << 10;

// The libcurl functions the client calls. libcurl (with the thirty-odd
// libraries it needs) is opened when the first URL is parsed or the first
// request made, not at the start of every program that could make one.
// clang-format off
#define ZELTRA_CURL_FUNCTIONS(X)                                                                                   \
  X(global_init) X(url) X(url_cleanup) X(url_get) X(url_set) X(url_strerror) X(free) X(multi_init) X(multi_cleanup) \
  X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read)      \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(slist_append)      \
  X(slist_free_all)
// clang-format on

// Members are named without the curl_ prefix: libcurl's header defines
// curl_easy_setopt and curl_easy_getinfo as type-checking macros too.
struct CurlFunctions {
// decltype only reads libcurl's declaration, so each pointer gets the exact type without the
// program linking to the function. It stays null until LoadCurl binds it.
#define ZELTRA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  ZELTRA_CURL_FUNCTIONS(ZELTRA_CURL_MEMBER)
#undef ZELTRA_CURL_MEMBER
};
CurlFunctions curl;  // valid once LoadCurl succeeded

// Opens and initialises libcurl, once per process; later calls give the
// first call's outcome. Errors: "httpclient: " and dynlib's reason.
Error LoadCurl() {
  // C++ initialises a local static once even when threads race for it, so concurrent first
  // requests wait here until the table is filled.
  static const Error err = []() -> Error {
    // Static as well, because the bound pointers lead into the library and must stay good after
    // this lambda returns.
    static dynlib::Library lib({"libcurl.so.4"});
    Error e = lib.Open();
// Once e holds an error the remaining binds are skipped, so the message names the first function
// that could not be found.
#define ZELTRA_CURL_BIND(name) \
  if (!e) e = lib.Bind("curl_" #name, curl.name);
    ZELTRA_CURL_FUNCTIONS(ZELTRA_CURL_BIND)
#undef ZELTRA_CURL_BIND
    if (e) return Error::WithCauses("httpclient: " + e.Message(), {e});
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return {};
  }();
  return err;
}

// The characters HTTP allows in a token. Space, colon and line breaks are not among them, so a
// method or header name that passes cannot run into the next part of the request.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can
  // be.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// "Get", "Post": how a failed request names its method.
std::string MethodOp(std::string_view m) {
  if (m.empty()) return "Get";
  std::string out(1, m[0]);
  out += strutil::ToLower(m.substr(1));
  return out;
}

// The URL with any password replaced, for messages.
std::string Redacted(const std::string& url) {
  // The search for the last '@' ends where the authority does, so an '@' in the path or query is
  // not mistaken for the end of a password. With it, "u:p@h" becomes "u:***@h". In "u@h:80" the
  // first colon comes after the '@', so it belongs to the port and the URL is left as it is.
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The parts that decide whether a hop may be sent and whether it stays on the first host. Scheme
// and host are in lower case, so plain comparison is enough.
struct UrlParts {
  std::string scheme, host, port;
  bool has_userinfo = false;
};

// Owns one libcurl URL handle. The constructor already calls through the function table, so
// LoadCurl must have succeeded before one is made.
struct CurlUrl {
  CURLU* u = curl.url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl.url_cleanup(u); }
  // Gives an empty string both for a part the URL lacks and for a failed read. libcurl allocates
  // the text, so it is copied and then released with libcurl's own free.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl.url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
    std::string s(p);
    curl.free(p);
    return s;
  }
};

Result<UrlParts> ParseURL(const std::string& url) {
  if (Error e = LoadCurl()) return e;
  CurlUrl cu;
  // Schemes libcurl cannot transfer are let through here, so that the caller can name the scheme
  // in its own error instead of getting a parse failure.
  CURLUcode rc = curl.url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", Redacted(url), curl.url_strerror(rc));
  UrlParts p;
  p.scheme = strutil::ToLower(cu.Get(CURLUPART_SCHEME));
  p.host = strutil::ToLower(cu.Get(CURLUPART_HOST));
  // A missing port is filled in from the scheme: an https URL without one gives "443" and so
  // equals the same host written with ":443".
  p.port = cu.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.has_userinfo = !cu.Get(CURLUPART_USER).empty() || !cu.Get(CURLUPART_PASSWORD).empty();
  return p;
}

// Only after ParseURL accepted the URL (and so libcurl is loaded).
std::string WithoutUserinfo(const std::string& url) {
  if (LoadCurl()) return url;
  CurlUrl cu;
  if (curl.url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  // Setting a part to null removes it; the URL is then put together again from what is left.
  curl.url_set(cu.u, CURLUPART_USER, nullptr, 0);
  curl.url_set(cu.u, CURLUPART_PASSWORD, nullptr, 0);
  std::string out = cu.Get(CURLUPART_URL);
  return out.empty() ? url : out;
}

// Decides from the text alone, with no name lookup: a name other than "localhost" is not loopback,
// whatever it resolves to. The comparison is exact, so the host should come in lower case, as
// ParseURL gives it. IPv6 brackets are taken off first because inet_pton does not accept them.
bool IsLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string NoProxy() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string out = env && *env ? std::string(env) + "," : "";
  return out + "localhost,127.0.0.0/8,::1";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error UnsupportedScheme(const std::string& op, const std::string& url, const std::string& scheme) {
  return Errorf("%s %q: unsupported protocol scheme %q", op, Redacted(url), scheme);
}

// The optional white space around a header's name and value.
constexpr std::string_view kOWS = " \t";

// One multi handle with its easy handle, used by one request at a time.
struct Pair {
  // Both handles come from the function table, so a Pair may be made only after LoadCurl
  // succeeded. Either can be null on failure; Do checks for that before use.
  CURLM* multi = curl.multi_init();
  CURL* easy = curl.easy_init();
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
  }
};

// What one hop needs and what it learns, shared with the callbacks.
struct Hop {
  // Do makes a new Hop for each request it sends. The pointers are borrowed from Do's arguments,
  // locals and pair, which outlive the transfer.
  const Request* req = nullptr;
  CURL* easy = nullptr;
  bool follow = false;    // a redirect answer may be followed
  bool streamed = false;  // the body comes from req->Source
  const std::string* method = nullptr;
  const std::string* url = nullptr;

  // Kept here because libcurl only reports that a callback aborted, not why. Transfer hands this
  // error on in place of libcurl's.
  Error source_err;

  // Zero means no usable status line has been read; FinishHead then asks libcurl for the code.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // as they arrive
  Header headers;
  bool head_done = false;
  bool redirect = false;  // the answer is a redirect that will be followed
  std::string location;

  // Chosen by FinishHead from the request's Sink. While it is empty, the body collects in the
  // string below.
  BodySink sink;
  std::string body;
  // Bytes handed to the sink or body so far, which MaxBodyBytes is measured against. A redirect's
  // own body is not counted.
  int64_t received = 0;
  bool truncated = false;
  bool too_large = false;
  bool stopped = false;  // we ended the transfer and got all we wanted
  Error sink_err;
};

// Settles what the answer is once its header fields are in: it fills the headers, decides whether
// the answer will be followed and, if not, asks the caller for a sink. It must run once per hop,
// since a second run would add the fields again; callers check head_done first.
void FinishHead(Hop& h) {
  h.head_done = true;
  for (auto& [k, v] : h.fields) h.headers.Add(k, v);
  if (h.status == 0) curl.easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &h.status);
  if (IsRedirect(h.status)) {
    // The first Location that is not empty is used, made absolute against this hop's URL, since
    // servers may send just a path.
    for (const auto& [k, v] : h.fields) {
      if (strutil::EqualFold(k, "location") && !v.empty()) {
        h.location = ResolveReference(*h.url, v);
        break;
      }
    }
  }
  // A streamed body is gone once sent: a redirect that would repeat it is
  // the caller's to handle.
  bool keeps_body = h.status == 307 || h.status == 308 || *h.method == "GET" || *h.method == "HEAD";
  // A streamed POST answered with 307 would need its body again, so that answer goes to the caller
  // as it is. Answered with 302 it goes on as a GET without a body, so it can be followed.
  bool must_resend = h.streamed && keeps_body;
  h.redirect = h.follow && IsRedirect(h.status) && !h.location.empty() && !must_resend;
  // The caller's Sink is asked only about the final answer, so the bodies of followed redirects do
  // not reach it. It sees status and headers before the first body byte.
  if (!h.redirect && h.req->Sink) {
    Response head;
    head.StatusCode = static_cast<int>(h.status);
    head.Headers = h.headers;
    h.sink = h.req->Sink(head);
  }
}

// Called by libcurl once per header line. It gathers the fields of the current answer and hands
// over to FinishHead at the blank line. Returning n says the line was taken; another value would
// abort the transfer.
size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  size_t n = size * nitems;
  if (h->head_done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's fields are forgotten.
    h->fields.clear();
    h->status = 0;
    // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives 4 *
    // 100 + 0 * 10 + 4 = 404. If they are not three digits the status stays 0.
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      h->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return n;
  }
  // A blank line ends a block of fields. After a 100 Continue the real answer is still to come, so
  // the head stays open and the next status line starts afresh.
  if (line.empty()) {
    if (h->status >= 100 && h->status < 200) return n;  // interim answer
    FinishHead(*h);
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Folded continuation of the previous field.
    if (!h->fields.empty()) h->fields.back().second += " " + std::string(strutil::Trim(line, kOWS));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Only the first colon splits the line, so a value with colons of its own, such as a URL with a
  // port, stays whole.
  h->fields.emplace_back(strutil::Trim(line.substr(0, colon), kOWS), strutil::Trim(line.substr(colon + 1), kOWS));
  return n;
}

// Takes one piece of the body. Returning less than n makes libcurl end the transfer with a write
// error, so each early stop first sets a flag or error in the Hop that tells Transfer what the
// stop meant.
size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  size_t n = size * nmemb;
  if (!h->head_done) FinishHead(*h);
  if (h->redirect) {
    // With 60000 bytes held, a piece of 6000 would make 66000, over the limit of 65536. The
    // transfer stops there, and since stopped is set the redirect is still followed.
    if (h->body.size() + n > static_cast<size_t>(kMaxRedirectBody)) {
      h->stopped = true;
      return 0;
    }
    h->body.append(data, n);
    return n;
  }
  size_t take = n;
  const int64_t max = h->req->MaxBodyBytes;
  // With a limit of 10 and 8 bytes received, a piece of 5 gives take = 2. Those two bytes are
  // still delivered before the cut is handled further down. A limit of zero or less means none.
  if (max > 0) take = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(0, max - h->received)));
  if (take > 0) {
    if (h->sink) {
      if (Error e = h->sink(std::string_view(data, take))) {
        h->sink_err = e;
        return 0;
      }
    } else {
      h->body.append(data, take);
    }
    h->received += static_cast<int64_t>(take);
  }
  if (take < n) {
    if (h->req->TruncateBody) {
      h->truncated = true;
      h->stopped = true;
    } else {
      h->too_large = true;
    }
    return 0;  // enough has been read: stop the transfer
  }
  return n;
}

// Fills libcurl's buffer from the caller's Source. Returning 0 tells libcurl the body is complete,
// so a failure has to be the abort code instead, or a broken body would pass for a finished one.
size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  size_t n = size * nitems;
  Result<size_t> r = h->req->Source(buf, n);
  if (!r.ok()) {
    h->source_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  // A count above the buffer's size would make libcurl read past its end.
  if (*r > n) {
    h->source_err = Errorf("request body source returned %d bytes for a buffer of %d", *r, n);
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// libcurl measures a stall in whole seconds.
int64_t StallSeconds(std::chrono::nanoseconds d) {
  // Rounds up, so 1.5 seconds becomes 2 and the stall limit is never shorter than asked.
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

Error TimeoutError(std::string_view what, std::chrono::nanoseconds d) {
  // DeadlineExceeded is attached as a cause, so a caller can recognise a time-out without reading
  // the message.
  return Error::WithCauses(Sprintf("%s of %s exceeded", what, duration::Format(d)), {context::DeadlineExceeded});
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options opts) : opts_(std::move(opts)) {}

  Result<Response> Do(const context::Context& ctx, const Request& req) override {
    if (Error e = Validate(req)) return e;
    std::string method = req.Method.empty() ? "GET" : req.Method;
    const std::string op = MethodOp(method);
    std::string url = req.URL;
    // A copy, because a redirect to another host takes credential fields out of it.
    Header headers = req.Headers;
    const std::string* body = req.Body ? &*req.Body : nullptr;
    bool streamed = static_cast<bool>(req.Source);

    // A positive value in the request wins over the client's option. If neither is positive, there
    // is no overall limit.
    const auto timeout = req.Timeout.count() > 0 ? req.Timeout : opts_.Timeout;
    const auto connect_timeout = req.ConnectTimeout.count() > 0 ? req.ConnectTimeout : opts_.ConnectTimeout;
    context::Context hctx = ctx;
    context::CancelFunc cancel;
    // The limit is set once, outside the loop, so it covers the redirects together. The connect
    // and stall limits are set in Transfer and start anew with each hop.
    if (timeout.count() > 0) std::tie(hctx, cancel) = context::WithTimeout(ctx, timeout);
    struct CancelOnExit {
      context::CancelFunc& fn;
      ~CancelOnExit() {
        if (fn) fn();
      }
    } cancel_on_exit{cancel};
    // The caller's own end wins over our time-out.
    auto ended = [&]() -> Error { return ctx.Done() ? ctx.Err() : TimeoutError("time-out", timeout); };

    ZELTRA_ASSIGN_OR_RETURN(UrlParts first, ParseURL(url));
    if (first.scheme != "http" && first.scheme != "https") return UnsupportedScheme(op, url, first.scheme);

    // The same pair serves all hops, so a redirect to the same host can use the open connection.
    // The deleter gives the pair back on each way out of Do.
    std::unique_ptr<Pair, std::function<void(Pair*)>> pair(Acquire(), [this](Pair* p) { Release(p); });
    if (!pair->multi || !pair->easy) return Errorf("%s %q: cannot initialise the HTTP client", op, Redacted(url));

    for (int redirects = 0;;) {
      if (hctx.Done()) return Errorf("%s %q: %w", op, Redacted(url), ended());
      Hop hop;
      hop.req = &req;
      hop.easy = pair->easy;
      hop.follow = req.FollowRedirects;
      hop.streamed = streamed;
      hop.method = &method;
      hop.url = &url;
      Error err = Transfer(*pair, hctx, ended, connect_timeout, method, url, headers, body, hop);
      // Without a head there is nothing to hand over, so the call itself fails. Once the head is
      // complete, a later failure is returned beside the response as BodyError, with the part of
      // the body that arrived.
      if (!hop.head_done) return Errorf("%s %q: %w", op, Redacted(url), err ? err : Error::New("no response"));
      // A redirect whose own answer broke off is not followed: the caller
      // gets it with the failure.
      if (!hop.redirect || err) {
        Response resp;
        resp.StatusCode = static_cast<int>(hop.status);
        resp.Headers = std::move(hop.headers);
        resp.Body = std::move(hop.body);
        resp.Truncated = hop.truncated;
        resp.BodyError = err;
        return resp;
      }
      if (redirects == kMaxRedirects)
        return Errorf("%s %q: stopped after %d redirects", op, Redacted(hop.location), kMaxRedirects);
      ++redirects;
      // After 301, 302 or 303 a method such as POST becomes GET and loses its body. 307 and 308
      // keep both, and so do GET and HEAD under each of the five codes.
      if (hop.status <= 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        body = nullptr;
        streamed = false;
      }
      url = hop.location;
      auto next = ParseURL(url);
      if (!next.ok()) return Errorf("%s %q: %w", op, Redacted(url), next.error());
      // Compared with the first URL, not the previous hop. Since ports count, a move from http to
      // https on the same host (80 to 443) also drops the credentials. They are deleted from the
      // working copy, so a later hop back to the first host does not get them again.
      if (next->host != first.host || next->port != first.port) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.Del(name);
        // libcurl would turn a user and password in the URL into an Authorization header.
        if (next->has_userinfo) url = WithoutUserinfo(url);
      }
      if (next->scheme != "http" && next->scheme != "https") return UnsupportedScheme(op, url, next->scheme);
      // Asked last, so the callback sees the hop as it would be sent, with the new method and the
      // cleaned URL. The count it gets is 1 for the first redirect.
      if (req.CheckRedirect) {
        Redirect r{static_cast<int>(hop.status), url, method, redirects};
        if (Error e = req.CheckRedirect(r)) return Errorf("%s %q: %w", op, Redacted(url), e);
      }
    }
  }

  ~CurlClient() override {
    // Only idle pairs are listed here. One in use comes back through Release, so the client must
    // outlive its running requests.
    for (Pair* p : idle_) delete p;
  }

 private:
  Pair* Acquire() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!idle_.empty()) {
        // The pair used last is taken first, as its connection is the likeliest to be still open.
        Pair* p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return new Pair();
  }

  void Release(Pair* p) {
    // A pair that lacks a handle is not kept, or a later request would draw it from the pool and
    // fail.
    if (p->multi && p->easy) {
      std::lock_guard<std::mutex> l(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

  // Runs one request on the pair and fills in the hop through the callbacks. An empty error means
  // that the answer is complete or was cut short on purpose. The options hold pointers into the
  // arguments, so these must live until the handle is removed from the multi handle.
  Error Transfer(Pair& pair, const context::Context& ctx, const std::function<Error()>& ended,
                 std::chrono::nanoseconds connect_timeout, const std::string& method, const std::string& url,
                 const Header& headers, const std::string* body, Hop& hop) {
    CURL* e = pair.easy;
    // The reset also clears the last request's pointers to its Hop and header list, which no
    // longer exist.
    curl.easy_reset(e);  // keeps the connections
    curl.easy_setopt(e, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which does not work in a program with
    // several threads.
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this, a proxy's answer to CONNECT would reach OnHeader, and its 200 would be taken
    // for the server's.
    curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Proxies come from the environment, but the loopback host is always
    // reached directly.
    std::string no_proxy = NoProxy();
    curl.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!opts_.CAFile.empty()) {
      curl.easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
      curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the file's authorities only
    }
    if (connect_timeout.count() > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout).count();
      // libcurl reads 0 as its own default, so half a millisecond, which the cast turns into 0, is
      // sent as 1.
      curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
    }
    const auto stall = hop.req->StallTimeout;
    if (stall.count() > 0) {
      // Less than one byte per second over the stall time ends the transfer.
      curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(StallSeconds(stall)));
    }

    if (method == "HEAD") {
      curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (body) {
      // The explicit size lets the body hold null bytes. libcurl does not copy the data, and the
      // caller's request keeps it alive. These options imply POST, so the real method is set
      // afterwards.
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (hop.streamed) {
      curl.easy_setopt(e, CURLOPT_UPLOAD, 1L);
      // A length of -1 tells libcurl the size is unknown, so the body ends when the source returns
      // 0.
      curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(hop.req->SourceLength >= 0 ? hop.req->SourceLength : -1));
      curl.easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl.easy_setopt(e, CURLOPT_READDATA, &hop);
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body is announced with a zero length.
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    struct curl_slist* list = nullptr;
    for (const auto& [k, v] : headers.Entries()) {
      // libcurl's notation: "Name;" sends the field with an empty value, while "Name:" with
      // nothing after it removes the field. The loop below relies on the second form.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl.slist_append(list, line.c_str());
    }
    // Only what the caller set is sent: no content type, accept or expect
    // header of libcurl's own.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!headers.Has(name)) list = curl.slist_append(list, (std::string(name) + ":").c_str());
    }
    // libcurl keeps only the pointer, so the list has to live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl.slist_free_all);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, list);

    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    CURLM* m = pair.multi;
    if (curl.multi_add_handle(m, e) != CURLM_OK) return Error::New("cannot start the HTTP transfer");
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    {
      // Runs on whichever thread ends the context; multi_wakeup is the call libcurl allows from
      // another thread while this one is polling.
      context::Registration wake = ctx.OnDone([m] { curl.multi_wakeup(m); });
      int running = 1;
      while (true) {
        // Checked before each round, so a context that ended before the registration is noticed
        // without a wake-up.
        if (ctx.Done()) {
          cancelled = true;
          break;
        }
        if (curl.multi_perform(m, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        if (!running) break;
        // Waits for network activity, a wake-up or one second, whichever comes first.
        curl.multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      // The callback holds the bare multi handle, so it is dropped before the pair can go back to
      // the pool.
      wake.Reset();
      if (!cancelled) {
        // multi_perform reports only on the multi handle. How the transfer itself went comes as a
        // message, which has to be read before the easy handle is removed.
        int left = 0;
        while (CURLMsg* msg = curl.multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
      }
    }
    curl.multi_remove_handle(m, e);
    // A transfer that went well without OnHeader seeing the end of the head still has a status.
    // Finishing the head here keeps Do from reporting "no response".
    if (!cancelled && result == CURLE_OK && !hop.head_done) {
      long code = 0;
      curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      if (code > 0) FinishHead(hop);
    }

    if (cancelled) return ended();
    // A deliberate stop shows up as a write error in result, so stopped has to be looked at before
    // the errors below. Those come in order of detail: the callbacks' own reasons first, libcurl's
    // general text last.
    if (result == CURLE_OK || hop.stopped) return {};
    if (hop.sink_err) return hop.sink_err;
    if (hop.source_err) return hop.source_err;
    if (hop.too_large) return Errorf("%w: over %d bytes", ErrBodyTooLarge, hop.req->MaxBodyBytes);
    if (result == CURLE_OPERATION_TIMEDOUT && stall.count() > 0) {
      // libcurl gives the same code for a stall and for a slow connect. A connect time above zero
      // means the connection was made, so it was a stall. The message names the rounded limit: 2
      // seconds for 1.5.
      curl_off_t connected = 0;
      curl.easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) return TimeoutError("stall time-out", std::chrono::seconds(StallSeconds(stall)));
    }
    if (result == CURLE_OPERATION_TIMEDOUT && connect_timeout.count() > 0 && !hop.head_done)
      return TimeoutError("connect time-out", connect_timeout);
    return Error::New(curl.easy_strerror(result));
  }

  Options opts_;
  std::mutex mu_;
  std::vector<Pair*> idle_;
};

}  // namespace

// Puts the first letter and each letter after a hyphen in upper case and the others in lower:
// "content-TYPE" becomes "Content-Type". Add and Set store names in this form and the lookups
// convert theirs, so names match whatever their case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

// The first field of that name keeps its place and takes the new value; later ones are removed. A
// name not yet present goes to the end.
void Header::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(key), std::string(value));
    return;
  }
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const auto& f) { return f.first == key; }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; }),
                fields_.end());
}

// Gives the first value. An absent field and an empty one both give "", so use Has to tell them
// apart.
std::string Header::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : fields_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
}

std::string RedactURL(const std::string& url) { return Redacted(url); }

// Judges the URL only and sends nothing. https passes for any host; plain http passes only where
// IsLoopbackHost accepts the host, so the credentials stay on this machine.
Error CheckCredentialTransport(const std::string& url) {
  ZELTRA_ASSIGN_OR_RETURN(UrlParts p, ParseURL(url));
  if (p.scheme == "https") return {};
  if (p.scheme == "http" && IsLoopbackHost(p.host)) return {};
  return Errorf("refusing to send credentials over %s to %q: use https (plain http only to a loopback host)", p.scheme,
                p.host);
}

Error ValidateHeaderField(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return Errorf("invalid header field name %q", name);
  // A line break in a value would start a new header line, and a null would cut the value short in
  // slist_append. The length 3 is needed because the literal would otherwise end at its null.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Errorf("invalid header field value for %q", name);
  // libcurl sends a caller's Content-Length in place of its own, whatever
  // the body's real length.
  const std::string key = CanonicalHeaderKey(name);
  if (key == "Content-Length" || key == "Transfer-Encoding") return Errorf("header %q is set by the client", key);
  return {};
}

// Do runs this first, so a bad request fails before a connection is made. The scheme is not judged
// here, only whether the URL parses. A Body that is set but empty still counts as a body.
Error Validate(const Request& req) {
  if (!req.Method.empty() && !IsToken(req.Method)) return Errorf("invalid method %q", req.Method);
  for (const auto& [k, v] : req.Headers.Entries()) {
    if (Error e = ValidateHeaderField(k, v)) return e;
  }
  if (req.Body && req.Source) return Error::New("request has both a body and a body source");
  auto p = ParseURL(req.URL);
  if (!p.ok()) return p.error();
  return {};
}

std::shared_ptr<Client> NewClient(Options opts) { return std::make_shared<CurlClient>(std::move(opts)); }

// Setting a second URL on a handle that already holds one makes libcurl resolve it against the
// first: base path "/a/b" with "c" gives "/a/c". Spaces are let through because Location values
// may contain them. On failure the reference comes back unchanged, and in Do the ParseURL that
// follows judges it.
std::string ResolveReference(const std::string& base, const std::string& ref) {
  if (LoadCurl()) return ref;
  CurlUrl cu;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl.url_set(cu.u, CURLUPART_URL, base.c_str(), flags) != CURLUE_OK) return ref;
  if (curl.url_set(cu.u, CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) return ref;
  std::string out = cu.Get(CURLUPART_URL);
  return out.empty() ? ref : out;
}

Result<std::string> Hostname(const std::string& url) {
  if (Error e = LoadCurl()) return e;
  CurlUrl cu;
  CURLUcode rc = curl.url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", Redacted(url), curl.url_strerror(rc));
  std::string host = cu.Get(CURLUPART_HOST);
  // IPv6 hosts come with brackets; "[::1]" is returned as "::1". Unlike in ParseURL, the result is
  // not put in lower case here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace zeltra::httpclient
