// A throwaway nats-server for tests: listening on 127.0.0.1 on a port the
// server picks itself (read back from its ports file, so no other process
// can take it in between), with an optional raised max_payload written to
// a configuration file in its own temporary directory. Stopped by its PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {

class NatsServer {
 public:
  struct Options {
    // The server's max_payload in bytes; 0 leaves its default (1 MB).
    int64_t max_payload = 0;
  };
  NatsServer();
  explicit NatsServer(Options options);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The nats-server program found on PATH or in /usr/sbin and /usr/bin,
  // or "".
  static std::string Binary();
  // Empty when a server can be run here; otherwise why not (tests skip).
  static std::string Unavailable();

  // Starts the server and waits until it accepts connections.
  Error Start();
  // "nats://127.0.0.1:<port>".
  std::string URL() const;
  int port() const { return port_; }
  pid_t pid() const { return server_.pid(); }
  // Ends this server (SIGKILL by its PID, so it cannot linger).
  void Stop();
  std::string Log() const;

 private:
  Options options_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess server_;
  int port_ = 0;
};

}  // namespace zeltra::testsupport
