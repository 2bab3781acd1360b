/*
 * Locates node on the search path and runs peer.mjs with it, giving back its standard output or an
 * error that includes its standard error.
 */
#include "pkg/age/age_testpeer.h"

#include "pkg/process/process.h"

namespace zeltra::age::testpeer {

std::optional<Peer> Peer::Find() {
  auto node = process::LookPath("node");
  if (!node.ok()) return std::nullopt;
  Peer p;
  p.node_ = *node;
  return p;
}

Result<std::string> Peer::Run(const std::vector<std::string>& args, const std::string& stdin_data) const {
  // The script is named by a relative path below, so it is found only from this directory.
  process::Command cmd{.path = node_, .dir = std::string(ZELTRA_SOURCE_DIR) + "/tests/npm/age",
                       .output = process::Command::Separate};
  cmd.args.push_back("peer.mjs");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_data = stdin_data;
  ZELTRA_ASSIGN_OR_RETURN(auto out, process::Run(context::Context::Background(), cmd));
  // A failure to run the command has already returned above; this handles an unsuccessful exit.
  if (!out.Success())
    return Error::New("node peer.mjs " + (args.empty() ? "" : args[0]) + ": " + out.err +
                      " (are the npm packages installed? scripts/setup.sh installs them)");
  return out.out;
}

}  // namespace zeltra::age::testpeer
