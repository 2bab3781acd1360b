// Start-up cost of the suite's programs, measured the way an operator meets
// it: `zeltractl <word> --version` for every plug-in program of the build,
// against `git --version`, a small C program that also just prints its
// version. Each run is a whole process (started with posix_spawn, output
// to /dev/null, waited for); the repetitions of all the commands are
// shuffled together (bench/support/time_recorder.h), so that a busy spell of
// the machine falls on git and the plug-ins alike. After the runs it prints,
// per plug-in, the median time through zeltractl, git's, their ratio, and
// the median of those ratios.
//
//   build/bench/plugin_startup_bench [--bin=DIR ...] [benchmark flags]
//
// The plug-ins are the zeltra-* programs beside zeltractl in the build's
// bin/, or in each DIR given (a copy of an earlier build's bin/, say: the
// builds are then timed in the same shuffled run and shown side by side).
// zeltractl finds its plug-ins on PATH, so each run has its own DIR first
// on PATH.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/time_recorder.h"

extern char** environ;

namespace {

// The environment of a run: PATH with `dir` first.
std::vector<std::string> EnvironWithPath(const std::string& dir) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin"));
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  return env;
}

// Runs args[0] (looked up on PATH) with its output discarded; true when it
// exited with status 0.
bool RunQuiet(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Command(benchmark::State& state, std::vector<std::string> args, std::vector<std::string> env) {
  for (auto _ : state) {
    if (!RunQuiet(args, env)) {
      state.SkipWithError("the command failed");
      return;
    }
  }
}

// The words of the plug-in programs in `bin`, sorted: bin/zeltra-<word>.
std::vector<std::string> PluginWords(const std::string& bin) {
  std::vector<std::string> words;
  DIR* d = ::opendir(bin.c_str());
  if (!d) return words;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("zeltra-", 0) != 0) continue;
    struct stat st;
    if (::stat((bin + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) continue;
    words.push_back(name.substr(7));
  }
  ::closedir(d);
  std::sort(words.begin(), words.end());
  return words;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bins;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--bin=", 6) == 0) {
      bins.emplace_back(argv[i] + 6);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (bins.empty()) bins.push_back(ZELTRA_BINARY_DIR "/bin");
  std::vector<std::string> words = PluginWords(bins[0]);
  if (words.empty()) {
    std::fprintf(stderr, "no plug-in programs in %s (build the target programs)\n", bins[0].c_str());
    return 1;
  }
  auto name = [&](size_t set, const std::string& word) {
    std::string n = "BM_ZeltractlVersion/" + word;
    return bins.size() > 1 ? n + "/bin" + std::to_string(set) : n;
  };
  const std::string git = "BM_GitVersion";
  benchmark::RegisterBenchmark(git.c_str(), BM_Command, std::vector<std::string>{"git", "--version"},
                               EnvironWithPath("/usr/bin"))
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  for (size_t set = 0; set < bins.size(); ++set) {
    for (const std::string& w : words) {
      benchmark::RegisterBenchmark(name(set, w).c_str(), BM_Command,
                                   std::vector<std::string>{bins[set] + "/zeltractl", w, "--version"},
                                   EnvironWithPath(bins[set]))
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }

  zeltra::bench::TimeRecorder rec;
  if (!zeltra::bench::RunRepeated(args, rec)) return 1;

  double base = rec.Time(git + "/real_time");
  if (base <= 0) {
    std::printf("\ngit --version did not run: no ratios\n");
    return 1;
  }
  std::printf("\n`zeltractl <plug-in> --version` against `git --version` (%.0f us), medians:\n", base);
  std::printf("%-16s", "plug-in");
  for (size_t set = 0; set < bins.size(); ++set)
    std::printf(" %10s%-2s %6s", "us", bins.size() > 1 ? std::to_string(set).c_str() : "", "ratio");
  std::printf(" %8s\n", "git us");
  std::vector<std::vector<double>> ratios(bins.size());
  for (const std::string& w : words) {
    std::printf("%-16s", w.c_str());
    for (size_t set = 0; set < bins.size(); ++set) {
      double t = rec.Time(name(set, w) + "/real_time");
      if (t <= 0) {
        std::printf(" %12s %6s", "failed", "-");
        continue;
      }
      ratios[set].push_back(t / base);
      std::printf(" %12.0f %6.2f", t, t / base);
    }
    std::printf(" %8.0f\n", base);
  }
  for (size_t set = 0; set < bins.size(); ++set) {
    if (ratios[set].empty()) continue;
    std::printf("%s: median ratio %.2f, worst %.2f\n", bins[set].c_str(), Median(ratios[set]),
                *std::max_element(ratios[set].begin(), ratios[set].end()));
  }
  return 0;
}
