// A git server for tests: bare repositories under one directory, served
// over smart HTTP by `git http-backend` (the CGI program of the installed
// git) behind a small server on 127.0.0.1 that asks for HTTP basic
// authentication. Push is allowed where the bare repository's own config
// sets http.receivepack. Nothing outside the test's directories is read or
// changed: git runs with HOME and its global config in the test's folder.
//
//   testsupport::TempDir tmp;
//   auto env = testsupport::GitEnv(tmp.MakeDir("home"));
//   testsupport::Git(env, tmp.path(), {"init", "--bare", "-b", "main", "srv/app.git"});
//   testsupport::GitHTTPServer srv({.root = tmp.Join("srv"), .password = "s3cret", .env = env});
//   ASSERT_TRUE(srv.Start());
//   std::string url = srv.URL("app.git");
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zeltra::testsupport {

// The environment git needs in a test: HOME, no system config, a global
// config file inside `home`, fixed author and committer, no prompts, and
// this process's PATH.
std::vector<std::string> GitEnv(const std::string& home);

// Runs git with `args` in `dir` under `env` and returns its standard
// output without the trailing newline. A failure fails the running test
// (with git's output) and returns "".
std::string Git(const std::vector<std::string>& env, const std::string& dir, const std::vector<std::string>& args);

class GitHTTPServer {
 public:
  struct Options {
    // The directory holding the bare repositories.
    std::string root;
    std::string user = "zeltrane";
    // Empty: no authentication asked for.
    std::string password;
    // The environment of `git http-backend` (GitEnv).
    std::vector<std::string> env;
  };

  explicit GitHTTPServer(Options opts);
  ~GitHTTPServer();
  GitHTTPServer(const GitHTTPServer&) = delete;
  GitHTTPServer& operator=(const GitHTTPServer&) = delete;

  // False (with the reason in `error`) when it cannot start.
  bool Start(std::string* error = nullptr);
  void Stop();
  // "http://127.0.0.1:<port>/<repo>".
  std::string URL(std::string_view repo) const;

  // Requests answered, and how many of them carried credentials (right or
  // wrong) and were refused.
  int Requests() const { return requests_.load(); }
  int WithCredentials() const { return with_credentials_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  struct Impl;
  Options opts_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> requests_{0};
  std::atomic<int> with_credentials_{0};
  std::atomic<int> refused_{0};
};

}  // namespace zeltra::testsupport
