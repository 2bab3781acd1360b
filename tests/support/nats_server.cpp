/*
 * Finds a nats-server program, runs it as a child process and learns its port from a file the
 * server writes. Start() makes a fresh temporary directory for configuration, log and ports file,
 * then polls until the port accepts connections, the child exits or the time runs out. URL() is
 * useful only after Start() has succeeded.
 */
#include "tests/support/nats_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zeltra::testsupport {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

NatsServer::NatsServer() : NatsServer(Options{}) {}
NatsServer::NatsServer(Options options) : options_(options) {}
NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::Binary() {
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    // The bound includes the end so that the last piece is looked at too. Empty pieces are
    // skipped: "/a::/b" tries /a and /b.
    while (start <= p.size()) {
      size_t colon = p.find(':', start);
      std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty() && executable(dir + "/nats-server")) return dir + "/nats-server";
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (executable(p)) return p;
  }
  return "";
}

std::string NatsServer::Unavailable() {
  return Binary().empty() ? "nats-server is not installed (scripts/setup.sh installs it)" : "";
}

Error NatsServer::Start() {
  std::string bin = Binary();
  if (bin.empty()) return Error::New(Unavailable());
  dir_ = std::make_unique<TempDir>("zeltra-nats");
  // Port -1 makes the server pick a free port itself.
  std::vector<std::string> argv = {bin, "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", dir_->path()};
  if (options_.max_payload > 0) {
    std::string conf = dir_->WriteFile("nats.conf", "max_payload: " + std::to_string(options_.max_payload) + "\n");
    argv.insert(argv.end(), {"-c", conf});
  }
  std::string err;
  if (!server_.Start(argv, {.log_path = dir_->Join("server.log")}, &err))
    return Error::New("start nats-server: " + err);
  // The server writes <program>_<pid>.ports with its client URL once it
  // listens.
  const std::string ports = "nats-server_" + std::to_string(server_.pid()) + ".ports";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    std::string text = dir_->ReadFile(ports);
    size_t at = text.find("nats://127.0.0.1:");
    if (at != std::string::npos) {
      // 17 is the length of the text searched for, so atoi starts at the first digit and stops
      // after the last.
      port_ = std::atoi(text.c_str() + at + 17);
      if (port_ > 0 && WaitForPort(port_, std::chrono::seconds(5))) return {};
    }
    // An early exit is reported at once with the log, not after the full 15 seconds.
    if (!server_.Running()) return Error::New("nats-server exited: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error::New("nats-server did not start: " + Log());
}

std::string NatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

// The directory stays in place, so Log() still works after a stop.
void NatsServer::Stop() { server_.Stop(9, std::chrono::seconds(5)); }

// There is no directory before the first Start(), hence the empty text.
std::string NatsServer::Log() const { return dir_ ? dir_->ReadFile("server.log") : ""; }

}  // namespace zeltra::testsupport
