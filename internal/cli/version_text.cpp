// Kept apart from the root command so that plug-ins, which only need the
// version text, do not pull in the configuration loader.
#include "internal/cli/root.h"

namespace zeltra::cli {

std::string versionTemplate(std::string_view name, const version::Info& info) {
  return std::string(name) + " " + info.Version + "\ncommit: " + info.GitCommit + "\nbuilt:  " + info.BuildDate + "\n";
}

void AddVersion(command::Command& cmd) {
  version::Info info = version::Get();
  cmd.version = info.Version;
  cmd.version_template = versionTemplate(cmd.Name(), info);
}

}  // namespace zeltra::cli
