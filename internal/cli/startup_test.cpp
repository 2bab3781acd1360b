// What the suite's programs load when they start: every shared library a
// program is linked against is loaded, relocated and initialised at each
// start, also for `--version`. The heavy ones are linked from their static
// archives (gRPC, protobuf, abseil, RE2, SQLite, libyaml, OpenSSL) or
// opened when first needed (libcurl, libgit2, libpq, libnats, libarchive);
// see cmake/Dependencies.cmake and pkg/dynlib. The launcher zeltractl,
// which starts before every plug-in, is linked whole and loads nothing.
#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace zeltra::cli {
namespace {

// The programs of the build: bin/zeltra-*, zeltractl and zeltractl-core.
std::vector<std::string> Programs() {
  std::vector<std::string> out;
  DIR* d = ::opendir(testsupport::ProgramDir().c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("zeltra-", 0) == 0 || n == "zeltractl" || n == "zeltractl-core") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The file names of the shared libraries the dynamic loader maps for the
// program (it lists them and stops before the program runs).
std::vector<std::string> LoadedLibraries(const std::string& program, std::string* err) {
  auto r = testsupport::RunProgram(program, {}, {.env = {"LD_TRACE_LOADED_OBJECTS=1"}});
  if (r.code != 0) {
    *err = "exit " + std::to_string(r.code) + ": " + r.err;
    return {};
  }
  std::vector<std::string> libs;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    if (words >> name) libs.push_back(name.substr(name.rfind('/') + 1));
  }
  return libs;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

#ifdef ZELTRA_SANITIZED_BUILD
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Whether the 64-bit ELF program at `path` names a program interpreter (the
// dynamic loader), i.e. loads shared libraries at all. Sets *err when the
// file cannot be read as one.
bool HasInterpreter(const std::string& path, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    *err = path + ": not a 64-bit ELF file";
    return false;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) {
      *err = path + ": truncated program headers";
      return false;
    }
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

TEST(ProgramStart, LoadsNoHeavySharedLibrary) {
  // Libraries no program loads at its start: linked from their archives
  // (OpenSSL's symbols kept private) or opened on first use.
  const std::vector<std::string> never = {"libgrpc",   "libgpr",         "libprotobuf.", "libabsl_",   "libre2.",
                                          "libcares.", "libupb.",        "libcurl",      "libgit2.",   "libsqlite3.",
                                          "libyaml-",  "libexpat.",      "libpq.",       "libgssapi_", "libldap",
                                          "libnats.",  "libprotobuf-c.", "libssl.",      "libcrypto.", "libarchive.",
                                          "libxml2.",  "libicu"};
  std::vector<std::string> programs = Programs();
  ASSERT_GE(programs.size(), 3u) << "no programs in " << testsupport::ProgramDir();
  for (const std::string& p : programs) {
    std::string err;
    bool dynamic = HasInterpreter(testsupport::ProgramPath(p), &err);
    ASSERT_TRUE(err.empty()) << err;
    if (!dynamic) continue;  // loads no shared library at all
    std::vector<std::string> libs = LoadedLibraries(p, &err);
    ASSERT_TRUE(err.empty()) << p << ": " << err;
    ASSERT_FALSE(libs.empty()) << p << ": the loader listed nothing";
    for (const std::string& lib : libs) {
      for (const std::string& heavy : never) EXPECT_FALSE(StartsWith(lib, heavy)) << p << " loads " << lib;
    }
  }
}

TEST(ProgramStart, LauncherLoadsNothing) {
  // zeltractl starts before every plug-in and again before the full command
  // tree: it has no dynamic loader to run, while that tree (zeltractl-core)
  // and a plug-in do, so the check below tells the two kinds apart.
  const struct {
    std::string program;
    bool dynamic;
  } cases[] = {{"zeltractl", kSanitizedBuild}, {"zeltractl-core", true}, {"zeltra-runbook", true}};
  for (const auto& c : cases) {
    std::string err;
    bool dynamic = HasInterpreter(testsupport::ProgramPath(c.program), &err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_EQ(dynamic, c.dynamic) << c.program;
  }
  // Linked whole, it still runs as the launcher: it finds a plug-in.
  auto r = testsupport::RunProgram("zeltractl", {"runbook", "--version"}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(StartsWith(r.out, "zeltra-runbook ")) << r.out;
}

}  // namespace
}  // namespace zeltra::cli
