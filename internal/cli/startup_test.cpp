// What the suite's programs load when they start: every shared library a
// program is linked against is loaded, relocated and initialised at each
// start, also for `--version`. The heavy ones are linked from their static
// archives (gRPC, protobuf, abseil, RE2, SQLite, libyaml, OpenSSL) or
// opened when first needed (libcurl, libgit2); see cmake/Dependencies.cmake
// and pkg/dynlib.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

TEST(ProgramStart, LoadsNoHeavySharedLibrary) {
  // Libraries no program loads at its start.
  const std::vector<std::string> never = {"libgrpc", "libgpr",  "libprotobuf.", "libabsl_",    "libre2.",  "libcares.",
                                          "libupb.", "libcurl", "libgit2.",     "libsqlite3.", "libyaml-", "libexpat."};
  // The shared OpenSSL only where another shared library of the program
  // needs it anyway (libnats, libpq).
  const std::set<std::string> shared_openssl = {"zeltra-files", "zeltra-migrate"};
  std::vector<std::string> programs = Programs();
  ASSERT_GE(programs.size(), 3u) << "no programs in " << testsupport::ProgramDir();
  for (const std::string& p : programs) {
    std::string err;
    std::vector<std::string> libs = LoadedLibraries(p, &err);
    ASSERT_TRUE(err.empty()) << p << ": " << err;
    ASSERT_FALSE(libs.empty()) << p << ": the loader listed nothing";
    for (const std::string& lib : libs) {
      for (const std::string& heavy : never) EXPECT_FALSE(StartsWith(lib, heavy)) << p << " loads " << lib;
      if (!shared_openssl.count(p)) {
        EXPECT_FALSE(StartsWith(lib, "libssl.") || StartsWith(lib, "libcrypto.")) << p << " loads " << lib;
      }
    }
  }
}

}  // namespace
}  // namespace zeltra::cli
