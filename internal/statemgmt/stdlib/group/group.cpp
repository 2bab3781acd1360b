#include "internal/statemgmt/stdlib/group/group.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/statemgmt/stdlib/common/accountname/accountname.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::group {
namespace {

using common::accountname::kNamePattern;
constexpr int64_t kMaxGID = 2147483647;
const Error kErrNoToolchain = Error::New(
    "group: no supported group toolchain detected on this host (neither shadow-utils groupadd nor BusyBox addgroup "
    "found)");
const Error kErrBusyboxMod = Error::New(
    "group: changing an existing group's GID is unavailable on BusyBox (no groupmod); install the shadow package or "
    "recreate the group");

const kit::AllowList& allowed() {
  static const kit::AllowList a{"gid", "system"};
  return a;
}

struct params {
  std::string name, state;
  std::optional<int64_t> gid;
  bool system = false;
};

Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.name = d->name;
  p.state = d->state;
  if (d->params.find("gid") != d->params.end()) {
    int64_t v = 0;
    ZELTRA_TRY(kit::ReadInt(d->params, "gid", kit::IntForm::Integer, &v));
    p.gid = v;
  }
  ZELTRA_TRY(kit::ReadBool(d->params, "system", &p.system));
  if (!common::accountname::Valid(p.name)) return textfmt::Errorf("invalid group name %q (must match %s)", p.name, kNamePattern);
  if (p.gid && *p.gid < 0) return textfmt::Errorf("gid: must be non-negative, got %d", *p.gid);
  if (p.gid && *p.gid > kMaxGID) return textfmt::Errorf("gid: out of range, got %d", *p.gid);
  if (p.state == "absent") {
    std::vector<std::string> set;
    if (p.gid) set.push_back("gid");
    if (p.system) set.push_back("system");
    if (!set.empty()) return textfmt::Errorf("state=absent cannot carry attribute params: %v", set);
  }
  return p;
}

struct GroupInfo {
  std::string name;
  int64_t gid = 0;
};

// The group of that name in the local group file only.
Result<std::optional<GroupInfo>> lookupGroup(const std::string& path, const std::string& name) {
  auto lines = kit::ReadAccountLines(path);
  if (!lines.ok()) return textfmt::Errorf("lookup group %q: %w", name, lines.error());
  for (const auto& line : *lines) {
    if (!kit::IsAccountEntry(line)) continue;
    auto f = kit::AccountFields(line);
    if (f.size() < 4 || f[0] != name) continue;
    const std::string& gid = f[2];
    bool digits = !gid.empty() && gid.size() <= 18;
    for (unsigned char ch : gid) digits = digits && std::isdigit(ch);
    if (!digits) {
      Error cause = textfmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", gid);
      return textfmt::Errorf("parse gid for %q: %w", name, cause);
    }
    return std::optional<GroupInfo>(GroupInfo{name, std::strtoll(gid.c_str(), nullptr, 10)});
  }
  return std::optional<GroupInfo>();
}

// Runs a tool by its bare name, looked up on the module's search path when
// it is started (never falling back to another PATH).
using Tools = kit::PathExec;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Add(const context::Context& ctx, const std::string& name, std::optional<int64_t> gid,
                    bool system) = 0;
  virtual Error Del(const context::Context& ctx, const std::string& name) = 0;
  virtual Error Mod(const context::Context& ctx, const std::string& name, int64_t gid) = 0;
};

class ShadowProvider final : public Provider {
 public:
  explicit ShadowProvider(Tools t) : t_(std::move(t)) {}
  Error Add(const context::Context& ctx, const std::string& name, std::optional<int64_t> gid, bool system) override {
    std::vector<std::string> a;
    if (gid) a.insert(a.end(), {"--gid", std::to_string(*gid)});
    if (system) a.push_back("--system");
    a.push_back(name);
    return t_.Run(ctx, "groupadd", a);
  }
  Error Del(const context::Context& ctx, const std::string& name) override {
    return t_.Run(ctx, "groupdel", {name});
  }
  Error Mod(const context::Context& ctx, const std::string& name, int64_t gid) override {
    return t_.Run(ctx, "groupmod", {"--gid", std::to_string(gid), name});
  }

 private:
  Tools t_;
};

class BusyboxProvider final : public Provider {
 public:
  BusyboxProvider(std::string addgroup, Tools t) : addgroup_(std::move(addgroup)), t_(std::move(t)) {}
  Error Add(const context::Context& ctx, const std::string& name, std::optional<int64_t> gid, bool system) override {
    std::vector<std::string> a;
    if (gid) a.insert(a.end(), {"-g", std::to_string(*gid)});
    if (system) a.push_back("-S");
    a.push_back(name);
    return t_.Run(ctx, addgroup_, a);
  }
  Error Del(const context::Context& ctx, const std::string& name) override {
    return t_.Run(ctx, "delgroup", {name});
  }
  Error Mod(const context::Context&, const std::string&, int64_t) override { return kErrBusyboxMod; }

 private:
  std::string addgroup_;
  Tools t_;
};

class UndetectedProvider final : public Provider {
 public:
  Error Add(const context::Context&, const std::string&, std::optional<int64_t>, bool) override {
    return kErrNoToolchain;
  }
  Error Del(const context::Context&, const std::string&) override { return kErrNoToolchain; }
  Error Mod(const context::Context&, const std::string&, int64_t) override { return kErrNoToolchain; }
};

std::unique_ptr<Provider> defaultProvider(const Options& o, std::string* backend) {
  std::string path_env = kit::SearchPath(o.path_env);
  Tools tools(path_env, o.runner);
  if (!kit::FindTool("groupadd", path_env).empty()) {
    *backend = "shadow";
    return std::make_unique<ShadowProvider>(tools);
  }
  if (std::string add = kit::FindTool("addgroup", path_env); !add.empty()) {
    *backend = "busybox";
    return std::make_unique<BusyboxProvider>(add, tools);
  }
  *backend = "undetected";
  return std::make_unique<UndetectedProvider>();
}

std::vector<std::string> diffCheck(const params& p, const std::optional<GroupInfo>& g) {
  if (p.state == "absent") {
    if (!g) return {};
    return {textfmt::Sprintf("group %s exists (gid=%d); want absent", g->name, g->gid)};
  }
  if (p.state != "present") return {"unknown state"};
  if (!g) return {textfmt::Sprintf("group %s missing; want present", p.name)};
  if (p.gid && *p.gid != g->gid) return {textfmt::Sprintf("gid %d → %d", g->gid, *p.gid)};
  return {};
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a Unix group, optionally pinning its numeric GID. Idempotent: re-applying an unchanged declaration "
      "reports no change.";
  d.category = "System & core";
  d.states = {
      {"present",
       "The group exists with the declared GID (when `gid` is set); otherwise any existing GID is left untouched."},
      {"absent", "The group does not exist; an existing group of that name is removed."},
  };
  d.params = {
      {"gid", "int", false, "",
       "Numeric GID to pin. When set, an existing group with a different GID is modified to match. Not allowed with "
       "state `absent`."},
      {"system", "bool", false, "false",
       "Create as a system group (allocates from the system GID range). Honored only on group creation; not allowed "
       "with state `absent`."},
  };
  d.examples = {
      {"Ensure a group exists", "", "group:\n  developers:\n    state: present\n"},
      {"Pin a numeric GID", "", "group:\n  developers:\n    state: present\n    gid: 1500\n"},
      {"System group, then removal of another", "",
       "group:\n  app-runtime:\n    state: present\n    system: true\n  legacy:\n    state: absent\n"},
  };
  d.notes = {
      "The full Check/Apply/Test pipeline is for Linux.",
      "The backend is detected automatically: shadow-utils (`groupadd`/`groupmod`/`groupdel`) when `groupadd` is "
      "present, otherwise BusyBox (`addgroup`/`delgroup`).",
      "BusyBox has no `groupmod`, so changing an existing group's GID is unsupported on the BusyBox backend; creation "
      "and removal work.",
      "`gid` and `system` cannot be set when state is `absent`.",
      "Out of scope: other operating systems' group services, forced deletion of an account's primary group, group "
      "members (declared through the user module's `groups`), changes in directory services, and Windows.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  Module(std::unique_ptr<Provider> p, HostPaths paths) : p_(std::move(p)), paths_(std::move(paths)) {}
  std::string Name() const override { return "group"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto g = lookupGroup(paths_.group, p->name);
    if (!g.ok()) return {std::nullopt, g.error()};
    return {kit::CheckFromReasons(diffCheck(*p, *g)), {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto g = lookupGroup(paths_.group, p->name);
    if (!g.ok()) return {std::nullopt, g.error()};
    CheckReply check{kit::CheckFromReasons(diffCheck(*p, *g)), {}};
    return kit::CheckThenAct(sw, check, [&]() -> Error {
      const auto& live = *g;
      if (p->state == "absent") return live ? p_->Del(ctx, p->name) : Error();
      if (p->state != "present") return textfmt::Errorf("apply: unknown state %q", p->state);
      if (!live) return p_->Add(ctx, p->name, p->gid, p->system);
      if (p->gid && *p->gid != live->gid) return p_->Mod(ctx, p->name, *p->gid);
      return {};
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  std::unique_ptr<Provider> p_;
  HostPaths paths_;
};

}  // namespace

std::string BackendName(const Options& opts) {
  std::string name;
  (void)defaultProvider(opts, &name);
  return name;
}

std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string ignored;
  return std::make_unique<Module>(defaultProvider(opts, &ignored), opts.paths);
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::group
