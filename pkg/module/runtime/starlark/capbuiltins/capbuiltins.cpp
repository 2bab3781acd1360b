#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"

#include "pkg/module/capability/objects.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::runtime::starlark::capbuiltins {

namespace cap = ::zeltra::module::capability;

namespace {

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

sl::Value Pair(sl::Value a, sl::Value b) { return sl::MakeTuple({std::move(a), std::move(b)}); }

void BindKV(sl::StringDict& d, std::shared_ptr<cap::KV> kv) {
  d["kv_get"] = sl::NewBuiltin("kv_get", [kv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("kv_get", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_get", "key", key));
    auto [value, found] = kv->Get(k);
    return Pair(sl::MakeString(std::move(value)), sl::Value::Bool(found));
  });
  d["kv_set"] = sl::NewBuiltin("kv_set", [kv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key, value;
    ZELTRA_TRY(sl::UnpackArgs("kv_set", args, {"key", "value"}, {&key, &value}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_set", "key", key));
    ZELTRA_ASSIGN_OR_RETURN(std::string v, Str("kv_set", "value", value));
    ZELTRA_TRY(kv->Set(k, v));
    return sl::Value();
  });
  d["kv_delete"] = sl::NewBuiltin("kv_delete", [kv](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value key;
    ZELTRA_TRY(sl::UnpackArgs("kv_delete", args, {"key"}, {&key}));
    ZELTRA_ASSIGN_OR_RETURN(std::string k, Str("kv_delete", "key", key));
    kv->Delete(k);
    return sl::Value();
  });
}

void BindLog(sl::StringDict& d, std::shared_ptr<cap::Log> log) {
  d["log"] = sl::NewBuiltin("log", [log](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value level, msg;
    ZELTRA_TRY(sl::UnpackArgs("log", args, {"level", "msg"}, {&level, &msg}));
    ZELTRA_ASSIGN_OR_RETURN(std::string l, Str("log", "level", level));
    ZELTRA_ASSIGN_OR_RETURN(std::string m, Str("log", "msg", msg));
    ZELTRA_TRY(log->Emit(l, m));
    return sl::Value();
  });
}

void BindExec(sl::StringDict& d, std::shared_ptr<cap::Exec> exec) {
  d["exec_run"] = sl::NewBuiltin("exec_run", [exec](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value name, list;
    ZELTRA_TRY(sl::UnpackArgs("exec_run", args, {"name", "args?"}, {&name, &list}));
    ZELTRA_ASSIGN_OR_RETURN(std::string n, Str("exec_run", "name", name));
    std::vector<std::string> argv;
    if (!list.IsNone()) {
      ZELTRA_TRY(sl::CheckArgType("exec_run", "args", list, "list"));
      std::vector<sl::Value> items = sl::SequenceItems(list);
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].IsString()) return Errorf("exec_run: args: %w", Errorf("element %d is not a string", i));
        argv.emplace_back(items[i].StringView());
      }
    }
    cap::ExecResult r = exec->Run(ContextFromThread(&th), n, argv);
    if (r.Err) return r.Err;
    return Pair(sl::MakeString(std::move(r.Stdout)), sl::MakeString(std::move(r.Stderr)));
  });
}

void BindFSRead(sl::StringDict& d, std::shared_ptr<cap::FSRead> fs) {
  d["fs_read"] = sl::NewBuiltin("fs_read", [fs](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path;
    ZELTRA_TRY(sl::UnpackArgs("fs_read", args, {"path"}, {&path}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("fs_read", "path", path));
    ZELTRA_ASSIGN_OR_RETURN(std::string data, fs->Read(p));
    return sl::MakeString(std::move(data));
  });
}

void BindFSWrite(sl::StringDict& d, std::shared_ptr<cap::FSWrite> fs) {
  d["fs_write"] = sl::NewBuiltin("fs_write", [fs](sl::Thread&, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path, data, perm = sl::Value::Int(420);
    ZELTRA_TRY(sl::UnpackArgs("fs_write", args, {"path", "data", "perm?"}, {&path, &data, &perm}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("fs_write", "path", path));
    ZELTRA_ASSIGN_OR_RETURN(std::string content, Str("fs_write", "data", data));
    if (perm.IsNone()) perm = sl::Value::Int(420);
    ZELTRA_TRY(sl::CheckArgType("fs_write", "perm", perm, "int"));
    if (perm.i() < 0 || perm.i() > 07777) return Errorf("fs_write: perm %d is not a file mode", perm.i());
    ZELTRA_TRY(fs->Write(p, content, static_cast<uint32_t>(perm.i())));
    return sl::Value();
  });
}

void BindHTTP(sl::StringDict& d, const std::string& name, std::shared_ptr<cap::HTTPCap> http) {
  bool post = name == "http.post";
  std::string fn = post ? "http_post" : "http_get";
  d[fn] = sl::NewBuiltin(fn, [http, post, fn](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value url, body;
    if (post) {
      ZELTRA_TRY(sl::UnpackArgs(fn, args, {"url", "body"}, {&url, &body}));
    } else {
      ZELTRA_TRY(sl::UnpackArgs(fn, args, {"url"}, {&url}));
    }
    ZELTRA_ASSIGN_OR_RETURN(std::string u, Str(fn, "url", url));
    std::optional<std::string> payload;
    if (post) {
      ZELTRA_ASSIGN_OR_RETURN(payload, Str(fn, "body", body));
    }
    ZELTRA_ASSIGN_OR_RETURN(cap::HTTPCap::Response r, http->Call(ContextFromThread(&th), u, std::move(payload)));
    return Pair(sl::MakeString(std::move(r.Body)), sl::Value::Int(r.Status));
  });
}

void BindSecretsRead(sl::StringDict& d, std::shared_ptr<cap::SecretsRead> s) {
  d["secret_read"] = sl::NewBuiltin("secret_read", [s](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path;
    ZELTRA_TRY(sl::UnpackArgs("secret_read", args, {"path"}, {&path}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("secret_read", "path", path));
    ZELTRA_ASSIGN_OR_RETURN(value::Map secret, s->Get(ContextFromThread(&th), p));
    return ToValue(value::Value(std::move(secret)));
  });
}

void BindSecretsWrite(sl::StringDict& d, std::shared_ptr<cap::SecretsWrite> s) {
  d["secret_write"] = sl::NewBuiltin("secret_write", [s](sl::Thread& th, const sl::Args& args) -> Result<sl::Value> {
    sl::Value path, data;
    ZELTRA_TRY(sl::UnpackArgs("secret_write", args, {"path", "data"}, {&path, &data}));
    ZELTRA_ASSIGN_OR_RETURN(std::string p, Str("secret_write", "path", path));
    ZELTRA_TRY(sl::CheckArgType("secret_write", "data", data, "dict"));
    auto host = FromValue(data);
    if (!host.ok()) return Errorf("secret_write: data: %w", host.error());
    ZELTRA_TRY(s->Set(ContextFromThread(&th), p, host->as_map()));
    return sl::Value();
  });
}

}  // namespace

Result<sl::StringDict> Provider(const cap::Capabilities& caps) {
  sl::StringDict d;
  for (const auto& [name, obj] : caps) {
    if (name == "kv") {
      ZELTRA_ASSIGN_OR_RETURN(auto kv, Expect<cap::KV>(name, obj));
      BindKV(d, kv);
    } else if (name == "log") {
      ZELTRA_ASSIGN_OR_RETURN(auto log, Expect<cap::Log>(name, obj));
      BindLog(d, log);
    } else if (name == "exec") {
      ZELTRA_ASSIGN_OR_RETURN(auto exec, Expect<cap::Exec>(name, obj));
      BindExec(d, exec);
    } else if (name == "fs.read") {
      ZELTRA_ASSIGN_OR_RETURN(auto fs, Expect<cap::FSRead>(name, obj));
      BindFSRead(d, fs);
    } else if (name == "fs.write") {
      ZELTRA_ASSIGN_OR_RETURN(auto fs, Expect<cap::FSWrite>(name, obj));
      BindFSWrite(d, fs);
    } else if (name == "http.get" || name == "http.post") {
      ZELTRA_ASSIGN_OR_RETURN(auto http, Expect<cap::HTTPCap>(name, obj));
      BindHTTP(d, name, http);
    } else if (name == "secrets.read") {
      ZELTRA_ASSIGN_OR_RETURN(auto s, Expect<cap::SecretsRead>(name, obj));
      BindSecretsRead(d, s);
    } else if (name == "secrets.write") {
      ZELTRA_ASSIGN_OR_RETURN(auto s, Expect<cap::SecretsWrite>(name, obj));
      BindSecretsWrite(d, s);
    } else {
      return Errorf("capbuiltins: unknown capability %q", name);
    }
  }
  return d;
}

}  // namespace zeltra::module::runtime::starlark::capbuiltins
