/*
 * Builds the script values through which Starlark code reaches the host: one built-in per
 * operation, grouped into Namespace values. A built-in unpacks and checks its arguments first, so
 * a bad argument ends the call before the invoker hears of it. The host operation then runs inside
 * Guard, and its result leaves the lambda through a captured local that is turned into a script
 * value. BuildStringDict picks the built-ins by the dynamic type of each capability object. The
 * built-ins hold shared pointers to the capability and the invoker, which therefore live as long
 * as they do.
 */
#include "modules/sdk/starlark/sdk.h"

#include <optional>

#include "pkg/module/capability/objects.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::modules::sdk::starlark {

namespace cap = ::zeltra::module::capability;
namespace rt = ::zeltra::module::runtime::starlark;

// Leaves out untouched when the name is unknown. The false result is what a script sees as a
// missing field or method.
bool Namespace::Attr(std::string_view name, sl::Value* out) const {
  auto it = methods_.find(std::string(name));
  if (it == methods_.end()) return false;
  *out = it->second;
  return true;
}

// The map is sorted by name, which gives the ascending order; call_ has no name and is not listed.
std::vector<std::string> Namespace::AttrNames() const {
  std::vector<std::string> names;
  for (const auto& [name, fn] : methods_) names.push_back(name);
  return names;
}

// Reports every script value this object holds, so call_ counts along with the methods.
void Namespace::ForEachValue(const std::function<void(const sl::Value&)>& fn) const {
  for (const auto& [name, v] : methods_) fn(v);
  if (!call_.IsNone()) fn(call_);
}

// Copies the borrowed argument arrays into the vectors that sl::Call takes, keeping the order of
// both kinds. It needs call_ to be set; CallableHost is false while it is None.
zeltra::Result<sl::Value> Namespace::CallHost(sl::Thread& th, const sl::Args& args) {
  std::vector<sl::Value> pos(args.pos, args.pos + args.npos);
  std::vector<std::pair<std::string, sl::Value>> kw;
  for (size_t i = 0; i < args.nkw; ++i) kw.emplace_back(std::string(args.kw[i].first.StringView()), args.kw[i].second);
  return sl::Call(th, call_, pos, kw);
}

// Builds a new object, so this namespace keeps its own call_. The copy has the same type name,
// printed form and functions, and fn replaces a call_ set earlier.
sl::Value Namespace::WithCall(sl::Value fn) const {
  auto* ns = new Namespace(type_, shown_, methods_, fn);
  return sl::Value(ns);
}

sl::Value NewCapabilityNamespace(const std::string& name, std::map<std::string, sl::Value> methods) {
  auto* ns = new Namespace("capability." + name, Sprintf("<capability %q>", name), std::move(methods));
  return sl::Value(ns);
}

namespace {

using Invoker = std::shared_ptr<const cap::Invoker>;

// fn and param serve only to name the culprit in the error. The text is copied, so the result does
// not depend on v staying alive.
Result<std::string> Str(std::string_view fn, std::string_view param, const sl::Value& v) {
  ZELTRA_TRY(sl::CheckArgType(fn, param, v, "string"));
  return std::string(v.StringView());
}

// A dict with string keys in the order given.
sl::Value Dict(std::vector<std::pair<std::string, sl::Value>> items) {
  sl::Value d = sl::MakeDict();
  // The result can be dropped because the keys are made here as strings, which are hashable. A
  // repeated key would keep its last value.
  for (auto& [k, v] : items) (void)sl::DictSet(d, sl::MakeString(k), v);
  return d;
}

// Runs one capability operation through the invoker, under the background
// context.
Error Guard(const Invoker& inv, std::string_view capability, std::string_view operation,
            const std::function<Error()>& op) {
  // The context that the invoker passes on is dropped, so an operation that needs one makes its
  // own background context. The error returned is either the invoker's own, such as a refusal, or
  // the one from op.
  return inv->Invoke(context::Context(), capability, operation, [&](const context::Context&) { return op(); });
}

std::map<std::string, sl::Value> KVMethods(std::shared_ptr<cap::KV> kv, Invoker inv) {
  std::map<std::string, sl::Value> m;
  m["get"] = sl::NewBuiltin("get", [kv, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("get", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("get", "key", key));
    // The flag in second tells a missing key from a stored empty string: the first gives None, the
    // second "".
    std::pair<std::string, bool> got;
    ZELTRA_TRY(Guard(inv, "kv", "get", [&] {
      got = kv->Get(k);
      return Error();
    }));
    if (!got.second) return sl::Value();
    return sl::MakeString(std::move(got.first));
  });
  m["set"] = sl::NewBuiltin("set", [kv, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key, value;
    ZELTRA_TRY(sl::UnpackArgs("set", args, {"key", "value"}, {&key, &value}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("set", "key", key));
    ZELTRA_ASSIGN_OR_RETURN(std::string v, Str("set", "value", value));
    ZELTRA_TRY(Guard(inv, "kv", "set", [&] { return kv->Set(k, v); }));
    return sl::Value();
  });
  m["delete"] = sl::NewBuiltin("delete", [kv, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("delete", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("delete", "key", key));
    // Delete's outcome is not looked at, so an error here can come only from the invoker.
    ZELTRA_TRY(Guard(inv, "kv", "delete", [&] {
      kv->Delete(k);
      return Error();
    }));
    return sl::Value();
  });
  return m;
}

std::map<std::string, sl::Value> LogMethods(std::shared_ptr<cap::Log> log, Invoker inv) {
  std::map<std::string, sl::Value> m;
  // One body serves four functions. The level is at once the function name, the operation given to
  // the invoker and the level of the log line. It is a std::string captured by value because the
  // built-ins outlive the loop.
  for (std::string level : {"debug", "info", "warn", "error"}) {
    m[level] = sl::NewBuiltin(level, [log, inv, level](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
      // The message is the first positional argument; every keyword
      // argument is a field, in its printed form.
      std::string msg;
      // Without a positional argument the message stays empty. A keyword called msg is a field
      // like the others: log.info(msg = 'x') logs an empty message with the field msg="x".
      if (args.npos > 0) {
        ZELTRA_ASSIGN_OR_RETURN(msg, Str(level, "msg", args.pos[0]));
      }
      std::map<std::string, std::string> fields;
      // Repr keeps the quotes of strings, so pct = 93 is stored as 93 but who = 'me' as "me" with
      // its quotes.
      for (size_t i = 0; i < args.nkw; ++i)
        fields[std::string(args.kw[i].first.StringView())] = args.kw[i].second.Repr();
      ZELTRA_TRY(Guard(inv, "log", level, [&] { return log->Emit(level, msg, fields); }));
      return sl::Value();
    });
  }
  return m;
}

std::map<std::string, sl::Value> ExecMethods(std::shared_ptr<cap::Exec> exec, Invoker inv) {
  std::map<std::string, sl::Value> m;
  m["run"] = sl::NewBuiltin("run", [exec, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value cmd, list;
    // The question mark makes args optional; list stays None when the script leaves it out, and
    // argv is then empty.
    ZELTRA_TRY(sl::UnpackArgs("run", args, {"cmd", "args?"}, {&cmd, &list}));
    ZELTRA_ASSIGN_OR_RETURN(std::string name, Str("run", "cmd", cmd));
    std::vector<std::string> argv;
    if (!list.IsNone()) {
      ZELTRA_TRY(sl::CheckArgType("run", "args", list, "list"));
      std::vector<sl::Value> items = sl::SequenceItems(list);
      for (size_t i = 0; i < items.size(); ++i) {
        // One element of the wrong type ends the call before the program runs. The index counts
        // from 0, so ['-l', 1] is reported as args[1].
        if (!items[i].IsString()) return Errorf("exec args[%d] is not a string", i);
        argv.emplace_back(items[i].StringView());
      }
    }
    cap::ExecResult r;
    ZELTRA_TRY(Guard(inv, "exec", "run", [&] {
      // Returning r.Err from inside the guarded operation lets the invoker see a failed run as a
      // failure. The script then gets the error alone, without the captured output.
      r = exec->Run(context::Context(), name, argv);
      return r.Err;
    }));
    return Dict({{"stdout", sl::MakeString(std::move(r.Stdout))}, {"stderr", sl::MakeString(std::move(r.Stderr))}});
  });
  return m;
}

sl::Value FSRead(std::shared_ptr<cap::FSRead> fs, Invoker inv) {
  return sl::NewBuiltin("read", [fs, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path;
    ZELTRA_TRY(sl::UnpackArgs("read", args, {"path"}, {&path}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("read", "path", path));
    std::string data;
    ZELTRA_TRY(Guard(inv, "fs.read", "read", [&] {
      auto r = fs->Read(p);
      if (!r.ok()) return r.error();
      // r ends with the lambda, so the content is moved into data, which the code after Guard can
      // still reach.
      data = std::move(*r);
      return Error();
    }));
    return sl::MakeString(std::move(data));
  });
}

sl::Value FSWrite(std::shared_ptr<cap::FSWrite> fs, Invoker inv) {
  return sl::NewBuiltin("write", [fs, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path, data;
    ZELTRA_TRY(sl::UnpackArgs("write", args, {"path", "data"}, {&path, &data}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("write", "path", path));
    ZELTRA_ASSIGN_OR_RETURN(std::string d, Str("write", "data", data));
    // The leading zero makes the mode octal: the owner may read and write, others only read.
    ZELTRA_TRY(Guard(inv, "fs.write", "write", [&] { return fs->Write(p, d, 0644); }));
    return sl::Value();
  });
}

sl::Value HTTPCall(const std::string& capability, std::shared_ptr<cap::HTTPCap> http, Invoker inv) {
  // Every name but "http.get" counts as post, so callers must pass one of the two exact names, as
  // BuildStringDict does.
  std::string op = capability == "http.get" ? "get" : "post";
  return sl::NewBuiltin(op, [http, inv, capability, op](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value url, body;
    ZELTRA_TRY(sl::UnpackArgs(op, args, {"url", "body?"}, {&url, &body}));
    ZELTRA_ASSIGN_OR_RETURN(std::string u, Str(op, "url", url));
    // Keeps a body that was not given (None) apart from an empty string, which is passed on as a
    // body.
    std::optional<std::string> payload;
    if (!body.IsNone()) {
      ZELTRA_ASSIGN_OR_RETURN(payload, Str(op, "body", body));
    }
    cap::HTTPCap::Response resp;
    ZELTRA_TRY(Guard(inv, capability, op, [&] {
      auto r = http->Call(context::Context(), u, payload);
      if (!r.ok()) return r.error();
      resp = std::move(*r);
      return Error();
    }));
    return Dict({{"status", sl::Value::Int(resp.Status)}, {"body", sl::MakeString(std::move(resp.Body))}});
  });
}

sl::Value SecretsRead(std::shared_ptr<cap::SecretsRead> s, Invoker inv) {
  return sl::NewBuiltin("read", [s, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path;
    ZELTRA_TRY(sl::UnpackArgs("read", args, {"path"}, {&path}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("read", "path", path));
    value::Map secret;
    ZELTRA_TRY(Guard(inv, "secrets.read", "read", [&] {
      auto r = s->Get(context::Context(), p);
      if (!r.ok()) return r.error();
      secret = std::move(*r);
      return Error();
    }));
    return rt::ToValue(value::Value(std::move(secret)));
  });
}

sl::Value SecretsWrite(std::shared_ptr<cap::SecretsWrite> s, Invoker inv) {
  return sl::NewBuiltin("write", [s, inv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path, data;
    ZELTRA_TRY(sl::UnpackArgs("write", args, {"path", "data"}, {&path, &data}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("write", "path", path));
    // The conversion runs ahead of Guard, so data that cannot be converted ends the call without
    // reaching the invoker. The map check must come before as_map is used below.
    ZELTRA_ASSIGN_OR_RETURN(value::Value host, rt::FromValue(data));
    if (!host.is_map()) return Error::New("secrets.write: data must be a dict");
    ZELTRA_TRY(Guard(inv, "secrets.write", "write", [&] { return s->Set(context::Context(), p, host.as_map()); }));
    return sl::Value();
  });
}

}  // namespace

// The first cast that fits decides the namespace. The parts of fs, http and secrets are gathered
// first because several objects fill one namespace. One unknown object fails the whole build, and
// no partial dictionary is returned.
Result<sl::StringDict> BuildStringDict(const cap::Capabilities& caps, std::shared_ptr<const cap::Invoker> invoker) {
  if (!invoker) return Error::New("starlarksdk: nil invoker");
  sl::StringDict d;
  std::map<std::string, sl::Value> fs, http, secrets;
  // Capability names in ascending order.
  for (const auto& [name, obj] : caps) {
    // Casting a null pointer gives null, so a null object falls through all the branches and is
    // reported as "nil".
    if (auto kv = std::dynamic_pointer_cast<cap::KV>(obj)) {
      d["kv"] = NewCapabilityNamespace("kv", KVMethods(kv, invoker));
    } else if (auto log = std::dynamic_pointer_cast<cap::Log>(obj)) {
      d["log"] = NewCapabilityNamespace("log", LogMethods(log, invoker));
    } else if (auto exec = std::dynamic_pointer_cast<cap::Exec>(obj)) {
      d["exec"] = NewCapabilityNamespace("exec", ExecMethods(exec, invoker));
    } else if (auto r = std::dynamic_pointer_cast<cap::FSRead>(obj)) {
      fs["read"] = FSRead(r, invoker);
    } else if (auto w = std::dynamic_pointer_cast<cap::FSWrite>(obj)) {
      fs["write"] = FSWrite(w, invoker);
    } else if (auto h = std::dynamic_pointer_cast<cap::HTTPCap>(obj)) {
      // Both HTTP capabilities share one class, so here the name, not the type, tells get from
      // post.
      http[name == "http.get" ? "get" : "post"] = HTTPCall(name == "http.get" ? "http.get" : "http.post", h, invoker);
    } else if (auto sr = std::dynamic_pointer_cast<cap::SecretsRead>(obj)) {
      secrets["read"] = SecretsRead(sr, invoker);
    } else if (auto sw = std::dynamic_pointer_cast<cap::SecretsWrite>(obj)) {
      secrets["write"] = SecretsWrite(sw, invoker);
    } else {
      return Errorf("starlarksdk: unknown capability %q (%s)", name,
                    obj ? std::string(obj->TypeName()) : std::string("nil"));
    }
  }
  // A group without members adds no name at all, so a script that uses it fails on an undefined
  // name instead of finding an empty namespace.
  if (!fs.empty()) d["fs"] = NewCapabilityNamespace("fs", std::move(fs));
  if (!http.empty()) d["http"] = NewCapabilityNamespace("http", std::move(http));
  if (!secrets.empty()) d["secrets"] = NewCapabilityNamespace("secrets", std::move(secrets));
  return d;
}

}  // namespace zeltra::modules::sdk::starlark
