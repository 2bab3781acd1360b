/*
 * Turns a map of capability objects into the flat functions that module code calls. Bind picks a
 * binder by capability name, and the binder adds closures that share ownership of the capability
 * object to one dictionary. A closure first unpacks and checks its arguments, then runs the host
 * operation through its Guard, and last turns the outcome into a script value, so a call with bad
 * arguments fails before the operation or the invoker is reached. Provider and AuditedProvider
 * differ only in whether the Guard holds an invoker.
 */
#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"

#include "pkg/module/capability/objects.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::runtime::starlark::capbuiltins {

namespace cap = ::zeltra::module::capability;

namespace {

// Casts with dynamic_pointer_cast, so the result shares ownership with the map entry. A null
// object fails the cast like a wrong type does and is reported as "nil".
template <class T>
Result<std::shared_ptr<T>> Expect(const std::string& name, const std::shared_ptr<cap::Capability>& obj) {
  auto typed = std::dynamic_pointer_cast<T>(obj);
  if (!typed)
    return Errorf("capbuiltins: capability %q has unexpected backend type %s", name,
                  obj ? std::string(obj->TypeName()) : std::string("nil"));
  return typed;
}

// One string argument after the argument check.
Result<std::string> Str(std::string_view fn, std::string_view param, const sl::Value& v) {
  ZELTRA_TRY(sl::CheckArgType(fn, param, v, "string"));
  return std::string(v.StringView());
}

// A tuple lets a script unpack the result, as in `value, found = kv_get("k")`. FromValue later
// turns it into a list if main returns it.
sl::Value Pair(sl::Value a, sl::Value b) { return sl::MakeTuple({std::move(a), std::move(b)}); }

// Runs one operation, through the invoker when there is one.
struct Guard {
  // Null means the operation runs directly. Each built-in holds a copy of the guard, which keeps
  // the invoker alive as long as the built-in.
  std::shared_ptr<const cap::Invoker> inv;
  Error operator()(const context::Context& ctx, std::string_view capability, std::string_view operation,
                   const std::function<Error()>& op) const {
    if (!inv) return op();
    // The operation has already captured the context it needs, so the one passed in here is not
    // used. It also captures locals of the built-in by reference, so it must run before Invoke
    // returns.
    return inv->Invoke(ctx, capability, operation, [&](const context::Context&) { return op(); });
  }
};

// The three built-ins capture the same KV object, so a value stored by kv_set is what a later
// kv_get reads.
void BindKV(sl::StringDict& d, std::shared_ptr<cap::KV> kv, Guard guard) {
  d["kv_get"] = sl::NewBuiltin("kv_get", [kv, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("kv_get", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_get", "key", key));
    // Declared outside the lambda because the guard hands back only an Error; the result has to
    // leave through a captured variable. The other reading built-ins do the same.
    std::pair<std::string, bool> got;
    ZELTRA_TRY(guard(ContextFromThread(&th), "kv", "get", [&] {
      got = kv->Get(k);
      // Get reports no error of its own, so the empty Error here means success and only the
      // invoker can make this step fail.
      return Error();
    }));
    // A missing key is not an error: the script gets ("", False) and must look at the second
    // element to tell it from a stored empty string.
    return Pair(sl::MakeString(std::move(got.first)), sl::Value::Bool(got.second));
  });
  d["kv_set"] = sl::NewBuiltin("kv_set", [kv, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key, value;
    ZELTRA_TRY(sl::UnpackArgs("kv_set", args, {"key", "value"}, {&key, &value}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_set", "key", key));
    ZELTRA_ASSIGN_OR_RETURN(std::string v, Str("kv_set", "value", value));
    ZELTRA_TRY(guard(ContextFromThread(&th), "kv", "set", [&] { return kv->Set(k, v); }));
    return sl::Value();
  });
  d["kv_delete"] = sl::NewBuiltin("kv_delete", [kv, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("kv_delete", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_delete", "key", key));
    ZELTRA_TRY(guard(ContextFromThread(&th), "kv", "delete", [&] {
      kv->Delete(k);
      return Error();
    }));
    return sl::Value();
  });
}

void BindLog(sl::StringDict& d, std::shared_ptr<cap::Log> log, Guard guard) {
  d["log"] = sl::NewBuiltin("log", [log, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value level, msg;
    ZELTRA_TRY(sl::UnpackArgs("log", args, {"level", "msg"}, {&level, &msg}));
    ZELTRA_ASSIGN_OR_RETURN(std::string l, Str("log", "level", level));
    ZELTRA_ASSIGN_OR_RETURN(std::string m, Str("log", "msg", msg));
    // The level is checked here only for being a string. It goes to the invoker as the operation
    // name before Emit sees it, and an error from Emit fails the script's call.
    ZELTRA_TRY(guard(ContextFromThread(&th), "log", l, [&] { return log->Emit(l, m); }));
    return sl::Value();
  });
}

void BindExec(sl::StringDict& d, std::shared_ptr<cap::Exec> exec, Guard guard) {
  d["exec_run"] = sl::NewBuiltin("exec_run", [exec, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value name, list;
    // The "?" makes args optional. When it is left out, list stays None and argv stays empty, so
    // exec_run("ls") runs the command without arguments.
    ZELTRA_TRY(sl::UnpackArgs("exec_run", args, {"name", "args?"}, {&name, &list}));
    ZELTRA_ASSIGN_OR_RETURN(std::string n, Str("exec_run", "name", name));
    std::vector<std::string> argv;
    if (!list.IsNone()) {
      ZELTRA_TRY(sl::CheckArgType("exec_run", "args", list, "list"));
      std::vector<sl::Value> items = sl::SequenceItems(list);
      for (size_t i = 0; i < items.size(); ++i) {
        // Elements are counted from 0 and are not converted: ["-l", 1] fails with "element 1 is
        // not a string" and nothing is run.
        if (!items[i].IsString()) return Errorf("exec_run: args: %w", Errorf("element %d is not a string", i));
        argv.emplace_back(items[i].StringView());
      }
    }
    context::Context ctx = ContextFromThread(&th);
    cap::ExecResult r;
    ZELTRA_TRY(guard(ctx, "exec", "run", [&] {
      r = exec->Run(ctx, n, argv);
      // Returning the command's own error makes the whole call fail, so the script gets the output
      // pair only from a command that ended without one.
      return r.Err;
    }));
    return Pair(sl::MakeString(std::move(r.Stdout)), sl::MakeString(std::move(r.Stderr)));
  });
}

void BindFSRead(sl::StringDict& d, std::shared_ptr<cap::FSRead> fs, Guard guard) {
  d["fs_read"] = sl::NewBuiltin("fs_read", [fs, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path;
    ZELTRA_TRY(sl::UnpackArgs("fs_read", args, {"path"}, {&path}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("fs_read", "path", path));
    std::string data;
    ZELTRA_TRY(guard(ContextFromThread(&th), "fs.read", "read", [&] {
      auto r = fs->Read(p);
      if (!r.ok()) return r.error();
      data = std::move(*r);
      return Error();
    }));
    return sl::MakeString(std::move(data));
  });
}

void BindFSWrite(sl::StringDict& d, std::shared_ptr<cap::FSWrite> fs, Guard guard) {
  d["fs_write"] = sl::NewBuiltin("fs_write", [fs, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    // 420 is octal 0644: 6*64 + 4*8 + 4.
    sl::Value path, data, perm = sl::Value::Int(420);
    ZELTRA_TRY(sl::UnpackArgs("fs_write", args, {"path", "data", "perm?"}, {&path, &data, &perm}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("fs_write", "path", path));
    ZELTRA_ASSIGN_OR_RETURN(std::string content, Str("fs_write", "data", data));
    // An explicit perm=None counts as left out and gets the default again; without this it would
    // fail the int check below.
    if (perm.IsNone()) perm = sl::Value::Int(420);
    ZELTRA_TRY(sl::CheckArgType("fs_write", "perm", perm, "int"));
    // The upper bound is 4095, so the setuid, setgid and sticky bits are accepted as well. The
    // check has to come before the cast to uint32_t, which would turn -1 into 4294967295.
    if (perm.i() < 0 || perm.i() > 07777) return Errorf("fs_write: perm %d is not a file mode", perm.i());
    ZELTRA_TRY(guard(ContextFromThread(&th), "fs.write", "write",
                     [&] { return fs->Write(p, content, static_cast<uint32_t>(perm.i())); }));
    return sl::Value();
  });
}

// Serves both HTTP capabilities and is called once for each one held. The name decides the
// built-in's name, its parameters and what the invoker is told.
void BindHTTP(sl::StringDict& d, const std::string& name, std::shared_ptr<cap::HTTPCap> http, Guard guard) {
  bool post = name == "http.post";
  std::string fn = post ? "http_post" : "http_get";
  d[fn] = sl::NewBuiltin(fn, [http, post, fn, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value url, body;
    if (post) {
      ZELTRA_TRY(sl::UnpackArgs(fn, args, {"url", "body"}, {&url, &body}));
    } else {
      ZELTRA_TRY(sl::UnpackArgs(fn, args, {"url"}, {&url}));
    }
    ZELTRA_ASSIGN_OR_RETURN(std::string u, Str(fn, "url", url));
    // Stays empty for a GET, which is different from a POST with an empty body: http_post(url, "")
    // passes on an empty string.
    std::optional<std::string> payload;
    if (post) {
      ZELTRA_ASSIGN_OR_RETURN(payload, Str(fn, "body", body));
    }
    context::Context ctx = ContextFromThread(&th);
    cap::HTTPCap::Response resp;
    ZELTRA_TRY(guard(ctx, post ? "http.post" : "http.get", post ? "post" : "get", [&] {
      auto r = http->Call(ctx, u, payload);
      if (!r.ok()) return r.error();
      resp = std::move(*r);
      return Error();
    }));
    // The status is not judged here; the script gets it as a number and decides for itself what
    // counts as a failure.
    return Pair(sl::MakeString(std::move(resp.Body)), sl::Value::Int(resp.Status));
  });
}

void BindSecretsRead(sl::StringDict& d, std::shared_ptr<cap::SecretsRead> s, Guard guard) {
  d["secret_read"] =
      sl::NewBuiltin("secret_read", [s, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
        sl::Value path;
        ZELTRA_TRY(sl::UnpackArgs("secret_read", args, {"path"}, {&path}));
        ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("secret_read", "path", path));
        context::Context ctx = ContextFromThread(&th);
        value::Map secret;
        ZELTRA_TRY(guard(ctx, "secrets.read", "read", [&] {
          auto r = s->Get(ctx, p);
          if (!r.ok()) return r.error();
          secret = std::move(*r);
          return Error();
        }));
        // Conversion follows the guarded read, so it can still fail after the read went through,
        // for example on an unsigned number above INT64_MAX.
        return ToValue(value::Value(std::move(secret)));
      });
}

void BindSecretsWrite(sl::StringDict& d, std::shared_ptr<cap::SecretsWrite> s, Guard guard) {
  d["secret_write"] =
      sl::NewBuiltin("secret_write", [s, guard](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
        sl::Value path, data;
        ZELTRA_TRY(sl::UnpackArgs("secret_write", args, {"path", "data"}, {&path, &data}));
        ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("secret_write", "path", path));
        // Only a dict converts to a map, and as_map() below relies on that.
        ZELTRA_TRY(sl::CheckArgType("secret_write", "data", data, "dict"));
        // Converted before the guard, so a dict such as {1: "a"} fails on its key without reaching
        // the invoker or the secret store.
        auto host = FromValue(data);
        if (!host.ok()) return Errorf("secret_write: data: %w", host.error());
        context::Context ctx = ContextFromThread(&th);
        ZELTRA_TRY(guard(ctx, "secrets.write", "write", [&] { return s->Set(ctx, p, host->as_map()); }));
        return sl::Value();
      });
}

}  // namespace

namespace {

// Stops at the first entry it cannot bind and returns no partial dictionary. A capability that is
// not in the map leaves its names undefined, and an empty map gives an empty dictionary.
Result<sl::StringDict> Bind(const cap::Capabilities& caps, Guard guard) {
  sl::StringDict d;
  for (const auto& [name, obj] : caps) {
    if (name == "kv") {
      ZELTRA_ASSIGN_OR_RETURN(auto kv, Expect<cap::KV>(name, obj));
      BindKV(d, kv, guard);
    } else if (name == "log") {
      ZELTRA_ASSIGN_OR_RETURN(auto log, Expect<cap::Log>(name, obj));
      BindLog(d, log, guard);
    } else if (name == "exec") {
      ZELTRA_ASSIGN_OR_RETURN(auto exec, Expect<cap::Exec>(name, obj));
      BindExec(d, exec, guard);
    } else if (name == "fs.read") {
      ZELTRA_ASSIGN_OR_RETURN(auto fs, Expect<cap::FSRead>(name, obj));
      BindFSRead(d, fs, guard);
    } else if (name == "fs.write") {
      ZELTRA_ASSIGN_OR_RETURN(auto fs, Expect<cap::FSWrite>(name, obj));
      BindFSWrite(d, fs, guard);
    } else if (name == "http.get" || name == "http.post") {
      // Both names share one backend type, so the cast cannot tell them apart and BindHTTP needs
      // the name too.
      ZELTRA_ASSIGN_OR_RETURN(auto http, Expect<cap::HTTPCap>(name, obj));
      BindHTTP(d, name, http, guard);
    } else if (name == "secrets.read") {
      ZELTRA_ASSIGN_OR_RETURN(auto s, Expect<cap::SecretsRead>(name, obj));
      BindSecretsRead(d, s, guard);
    } else if (name == "secrets.write") {
      ZELTRA_ASSIGN_OR_RETURN(auto s, Expect<cap::SecretsWrite>(name, obj));
      BindSecretsWrite(d, s, guard);
    } else {
      return Errorf("capbuiltins: unknown capability %q", name);
    }
  }
  return d;
}

}  // namespace

Result<sl::StringDict> Provider(const cap::Capabilities& caps) { return Bind(caps, Guard{}); }

Result<sl::StringDict> AuditedProvider(const cap::Capabilities& caps, std::shared_ptr<const cap::Invoker> invoker) {
  // Must be refused here, because a Guard with a null invoker would run each operation directly
  // and unrecorded.
  if (!invoker) return Error::New("capbuiltins: nil invoker");
  return Bind(caps, Guard{std::move(invoker)});
}

}  // namespace zeltra::module::runtime::starlark::capbuiltins
