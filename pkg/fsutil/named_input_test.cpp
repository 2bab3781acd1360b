#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::FifoWriter;
using testsupport::TempDir;
using namespace std::chrono_literals;

// A pipe whose read end is this process's descriptor `fd`, named
// /dev/fd/N and /proc/self/fd/N as a shell's `<(...)` is.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    CloseWriter();
  }
  void CloseWriter() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// A pseudo-terminal pair; `slave` is the terminal's own path.
struct Pty {
  int master = -1, slave_fd = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name == nullptr) return;
    slave = name;
    slave_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_fd >= 0) ::close(slave_fd);
    if (master >= 0) ::close(master);
  }
};

// Standard input replaced by `fd` while alive.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ReadNamedInputTest, ReadsFilesAndPipesRefusesTheRest) {
  TempDir tmp;
  std::string file = tmp.WriteFile("in.json", "{\"a\": 1}\n");
  std::string link = tmp.Join("link.json");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string fifo = tmp.Join("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string fifo_link = tmp.Join("fifo-link");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  std::string sock = tmp.Join("sock");
  int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Pty other_terminal;
  ASSERT_GE(other_terminal.slave_fd, 0) << "no pseudo-terminal";

  struct Case {
    std::string name;
    std::string path;
    std::string written;  // by a writer, for a FIFO
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {"regular file", file, "", "{\"a\": 1}\n", ""},
      {"link to one", link, "", "{\"a\": 1}\n", ""},
      {"FIFO", fifo, "from a writer\n", "from a writer\n", ""},
      {"link to a FIFO", fifo_link, "linked\n", "linked\n", ""},
      {"FIFO whose writer says nothing", fifo, "", "", ""},
      {"directory", tmp.path(), "", "", "open " + tmp.path() + ": not a regular file or pipe"},
      {"empty device", "/dev/null", "", "", "open /dev/null: not a regular file or pipe"},
      {"endless device", "/dev/zero", "", "", "open /dev/zero: not a regular file or pipe"},
      {"socket", sock, "", "", "open " + sock + ": not a regular file or pipe"},
      {"a terminal other than standard input", other_terminal.slave, "", "",
       "open " + other_terminal.slave + ": not a regular file or pipe"},
      {"missing", tmp.Join("none"), "", "", "open " + tmp.Join("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FifoWriter> writer;
    if (c.error.empty() && c.path.find("fifo") != std::string::npos) writer.emplace(fifo, c.written);
    auto r = ReadNamedInput(c.path);
    writer.reset();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.content);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(r.error().Is(ErrNotFileOrPipe), c.error.ends_with("not a regular file or pipe"));
    auto opened = OpenNamedInput(c.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Message(), c.error);
  }
  EXPECT_TRUE(IsNotExist(ReadNamedInput(tmp.Join("none")).error()));
  ::close(sfd);
}

// A pipe inherited as a descriptor, as `<(...)` and `cmd | prog --input
// /dev/stdin` give it, is read to its end whether its writer is still
// there or gone.
TEST(ReadNamedInputTest, InheritedPipesByTheirDescriptorNames) {
  for (std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    for (bool writer_gone : {true, false}) {
      SCOPED_TRACE(prefix + (writer_gone ? " writer gone" : " writer present"));
      Pipe p;
      ASSERT_GE(p.r, 0);
      ASSERT_TRUE(!WriteAll(p.w, "piped\n", "pipe"));
      std::thread late;
      if (writer_gone) {
        p.CloseWriter();
      } else {
        // Closed only once the reader holds its own end.
        late = std::thread([&p] {
          std::this_thread::sleep_for(20ms);
          (void)WriteAll(p.w, "more\n", "pipe");
          p.CloseWriter();
        });
      }
      auto r = ReadNamedInput(prefix + std::to_string(p.r));
      if (late.joinable()) late.join();
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, writer_gone ? "piped\n" : "piped\nmore\n");
    }
  }
  Pipe empty;
  empty.CloseWriter();
  auto r = ReadNamedInput("/dev/fd/" + std::to_string(empty.r));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "");
}

// /dev/stdin is read whatever standard input is made of, a pipe, a file
// or the terminal someone types at (up to the end-of-file key); a device
// there is refused.
TEST(ReadNamedInputTest, StandardInput) {
  {
    Pipe p;
    ASSERT_TRUE(!WriteAll(p.w, "from a pipe\n", "pipe"));
    p.CloseWriter();
    StdinFrom in(p.r);
    auto r = ReadNamedInput("/dev/stdin");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "from a pipe\n");
  }
  {
    TempDir tmp;
    int fd = ::open(tmp.WriteFile("f", "from a file\n").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    StdinFrom in(fd);
    ::close(fd);
    auto r = ReadNamedInput("/dev/stdin");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "from a file\n");
  }
  {
    Pty t;
    ASSERT_GE(t.slave_fd, 0) << "no pseudo-terminal";
    // A line, then the end-of-file key at the start of the next.
    ASSERT_TRUE(!WriteAll(t.master, "typed\n\x04", "pty"));
    StdinFrom in(t.slave_fd);
    auto r = ReadNamedInput("/dev/stdin");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "typed\n");
  }
  {
    int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    StdinFrom in(fd);
    ::close(fd);
    auto r = ReadNamedInput("/dev/stdin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "open /dev/stdin: not a regular file or pipe");
  }
}

TEST(ReadNamedInputTest, SizeLimit) {
  TempDir tmp;
  std::string file = tmp.WriteFile("f", "12345");
  EXPECT_TRUE(ReadNamedInput(file, 5).ok());
  EXPECT_EQ(ReadNamedInput(file, 4).error().Message(), "read " + file + ": file too large");
  std::string fifo = tmp.Join("p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWriter writer(fifo, "12345");
  EXPECT_EQ(ReadNamedInput(fifo, 4).error().Message(), "read " + fifo + ": file too large");
}

// OpenNamedInput hands over a blocking descriptor once the pipe's writer
// has come, for callers that read it as a stream.
TEST(OpenNamedInputTest, WaitsForThePipesWriter) {
  TempDir tmp;
  std::string fifo = tmp.Join("p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWriter writer(fifo, "streamed");
  auto fd = OpenNamedInput(fifo);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  auto r = ReadAll(*fd, fifo, 100);
  ::close(*fd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "streamed");
}

std::atomic<int> g_caught{0};
extern "C" void Catch(int sig) { g_caught = sig; }

bool HandledBy(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == handler;
}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// True once this process holds `path` open.
bool HoldsOpen(const std::string& path) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(d);
  return found;
}

// Catches both signals as a program that cancels its work on them does,
// has `sig` sent once it holds the FIFO open, and waits on it.
[[noreturn]] void WaitOnFifoThenSignalled(const std::string& fifo, int sig) {
  SetHandler(SIGINT, Catch);
  SetHandler(SIGTERM, Catch);
  std::thread([fifo, sig] {
    while (!HoldsOpen(fifo)) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), sig);
    // Still here long after the signal: the wait went on.
    std::this_thread::sleep_for(60s);
    std::_Exit(3);
  }).detach();
  (void)ReadNamedInput(fifo);
  std::_Exit(4);
}

// While a program waits on a pipe, an interrupt or a termination ends it,
// even where the program catches both to cancel its work: its handler
// could not reach the blocked thread.
TEST(ReadNamedInputDeathTest, InterruptAndTerminationEndAWaitOnAPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    std::string fifo = tmp.Join("nobody-writes");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(WaitOnFifoThenSignalled(fifo, sig), ::testing::KilledBySignal(sig), "");
  }
}

// The program's own handling of both signals is back once the wait is
// over, and an ignored signal stays ignored meanwhile.
TEST(ReadNamedInputTest, SignalHandlingIsBackAfterTheWait) {
  TempDir tmp;
  std::string fifo = tmp.Join("p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SetHandler(SIGINT, Catch);
  SetHandler(SIGTERM, SIG_IGN);
  std::atomic<bool> default_meanwhile{false}, ignored_meanwhile{false};
  Result<std::string> r = std::string();
  {
    FifoWriter writer(fifo, "late", [&] {
      // The reader has opened the FIFO; its wait begins right after.
      for (int i = 0; i < 6000 && !HandledBy(SIGINT, SIG_DFL); ++i) std::this_thread::sleep_for(5ms);
      default_meanwhile = HandledBy(SIGINT, SIG_DFL);
      ignored_meanwhile = HandledBy(SIGTERM, SIG_IGN);
    });
    r = ReadNamedInput(fifo);
  }
  const bool int_back = HandledBy(SIGINT, Catch), term_back = HandledBy(SIGTERM, SIG_IGN);
  SetHandler(SIGINT, SIG_DFL);
  SetHandler(SIGTERM, SIG_DFL);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "late");
  EXPECT_TRUE(default_meanwhile);
  EXPECT_TRUE(ignored_meanwhile);
  EXPECT_TRUE(int_back);
  EXPECT_TRUE(term_back);
  EXPECT_EQ(g_caught, 0);
}

}  // namespace
}  // namespace zeltra::fsutil
