/*
 * Brings one local account into line with a declaration, or removes it. A declaration is parsed
 * and validated, the live account is read from the passwd and group files, and the two are
 * compared into a list of reasons; Check stops there. Apply goes on to hand the differences to a
 * provider, which changes the account by running the host's own tools. The provider is picked
 * once, when the module is built, while the account files are read again on every lookup. Reading
 * needs no tools, so a host without them can still be checked.
 */
#include "internal/statemgmt/stdlib/user/user.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "internal/statemgmt/stdlib/user/accounts.h"
#include "internal/statemgmt/stdlib/common/accountname/accountname.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::user {
namespace {

using common::accountname::kNamePattern;
// Inclusive upper bound for uid and gid: validate accepts 2147483647 and rejects 2147483648.
constexpr int64_t kMaxID = 2147483647;
// Returned when a change is attempted, not when the module is built, so checks still work on such
// a host.
const Error kErrNoToolchain = Error::New(
    "user: no supported user toolchain detected on this host (neither shadow-utils useradd nor BusyBox adduser "
    "found)");
const Error kErrBusyboxMod = Error::New(
    "user: modifying an existing account is unavailable on BusyBox (no usermod); install the shadow package or "
    "recreate the account");

// Built on the first call and then shared. The error for an unknown key lists the names in this
// order, so reordering them changes that text.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"uid",    "gid",    "group",       "home",       "shell", "comment",
                                "groups", "system", "create_home", "remove_home"};
  return a;
}

// The declaration after decoding. An empty string means the field was not declared, so empty
// group, home, shell or comment values cannot be requested. The IDs are optional because 0 is a
// real ID, and has_groups tells an empty list from a missing one.
struct params {
  std::string name, state;
  std::optional<int64_t> uid, gid;
  std::string group, home, shell, comment;
  std::vector<std::string> groups;
  bool has_groups = false;
  bool system = false, create_home = false, remove_home = false;
};

// Leaves *out unset when the key is missing, so that a declared 0 stays distinct from no value. A
// value that fails to decode returns its error before *out is touched.
Error readOptInt(const value::Map& m, std::string_view key, std::optional<int64_t>* out) {
  if (m.find(key) == m.end()) return {};
  int64_t v = 0;
  ZELTRA_TRY(kit::ReadInt(m, key, kit::IntForm::Integer, &v));
  *out = v;
  return {};
}

// Decodes types only; rules that span several fields are left to validate. The declaration check
// comes before the first access through d, and unknown keys are refused before any value is read.
// The first bad value ends the decoding.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.name = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(readOptInt(m, "uid", &p.uid));
  ZELTRA_TRY(readOptInt(m, "gid", &p.gid));
  ZELTRA_TRY(kit::ReadString(m, "group", &p.group));
  ZELTRA_TRY(kit::ReadString(m, "home", &p.home));
  ZELTRA_TRY(kit::ReadString(m, "shell", &p.shell));
  ZELTRA_TRY(kit::ReadString(m, "comment", &p.comment));
  ZELTRA_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> groups, kit::Params(m).OptStringList("groups"));
  // A declared empty list still sets has_groups: it asks for no supplementary groups, whereas a
  // missing key leaves the live ones alone.
  if (groups) {
    p.groups = std::move(*groups);
    p.has_groups = true;
  }
  ZELTRA_TRY(kit::ReadBool(m, "system", &p.system));
  ZELTRA_TRY(kit::ReadBool(m, "create_home", &p.create_home));
  ZELTRA_TRY(kit::ReadBool(m, "remove_home", &p.remove_home));
  return p;
}

// Applies the rules that need the state or more than one field. The name is checked first, for
// both states, because it becomes a bare argument of the account tools; the pattern demands a
// letter or underscore in front, so a name cannot be taken for an option.
Error validate(const params& p) {
  if (!common::accountname::Valid(p.name)) return textfmt::Errorf("invalid user name %q (must match %s)", p.name, kNamePattern);
  if (p.state == "absent") {
    // Gathers every offending key so that one error names them together: uid, home and create_home
    // give [uid home create_home]. An empty groups list counts as set, while system=false looks
    // the same as a missing key and passes.
    std::vector<std::string> set;
    if (p.uid) set.push_back("uid");
    if (p.gid) set.push_back("gid");
    if (!p.group.empty()) set.push_back("group");
    if (!p.home.empty()) set.push_back("home");
    if (!p.shell.empty()) set.push_back("shell");
    if (!p.comment.empty()) set.push_back("comment");
    if (p.has_groups) set.push_back("groups");
    if (p.system) set.push_back("system");
    if (p.create_home) set.push_back("create_home");
    if (!set.empty()) {
      return textfmt::Errorf("state=absent cannot carry attribute params: %v (remove_home + severity are allowed)",
                             set);
    }
    return {};
  }
  if (p.uid && (*p.uid < 0 || *p.uid > kMaxID)) return textfmt::Errorf("uid: out of range, got %d", *p.uid);
  if (p.gid && (*p.gid < 0 || *p.gid > kMaxID)) return textfmt::Errorf("gid: out of range, got %d", *p.gid);
  // The providers would resolve the conflict differently: the shadow one looks at gid first, the
  // BusyBox one at group. Refusing the pair keeps the outcome independent of the backend.
  if (p.gid && !p.group.empty()) return Error::New("gid and group are mutually exclusive; pick one");
  // An empty home means undeclared, and testing for it first also keeps home[0] within the string.
  if (!p.home.empty() && p.home[0] != '/') return textfmt::Errorf("home must be an absolute path; got %q", p.home);
  if (!p.shell.empty() && p.shell[0] != '/') {
    return textfmt::Errorf("shell must be an absolute path; got %q", p.shell);
  }
  if (p.remove_home) return Error::New("remove_home is only valid with state=absent");
  // Every supplementary group is handed to the tools, some of them as a
  // positional argument: hold each to the group-name rule.
  for (const auto& g : p.groups) {
    // A purely numeric entry such as 2000 fails here too, since the pattern wants a letter or
    // underscore first.
    if (!common::accountname::Valid(g)) return textfmt::Errorf("invalid group name %q (must match %s)", g, kNamePattern);
  }
  return {};
}

// The common entry of Validate, Check and Apply, so a declaration that fails validation is refused
// by the other two with the same error, before any file is read or tool is run.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// ---- the live account -----------------------------------------------------

struct UserInfo {
  // A snapshot of one account as the files describe it. The groups are sorted and include the
  // primary one, which is why the comparison has to take it out again.
  std::string name;
  int64_t uid = 0, gid = 0;
  std::string home, shell, comment;
  std::vector<std::string> groups;
  // The name of the group `gid` reads; nullopt when no group has that GID.
  std::optional<std::string> primary_group;
};

// Parses a whole string as a signed decimal number. At most 18 characters are accepted, and 18
// digits fit in an int64_t, so strtoll cannot overflow. A sign is allowed but needs a digit after
// it: "-1" gives -1, "+" alone is an error.
Result<int64_t> parseDecimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return textfmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return textfmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  for (size_t j = i; j < s.size(); ++j) {
    // isdigit is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes; hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) {
      return textfmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
    }
  }
  return std::strtoll(s.c_str(), nullptr, 10);
}

// Reads accounts straight from the configured passwd and group files and keeps nothing but their
// paths between calls, so a lookup after a change sees the new contents.
class Accounts {
 public:
  explicit Accounts(HostPaths p) : p_(std::move(p)) {}

  // Has three outcomes: an error, an empty optional for a user who is not listed, or the filled
  // snapshot. Callers rely on the difference, because a failed read taken for a missing user would
  // make Apply try to create the account.
  Result<std::optional<UserInfo>> Lookup(const std::string& name) const {
    auto passwd = kit::ReadAccountLines(p_.passwd);
    if (!passwd.ok()) return textfmt::Errorf("lookup user %q: %w", name, passwd.error());
    std::optional<PasswdEntry> e = LookupPasswd(*passwd, name);
    if (!e) return std::optional<UserInfo>();
    const PasswdEntry& pe = *e;
    UserInfo u;
    u.name = pe.name;
    auto uid = parseDecimal(pe.uid);
    if (!uid.ok()) return textfmt::Errorf("parse uid for %q: %w", name, uid.error());
    auto gid = parseDecimal(pe.gid);
    if (!gid.ok()) return textfmt::Errorf("parse gid for %q: %w", name, gid.error());
    u.uid = *uid;
    u.gid = *gid;
    auto group = kit::ReadAccountLines(p_.group);
    if (!group.ok()) return textfmt::Errorf("group IDs for %q: %w", name, group.error());
    // Group IDs are turned into names where the group file has one; otherwise the number itself
    // stays in the list.
    for (const auto& id : GroupIDs(*group, pe.name, pe.gid)) {
      auto gname = GroupNameByGID(*group, id);
      u.groups.push_back(gname.ok() ? *gname : id);
    }
    std::sort(u.groups.begin(), u.groups.end());
    // A GID without a group is not an error: primary_group stays empty, and diffCheck reports the
    // live GID as unresolved.
    if (auto primary = GroupNameByGID(*group, std::to_string(u.gid)); primary.ok()) u.primary_group = *primary;
    // A failed shell lookup is tolerated and leaves the field empty, so any declared shell then
    // counts as a difference.
    if (auto sh = ShellFromPasswd(*passwd, p_.passwd, name); sh.ok()) u.shell = *sh;
    // Keeps the text before the first comma: "Alice Example,Room 1" becomes "Alice Example".
    // Without a comma, find returns npos and substr takes the whole field.
    u.comment = pe.gecos.substr(0, pe.gecos.find(','));
    u.home = pe.home;
    return std::optional<UserInfo>(std::move(u));
  }

  // Unlike Lookup, this treats a GID without a group as an error, since BusyboxProvider::Add
  // cannot go on without the name.
  Result<std::string> GroupName(int64_t gid) const {
    ZELTRA_ASSIGN_OR_RETURN(auto group, kit::ReadAccountLines(p_.group));
    return GroupNameByGID(group, std::to_string(gid));
  }

 private:
  HostPaths p_;
};

// ---- running the tools ----------------------------------------------------

// Runs a tool by its bare name, looked up on the module's search path when
// it is started (never falling back to another PATH).
using Tools = kit::PathExec;

// What a new account should look like. Apply fills this by position, so the order of the fields is
// part of its contract.
struct AddOptions {
  std::string name;
  std::optional<int64_t> uid, gid;
  std::string group, home, shell, comment;
  std::optional<std::vector<std::string>> groups;
  bool system = false, create_home = false;
};

// Holds just the fields that have to change; an unset or empty one means leave it as it is.
// Supplementary groups are not part of it and go through SetGroups.
struct ModOptions {
  std::string name;
  std::optional<int64_t> uid, gid;
  std::string group, home, shell, comment;
  // The name is left out of the test because scalarDiff fills it in even when nothing differs.
  bool Empty() const { return !uid && !gid && group.empty() && home.empty() && shell.empty() && comment.empty(); }
};

// The operations a backend has to offer. Apply calls Add for a missing account, Mod with the
// differing fields alone, and SetGroups with the complete wanted set, which replaces the live one
// instead of extending it.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Add(const context::Context& ctx, const AddOptions& o) = 0;
  virtual Error Del(const context::Context& ctx, const std::string& name, bool remove_home) = 0;
  virtual Error Mod(const context::Context& ctx, const ModOptions& o) = 0;
  virtual Error SetGroups(const context::Context& ctx, const std::string& name,
                          const std::vector<std::string>& groups) = 0;
};

// Turns each operation into at most one shadow-utils command, adding flags for declared or
// differing values and leaving the rest to the tool.
class ShadowProvider final : public Provider {
 public:
  explicit ShadowProvider(Tools t) : t_(std::move(t)) {}
  Error Add(const context::Context& ctx, const AddOptions& o) override {
    std::vector<std::string> a;
    if (o.uid) a.insert(a.end(), {"--uid", std::to_string(*o.uid)});
    // The --gid option takes a number or a group name, so both ways of declaring the primary group
    // end in the same flag.
    if (o.gid) {
      a.insert(a.end(), {"--gid", std::to_string(*o.gid)});
    } else if (!o.group.empty()) {
      a.insert(a.end(), {"--gid", o.group});
    }
    if (!o.home.empty()) a.insert(a.end(), {"--home-dir", o.home});
    if (!o.shell.empty()) a.insert(a.end(), {"--shell", o.shell});
    if (!o.comment.empty()) a.insert(a.end(), {"--comment", o.comment});
    // An empty list needs no flag here, because a new account starts without declared memberships;
    // SetGroups, in contrast, must pass it on.
    if (o.groups && !o.groups->empty()) a.insert(a.end(), {"--groups", kit::Join(*o.groups, ",")});
    if (o.system) a.push_back("--system");
    // One of the two flags is always given, so the host's CREATE_HOME setting in login.defs cannot
    // decide in place of the declaration.
    a.push_back(o.create_home ? "--create-home" : "--no-create-home");
    a.push_back(o.name);
    return t_.Run(ctx, "useradd", a);
  }
  Error Del(const context::Context& ctx, const std::string& name, bool remove_home) override {
    std::vector<std::string> a;
    if (remove_home) a.push_back("--remove");
    a.push_back(name);
    return t_.Run(ctx, "userdel", a);
  }
  Error Mod(const context::Context& ctx, const ModOptions& o) override {
    if (o.Empty()) return {};
    std::vector<std::string> a;
    if (o.uid) a.insert(a.end(), {"--uid", std::to_string(*o.uid)});
    if (o.gid) {
      a.insert(a.end(), {"--gid", std::to_string(*o.gid)});
    } else if (!o.group.empty()) {
      a.insert(a.end(), {"--gid", o.group});
    }
    // Changes the recorded path; without --move-home, usermod leaves the old directory's contents
    // where they are.
    if (!o.home.empty()) a.insert(a.end(), {"--home", o.home});
    if (!o.shell.empty()) a.insert(a.end(), {"--shell", o.shell});
    if (!o.comment.empty()) a.insert(a.end(), {"--comment", o.comment});
    a.push_back(o.name);
    return t_.Run(ctx, "usermod", a);
  }
  Error SetGroups(const context::Context& ctx, const std::string& name,
                  const std::vector<std::string>& groups) override {
    // Without --append, usermod replaces the whole list. An empty vector becomes an empty
    // argument, which removes the user from the supplementary groups.
    return t_.Run(ctx, "usermod", {"--groups", kit::Join(groups, ","), name});
  }

 private:
  Tools t_;
};

// Works with the BusyBox applets, which take a group name for the primary group and change
// memberships one at a time. That is why this provider, unlike the shadow one, reads the account
// files itself.
class BusyboxProvider final : public Provider {
 public:
  BusyboxProvider(std::string adduser, Tools t, Accounts acc)
      : adduser_(std::move(adduser)), t_(std::move(t)), acc_(std::move(acc)) {}
  Error Add(const context::Context& ctx, const AddOptions& o) override {
    std::string primary = o.group;
    // The GID is resolved before any command runs, so an unknown one fails with nothing created.
    // If group 2000 is named dev, gid=2000 ends up as "-G dev".
    if (primary.empty() && o.gid) {
      auto n = acc_.GroupName(*o.gid);
      if (!n.ok()) return textfmt::Errorf("adduser %s: resolve primary gid %d: %w", o.name, *o.gid, n.error());
      primary = *n;
    }
    // With -D, adduser assigns no password and so does not stop to prompt for one.
    std::vector<std::string> a{"-D"};
    if (o.system) a.push_back("-S");
    if (!o.create_home) a.push_back("-H");
    if (o.uid) a.insert(a.end(), {"-u", std::to_string(*o.uid)});
    if (!o.home.empty()) a.insert(a.end(), {"-h", o.home});
    if (!o.shell.empty()) a.insert(a.end(), {"-s", o.shell});
    if (!o.comment.empty()) a.insert(a.end(), {"-g", o.comment});
    if (!primary.empty()) a.insert(a.end(), {"-G", primary});
    a.push_back(o.name);
    ZELTRA_TRY(t_.Run(ctx, adduser_, a));
    if (o.groups) {
      // Memberships follow the creation because the user must exist first. The first failure ends
      // the loop, leaving the account and the groups added so far in place.
      for (const auto& g : *o.groups) ZELTRA_TRY(t_.Run(ctx, "addgroup", {o.name, g}));
    }
    return {};
  }
  Error Del(const context::Context& ctx, const std::string& name, bool remove_home) override {
    std::vector<std::string> a;
    if (remove_home) a.push_back("--remove-home");
    a.push_back(name);
    return t_.Run(ctx, "deluser", a);
  }
  Error Mod(const context::Context&, const ModOptions&) override { return kErrBusyboxMod; }
  // Reaches the wanted set through single additions and removals. With primary group alice, live
  // groups alice, dev and docker, and wanted alice, dev and ops, what is left to compare is {dev,
  // docker} against {dev, ops}: ops is added and docker removed.
  Error SetGroups(const context::Context& ctx, const std::string& name,
                  const std::vector<std::string>& wanted_in) override {
    auto cur = acc_.Lookup(name);
    if (!cur.ok()) return textfmt::Errorf("addgroup %s: read current groups: %w", name, cur.error());
    std::vector<std::string> current, wanted = wanted_in;
    if (cur->has_value()) {
      current = (*cur)->groups;
      if (const auto& primary = (*cur)->primary_group) {
        // Primary membership comes from the GID in passwd, not from a member list, so the group is
        // dropped on both sides and neither addgroup nor delgroup is run for it.
        std::erase(current, *primary);
        std::erase(wanted, *primary);
      }
    }
    // The sets drop duplicates and fix the order of the commands.
    std::set<std::string> cs(current.begin(), current.end()), ws(wanted.begin(), wanted.end());
    // Additions come first, so if one fails, no existing membership has been taken away yet.
    for (const auto& g : ws) {
      if (!cs.count(g)) ZELTRA_TRY(t_.Run(ctx, "addgroup", {name, g}));
    }
    for (const auto& g : cs) {
      if (!ws.count(g)) ZELTRA_TRY(t_.Run(ctx, "delgroup", {name, g}));
    }
    return {};
  }

 private:
  std::string adduser_;
  Tools t_;
  Accounts acc_;
};

// Stands in when no tools are found, so the module can be built and checked as usual and fails
// once a change is actually needed.
class UndetectedProvider final : public Provider {
 public:
  Error Add(const context::Context&, const AddOptions&) override { return kErrNoToolchain; }
  Error Del(const context::Context&, const std::string&, bool) override { return kErrNoToolchain; }
  Error Mod(const context::Context&, const ModOptions&) override { return kErrNoToolchain; }
  Error SetGroups(const context::Context&, const std::string&, const std::vector<std::string>&) override {
    return kErrNoToolchain;
  }
};

// Looks for useradd first: where both tools exist, an adduser beside it must not select the
// BusyBox options. Just these two names are probed here; the other tools are looked up when they
// run, so a missing usermod shows up at that point.
std::unique_ptr<Provider> detectProvider(const Options& o, std::string* backend) {
  std::string path_env = kit::SearchPath(o.path_env);
  // The same search path serves detection and execution, so both look in the same directories.
  Tools tools(path_env, o.runner);
  if (!kit::FindTool("useradd", path_env).empty()) {
    *backend = "shadow";
    return std::make_unique<ShadowProvider>(tools);
  }
  if (std::string add = kit::FindTool("adduser", path_env); !add.empty()) {
    *backend = "busybox";
    return std::make_unique<BusyboxProvider>(add, tools, Accounts(o.paths));
  }
  *backend = "undetected";
  return std::make_unique<UndetectedProvider>();
}

// ---- comparison -----------------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Compares without regard to order and with the primary group removed from both sides. For alice,
// whose primary group is alice, declaring [docker dev] or [alice dev docker] therefore matches the
// same live account.
bool groupsEqual(const UserInfo& u, const std::vector<std::string>& declared) {
  std::vector<std::string> live = u.groups, want = declared;
  if (const auto& primary = u.primary_group) {
    std::erase(live, *primary);
    std::erase(want, *primary);
  }
  return sorted(live) == sorted(want);
}

// Accepts digits alone, without the sign parseDecimal allows, and leaves *out untouched on
// failure. A string of more than 18 digits is treated as a name.
bool parseGroupNumber(const std::string& g, int64_t* out) {
  if (g.empty() || g.size() > 18) return false;
  for (unsigned char c : g) {
    if (!std::isdigit(c)) return false;
  }
  *out = std::strtoll(g.c_str(), nullptr, 10);
  return true;
}

// Collects the scalar fields to change. Its conditions mirror those in diffCheck and have to stay
// in step with them; otherwise Apply would report one thing and do another.
ModOptions scalarDiff(const params& p, const UserInfo& u) {
  ModOptions m;
  m.name = p.name;
  if (p.uid && *p.uid != u.uid) m.uid = p.uid;
  if (p.gid && *p.gid != u.gid) m.gid = p.gid;
  if (!p.group.empty()) {
    int64_t n;
    // A numeric group is taken as a GID: "2000" against a live GID of 100 sets gid, not group.
    if (parseGroupNumber(p.group, &n)) {
      if (n != u.gid) m.gid = n;
    } else {
      // An empty primary_group compares unequal to any name, so an account whose GID has no group
      // gets the declared one.
      if (u.primary_group != p.group) m.group = p.group;
    }
  }
  if (!p.home.empty() && p.home != u.home) m.home = p.home;
  if (!p.shell.empty() && p.shell != u.shell) m.shell = p.shell;
  if (!p.comment.empty() && p.comment != u.comment) m.comment = p.comment;
  return m;
}

// Lists the reasons why the live account does not match; an empty list means it has converged.
// Undeclared fields are skipped, so they never count as drift.
std::vector<std::string> diffCheck(const params& p, const std::optional<UserInfo>& u) {
  if (p.state == "absent") {
    if (!u) return {};
    // remove_home plays no part in the comparison: once the account is gone, a home directory left
    // behind is no reason to act.
    return {textfmt::Sprintf("user %s exists (uid=%d); want absent", u->name, u->uid)};
  }
  // An unrecognised state passes validate and shows up here as a reason, so Check reports a
  // mismatch, while Apply turns it into an error.
  if (p.state != "present") return {"unknown state"};
  if (!u) return {textfmt::Sprintf("user %s missing; want present", p.name)};
  std::vector<std::string> r;
  if (p.uid && *p.uid != u->uid) r.push_back(textfmt::Sprintf("uid %d → %d", u->uid, *p.uid));
  if (p.gid && *p.gid != u->gid) r.push_back(textfmt::Sprintf("gid %d → %d", u->gid, *p.gid));
  if (!p.group.empty()) {
    int64_t n;
    if (parseGroupNumber(p.group, &n)) {
      if (n != u->gid) r.push_back(textfmt::Sprintf("gid %d → %d (via group=%s)", u->gid, n, p.group));
    } else {
      const auto& live = u->primary_group;
      if (!live) {
        r.push_back(textfmt::Sprintf("group → %s (live gid %d unresolved)", p.group, u->gid));
      } else if (*live != p.group) {
        r.push_back(textfmt::Sprintf("group %s → %s", *live, p.group));
      }
    }
  }
  if (!p.home.empty() && p.home != u->home) r.push_back(textfmt::Sprintf("home %s → %s", u->home, p.home));
  if (!p.shell.empty() && p.shell != u->shell) r.push_back(textfmt::Sprintf("shell %s → %s", u->shell, p.shell));
  if (!p.comment.empty() && p.comment != u->comment) {
    r.push_back(textfmt::Sprintf("comment %q → %q", u->comment, p.comment));
  }
  if (p.has_groups && !groupsEqual(*u, p.groups)) {
    // Shows the live groups with the primary one included, although the comparison ignored it, so
    // the left side may name a group that needs no change.
    r.push_back(textfmt::Sprintf("groups %v → %v", u->groups, sorted(p.groups)));
  }
  return r;
}

// The parameter table repeats the keys of allowed() and the defaults in params by hand, so a
// change to either has to be carried over here.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a Linux user account — its UID/GID, primary group, home directory, login shell, GECOS comment, and "
      "supplementary groups. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "System & core";
  d.states = {
      {"present", "The user exists with the declared scalar fields and supplementary groups."},
      {"absent",
       "The user does not exist; an existing account is removed (and its home directory too when `remove_home` is "
       "set)."},
  };
  d.params = {
      {"uid", "int", false, "", "Numeric UID (state `present`)."},
      {"gid", "int", false, "", "Numeric primary GID (state `present`). Mutually exclusive with `group`."},
      {"group", "string", false, "", "Primary group name (state `present`). Mutually exclusive with `gid`."},
      {"home", "string", false, "", "Home directory; must be an absolute path (state `present`)."},
      {"shell", "string", false, "", "Login shell; must be an absolute path (state `present`)."},
      {"comment", "string", false, "", "GECOS comment field (state `present`)."},
      {"groups", "list", false, "",
       "Supplementary group names; the declared set replaces the live set (state `present`)."},
      {"system", "bool", false, "false", "Create the account as a system user (state `present`)."},
      {"create_home", "bool", false, "false", "Create the home directory on account creation (state `present`)."},
      {"remove_home", "bool", false, "false",
       "Delete the home directory when removing the account (state `absent` only)."},
  };
  d.examples = {
      {"Create a user with a shell and supplementary groups", "",
       "user:\n  alice:\n    state: present\n    uid: 1500\n    home: /home/alice\n    shell: /bin/bash\n"
       "    comment: Alice Example\n    groups: [developers, docker]\n    create_home: true\n"},
      {"System user with an explicit primary group", "Use `group` or `gid` for the primary group, never both.",
       "user:\n  svc-myapp:\n    state: present\n    system: true\n    group: myapp\n    home: /var/lib/myapp\n"
       "    shell: /usr/sbin/nologin\n"},
      {"Remove a user and its home directory", "", "user:\n  olduser:\n    state: absent\n    remove_home: true\n"},
  };
  d.notes = {
      "The full Check/Apply pipeline is for Linux only.",
      "The backend is detected automatically: shadow-utils (`useradd`/`usermod`/`userdel`) by default, BusyBox "
      "(`adduser`/`deluser`) where shadow-utils is missing.",
      "BusyBox ships no usermod, so changing an existing account's scalar fields is unsupported there; creation and "
      "removal work.",
      "`gid` and `group` are mutually exclusive on a `present` user.",
      "`state: absent` may carry only `remove_home` (plus `severity`); attribute params are rejected.",
      "Out of scope: other operating systems' account services, password and SSH-key management, account expiry, "
      "sudoers and overrides of the skeleton directory.",
  };
  return d;
}

// Ties validation, lookup, comparison and the provider together. It owns the provider and has its
// own reader of the account files, so Check never goes through the tools.
class Module final : public kit::BuiltinModule {
 public:
  Module(std::unique_ptr<Provider> p, Accounts acc) : p_(std::move(p)), acc_(std::move(acc)) {}
  std::string Name() const override { return "user"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto u = acc_.Lookup(p->name);
    if (!u.ok()) return {std::nullopt, u.error()};
    return {kit::CheckFromReasons(diffCheck(*p, *u)), {}};
  }

  // Compares first and changes afterwards, with one snapshot of the account serving both the
  // reported diff and the choice of commands.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto u = acc_.Lookup(p->name);
    if (!u.ok()) return {std::nullopt, u.error()};
    CheckReply check{kit::CheckFromReasons(diffCheck(*p, *u)), {}};
    return kit::CheckThenAct(sw, check, [&]() -> Error {
      const auto& live = *u;
      if (p->state == "absent") return live ? p_->Del(ctx, p->name, p->remove_home) : Error();
      if (p->state != "present") return textfmt::Errorf("apply: unknown state %q", p->state);
      if (!live) {
        // Filled by position: swapping two neighbouring strings in AddOptions would still compile
        // but put values in the wrong fields.
        AddOptions a{p->name, p->uid, p->gid, p->group, p->home, p->shell, p->comment, std::nullopt,
                     p->system, p->create_home};
        if (p->has_groups) a.groups = sorted(p->groups);
        return p_->Add(ctx, a);
      }
      ModOptions m = scalarDiff(*p, *live);
      // Scalar fields go first, and an error ends the action, so on BusyBox, where Mod fails, the
      // memberships stay untouched.
      if (!m.Empty()) ZELTRA_TRY(p_->Mod(ctx, m));
      // Compares with the snapshot taken before Mod ran, so the primary group left out here is the
      // earlier one.
      if (p->has_groups && !groupsEqual(*live, p->groups)) {
        ZELTRA_TRY(p_->SetGroups(ctx, p->name, sorted(p->groups)));
      }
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
  Accounts acc_;
};

}  // namespace

// Runs the same detection as the module and throws the provider away; the search path is probed,
// but no account tool is started.
std::string BackendName(const Options& opts) {
  std::string name;
  (void)detectProvider(opts, &name);
  return name;
}

// Detection happens here, once, so tools installed later are not noticed by an existing module.
// The runner in opts is a bare pointer that is handed on without ownership, so it has to outlive
// the module.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string ignored;
  return std::make_unique<Module>(detectProvider(opts, &ignored), Accounts(opts.paths));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::user
