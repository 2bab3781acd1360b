// The plug-in host: any first word that is not one of the program's own
// commands names a separate program, the prefix followed by that word, found
// on PATH and run in the caller's place with the remaining arguments. Its
// exit status is the caller's; nothing else passes between the two.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::plugin {

struct Plugin {
  std::string Name;  // the word an operator types: the file name less the prefix
  std::string Path;  // the PATH directory joined with the file name, cleaned
};

// Scans PATH once for executables whose names begin with the prefix and
// caches what it found. Safe to share between threads: one of them scans.
class Discovery {
 public:
  explicit Discovery(std::string prefix) : prefix_(std::move(prefix)) {}
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The plug-ins sorted by name; the first scan's result on later calls.
  std::vector<Plugin> Discover();
  // The plug-in for one name, by the same rules as Discover. Once Discover
  // has scanned, its result answers; before that only the one candidate
  // file per PATH directory is examined (no directory is listed), and the
  // answer is kept so that asking again gives the same plug-in.
  std::pair<Plugin, bool> Lookup(std::string_view name);
  // Drops the cache: the next Discover scans PATH again.
  void Refresh();

 private:
  std::optional<Plugin> Probe(std::string_view name) const;

  std::string prefix_;
  std::mutex mu_;
  bool cached_ = false;
  std::vector<Plugin> plugins_;
  std::map<std::string, Plugin, std::less<>> by_name_;
  // Lookup's answers made without a scan; empty once cached_ is set.
  std::map<std::string, std::optional<Plugin>, std::less<>> probed_;
};

std::unique_ptr<Discovery> New(std::string prefix);

// How Dispatch runs a plug-in: the exit code (-1 when a signal ended it),
// or an error when it could not be run.
class PluginExecutor {
 public:
  virtual ~PluginExecutor() = default;
  virtual Result<int> Execute(const context::Context& ctx, const Plugin& plugin, const std::vector<std::string>& args,
                              std::istream& in, std::ostream& out, std::ostream& err) = 0;
};

// Runs the plug-in as a child process: argv[0] is its path, the environment
// and working directory are inherited, streams that are this process's own
// are handed over as they are. Cancelling the context kills the child with
// SIGKILL; waiting after the end or the kill is bounded by 3 seconds.
class Executor final : public PluginExecutor {
 public:
  Result<int> Execute(const context::Context& ctx, const Plugin& plugin, const std::vector<std::string>& args,
                      std::istream& in, std::ostream& out, std::ostream& err) override;
};

// First words the command-line parser answers itself.
extern const std::vector<std::string_view> kReservedWords;

struct DispatchResult {
  bool handled = false;  // false: nothing ran, the caller's command tree goes on
  int exit_code = 0;     // -1 when a signal ended the plug-in or it could not be run
  Error err;             // why it could not be run
};

// The dispatch decision alone: the plug-in the arguments name, when the
// first argument is a non-empty word that does not begin with "-", is not
// reserved, names no command or alias of the root, and names a plug-in on
// PATH (tested in that order; PATH is read only when the first three hold).
// A program that hands everything else to another one decides with this
// before it sets up anything a plug-in run needs.
std::optional<Plugin> Select(command::Command& root, const std::vector<std::string>& args, Discovery& discovery);

// Runs a plug-in when the first argument is a non-empty word that does not
// begin with "-", is not reserved, names no command or alias of the root,
// and names a plug-in on PATH (tested in that order; PATH is read only when
// the first three hold).
DispatchResult Dispatch(const context::Context& ctx, command::Command& root, const std::vector<std::string>& args,
                        Discovery& discovery, PluginExecutor& executor, std::istream& in, std::ostream& out,
                        std::ostream& err);

// True when a direct sub-command of the root has the word as name or alias.
bool isRegistered(command::Command& root, std::string_view word);
// True for a mode that is not a directory and has an execute bit (0111).
bool isExecutable(mode_t mode);

}  // namespace zeltra::plugin
