// zeltractl end to end, as a process, with plug-in scripts in temporary
// PATH directories.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/cli/builtins.h"
#include "internal/cli/zeltractl/core.h"
#include "pkg/plugin/plugin.h"
#include "pkg/version/version.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using zeltra::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Worked out once, while the test program's globals are initialised, and shared by the tests
// below.
const std::string kBinary = zeltra::testsupport::ProgramPath("zeltractl");

using Outcome = zeltra::testsupport::ProgramResult;

// A program run with exactly `path` after the build's bin/ on PATH.
Outcome Program(const std::string& binary, std::vector<std::string> args, const std::string& path,
                std::vector<std::string> extra_env = {}, const std::string& dir = "",
                std::optional<std::string> input = std::nullopt) {
  // PATH is added here as one more environment entry, so a caller hands it over through `path` and
  // keeps it out of extra_env, or the list would hold it twice.
  extra_env.push_back("PATH=" + path);
  return zeltra::testsupport::RunProgram(binary, std::move(args),
                                         {.env = std::move(extra_env), .dir = dir, .stdin_data = std::move(input)});
}

// Shorthand for Program with the real launcher and no input for its stdin. A test that feeds stdin
// or runs a copy of the launcher calls Program itself.
Outcome Zeltractl(std::vector<std::string> args, const std::string& path, std::vector<std::string> extra_env = {},
                  const std::string& dir = "") {
  return Program(kBinary, std::move(args), path, std::move(extra_env), dir);
}

// The DT_NEEDED entries of a 64-bit ELF file: the shared libraries the
// dynamic loader maps before main.
std::vector<std::string> NeededLibraries(const std::string& file) {
  // The whole file is read as raw bytes. One that can't be opened gives an empty image, which the
  // size check below then reports.
  std::ifstream f(file, std::ios::binary);
  std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> needed;
  // The size is tested first, so the magic and class bytes are read only when a whole header is
  // there.
  if (img.size() < sizeof(Elf64_Ehdr) || std::memcmp(img.data(), ELFMAG, SELFMAG) != 0 ||
      img[EI_CLASS] != ELFCLASS64) {
    // The failure has to be recorded here: the empty list returned next would by itself satisfy a
    // caller that expects no libraries.
    ADD_FAILURE() << file << " is no 64-bit ELF file";
    return needed;
  }
  // Bounds-checked access to the image. Comparing len with the space left, and not off + len with
  // the size, keeps huge offsets from wrapping round. With 100 bytes, off 90 and len 20, only 10
  // are left, so it throws.
  auto at = [&](uint64_t off, uint64_t len) {
    if (off > img.size() || len > img.size() - off) throw std::runtime_error("truncated ELF file");
    return img.data() + off;
  };
  Elf64_Ehdr eh;
  // Headers are copied out with memcpy because the string's buffer holds plain chars, and an
  // offset in it need not be aligned for the ELF structs.
  std::memcpy(&eh, img.data(), sizeof eh);
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, at(eh.e_shoff + uint64_t(i) * eh.e_shentsize, sizeof sh), sizeof sh);
    if (sh.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strtab;
    // A dynamic section's sh_link is the index of the section with its strings. With e_shoff 1000,
    // 64-byte headers and sh_link 7, that header is at 1000 + 7 * 64 = 1448.
    std::memcpy(&strtab, at(eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize, sizeof strtab), sizeof strtab);
    // An entry is read only if it fits whole. With 16-byte entries and sh_size 40 the reads are at
    // 0 and 16; at 32 the entry would end at 48, so the loop stops.
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, at(sh.sh_offset + off, sizeof d), sizeof d);
      // DT_NULL marks the end of the array, and the section may have padding after it. The break
      // leaves only this inner loop.
      if (d.d_tag == DT_NULL) break;
      // d_val is an offset into the string table, and the name runs to its NUL. Only its first
      // byte is bounds-checked; a name without a NUL would still stop at the terminator
      // std::string keeps after its data.
      if (d.d_tag == DT_NEEDED) needed.emplace_back(at(strtab.sh_offset + d.d_un.d_val, 1));
    }
  }
  return needed;
}

// GoogleTest builds a new fixture for each test, so each gets its own directory and sees only the
// plug-ins it wrote itself.
class ZeltractlTest : public ::testing::Test {
 protected:
  // Writes a shell script under the name the launcher looks for: "three" becomes bin/zeltra-three.
  // The result is the script's path, which a test can compare with the $0 the script sees.
  std::string Plugin(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return dir.WriteFile("bin/zeltra-" + name, "#!/bin/sh\n" + body, mode);
  }
  // The test's own bin/ comes first, so its scripts are found before anything installed. The
  // system directories stay on the list because the scripts call tools such as sleep and mv.
  std::string Path() const { return dir.Join("bin") + ":/usr/bin:/bin"; }
  TempDir dir;
};

// The empty streams matter as much as the status: a plug-in that fails gets no message added by
// zeltractl.
TEST_F(ZeltractlTest, ExitStatusPassedThrough) {
  Plugin("three", "exit 3\n");
  Plugin("zero", "exit 0\n");
  Outcome r = Zeltractl({"three"}, Path());
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Zeltractl({"zero"}, Path()).code, 0);
}

// The script prints each argument in brackets, so a split "a b" or a dropped empty argument would
// show. --help and -v come after the plug-in's word and must reach it, not be answered by
// zeltractl.
TEST_F(ZeltractlTest, ArgumentsAndStreamsPassUnchanged) {
  std::string path = Plugin("echo", "echo \"argv0=$0\"\nfor a in \"$@\"; do echo \"[$a]\"; done\necho err >&2\n");
  Outcome r = Zeltractl({"echo", "apply", "--help", "-v", "a b", ""}, Path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "argv0=" + path + "\n[apply]\n[--help]\n[-v]\n[a b]\n[]\n");
  EXPECT_EQ(r.err, "err\n");
}

// A plug-in ended by a signal has no exit status to pass on. The launcher answers 255 for it, not
// the shell's 128 + 9 = 137 for SIGKILL.
TEST_F(ZeltractlTest, SignalledPluginGives255) {
  Plugin("killed", "kill -KILL $$\n");
  Plugin("termed", "kill -TERM $$\nsleep 5\n");
  Outcome k = Zeltractl({"killed"}, Path());
  EXPECT_EQ(k.code, 255);
  EXPECT_EQ(k.err, "");
  EXPECT_EQ(Zeltractl({"termed"}, Path()).code, 255);
}

TEST_F(ZeltractlTest, InterruptKillsPluginThatIgnoresIt) {
  std::string pidfile = dir.Join("plugin.pid");
  // The pid is written to a temporary name and then moved, so the reader below can't see a
  // half-written number. exec keeps both the pid and the ignored signals, so the pid read is that
  // of the sleep itself.
  Plugin("stubborn", "trap '' INT TERM\necho $$ > " + pidfile + ".tmp\nmv " + pidfile + ".tmp " + pidfile +
                         "\nexec sleep 60\n");
  zeltra::testsupport::ChildProcess zeltractl;
  std::string error;
  ASSERT_TRUE(
      zeltractl.Start({kBinary, "stubborn"}, {.env = zeltra::testsupport::ProgramEnv({"PATH=" + Path()})}, &error))
      << error;
  // Wait (bounded) until the plug-in runs and has ignored SIGINT.
  pid_t child = 0;
  // 500 tries 10 ms apart allow about five seconds. A missing or unreadable pid counts as 0, which
  // means "not yet".
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> child)) child = 0;
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(child, 0) << "plug-in did not start";
  // Stop: SIGINT, and SIGKILL (status 137) only when zeltractl has not
  // ended within the grace.
  EXPECT_EQ(zeltractl.Stop(SIGINT, 30s), 255);
  // zeltractl has reaped its child: nothing of that process is left.
  EXPECT_EQ(::kill(child, 0), -1);
  // ESRCH means that no such process exists. For a dead child not yet reaped, kill would still
  // succeed, so this also proves the reaping.
  EXPECT_EQ(errno, ESRCH);
}

// Named inputs may be pipes (`<(...)`, /dev/stdin), read once their writer
// comes. zeltractl catches an interrupt to cancel its commands, yet while
// it waits for a pipe's writer an interrupt or a termination ends it at
// once, with that signal: the handler could not reach the blocked read.
// A device (which may never end) or a directory is refused at once.
TEST_F(ZeltractlTest, InputsMayBePipesDevicesAreRefused) {
  const std::string state = "file:\n  conf: {state: present, content: x}\n";
  // The comparison is exact, so the padding and the trailing spaces are part of what is expected.
  const std::string compiled = "1. file:conf                        state=present      \n";
  std::string fifo = dir.Join("input.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The inner block ends the writer before the same FIFO is used again below, where the point is
    // that no writer comes.
    zeltra::testsupport::FifoWriter writer(fifo, state);
    Outcome r = Zeltractl({"state", "compile", fifo}, Path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, compiled);
  }
  Outcome piped = Program(kBinary, {"state", "compile", "/dev/stdin"}, Path(), {}, "", state);
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, compiled);

  // Four commands with two signals each make eight runs, covering a state file, a script and the
  // configuration as the input waited for.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"state", "compile", fifo}, {"state", "apply", fifo}, {"exec", "script", fifo}, {"--config", fifo}}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + std::to_string(sig));
      auto r = zeltra::testsupport::SignalWhileWaitingOnFifo(kBinary, args, fifo, sig, {.env = {"PATH=" + Path()}});
      EXPECT_TRUE(r.waited) << "never waited on the FIFO; status " << r.status << ": " << r.output;
      // Death by the signal itself: 130 for SIGINT and 143 for SIGTERM, unlike the 255 given when
      // a plug-in is cut short.
      EXPECT_EQ(r.status, 128 + sig) << r.output;
    }
  }

  const std::string refused = ": not a regular file or pipe\n";
  // Each row needs at least two arguments, because the loop below labels a failure with args[1].
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"state", "compile", "/dev/zero"}, "error: state: read /dev/zero: open /dev/zero" + refused},
      {{"exec", "script", dir.path()}, "error: exec script: read " + dir.path() + ": open " + dir.path() + refused},
      {{"--config", "/dev/zero"}, "error: config: load yaml \"/dev/zero\": open /dev/zero" + refused},
      {{"--config", "/dev/null"}, "error: config: load yaml \"/dev/null\": open /dev/null" + refused},
  };
  for (const auto& c : cases) {
    Outcome r = Program(kBinary, c.args, Path());
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
}

// The run starts in work/, so "." on PATH does lead to the script. It must be refused with an
// error that names it, and the empty output shows it never ran.
TEST_F(ZeltractlTest, PluginFoundThroughDotIsRefused) {
  dir.WriteFile("work/zeltra-dot", "#!/bin/sh\necho ran\n", 0755);
  Outcome r = Zeltractl({"dot"}, ".:/usr/bin:/bin", {}, dir.Join("work"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_THAT(r.err, HasSubstr("zeltra-dot"));
}

// The counterpart to the refused ".": a named relative directory is accepted. $0 shows that the
// path is passed on as found, not made absolute.
TEST_F(ZeltractlTest, RelativePathPieceRuns) {
  dir.WriteFile("work/bin/zeltra-rel", "#!/bin/sh\necho \"$0\"\n", 0755);
  Outcome r = Zeltractl({"rel"}, "bin:/usr/bin:/bin", {}, dir.Join("work"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "bin/zeltra-rel\n");
}

// The plug-in exists, yet a flag in first place means no plug-in is run. The error names dorozaraz
// and not c.yaml, so --config has taken its value before the word is looked up.
TEST_F(ZeltractlTest, FlagBeforeWordGivesUnknownCommand) {
  Plugin("dorozaraz", "echo ran\n");
  Outcome r = Zeltractl({"--config", "c.yaml", "dorozaraz", "apply"}, Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"dorozaraz\" for \"zeltractl\"\n");
}

// Each decoy script exits with 42, so a status of 0 proves that the built-in answered.
TEST_F(ZeltractlTest, BuiltInsWinOverPlugins) {
  for (const char* name : {"exec", "state", "agent", "help", "completion"}) Plugin(name, "exit 42\n");
  EXPECT_EQ(Zeltractl({"exec"}, Path()).code, 0);
  EXPECT_EQ(Zeltractl({"exec", "--config", "c.yaml", "--server", "h:1"}, Path()).code, 0);
  EXPECT_EQ(Zeltractl({"state"}, Path()).code, 0);
  EXPECT_EQ(Zeltractl({"agent", "-o", "json"}, Path()).code, 0);
  Outcome help = Zeltractl({"help"}, Path());
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("Zeltrane Core operator CLI\n\nUsage:\n  zeltractl [flags]\n"));
  Outcome comp = Zeltractl({"completion", "bash"}, Path());
  EXPECT_EQ(comp.code, 0);
  EXPECT_THAT(comp.out, HasSubstr("complete -o bashdefault -F _zeltractl_complete zeltractl"));
  Outcome c = Zeltractl({"__complete", "ex"}, Path());
  EXPECT_EQ(c.code, 0);
}

// An empty word is still a word and gets the unknown-command error, while an unknown flag has a
// message of its own.
TEST_F(ZeltractlTest, UnknownWordWithoutPlugin) {
  Outcome r = Zeltractl({"nosuch"}, Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown command \"nosuch\" for \"zeltractl\"\n");
  Outcome e = Zeltractl({""}, Path());
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.err, StartsWith("error: unknown command \"\" for \"zeltractl\""));
  Outcome f = Zeltractl({"--nope"}, Path());
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, "error: unknown flag: --nope\n");
}

// The version is printed without loading the configuration: missing.yaml does no harm here, though
// it makes a bare run fail in BareRunConfigErrors.
TEST_F(ZeltractlTest, Version) {
  auto info = zeltra::version::Get();
  std::string want = "zeltractl " + info.Version + "\ncommit: " + info.GitCommit + "\nbuilt:  " + info.BuildDate + "\n";
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = Zeltractl({flag, "--config", "missing.yaml"}, Path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ZeltractlTest, BareRunLogsStartingAndStopped) {
  Outcome r = Zeltractl({"--config", std::string(ZELTRA_SOURCE_DIR) + "/examples/server.yaml"}, Path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto info = zeltra::version::Get();
  std::string ts = "\"time\":\"[0-9T:.+Z-]+\"";
  EXPECT_THAT(r.out, MatchesRegex("\\{" + ts + ",\"level\":\"INFO\",\"msg\":\"starting\",\"binary\":\"zeltractl\","
                                  "\"version\":\"" + info.Version + "\",\"commit\":\"" + info.GitCommit +
                                  "\",\"mode\":\"development\",\"correlation_id\":\"[0-9a-f]{32}\"\\}\n"
                                  "\\{" + ts + ",\"level\":\"INFO\",\"msg\":\"stopped\",\"binary\":\"zeltractl\","
                                  "\"correlation_id\":\"[0-9a-f]{32}\"\\}\n"));
  // Both records carry one id; another run, another id.
  auto id = [](const std::string& s, size_t from = 0) { return s.substr(s.find("correlation_id", from) + 17, 32); };
  // The id starts 17 characters after the key is found: 14 for correlation_id and 3 for the quote,
  // colon and quote. Searching from the first newline finds the second record's id.
  EXPECT_EQ(id(r.out), id(r.out, r.out.find('\n')));
  Outcome again = Zeltractl({}, Path());
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(id(r.out), id(again.out));
}

TEST_F(ZeltractlTest, BareRunFormatsAndLevelsFromEnvironment) {
  Outcome text = Zeltractl({}, Path(), {"ZELTRA_LOGGING_FORMAT=text"});
  ASSERT_EQ(text.code, 0);
  EXPECT_THAT(text.out, MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z level=INFO "
                                     "msg=starting binary=zeltractl .*\n.* msg=stopped binary=zeltractl "
                                     "correlation_id=[0-9a-f]{32}\n"));
  // Both records are INFO, so a threshold of warn leaves the output empty while the run still
  // succeeds.
  Outcome warn = Zeltractl({}, Path(), {"ZELTRA_LOGGING_LEVEL=warn"});
  EXPECT_EQ(warn.code, 0);
  EXPECT_EQ(warn.out, "");
}

// Both errors come before the "starting" record would be logged. The first run is placed in the
// temporary directory, so the relative name can't match a file elsewhere.
TEST_F(ZeltractlTest, BareRunConfigErrors) {
  Outcome missing = Zeltractl({"--config", "missing.yaml"}, Path(), {}, dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "") << "nothing is logged";
  EXPECT_EQ(missing.err, "error: config: load yaml \"missing.yaml\": open missing.yaml: no such file or directory\n");
  // Port 0 is just below the lowest value allowed, 1.
  std::string bad = dir.WriteFile("bad.yaml", "server:\n  grpcport: 0\n");
  Outcome invalid = Zeltractl({"--config", bad}, Path());
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err, "error: config: validate: server: grpcport: 0 out of range [1,65535]\n");
}

// The launcher must stay free of the RPC stack: loading it is what a
// plug-in run must not pay for. The core, which has the groups, links the
// RPC stack from its static archives (no program loads it as shared
// libraries: internal/cli/startup_test.cpp), and needs the shared C++
// runtime the launcher carries inside: that shows the check reads the real
// list.
TEST(ZeltractlLauncherTest, LinksNoRpcLibraries) {
  // rfind with position 0 can match only at the start, so this is a prefix test: libgrpc++.so
  // counts. No prefix in the list begins another, so a library is added at most once.
  auto rpc = [](const std::vector<std::string>& libs) {
    std::vector<std::string> found;
    for (const auto& l : libs)
      for (const char* p : {"libgrpc", "libgpr", "libprotobuf", "libabsl", "libupb"})
        if (l.rfind(p, 0) == 0) found.push_back(l);
    return found;
  };
  std::vector<std::string> launcher = NeededLibraries(kBinary);
#ifdef ZELTRA_SANITIZED_BUILD
  // A sanitized build is linked dynamically, so here the launcher's list must hold libc instead of
  // being empty.
  EXPECT_THAT(launcher, ::testing::Contains(StartsWith("libc.so")));
#else
  // Linked whole (a static PIE): it needs no shared library, not even libc.
  EXPECT_THAT(launcher, ::testing::IsEmpty());
#endif
  EXPECT_THAT(rpc(launcher), ::testing::IsEmpty());
  std::string core = zeltra::testsupport::ProgramPath(zeltra::cli::zeltractl::kCoreProgram);
  std::vector<std::string> core_libs = NeededLibraries(core);
  EXPECT_THAT(core_libs, ::testing::Contains(StartsWith("libstdc++")));
  EXPECT_THAT(launcher, ::testing::Not(::testing::Contains(StartsWith("libstdc++"))));
  EXPECT_THAT(rpc(core_libs), ::testing::IsEmpty());
}

// The launcher knows the built-in words only from the shared table; the
// full tree's direct commands must be exactly those, names and aliases.
TEST(ZeltractlLauncherTest, BuiltinTableMatchesCommandTree) {
  auto root = zeltra::cli::zeltractl::NewCommand();
  auto skeleton = zeltra::cli::BuiltinSkeleton("zeltractl");
  // Flattens each command to one string, such as "x:Y,a,b" for name x, description Y and aliases a
  // and b. The comparison below therefore also catches a changed description or a different order.
  auto words = [](zeltra::command::Command& r) {
    std::vector<std::string> w;
    for (auto* c : r.Commands()) {
      std::string entry = c->Name() + ":" + c->short_desc;
      for (const auto& a : c->aliases) entry += "," + a;
      w.push_back(entry);
    }
    return w;
  };
  // ElementsAre fixes the count and the order, so the equality below can't pass on two empty
  // lists.
  EXPECT_THAT(words(*root), ::testing::ElementsAre(StartsWith("exec:"), StartsWith("state:"), StartsWith("agent:")));
  EXPECT_EQ(words(*root), words(*skeleton));
}

// The prefix is "zeltra-" with its dash, so the word ctl-core leads to zeltra-ctl-core, while the
// core is zeltractl-core.
TEST_F(ZeltractlTest, CoreIsNeverAPlugin) {
  std::string bin = zeltra::testsupport::ProgramDir();
  ASSERT_TRUE(std::filesystem::exists(bin + "/" + zeltra::cli::zeltractl::kCoreProgram));
  // A PATH holding the build's programs: zeltractl's own words still reach
  // the tree, and no plug-in name leads to the core.
  Outcome r = Zeltractl({"ctl-core"}, bin + ":" + Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown command \"ctl-core\" for \"zeltractl\"\n");
  // Discovery runs inside the test process, so PATH is set for this process and not for a child.
  zeltra::testsupport::ScopedEnv env;
  env.Set("PATH", bin);
  zeltra::plugin::Discovery d("zeltra-");
  for (const auto& p : d.Discover())
    EXPECT_NE(std::filesystem::path(p.Path).filename(), zeltra::cli::zeltractl::kCoreProgram) << p.Name;
}

// The launcher alone still runs plug-ins; for anything else it becomes the
// program beside it, with the arguments, input and environment unchanged,
// and says so plainly when that program is missing.
TEST_F(ZeltractlTest, LauncherHandsOverToCoreBesideIt) {
  // The launcher is copied alone into a new directory. A run that still reached the build's core
  // would show that it isn't looking beside itself.
  std::string launcher = dir.MakeDir("inst") + "/zeltractl";
  std::filesystem::copy_file(kBinary, launcher);
  Plugin("hello", "echo \"hello $*\"\n");
  Outcome plug = Program(launcher, {"hello", "a b", "--config"}, Path());
  EXPECT_EQ(plug.code, 0);
  EXPECT_EQ(plug.out, "hello a b --config\n");

  // A built-in, a flag, no arguments and an unknown word all need the core; even the
  // unknown-command error comes from there.
  for (std::vector<std::string> args : {std::vector<std::string>{"exec", "list"}, {"--version"}, {}, {"nosuch"}}) {
    Outcome missing = Program(launcher, args, Path());
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: cannot run " + dir.Join("inst/zeltractl-core") +
                               ": No such file or directory\n");
  }

  dir.WriteFile("inst/zeltractl-core",
                "#!/bin/sh\nprintf 'args:'; printf ' [%s]' \"$@\"; echo; echo \"env:$ZELTRA_PROBE\"; cat\n", 0755);
  Outcome core = Program(launcher, {"exec", "a b", "--config", "c.yaml", ""}, Path(), {"ZELTRA_PROBE=kept"}, "",
                         "from stdin\n");
  EXPECT_EQ(core.code, 0) << core.err;
  EXPECT_EQ(core.out, "args: [exec] [a b] [--config] [c.yaml] []\nenv:kept\nfrom stdin\n");
  EXPECT_EQ(core.err, "");
}

}  // namespace
