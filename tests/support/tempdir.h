// Scratch space and environment overrides for tests. Everything a test
// creates lives under its own TempDir, which is removed when it goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed recursively (links
// are removed, never followed) on destruction. Aborts the test binary when
// it cannot be made, since nothing after that could run safely.
class TempDir {
 public:
  TempDir() : TempDir("zeltra-test") {}
  explicit TempDir(std::string_view prefix);
  // Under `base_dir` instead of $TMPDIR.
  TempDir(std::string_view prefix, std::string_view base_dir);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;
  // Writes a file (parents created), sets its mode exactly, returns its path.
  std::string WriteFile(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // Makes a directory (and parents), returns its path.
  std::string MakeDir(std::string_view rel, mode_t mode = 0755) const;
  // The file's content; "" when it cannot be read.
  std::string ReadFile(std::string_view rel) const;
  bool Exists(std::string_view rel) const;
  // Names in a directory (relative to this one), sorted, without . and ..
  std::vector<std::string> List(std::string_view rel = "") const;

 private:
  std::string path_;
};

// The content of the file at `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Removes a tree without following links. Returns false when something
// could not be removed.
bool RemoveAll(const std::string& path);

// Sets or unsets environment variables for a scope and restores the old
// values (or absence) on destruction, newest change undone first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zeltra::testsupport
