// The flat built-ins of module code: plain functions such as fs_read and
// http_get, one set per capability the module holds. A module run calls
// the capability objects directly (no audit); a test run hands the same
// names to the module's code with every call audited. The ones that reach
// the network, a command or the secret store pass on the context of the
// running call, so a time-out or cancellation releases them.
//
//   kv            kv_get(key) -> (value, found), kv_set(key, value), kv_delete(key)
//   log           log(level, msg)
//   exec          exec_run(name, args?) -> (stdout, stderr)
//   fs.read       fs_read(path) -> content
//   fs.write      fs_write(path, data, perm? = 420)
//   http.get      http_get(url) -> (body, status)
//   http.post     http_post(url, body) -> (body, status)
//   secrets.read  secret_read(path) -> dict
//   secrets.write secret_write(path, data)
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/module/capability/capability.h"
#include "pkg/starlark/starlark.h"

namespace zeltra::module::runtime::starlark::capbuiltins {

// The predeclared names for the capability objects. Errors: "capbuiltins:
// unknown capability %q"; "capbuiltins: capability %q has unexpected
// backend type <type>".
Result<::zeltra::starlark::StringDict> Provider(const capability::Capabilities& caps);

// The same names with every call checked and recorded by `invoker`, as a
// test run gives them to the module's own code (the capability name and
// the verb of the call: kv_get is "kv" "get", log is "log" and its level,
// http_post is "http.post" "post").
Result<::zeltra::starlark::StringDict> AuditedProvider(const capability::Capabilities& caps,
                                                       std::shared_ptr<const capability::Invoker> invoker);

}  // namespace zeltra::module::runtime::starlark::capbuiltins
