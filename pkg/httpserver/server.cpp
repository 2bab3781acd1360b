#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "pkg/context/context.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/httpserver/head.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::httpserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// The most one sendfile call is asked to send.
constexpr int64_t kMaxSendfile = int64_t(1) << 30;
constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerFields = 100;
constexpr int kDefaultWorkers = 128;
constexpr size_t kDefaultMaxConnections = 4096;
// After an answer that closes the connection, what the client still sends
// is read and thrown away for a while before the socket is closed: closing
// a socket with unread data resets the connection, and a reset can destroy
// the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t(4) << 20;
// Shutting down, the server waits less for that.
constexpr auto kStopLinger = std::chrono::milliseconds(100);
// How long a worker that answered a request waits for the next one on the
// same connection before it hands the connection back to the loop.
constexpr auto kNextRequestWait = std::chrono::milliseconds(1);
// How long accepting rests when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class State {
  kHead,    // reading a request head
  kIdle,    // waiting for the next request
  kLinger,  // answered and closing: input is thrown away
};

struct Conn {
  int fd = -1;
  std::string remote_addr;
  int remote_port = 0;
  // Received and not yet used: the start of the next head, or of a body.
  std::string buf;
  // How much of buf was searched for the end of the head.
  size_t scanned = 0;
  State state = State::kHead;
  Clock::time_point deadline;
  bool timed = false;
  size_t served = 0;
  size_t discarded = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// What becomes of a connection once its request is answered.
enum class After { kKeep, kLinger, kDrop };

struct Job {
  std::unique_ptr<Conn> conn;
  Request req;
};

struct Returned {
  std::unique_ptr<Conn> conn;
  After after;
};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

// Takes away the SIGPIPE, held back on this thread, that a write to a
// closed connection raised.
void discardSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec now{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
  }
}

// Waits, at most `stall`, for the client to take more of an answer.
Error waitWritable(int fd, Clock::duration stall) {
  pollfd p{fd, POLLOUT, 0};
  int r = ::poll(&p, 1, pollMillis(stall));
  if (r == 0) return ErrWriteTimeout;
  if (r < 0 && errno != EINTR) return Errorf("httpserver: poll: %s", fsutil::ErrnoText(errno));
  return {};
}

// Writes all of `a` then `b`, waiting at most `stall` each time the client
// takes nothing. `flags` go to every sendmsg.
Error sendAll(int fd, std::string_view a, std::string_view b, Clock::duration stall, int flags = 0) {
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int n = 0;
    if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (w >= 0) {
      size_t k = static_cast<size_t>(w);
      size_t from_a = std::min(k, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(k - from_a);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("httpserver: write: %s", fsutil::ErrnoText(errno));
    ZELTRA_TRY(waitWritable(fd, stall));
  }
  return {};
}

// A small answer and the end of the connection, for requests refused
// before any handler sees them. The socket's buffer takes it whole.
void refuseOnSocket(int fd, int status) {
  std::string text = std::string(reasonPhrase(status)) + "\n";
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n\r\n" + text;
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

struct Address {
  std::string host;
  int port = 0;
};

Result<Address> splitAddress(std::string_view addr) {
  Address a;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return Errorf("address %s: missing port in address", addr);
    a.host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errorf("address %s: missing port in address", addr);
    a.host = std::string(addr.substr(0, colon));
    if (a.host.find(':') != std::string::npos) return Errorf("address %s: too many colons in address", addr);
    port = addr.substr(colon + 1);
  }
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    return Errorf("address %s: invalid port", addr);
  }
  return a;
}

// A listening, non-blocking socket on the first address of `host` that
// takes it. The reasons are those of the first address tried.
Result<int> listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::string why;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    std::string failed;
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      failed = "socket: " + fsutil::ErrnoText(errno);
    } else {
      // Not SO_REUSEPORT: a second server on a busy port must fail, not
      // split the traffic.
      int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (ai->ai_family == AF_INET6) {
        int no = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      }
      if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        failed = "bind: " + fsutil::ErrnoText(errno);
      } else if (::listen(s, SOMAXCONN) != 0) {
        failed = "listen: " + fsutil::ErrnoText(errno);
      }
      if (failed.empty()) {
        fd = s;
      } else {
        ::close(s);
      }
    }
    if (why.empty()) why = failed;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error::New(why.empty() ? "no address to listen on" : why);
  return fd;
}

}  // namespace

// One request on a worker: its body as the handler reads it and its
// answer as the handler writes it.
class Exchange {
 public:
  Exchange(Conn& c, const Request& req, const Options& opts, const std::atomic<bool>& stopping)
      : body(*this), res(*this), c_(c), req_(req), opts_(opts), stopping_(stopping) {
    remaining_ = req.ContentLength > 0 ? req.ContentLength : 0;
    chunked_ = req.ContentLength < 0;
    body_done_ = req.ContentLength == 0;
    continue_pending_ = !body_done_ && req.MinorVersion >= 1 && head::HasToken(req.Header("Expect"), "100-continue");
    head_only_ = req.Method == "HEAD";
  }

  Body body;
  Response res;

  // Body

  Result<size_t> Read(std::span<char> out) {
    if (body_err_) return body_err_;
    if (body_done_ || out.empty()) return size_t{0};
    if (!body_started_) {
      body_started_ = true;
      body_deadline_ = Clock::now() + opts_.BodyTimeout;
      if (continue_pending_ && !started_) {
        if (Error err = sendAll(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, opts_.WriteTimeout)) {
          write_failed_ = true;
          return body_err_ = err;
        }
      }
      continue_pending_ = false;
    }
    auto n = chunked_ ? readChunked(out) : readLength(out);
    if (!n.ok()) body_err_ = n.error();
    return n;
  }

  bool complete() const { return body_done_; }

  // Response

  void setHeader(std::string_view name, std::string_view value) {
    if (strutil::EqualFold(name, "Connection")) {
      if (head::HasToken(value, "close")) close_after_ = true;
      return;
    }
    // The server's own fields.
    for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Date"}) {
      if (strutil::EqualFold(name, own)) return;
    }
    std::erase_if(headers_, [&](const auto& h) { return strutil::EqualFold(h.first, name); });
    headers_.emplace_back(std::string(name), std::string(value));
  }

  void closeAfter() { close_after_ = true; }

  Error begin(int status, int64_t length) {
    if (started_) return Error::New("httpserver: answer already begun");
    if (length < 0) return Error::New("httpserver: negative answer length");
    started_ = true;
    // A body not read to its end cannot be told apart from the next
    // request: the connection ends with this answer.
    keep_ = wantsKeepAlive() && !close_after_ && body_done_ && !stopping_ &&
            c_.served + 1 < std::max<size_t>(opts_.MaxRequestsPerConnection, 1);
    std::string& h = head_;
    h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
    for (const auto& [k, v] : headers_) h += k + ": " + v + "\r\n";
    h += "Date: " + httpDate() + "\r\n";
    if (status >= 200 && status != 204 && status != 304) h += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep_) {
      h += "Connection: close\r\n";
    } else if (req_.MinorVersion == 0) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    length_ = length;
    // The head goes out with the first part of the body.
    if (length == 0 || head_only_) return flush({});
    return {};
  }

  Error write(std::string_view data) {
    if (!started_) return Error::New("httpserver: answer not begun");
    if (write_failed_) return Error::New("httpserver: answer abandoned");
    if (static_cast<int64_t>(data.size()) > length_ - written_) {
      return Error::New("httpserver: answer longer than its Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_only_) return {};
    return flush(data);
  }

  Error send(int status, std::string_view data) {
    ZELTRA_TRY(begin(status, static_cast<int64_t>(data.size())));
    if (data.empty()) return {};
    return write(data);
  }

  Error sendFile(int status, int fd, int64_t offset, int64_t length) {
    if (offset < 0) return Error::New("httpserver: negative file offset");
    ZELTRA_TRY(begin(status, length));
    if (head_only_) {
      written_ = length;
      return {};
    }
    if (length == 0) return {};
    // The head leaves with the first part of the file.
    if (Error err = sendAll(c_.fd, head_, {}, opts_.WriteTimeout, MSG_MORE)) return abandon(err);
    head_.clear();
    off_t at = offset;
    while (written_ < length_) {
      size_t want = static_cast<size_t>(std::min<int64_t>(length_ - written_, kMaxSendfile));
      ssize_t n = ::sendfile(c_.fd, fd, &at, want);
      if (n > 0) {
        written_ += n;
        continue;
      }
      if (n == 0) return abandon(Error::New("httpserver: file ended early"));
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Error err = waitWritable(c_.fd, opts_.WriteTimeout)) return abandon(err);
        continue;
      }
      if (e == EPIPE) discardSigpipe();
      return abandon(Errorf("httpserver: sendfile: %s", fsutil::ErrnoText(e)));
    }
    return {};
  }

  bool started() const { return started_; }

  // What becomes of the connection.
  After finish() {
    if (!started_) {
      headers_.clear();
      setHeader("Content-Type", "text/plain; charset=utf-8");
      (void)send(500, "Internal Server Error\n");
    }
    if (!write_failed_ && !head_.empty()) (void)flush({});
    if (write_failed_) return After::kDrop;
    ++c_.served;
    // An answer cut short leaves the client waiting for the rest.
    if (!head_only_ && written_ != length_) return After::kDrop;
    if (keep_) return After::kKeep;
    // The client learns of the end from the closed connection; what it
    // still sends is thrown away unread.
    ::shutdown(c_.fd, SHUT_WR);
    return After::kLinger;
  }

 private:
  bool wantsKeepAlive() const {
    std::string_view conn = req_.Header("Connection");
    if (req_.MinorVersion == 0) return head::HasToken(conn, "keep-alive");
    return !head::HasToken(conn, "close");
  }

  Error flush(std::string_view data) {
    Error err = sendAll(c_.fd, head_, data, opts_.WriteTimeout);
    head_.clear();
    if (err) write_failed_ = true;
    return err;
  }

  // An answer that cannot go on: the connection ends with it.
  Error abandon(Error err) {
    write_failed_ = true;
    return err;
  }

  // Waits for the socket to have something to read, within the body's
  // time.
  Error waitReadable() {
    for (;;) {
      auto now = Clock::now();
      if (now >= body_deadline_) return ErrBodyTimeout;
      auto wait = std::min<Clock::duration>(opts_.ReadTimeout, body_deadline_ - now);
      pollfd p{c_.fd, POLLIN, 0};
      int r = ::poll(&p, 1, pollMillis(wait));
      if (r > 0) return {};
      if (r == 0) return ErrBodyTimeout;
      if (errno != EINTR) return Errorf("httpserver: poll: %s", fsutil::ErrnoText(errno));
    }
  }

  // At least one byte from the socket.
  Result<size_t> recvSocket(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::recv(c_.fd, p, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return ErrBodyTruncated;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("httpserver: read: %s", fsutil::ErrnoText(errno));
      ZELTRA_TRY(waitReadable());
    }
  }

  // At least one byte: what was received with the head first.
  Result<size_t> recvSome(char* p, size_t n) {
    if (!c_.buf.empty()) {
      size_t k = std::min(n, c_.buf.size());
      std::copy_n(c_.buf.data(), k, p);
      c_.buf.erase(0, k);
      return k;
    }
    return recvSocket(p, n);
  }

  Result<size_t> readLength(std::span<char> out) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), remaining_));
    ZELTRA_ASSIGN_OR_RETURN(size_t n, recvSome(out.data(), want));
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) body_done_ = true;
    return n;
  }

  // One line of the chunk framing, without its line end.
  Result<std::string> line() {
    for (;;) {
      size_t nl = c_.buf.find('\n');
      if (nl != std::string::npos) {
        if (nl > kMaxChunkLine) return ErrBadChunk;
        std::string l = c_.buf.substr(0, nl);
        c_.buf.erase(0, nl + 1);
        if (l.ends_with('\r')) l.pop_back();
        return l;
      }
      if (c_.buf.size() > kMaxChunkLine) return ErrBadChunk;
      size_t old = c_.buf.size();
      c_.buf.resize(old + kReadChunk);
      auto n = recvSocket(c_.buf.data() + old, kReadChunk);
      c_.buf.resize(old + (n.ok() ? *n : 0));
      if (!n.ok()) return n.error();
    }
  }

  Result<size_t> readChunked(std::span<char> out) {
    for (;;) {
      switch (chunk_state_) {
        case ChunkState::kSize: {
          ZELTRA_ASSIGN_OR_RETURN(std::string l, line());
          std::string_view size = strutil::Trim(std::string_view(l).substr(0, l.find(';')), " \t");
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
          if (size.empty() || ec != std::errc() || end != size.data() + size.size() ||
              n > static_cast<uint64_t>(INT64_MAX)) {
            return ErrBadChunk;
          }
          chunk_left_ = static_cast<int64_t>(n);
          chunk_state_ = n == 0 ? ChunkState::kTrailer : ChunkState::kData;
          break;
        }
        case ChunkState::kData: {
          size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), chunk_left_));
          ZELTRA_ASSIGN_OR_RETURN(size_t n, recvSome(out.data(), want));
          chunk_left_ -= static_cast<int64_t>(n);
          if (chunk_left_ == 0) chunk_state_ = ChunkState::kDataEnd;
          return n;
        }
        case ChunkState::kDataEnd: {
          ZELTRA_ASSIGN_OR_RETURN(std::string l, line());
          if (!l.empty()) return ErrBadChunk;
          chunk_state_ = ChunkState::kSize;
          break;
        }
        case ChunkState::kTrailer: {
          ZELTRA_ASSIGN_OR_RETURN(std::string l, line());
          if (l.empty()) {
            body_done_ = true;
            return size_t{0};
          }
          if (++trailers_ > kMaxTrailerFields) return ErrBadChunk;
          break;
        }
      }
    }
  }

  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  Conn& c_;
  const Request& req_;
  const Options& opts_;
  const std::atomic<bool>& stopping_;
  bool head_only_ = false;

  bool chunked_ = false;
  int64_t remaining_ = 0;
  ChunkState chunk_state_ = ChunkState::kSize;
  int64_t chunk_left_ = 0;
  size_t trailers_ = 0;
  bool body_done_ = false;
  bool body_started_ = false;
  bool continue_pending_ = false;
  Clock::time_point body_deadline_;
  Error body_err_;

  std::vector<std::pair<std::string, std::string>> headers_;
  bool close_after_ = false;
  bool started_ = false;
  bool keep_ = false;
  bool write_failed_ = false;
  std::string head_;
  int64_t length_ = 0;
  int64_t written_ = 0;
};

Result<size_t> Body::Read(std::span<char> buf) { return ex_.Read(buf); }
bool Body::Complete() const { return ex_.complete(); }

void Response::SetHeader(std::string_view name, std::string_view value) { ex_.setHeader(name, value); }
void Response::CloseAfter() { ex_.closeAfter(); }
Error Response::Send(int status, std::string_view body) { return ex_.send(status, body); }
Error Response::Begin(int status, int64_t length) { return ex_.begin(status, length); }
Error Response::Write(std::string_view data) { return ex_.write(data); }
Error Response::SendFile(int status, int fd, int64_t offset, int64_t length) {
  return ex_.sendFile(status, fd, offset, length);
}
bool Response::Started() const { return ex_.started(); }

struct Server::Impl {
  Handler handler;
  Options opts;
  size_t max_connections = kDefaultMaxConnections;
  int listen_fd = -1;
  int port = 0;
  int epfd = -1;
  int wake_fd = -1;

  // The event loop's own.
  std::unordered_map<int, std::unique_ptr<Conn>> held;
  std::set<std::pair<Clock::time_point, Conn*>> timers;
  size_t open = 0;
  bool accepting = false;
  bool accept_paused = false;
  Clock::time_point accept_resume;
  bool closed_listener = false;

  // Between the loop and the workers.
  std::atomic<bool> stopping{false};
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Job> jobs;
  std::vector<Returned> returned;
  bool workers_exit = false;
  std::vector<std::thread> workers;

  // The serving thread's life.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;     // Start ran and serving was not skipped
  bool stop_asked = false;  // Shutdown was called
  bool calling = false;     // the thread is calling back
  bool abandoned = false;   // the Server is gone: nobody is called back
  bool done = false;        // serving ended
  std::thread thread;

  ~Impl() {
    for (int fd : {listen_fd, epfd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void setTimer(Conn& c, Clock::time_point at) {
    if (c.timed) timers.erase({c.deadline, &c});
    c.deadline = at;
    c.timed = true;
    timers.insert({at, &c});
  }

  void clearTimer(Conn& c) {
    if (c.timed) timers.erase({c.deadline, &c});
    c.timed = false;
  }

  void watch(int fd, bool on) {
    if (on) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    } else {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  void setAccepting(bool on) {
    if (on == accepting || listen_fd < 0) return;
    watch(listen_fd, on);
    accepting = on;
  }

  void maybeAccept() {
    if (!stopping && !accept_paused && open < max_connections) setAccepting(true);
  }

  void drop(Conn& c) {
    clearTimer(c);
    watch(c.fd, false);
    held.erase(c.fd);  // closes it
    --open;
    maybeAccept();
  }

  void linger(Conn& c) {
    c.state = State::kLinger;
    c.buf.clear();
    c.discarded = 0;
    setTimer(c, Clock::now() + (stopping ? Clock::duration(kStopLinger) : Clock::duration(kLingerTime)));
  }

  // Takes a connection the loop holds (and watches), with its buffer.
  void hold(std::unique_ptr<Conn> c) {
    Conn& ref = *c;
    held.emplace(ref.fd, std::move(c));
    watch(ref.fd, true);
  }

  void acceptAll() {
    while (open < max_connections) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors or memory: rest, rather than spin on a
        // listener that stays ready.
        setAccepting(false);
        accept_paused = true;
        accept_resume = Clock::now() + kAcceptPause;
        return;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      char host[INET6_ADDRSTRLEN] = "";
      if (ss.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
        c->remote_port = ntohs(sa->sin_port);
      } else if (ss.ss_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
        c->remote_port = ntohs(sa->sin6_port);
      }
      c->remote_addr = host;
      setTimer(*c, Clock::now() + opts.HeaderTimeout);
      ++open;
      hold(std::move(c));
    }
    setAccepting(false);
  }

  void onReadable(Conn& c) {
    if (c.state == State::kLinger) {
      char scratch[kReadChunk];
      for (;;) {
        ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
        if (n > 0) {
          c.discarded += static_cast<size_t>(n);
          if (c.discarded > kLingerBytes) return drop(c);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return drop(c);
      }
    }
    bool eof = false;
    // Never more than a head's worth, plus a read, in the buffer.
    while (c.buf.size() <= opts.MaxHeaderBytes) {
      size_t old = c.buf.size();
      c.buf.resize(old + kReadChunk);
      ssize_t n = ::recv(c.fd, c.buf.data() + old, kReadChunk, 0);
      c.buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (static_cast<size_t>(n) < kReadChunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      eof = true;
      break;
    }
    // A client that sent its request and then shut its side still gets
    // the answer.
    if (!advance(c) && eof) drop(c);
  }

  // Moves a held connection on with what it has received: on to a worker
  // once a whole head is there. Whether it left the loop's hands.
  bool advance(Conn& c) {
    if (c.scanned == 0) {
      // Blank lines before a request are allowed.
      size_t start = c.buf.find_first_not_of("\r\n");
      c.buf.erase(0, start == std::string::npos ? c.buf.size() : start);
      if (c.buf.empty()) return false;
      if (c.state == State::kIdle) {
        c.state = State::kHead;
        setTimer(c, Clock::now() + opts.HeaderTimeout);
      }
    }
    size_t end = head::End(c.buf, c.scanned);
    if (end == 0 || end > opts.MaxHeaderBytes) {
      c.scanned = c.buf.size();
      if (c.buf.size() <= opts.MaxHeaderBytes) return false;
      refuseOnSocket(c.fd, 431);
      linger(c);
      return false;
    }
    head::Parsed p = head::Parse(std::string_view(c.buf).substr(0, end), kMaxHeaderFields);
    if (p.Status != 0) {
      refuseOnSocket(c.fd, p.Status);
      linger(c);
      return false;
    }
    c.buf.erase(0, end);
    c.scanned = 0;
    p.Req.RemoteAddr = c.remote_addr;
    p.Req.RemotePort = c.remote_port;
    clearTimer(c);
    watch(c.fd, false);
    auto it = held.find(c.fd);
    Job job{std::move(it->second), std::move(p.Req)};
    held.erase(it);
    {
      std::lock_guard<std::mutex> l(qmu);
      jobs.push_back(std::move(job));
    }
    qcv.notify_one();
    return true;
  }

  void takeReturned() {
    std::vector<Returned> back;
    {
      std::lock_guard<std::mutex> l(qmu);
      back.swap(returned);
    }
    for (Returned& r : back) {
      Conn& c = *r.conn;
      if (r.after == After::kDrop || (r.after == After::kKeep && stopping)) {
        r.conn.reset();
        --open;
        maybeAccept();
        continue;
      }
      hold(std::move(r.conn));
      if (r.after == After::kLinger) {
        linger(c);
        continue;
      }
      c.state = State::kIdle;
      c.scanned = 0;
      setTimer(c, Clock::now() + opts.IdleTimeout);
      advance(c);
    }
  }

  void expire() {
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) drop(*timers.begin()->second);
    if (accept_paused && now >= accept_resume) {
      accept_paused = false;
      maybeAccept();
    }
  }

  // Once stopping: no more connections, and the idle ones go. A request
  // that has arrived but was not read yet is not idle.
  void stopAccepting() {
    setAccepting(false);
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    closed_listener = true;
    std::vector<int> waiting;
    std::vector<Conn*> lingering;
    for (auto& [fd, c] : held) {
      if (c->state == State::kIdle || (c->state == State::kHead && c->buf.empty())) waiting.push_back(fd);
      if (c->state == State::kLinger) lingering.push_back(c.get());
    }
    for (Conn* c : lingering) setTimer(*c, std::min(c->deadline, Clock::now() + kStopLinger));
    for (int fd : waiting) {
      if (auto it = held.find(fd); it != held.end()) onReadable(*it->second);
      auto it = held.find(fd);
      if (it == held.end()) continue;
      Conn& c = *it->second;
      if (c.state == State::kIdle || (c.state == State::kHead && c.buf.empty())) drop(c);
    }
  }

  int nextTimeout() const {
    std::optional<Clock::time_point> next;
    if (!timers.empty()) next = timers.begin()->first;
    if (accept_paused && (!next || accept_resume < *next)) next = accept_resume;
    if (!next) return -1;
    return pollMillis(*next - Clock::now());
  }

  void work() {
    // sendfile has no MSG_NOSIGNAL: a client gone in the middle of a file
    // would raise SIGPIPE, which ends the process. The workers never take
    // it (children started from here get their own mask, pkg/process);
    // sendFile takes back one that its own writing raised.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> l(qmu);
        qcv.wait(l, [&] { return !jobs.empty() || workers_exit; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      After after = serve(*job.conn, job.req);
      while (after == After::kKeep && !stopping && nextRequest(*job.conn, &job.req)) {
        after = serve(*job.conn, job.req);
      }
      {
        std::lock_guard<std::mutex> l(qmu);
        returned.push_back({std::move(job.conn), after});
      }
      wake();
    }
  }

  // The next request on a connection just answered, when its whole head
  // is there already or arrives at once: handing the connection to the
  // loop and back costs more than most requests. Anything else (nothing
  // yet, a part of a head, a head to refuse) goes back to the loop with
  // what was read.
  bool nextRequest(Conn& c, Request* req) {
    if (head::End(c.buf, 0) == 0 && c.buf.size() <= opts.MaxHeaderBytes) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, pollMillis(kNextRequestWait)) <= 0) return false;
      size_t old = c.buf.size();
      c.buf.resize(old + kReadChunk);
      ssize_t n = ::recv(c.fd, c.buf.data() + old, kReadChunk, 0);
      c.buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    size_t start = c.buf.find_first_not_of("\r\n");
    if (start == std::string::npos) return false;
    size_t end = head::End(std::string_view(c.buf).substr(start), 0);
    if (end == 0 || end > opts.MaxHeaderBytes) return false;
    head::Parsed p = head::Parse(std::string_view(c.buf).substr(start, end), kMaxHeaderFields);
    if (p.Status != 0) return false;
    c.buf.erase(0, start + end);
    *req = std::move(p.Req);
    req->RemoteAddr = c.remote_addr;
    req->RemotePort = c.remote_port;
    return true;
  }

  After serve(Conn& c, const Request& req) {
    Exchange ex(c, req, opts, stopping);
    try {
      handler(req, ex.body, ex.res);
    } catch (...) {
      if (ex.started()) return After::kDrop;
    }
    return ex.finish();
  }

  Error run() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      return Errorf("serve: epoll: %s", fsutil::ErrnoText(errno));
    }
    setAccepting(true);
    size_t n_workers = opts.Workers ? opts.Workers : kDefaultWorkers;
    for (size_t i = 0; i < n_workers; ++i) workers.emplace_back([this] { work(); });

    Error failure;
    epoll_event evs[128];
    for (;;) {
      if (stopping && !closed_listener) stopAccepting();
      if (stopping && open == 0) break;
      int n = ::epoll_wait(epfd, evs, 128, nextTimeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = Errorf("serve: epoll: %s", fsutil::ErrnoText(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == wake_fd) {
          uint64_t count;
          (void)!::read(wake_fd, &count, sizeof count);
          takeReturned();
        } else if (fd == listen_fd) {
          acceptAll();
        } else if (auto it = held.find(fd); it != held.end()) {
          onReadable(*it->second);
        }
      }
      expire();
    }

    {
      std::lock_guard<std::mutex> l(qmu);
      workers_exit = true;
    }
    qcv.notify_all();
    for (auto& t : workers) t.join();
    timers.clear();
    held.clear();
    returned.clear();
    return failure;
  }
};

Server::Server(Handler handler, Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  if (opts.MaxConnections) impl_->max_connections = opts.MaxConnections;
}

Server::~Server() {
  if (!impl_->thread.joinable()) return;
  bool asked;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    asked = impl_->stop_asked;
  }
  if (!asked) (void)Shutdown(std::chrono::hours(24));
  std::unique_lock<std::mutex> l(impl_->mu);
  // A callback under way may use what its owner frees once this returns.
  impl_->cv.wait(l, [&] { return impl_->done || !impl_->calling; });
  // A server that did not stop in time keeps serving on its own threads
  // (which hold its state) until they are done, but no longer calls back:
  // what the callback uses may be gone.
  if (impl_->done) {
    l.unlock();
    impl_->thread.join();
  } else {
    impl_->abandoned = true;
    l.unlock();
    impl_->thread.detach();
  }
}

Error Server::Listen(std::string_view addr) {
  auto a = splitAddress(addr);
  if (!a.ok()) return Errorf("listen tcp %s: %w", addr, a.error());
  std::vector<std::string> hosts = {a->host};
  if (a->host.empty()) hosts = {"::", "0.0.0.0"};
  std::string why;
  for (const std::string& host : hosts) {
    auto fd = listenOn(host, a->port);
    if (!fd.ok()) {
      if (why.empty()) why = fd.error().Message();
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl_->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = *fd;
    return {};
  }
  return Errorf("listen tcp %s: %s", addr, why);
}

int Server::Port() const { return impl_->port; }

void Server::Start(std::function<void(Error)> done) {
  std::shared_ptr<Impl> self = impl_;
  // Made before serving counts as started, so that a Shutdown that sees it
  // started can wake the loop.
  Error setup;
  self->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  self->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (self->epfd < 0 || self->wake_fd < 0) setup = Errorf("serve: %s", fsutil::ErrnoText(errno));
  if (!setup && self->listen_fd < 0) setup = Error::New("serve: not listening");
  bool skip;
  {
    std::lock_guard<std::mutex> l(self->mu);
    skip = self->stop_asked;
    self->started = !skip;
  }
  self->thread = std::thread([self, skip, setup, done = std::move(done)] {
    Error served = skip ? Error() : setup ? setup : self->run();
    bool call;
    {
      std::lock_guard<std::mutex> l(self->mu);
      call = done && !self->abandoned;
      self->calling = call;
    }
    // Before serving counts as ended: whoever waits for that may then free
    // what the callback uses.
    if (call) done(served);
    {
      std::lock_guard<std::mutex> l(self->mu);
      self->calling = false;
      self->done = true;
    }
    self->cv.notify_all();
  });
}

Error Server::Shutdown(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stop_asked = true;
    if (!impl_->started) return {};
  }
  impl_->stopping = true;
  if (impl_->wake_fd >= 0) impl_->wake();
  std::unique_lock<std::mutex> l(impl_->mu);
  if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->done; })) return context::DeadlineExceeded;
  return {};
}

}  // namespace zeltra::httpserver
