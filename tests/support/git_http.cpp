/*
 * Runs git for tests and puts an HTTP front end before git's own CGI program. Start() locates the
 * backend, registers one handler for GET and POST, binds a port and then listens on a second
 * thread. For each request the handler checks the credentials, turns the request into CGI
 * variables and standard input, runs the backend to its end and translates its output into an HTTP
 * response. The request counters are atomic because server threads raise them while the test reads
 * them.
 */
#include "tests/support/git_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pkg/base64/base64.h"
#include "pkg/process/process.h"

namespace zeltra::testsupport {

std::vector<std::string> GitEnv(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=" + home + "/.gitconfig",
      "GIT_AUTHOR_NAME=Test Author",
      "GIT_AUTHOR_EMAIL=author@example.invalid",
      "GIT_COMMITTER_NAME=Test Committer",
      "GIT_COMMITTER_EMAIL=committer@example.invalid",
      "GIT_TERMINAL_PROMPT=0",
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
  };
}

// Standard error is kept apart, so warnings from git do not end up in the returned text; it shows
// only in the failure message.
std::string Git(const std::vector<std::string>& env, const std::string& dir, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.path = "git";
  cmd.args = args;
  cmd.env = env;
  cmd.dir = dir;
  cmd.output = process::Command::Separate;
  auto r = process::Run(context::Context(), cmd);
  std::string line = "git";
  for (const auto& a : args) line += " " + a;
  if (!r.ok()) {
    ADD_FAILURE() << line << ": " << r.error().Message();
    return "";
  }
  if (r->exit_code != 0) {
    ADD_FAILURE() << line << ": exit " << r->exit_code << ": " << r->err << r->out;
    return "";
  }
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct GitHTTPServer::Impl {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::string backend;
};

GitHTTPServer::GitHTTPServer(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

GitHTTPServer::~GitHTTPServer() { Stop(); }

// The port is 0 until Start() has bound one, so call this only after a successful start.
std::string GitHTTPServer::URL(std::string_view repo) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + std::string(repo);
}

bool GitHTTPServer::Start(std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  process::Command which;
  which.path = "git";
  which.args = {"--exec-path"};
  which.env = opts_.env;
  which.output = process::Command::Separate;
  auto exec_path = process::Run(context::Context(), which);
  if (!exec_path.ok() || exec_path->exit_code != 0) return fail("git --exec-path failed");
  std::string dir = exec_path->out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // The backend lives in git's own program directory, which is usually not on PATH, so it is run
  // by its full path.
  impl_->backend = dir + "/git-http-backend";

  const std::string expected = "Basic " + base64::Encode(opts_.user + ":" + opts_.password);
  auto handler = [this, expected](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    // Without a password this whole block is passed over, so the credential and refusal counters
    // stay at 0 even when a request carries an Authorization header.
    if (!opts_.password.empty()) {
      std::string auth = req.get_header_value("Authorization");
      if (!auth.empty()) ++with_credentials_;
      if (auth != expected) {
        // A request without credentials gets the 401 challenge but does not count as refused. An
        // anonymous try followed by a correct one gives 2 requests, 1 with credentials and 0
        // refused.
        if (!auth.empty()) ++refused_;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
        res.set_content("authentication required\n", "text/plain");
        return;
      }
    }
    process::Command cgi;
    cgi.path = impl_->backend;
    std::vector<std::string> env = opts_.env;
    env.push_back("GIT_PROJECT_ROOT=" + opts_.root);
    env.push_back("GIT_HTTP_EXPORT_ALL=1");
    env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    env.push_back("SERVER_PROTOCOL=HTTP/1.1");
    env.push_back("REQUEST_METHOD=" + req.method);
    env.push_back("PATH_INFO=" + req.path);
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    env.push_back("QUERY_STRING=" + query);
    env.push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
    // The length is that of the body handed over as standard input below, so the backend reads
    // exactly the bytes it is given.
    env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
    env.push_back("REMOTE_ADDR=127.0.0.1");
    env.push_back("REMOTE_USER=" + opts_.user);
    // Passing this header on lets the client and the backend agree on a newer git wire protocol;
    // without it they use the oldest one.
    if (req.has_header("Git-Protocol")) env.push_back("HTTP_GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
    cgi.env = std::move(env);
    cgi.stdin_data = req.body;
    cgi.output = process::Command::Separate;
    auto out = process::Run(context::Context(), cgi);
    // Only a backend that could not be run gives 500. Its exit status is not looked at; an error
    // it reports itself arrives in the Status header parsed below.
    if (!out.ok()) {
      res.status = 500;
      res.set_content(out.error().Message(), "text/plain");
      return;
    }
    const std::string& o = out->out;
    // The header block ends at the first blank line, with either CRLF or bare LF line ends; skip
    // is the length of the separator found, 4 or 2 bytes.
    size_t split = o.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
      split = o.find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) {
      res.status = 502;
      res.set_content("bad CGI answer: " + out->err, "text/plain");
      return;
    }
    std::string head = o.substr(0, split);
    std::string content_type = "application/octet-stream";
    // A CGI answer without a Status header means success, so 200 stands unless the loop below
    // replaces it.
    res.status = 200;
    size_t pos = 0;
    while (pos < head.size()) {
      size_t eol = head.find('\n', pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = eol + 1;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Status") {
        // atoi stops at the blank, so "404 Not Found" gives 404.
        res.status = std::atoi(value.c_str());
      } else if (name == "Content-Type") {
        // Held back for set_content(), which sets the Content-Type header itself.
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(o.substr(split + skip), content_type);
  };
  impl_->srv.Get(".*", handler);
  impl_->srv.Post(".*", handler);
  // Binding happens here and not on the thread, so a failure can be returned and the port is known
  // before URL() is used.
  impl_->port = impl_->srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return fail("cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
  // A stop() before the loop runs would be lost.
  while (!impl_->srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The thread is joinable only between a successful Start() and the first Stop(), so a repeated
// call, such as the destructor's, does nothing. The join must come before impl_ is destroyed,
// because the thread uses the server in it.
void GitHTTPServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->srv.stop();
    impl_->thread.join();
  }
}

}  // namespace zeltra::testsupport
