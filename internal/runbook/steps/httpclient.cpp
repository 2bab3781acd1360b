// The api step's default HTTP client on libcurl. Redirects are followed
// here rather than by libcurl so that the method, body and credential rules
// of every hop are ours: 301, 302 and 303 turn a request other than GET and
// HEAD into a body-less GET, 307 and 308 repeat it as it was, and a hop to
// another host (name or port) loses the credential headers and any user
// name and password in the URL.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/runbook/steps/steps.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::steps {
namespace {

constexpr int kMaxRedirects = 10;

// Runs libcurl's process-wide set-up once, however many threads get here first. Both Do and
// ValidateHTTPRequest call it, as either may be the first to use the library.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The characters HTTP allows in a token, the form of both method and header names. Space, colon
// and control characters are not among them.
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
  // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
  // bytes above 127. An empty string is no token.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// "Get", "Post": how a failed request names its method.
std::string MethodOp(std::string_view m) {
  if (m.empty()) return "Get";
  // Only the rest is lowered, so "PUT" becomes "Put".
  std::string out(1, m[0]);
  out += strutil::ToLower(m.substr(1));
  return out;
}

// The URL with any password replaced, for messages.
std::string Redacted(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an "@" in the path or query is not
  // taken for the end of the user information.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  // A first colon after the "@" belongs to the port: there is a user name but no password to mask.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The parts that decide whether a hop is allowed and whether it stays on the same host. Scheme and
// host are in lower case, so they can be compared directly.
struct UrlParts {
  std::string scheme, host, port;
  bool has_userinfo = false;
};

// Owns a libcurl URL handle and frees it at the end of the scope. It must not be copied, as both
// copies would free the same handle. Get returns an empty string for a part the URL does not have.
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
    std::string s(p);
    curl_free(p);
    return s;
  }
};

Result<UrlParts> ParseURL(const std::string& url) {
  CurlUrl cu;
  // Schemes libcurl does not support are accepted here, so that Do can refuse them with its own
  // message instead of a parse error.
  CURLUcode rc = curl_url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", Redacted(url), curl_url_strerror(rc));
  UrlParts p;
  p.scheme = strutil::ToLower(cu.Get(CURLUPART_SCHEME));
  p.host = strutil::ToLower(cu.Get(CURLUPART_HOST));
  p.port = cu.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.has_userinfo = !cu.Get(CURLUPART_USER).empty() || !cu.Get(CURLUPART_PASSWORD).empty();
  return p;
}

std::string WithoutUserinfo(const std::string& url) {
  CurlUrl cu;
  if (curl_url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  // A null value clears the part; the URL is then put together again without it.
  curl_url_set(cu.u, CURLUPART_USER, nullptr, 0);
  curl_url_set(cu.u, CURLUPART_PASSWORD, nullptr, 0);
  std::string out = cu.Get(CURLUPART_URL);
  return out.empty() ? url : out;
}

std::string NoProxy() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string out = env && *env ? std::string(env) + "," : "";
  return out + "localhost,127.0.0.1,::1";
}

// The outcome of one request without following redirects. A status of 0 means that no response was
// received, and at most one of the two errors is set.
struct Hop {
  long status = 0;
  std::string body;
  std::string location;
  Error transport;  // no response at all
  Error body_err;   // the response arrived, its body did not
};

struct WriteState {
  std::string* body;
  size_t limit;
  bool limit_hit = false;
};

// Called by libcurl for each piece of the body. With a limit of 10 and 8 bytes stored, a piece of
// 5 adds 2 and stops the transfer. A piece that exactly fills the limit is not a hit; only a
// further byte is.
size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* st = static_cast<WriteState*>(userp);
  size_t n = size * nmemb;
  size_t room = st->limit > st->body->size() ? st->limit - st->body->size() : 0;
  if (n > room) {
    st->body->append(data, room);
    st->limit_hit = true;
    return 0;  // enough has been read: stop the transfer
  }
  st->body->append(data, n);
  return n;
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return strutil::EqualFold(h.first, name); });
}

// Performs a single request and waits for its end, through libcurl's multi interface so that a
// finished context can interrupt the wait. Failures are sorted by whether a status had already
// arrived.
Hop Transfer(const context::Context& ctx, const std::string& method, const std::string& url,
             const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<std::string>& body,
             size_t limit) {
  Hop hop;
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> m(curl_multi_init(), curl_multi_cleanup);
  if (!h || !m) {
    hop.transport = Error::New("cannot initialise the HTTP client");
    return hop;
  }
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to Do, which applies its own rules before the next hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies come from the environment, but the loopback host is always
  // reached directly.
  std::string no_proxy = NoProxy();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (method == "HEAD") {
    // Tells libcurl not to wait for a body, even if the response announces a length. A body given
    // with HEAD is not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (body) {
    // The size has to be set before the copy is made: libcurl then copies that many bytes, zero
    // bytes included, instead of stopping at the first one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->c_str());
    // Setting post fields turns the request into a POST, so the real method is put back by name.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty body is announced with a zero length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    // libcurl takes "Name:" as an order to drop a header, so one with an empty value has to be
    // written as "Name;" to be sent.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Only what the caller set is sent: no content type, accept or expect
  // header of libcurl's own.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    // Here the bare "Name:" form is used on purpose, to suppress a default header the caller did
    // not set.
    if (!HasHeader(headers, name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  // libcurl keeps a pointer to the list and does not copy it, so it must live until the transfer
  // is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  WriteState ws{&hop.body, limit};
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ws);

  curl_multi_add_handle(m.get(), e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    CURLM* mp = m.get();
    // Cuts the poll below short when the context ends. A wake-up that comes just before the poll
    // makes that next poll return at once, so it is not lost.
    context::Registration wake = ctx.OnDone([mp] { curl_multi_wakeup(mp); });
    int running = 1;
    while (true) {
      // Checked on every round before any more work is done, so a context that has already ended
      // sends nothing.
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(mp, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      // Sleeps until there is activity, a wake-up or a second has passed.
      curl_multi_poll(mp, nullptr, 0, 1000, nullptr);
    }
    // The callback holds the raw multi handle, so it is unregistered before that handle is cleaned
    // up on return.
    wake.Reset();
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(mp, &left)) {
        // Only one transfer was added, so the one completion message is its result.
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
  char* loc = nullptr;
  // With following switched off, libcurl reports here the absolute URL it would have gone to. The
  // string belongs to the handle and is copied before that is freed.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.location = loc;
  curl_multi_remove_handle(m.get(), e);

  Error err;
  // The context's error takes precedence, so callers can recognise a cancellation or deadline. A
  // write error caused by the body limit is no failure; the body is just cut.
  if (cancelled) {
    err = ctx.Err();
  } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ws.limit_hit)) {
    err = Error::New(curl_easy_strerror(result));
  }
  if (err) {
    // A status means the response had begun, so what was read is kept and the error concerns the
    // body alone.
    if (hop.status > 0) {
      hop.body_err = err;
    } else {
      hop.transport = err;
    }
  }
  return hop;
}

class CurlClient final : public HTTPClient {
 public:
  // Follows redirects in a loop that runs one Transfer per hop. Errors before a response wrap
  // their cause, while a body that broke off is returned as a response with BodyError set.
  Result<HTTPResponse> Do(const HTTPRequest& req) override {
    GlobalInit();
    if (Error e = ValidateHTTPRequest(req)) return e;
    std::string method = req.Method.empty() ? "GET" : req.Method;
    // Taken from the original method, so errors still say "Post" after a redirect has changed the
    // request to GET.
    const std::string op = MethodOp(method);
    std::string url = req.URL;
    auto headers = req.Headers;
    std::optional<std::string> body = req.Body;
    // The first host stays the reference for the whole chain; later hops are compared with it and
    // not with the hop before.
    ZELTRA_ASSIGN_OR_RETURN(UrlParts first, ParseURL(url));
    for (int redirects = 0;; ) {
      // Parsed anew for each hop, so a redirect to another scheme is refused before any connection
      // is made.
      ZELTRA_ASSIGN_OR_RETURN(UrlParts cur, ParseURL(url));
      if (cur.scheme != "http" && cur.scheme != "https")
        return Errorf("%s %q: unsupported protocol scheme %q", op, Redacted(url), cur.scheme);
      if (req.Ctx.Done()) return Errorf("%s %q: %w", op, Redacted(url), req.Ctx.Err());
      Hop hop = Transfer(req.Ctx, method, url, headers, body, req.MaxBody);
      if (hop.transport) return Errorf("%s %q: %w", op, Redacted(url), hop.transport);
      bool redirect = hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 ||
                      hop.status == 308;
      // A redirect status without a target, or one whose body failed, is handed back as an
      // ordinary response.
      if (!redirect || hop.location.empty() || hop.body_err) {
        HTTPResponse resp;
        resp.StatusCode = static_cast<int>(hop.status);
        resp.Body = std::move(hop.body);
        resp.BodyError = hop.body_err;
        return resp;
      }
      // Ten redirects mean up to eleven requests; the next redirect is refused and its target
      // named.
      if (redirects == kMaxRedirects)
        return Errorf("%s %q: stopped after %d redirects", op, Redacted(hop.location), kMaxRedirects);
      ++redirects;
      // Of the accepted codes, this covers 301, 302 and 303. HEAD stays HEAD.
      if (hop.status <= 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
      }
      url = hop.location;
      auto next = ParseURL(url);
      if (!next.ok()) return Errorf("%s %q: %w", op, Redacted(url), next.error());
      // Removed headers are not restored, so a chain that leaves the first host and comes back
      // continues without them.
      if (next->host != first.host || next->port != first.port) {
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [](const auto& h) {
                                       std::string k = strutil::ToLower(h.first);
                                       return k == "authorization" || k == "www-authenticate" || k == "cookie" ||
                                              k == "cookie2";
                                     }),
                      headers.end());
        if (next->has_userinfo) url = WithoutUserinfo(url);
      }
    }
  }
};

}  // namespace

Error ValidateHTTPRequest(const HTTPRequest& req) {
  // An empty method passes, as Do treats it as GET.
  if (!req.Method.empty() && !IsToken(req.Method)) return Errorf("invalid method %q", req.Method);
  for (const auto& [k, v] : req.Headers) {
    if (!IsToken(k)) return Errorf("invalid header field name %q", k);
    // The length is given because the literal contains a zero byte that would otherwise end it. A
    // line break would start a new header line and a zero byte would cut the value short, since
    // headers are passed as C strings.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Errorf("invalid header field value for %q", k);
  }
  GlobalInit();
  auto p = ParseURL(req.URL);
  if (!p.ok()) return p.error();
  return {};
}

std::shared_ptr<HTTPClient> NewDefaultHTTPClient() { return std::make_shared<CurlClient>(); }

}  // namespace zeltra::steps
