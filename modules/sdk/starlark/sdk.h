// The namespaced built-ins a module's tests see: `kv`, `log`, `exec`,
// `fs`, `http` and `secrets`, with their functions as attributes
// (kv.get, fs.read, http.post ...). Every call goes through an Invoker,
// so each one is checked against the module's grants and audited.
//
//   kv       get(key) -> value or None, set(key, value), delete(key)
//   log      debug/info/warn/error(msg, **fields)
//   exec     run(cmd, args?) -> {"stdout": ..., "stderr": ...}
//   fs       read(path) -> content, write(path, data)  (mode 0644)
//   http     get(url, body?) / post(url, body?) -> {"status": ..., "body": ...}
//   secrets  read(path) -> dict, write(path, data)
//
// Host calls run under the background context: a test's time-out does not
// cut them short.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/module/capability/capability.h"
#include "pkg/starlark/starlark.h"

namespace zeltra::modules::sdk::starlark {

namespace sl = ::zeltra::starlark;

// A namespace of built-ins as a script value: type "<prefix><name>",
// printed "<capability \"kv\">" style by its owner, always true, never
// hashable ("unhashable: <type>"), attributes listed in ascending order.
class Namespace final : public sl::HostValue {
 public:
  // `type` is the script type name; `shown` how it prints. With `call`,
  // calling the namespace calls that function.
  Namespace(std::string type, std::string shown, std::map<std::string, sl::Value> methods)
      : type_(std::move(type)), shown_(std::move(shown)), methods_(std::move(methods)) {}
  Namespace(std::string type, std::string shown, std::map<std::string, sl::Value> methods, const sl::Value& call)
      : type_(std::move(type)), shown_(std::move(shown)), methods_(std::move(methods)), call_(call) {}
  std::string Type() const override { return type_; }
  std::string String() const override { return shown_; }
  bool Hash(uint64_t*, std::string* why) const override {
    *why = "unhashable: " + type_;
    return false;
  }
  bool Attr(std::string_view name, sl::Value* out) const override;
  std::vector<std::string> AttrNames() const override;
  void ForEachValue(const std::function<void(const sl::Value&)>& fn) const override;
  bool CallableHost() const override { return !call_.IsNone(); }
  zeltra::Result<sl::Value> CallHost(sl::Thread& th, const sl::Args& args) override;

  // The same namespace, called as `fn`.
  sl::Value WithCall(sl::Value fn) const;

 private:
  std::string type_;
  std::string shown_;
  std::map<std::string, sl::Value> methods_;
  sl::Value call_;
};

// The namespace value of a capability group: type "capability.<name>",
// printed as <capability "<name>">.
sl::Value NewCapabilityNamespace(const std::string& name, std::map<std::string, sl::Value> methods);

// The namespaces for the capability objects, every call through `invoker`.
// Errors: "starlarksdk: nil invoker"; "starlarksdk: unknown capability %q
// (<type>)".
Result<sl::StringDict> BuildStringDict(const module::capability::Capabilities& caps,
                                       std::shared_ptr<const module::capability::Invoker> invoker);

}  // namespace zeltra::modules::sdk::starlark
