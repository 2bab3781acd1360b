// The command tree of zeltra-backup: create, list, verify and restore of
// backup artifacts at local paths or in S3, with optional age encryption.
// The only component it backs up and restores is "config": whole
// configuration files named on the command line.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/backup/restore.h"
#include "pkg/command/command.h"

namespace zeltra::cli::backup {

// Reads each path whole, in order: "backup: collect %q: %w". A file's
// name is the last element of its path.
struct FilesystemConfigCollector final : ::zeltra::backup::ConfigCollector {
  std::vector<std::string> Paths;
  Result<std::vector<::zeltra::backup::ConfigFile>> Collect(const context::Context& ctx) override;
};

// Writes each file as Dir/<last element of its name>, through a temporary
// file and a rename (a link at the target is replaced, never followed; an
// existing file keeps its permission bits, a new one gets 0600). Dir is
// made with its parents (0750). Every name is checked before Dir is made
// or a file written, by the strict rules of pkg/extractpolicy. Errors:
// "backup: FilesystemConfigRestore.Dir must not be empty", "backup:
// rejected config name %q from manifest" (for "", ".", "/" and ".."),
// "backup: rejected config name %q from manifest: same file as %q" (two
// names with one last element), "backup: mkdir %q: %w", "backup: write
// %q: %w", and the
// error of a cancelled `ctx`, looked at before each file. Files written
// before a failure stay, each one whole.
struct FilesystemConfigRestore final : ::zeltra::backup::ConfigRestore {
  std::string Dir;
  Error Restore(const context::Context& ctx, const std::vector<::zeltra::backup::ConfigFile>& files) override;
};

// "OK", the format version, taken_at without a fraction, the cluster name
// when there is one, the number of components, and a table of them with
// the first 12 characters of each digest.
void printManifestSummary(std::ostream& out, const ::zeltra::backup::Manifest& m);

// Looks up an environment variable; "" when unset.
using Getenv = std::function<std::string(const std::string& name)>;

// The root command; `getenv` defaults to the process environment.
std::unique_ptr<command::Command> NewBackupCommand(Getenv getenv = {});

}  // namespace zeltra::cli::backup
