// The machine a module runs on, as `zeltra-module run` gives it to the
// module: the real file system, HTTP, child processes and the program's
// logger; and the loader assembled over them.
#pragma once

#include <memory>
#include <optional>

#include "internal/logging/logging.h"
#include "pkg/module/capability/hosts.h"
#include "pkg/module/loader/loader.h"

namespace zeltra::module {

// The most a command a module runs may write to each of its standard
// output and standard error; more fails the call.
inline constexpr size_t kMaxCommandOutput = size_t(64) << 20;

// FS: the real file system (links never followed once a path is checked);
// HTTP: the suite's client (the capability checks every redirect hop
// itself); Exec: child processes without a shell, standard input empty,
// outputs captured apart, killed when the call's context ends, with only
// the environment variables the capability names (PATH, LANG and those its
// manifest lists), never the rest of the program's environment; no secret
// store; Logger: records to `logger` ("debug", "warn" or "warning",
// "error", anything else info).
capability::Hosts LocalHosts(const logging::Logger& logger);

// The loader of `zeltra-module run`: the Starlark runtime (100,000,000
// steps a call, the manifest's time-out or none) with the flat built-ins,
// over LocalHosts. No policy hook, no cache of verified archives, no
// audit. Without a verifier every load that does not skip verification
// fails; without a logger records go to standard error as key=value text.
std::shared_ptr<loader::ModuleLoader> BuildLoader(loader::SignatureVerifier verifier,
                                                  std::optional<logging::Logger> logger = std::nullopt);

}  // namespace zeltra::module
