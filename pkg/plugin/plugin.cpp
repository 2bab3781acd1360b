#include "pkg/plugin/plugin.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::plugin {

const std::vector<std::string_view> kReservedWords = {"help", "completion", "__complete", "__completeNoDesc"};

namespace {

// Splits PATH into its pieces in order; an empty or unset PATH has none.
std::vector<std::string> PathPieces() {
  std::vector<std::string> out;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (path.empty()) return out;
  for (std::string_view piece : strutil::Split(path, ":")) out.emplace_back(piece);
  return out;
}

// True when the directory could be listed: a scan skips one that cannot,
// so a probe must not find anything in it either (a directory that may be
// searched but not read, for someone other than root).
bool Listable(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool isExecutable(mode_t mode) { return !S_ISDIR(mode) && (mode & 0111) != 0; }

bool isRegistered(command::Command& root, std::string_view word) {
  for (command::Command* c : root.Commands()) {
    if (c->Name() == word || c->HasAlias(word)) return true;
  }
  return false;
}

std::unique_ptr<Discovery> New(std::string prefix) { return std::make_unique<Discovery>(std::move(prefix)); }

std::vector<Plugin> Discovery::Discover() {
  std::lock_guard lock(mu_);
  if (cached_) return plugins_;
  std::map<std::string, Plugin, std::less<>> found;
  std::set<std::pair<dev_t, ino_t>> seen_dirs;
  for (const std::string& dir : PathPieces()) {
    if (dir.empty()) continue;
    // A directory that appears twice (/bin linked to /usr/bin) is read
    // once: its second reading could not win any name.
    struct stat dst;
    if (::stat(dir.c_str(), &dst) == 0 && !seen_dirs.insert({dst.st_dev, dst.st_ino}).second) continue;
    // Only the names with the prefix are kept, which keeps large
    // directories such as /usr/bin cheap; one that cannot be read is
    // skipped.
    auto entries = fsutil::ReadDir(dir, prefix_);
    if (!entries.ok()) continue;
    for (const fsutil::DirEntry& entry : *entries) {
      const std::string& name = entry.name;
      if (name.size() <= prefix_.size() || entry.IsDir()) continue;
      std::string full = dir + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (!isExecutable(st.st_mode)) continue;
      std::string word = name.substr(prefix_.size());
      if (found.count(word)) continue;
      found.emplace(word, Plugin{word, pathutil::Join({dir, name})});
    }
  }
  probed_.clear();
  plugins_.clear();
  for (const auto& [name, p] : found) plugins_.push_back(p);  // the map keeps byte order
  by_name_ = std::move(found);
  cached_ = true;
  return plugins_;
}

std::pair<Plugin, bool> Discovery::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  if (cached_) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return {Plugin{}, false};
    return {it->second, true};
  }
  auto memo = probed_.find(name);
  if (memo == probed_.end()) memo = probed_.emplace(std::string(name), Probe(name)).first;
  if (!memo->second) return {Plugin{}, false};
  return {*memo->second, true};
}

// Reading /usr/bin alone costs more than starting a plug-in, so a single
// name is settled by examining "<dir>/<prefix><name>" in each PATH
// directory in turn, with the scan's rules: the entry's own metadata
// (a link counts as itself), not a directory, an execute bit, the first
// such directory wins.
std::optional<Plugin> Discovery::Probe(std::string_view name) const {
  // A scan only ever sees plain names: "a/b" would reach into a
  // sub-directory, and a NUL would cut the name short.
  std::string file = prefix_ + std::string(name);
  if (name.empty() || file.find('/') != std::string::npos || file.find('\0') != std::string::npos)
    return std::nullopt;
  for (const std::string& dir : PathPieces()) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + file;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !isExecutable(st.st_mode)) continue;
    if (!Listable(dir)) continue;
    return Plugin{std::string(name), pathutil::Join({dir, file})};
  }
  return std::nullopt;
}

void Discovery::Refresh() {
  std::lock_guard lock(mu_);
  cached_ = false;
  plugins_.clear();
  by_name_.clear();
  probed_.clear();
}

Result<int> Executor::Execute(const context::Context& ctx, const Plugin& plugin, const std::vector<std::string>& args,
                              std::istream& in, std::ostream& out, std::ostream& err) {
  if (plugin.Path.empty()) return Error::New("plugin: not found");
  process::Command cmd;
  cmd.path = plugin.Path;
  cmd.args = args;
  cmd.argv0 = plugin.Path;
  cmd.wait_delay = std::chrono::seconds(3);
  // The process's own streams are handed to the child directly, so it can
  // talk to the terminal; other streams are fed and collected.
  bool own = &in == &std::cin && &out == &std::cout && &err == &std::cerr;
  if (own) {
    std::cout.flush();
    std::cerr.flush();
    cmd.output = process::Command::Inherit;
  } else {
    cmd.output = process::Command::Separate;
    if (&in != &std::cin) cmd.stdin_data = std::string(std::istreambuf_iterator<char>(in), {});
  }
  auto result = process::Run(ctx, cmd);
  if (!result.ok()) return result.error();
  const process::Outcome& o = *result;
  if (!own) {
    out << o.out;
    err << o.err;
  }
  if (o.signal != 0) return -1;
  return o.exit_code;
}

std::optional<Plugin> Select(command::Command& root, const std::vector<std::string>& args, Discovery& discovery) {
  if (args.empty() || args[0].empty()) return std::nullopt;
  const std::string& word = args[0];
  if (word[0] == '-') return std::nullopt;
  if (std::find(kReservedWords.begin(), kReservedWords.end(), word) != kReservedWords.end()) return std::nullopt;
  if (isRegistered(root, word)) return std::nullopt;
  auto [plugin, found] = discovery.Lookup(word);
  if (!found) return std::nullopt;
  return plugin;
}

DispatchResult Dispatch(const context::Context& ctx, command::Command& root, const std::vector<std::string>& args,
                        Discovery& discovery, PluginExecutor& executor, std::istream& in, std::ostream& out,
                        std::ostream& err) {
  std::optional<Plugin> plugin = Select(root, args, discovery);
  if (!plugin) return {};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Result<int> code = executor.Execute(ctx, *plugin, rest, in, out, err);
  if (!code.ok()) return {true, -1, code.error()};
  return {true, *code, {}};
}

}  // namespace zeltra::plugin
