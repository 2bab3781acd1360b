// Encryption and decryption rate of pkg/age on one large stream, beside the
// age command on the same file, as MB/s and a ratio.
//
//   age_compare [--mib N] [--workers N] [--dir DIR]
//
// N MiB of data (default 256; ZELTRA_AGE_BENCH_MIB sets it too, 1024 for a
// 1 GiB run). Both sides read the same file and write to /dev/null, so the
// figures are those of the tools, not of the file system; one more row
// writes a file, whose cost bounds both sides alike. Each run is taken
// twice and the faster time kept.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/age/age.h"
#include "pkg/process/process.h"

using namespace zeltra;

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "age_compare: %s\n", msg.c_str());
  std::exit(1);
}

double Best(const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < 2; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void RunAge(const std::string& age, std::vector<std::string> args) {
  process::Command cmd{.path = age, .args = std::move(args), .output = process::Command::Separate};
  auto r = process::Run(context::Context::Background(), cmd);
  if (!r.ok()) Die(r.error().Message());
  if (!r->Success()) Die("age failed: " + r->err);
}

int OpenFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + path);
  return fd;
}

void Encrypt(const std::string& in, const std::string& out, const age::Recipients& rs, int workers) {
  int ifd = OpenFile(in, O_RDONLY), ofd = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC);
  byteio::FdReader r(ifd);
  byteio::FdWriter w(ofd);
  auto enc = age::Encrypt(w, rs, {.workers = workers});
  if (!enc.ok()) Die(enc.error().Message());
  auto n = byteio::Copy(**enc, r);
  if (!n.ok()) Die(n.error().Message());
  if (Error e = (*enc)->Close()) Die(e.Message());
  ::close(ifd);
  ::close(ofd);
}

uint64_t Decrypt(const std::string& in, const age::Identities& ids, int workers) {
  int ifd = OpenFile(in, O_RDONLY), ofd = OpenFile("/dev/null", O_WRONLY);
  byteio::FdReader r(ifd);
  byteio::FdWriter w(ofd);
  auto dec = age::Decrypt(r, ids, {.workers = workers});
  if (!dec.ok()) Die(dec.error().Message());
  auto n = byteio::Copy(w, **dec);
  if (!n.ok()) Die(n.error().Message());
  ::close(ifd);
  ::close(ofd);
  return *n;
}

// Counts and drops what is written.
class Discard final : public byteio::Writer {
 public:
  Error Write(std::string_view d) override {
    n += d.size();
    return {};
  }
  uint64_t n = 0;
};

// The library alone: plaintext from memory, ciphertext dropped, so no file
// system cost is in the figure.
double InMemory(const age::Recipients& rs, size_t mib, int workers) {
  std::string block(1 << 20, 'z');
  return Best([&] {
    Discard sink;
    auto enc = age::Encrypt(sink, rs, {.workers = workers});
    if (!enc.ok()) Die(enc.error().Message());
    for (size_t m = 0; m < mib; ++m)
      if (Error e = (*enc)->Write(block)) Die(e.Message());
    if (Error e = (*enc)->Close()) Die(e.Message());
  });
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  if (const char* env = std::getenv("ZELTRA_AGE_BENCH_MIB")) mib = std::strtoul(env, nullptr, 10);
  int workers = 0;
  std::string base = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--workers") workers = std::atoi(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
    else Die("unknown flag " + a);
  }
  auto age = process::LookPath("age");
  if (!age.ok()) Die("the age command is not installed");

  std::string dir = base + "/age_compare." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string plain = dir + "/plain", ours = dir + "/ours.age", theirs = dir + "/theirs.age",
                    key = dir + "/key.txt";
  {
    // Incompressible data, written once in 1 MiB blocks.
    int fd = OpenFile(plain, O_WRONLY | O_CREAT | O_TRUNC);
    std::string block(1 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    byteio::FdWriter w(fd);
    for (size_t m = 0; m < mib; ++m) {
      for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      if (Error e = w.Write(block)) Die(e.Message());
    }
    ::close(fd);
  }
  auto id = age::X25519Identity::Generate();
  if (!id.ok()) Die(id.error().Message());
  {
    int fd = OpenFile(key, O_WRONLY | O_CREAT | O_TRUNC);
    byteio::FdWriter w(fd);
    if (Error e = w.Write(age::IdentityFileText(**id, std::chrono::system_clock::now()))) Die(e.Message());
    ::close(fd);
  }
  const age::Recipients rs{(*id)->ToRecipient()};
  const age::Identities ids{*id};
  const std::string recipient = rs[0]->String();

  const double bytes = static_cast<double>(mib) * (1 << 20);
  auto rate = [&](double s) { return bytes / s / 1e6; };
  // The encrypted input of the decryption runs, made by age, untimed.
  RunAge(*age, {"-r", recipient, "-o", theirs, plain});

  struct Row {
    const char* what;
    double age, ours, ours_one;
  } rows[] = {
      {"encrypt", Best([&] { RunAge(*age, {"-r", recipient, "-o", "/dev/null", plain}); }),
       Best([&] { Encrypt(plain, "/dev/null", rs, workers); }), Best([&] { Encrypt(plain, "/dev/null", rs, 1); })},
      {"decrypt", Best([&] { RunAge(*age, {"-d", "-i", key, "-o", "/dev/null", theirs}); }),
       Best([&] {
         if (Decrypt(theirs, ids, workers) != mib << 20) Die("decryption lost bytes");
       }),
       Best([&] { Decrypt(theirs, ids, 1); })},
      // Writing a new file of this size costs about as much as a copy of
      // it; this row shows that floor rather than the tools.
      {"encrypt to a file", Best([&] { RunAge(*age, {"-r", recipient, "-o", theirs, plain}); }),
       Best([&] { Encrypt(plain, ours, rs, workers); }), Best([&] { Encrypt(plain, ours, rs, 1); })},
  };

  std::printf("payload: %zu MiB of %s, workers: %s; input read from a file, output to /dev/null unless said\n", mib,
              dir.c_str(), workers == 0 ? "auto" : std::to_string(workers).c_str());
  std::printf("%-18s %10s %10s %8s %17s %8s\n", "", "age MB/s", "ours MB/s", "ratio", "ours 1 thr MB/s", "ratio");
  for (const auto& r : rows)
    std::printf("%-18s %10.0f %10.0f %7.2fx %17.0f %7.2fx\n", r.what, rate(r.age), rate(r.ours), r.age / r.ours,
                rate(r.ours_one), r.age / r.ours_one);
  std::printf("encrypt, memory to memory (the library alone): %.0f MB/s\n", rate(InMemory(rs, mib, workers)));
  std::filesystem::remove_all(dir);
  return 0;
}
