/*
 * Brings one kernel module in line with a declaration: whether the loaded-module list names it
 * and, unless `persist` is false, whether its own `.conf` file exists in the boot-load directory.
 * A declaration becomes a params value in parsed(); check() reads the host and turns each
 * difference into a reason, and doApply() reads the host again and takes just the steps still
 * needed. linuxProvider does the file access and the `modprobe` calls, while Module decides their
 * order and builds the replies. Names are put into underscored form before they are compared,
 * passed on or made part of a path. The live state is changed before the boot entry, so a refused
 * `modprobe` leaves the entry as it was.
 */
#include "internal/statemgmt/stdlib/kmod/kmod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::kmod {
namespace {

// Quoted in the error text only; the loop in parsed() enforces the rule, so a change here needs
// the same change there.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_-]+$";
const Error kErrNoModprobe = Error::New("kernel_module: `modprobe` binary not found on PATH");

// The list accepts `severity` as well as the name given here, as its error text shows (`allowed:
// persist, severity`).
const kit::AllowList& allowed() {
  static const kit::AllowList a{"persist"};
  return a;
}

// A declaration that has passed parsed(): the name is not empty and the state is `present` or
// `absent`. `persist` stays true when the declaration does not set it.
struct params {
  std::string name;  // underscored
  std::string state;
  bool persist = true;
};

// Turns `br-netfilter` into `br_netfilter`. A name without dashes comes back unchanged, so
// applying it again in the provider's methods does no harm.
std::string underscored(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// The null check has to come first because the lines after it dereference d. Validate, Check and
// Apply all go through here, so they reject the same declarations with the same errors.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.name = underscored(d->name);
  p.state = d->state;
  ZELTRA_TRY(kit::ReadBool(d->params, "persist", &p.persist));
  // The loop alone would let an empty name through. `over.lay` fails at its dot and `../x` at its
  // first character, which keeps dots and slashes out of the path built by persistPath(). Dashes
  // are gone by now, so a bad `a-b.c` is reported as `a_b.c`.
  bool ok = !p.name.empty();
  // The unsigned type matters: std::isalnum has undefined behaviour for a negative value, which a
  // plain char above 127 can be.
  for (unsigned char c : p.name) ok = ok && (std::isalnum(c) || c == '_' || c == '-');
  if (!ok) return textfmt::Errorf("invalid kernel-module name %q (must match %s)", p.name, kNamePattern);
  // Any other state would compare as converged and never be acted on.
  if (p.state != "present" && p.state != "absent") return textfmt::Errorf("invalid state %q", p.state);
  return p;
}

Error errnoError(int e) { return Error::New(fsutil::ErrnoText(e)); }

class linuxProvider {
 public:
  linuxProvider(HostPaths paths, std::string bin, process::Runner* runner)
      : paths_(std::move(paths)), modprobe_(std::move(bin)), exec_(runner) {}

  // `br-netfilter` gives `/etc/modules-load.d/zeltrane-br_netfilter.conf` with the default paths.
  // An entry for the same module under another file name is neither noticed nor removed.
  std::string persistPath(const std::string& name) const {
    return paths_.modules_load_d + "/zeltrane-" + underscored(name) + ".conf";
  }

  // Creates the directory first, since it may not exist yet. The name follows kManagedComment
  // directly, so that constant has to end with its own newline or the name would become part of
  // the comment.
  Error AddPersist(const std::string& name) const {
    const std::string& dir = paths_.modules_load_d;
    if (auto f = common::bootfile::MakeDirs(dir)) return textfmt::Errorf("mkdir %s: %w", dir, errnoError(f->err));
    return common::bootfile::Write(persistPath(name), std::string(kit::kManagedComment) + underscored(name) + "\n");
  }

  Error Load(const context::Context& ctx, const std::string& name) const {
    if (modprobe_.empty()) return kErrNoModprobe;
    return exec_.RunErr(ctx, modprobe_, {underscored(name)});
  }

  // Compares the whole first field of a line, so `nf_conntrack` does not match a longer name that
  // starts with it. A list that cannot be read is an error and not an answer of "not loaded".
  Result<bool> Loaded(const std::string& name) const {
    const std::string& path = paths_.proc_modules;
    std::string want = underscored(name);
    bool found = false;
    ZELTRA_TRY(common::bootfile::ScanFile(path, [&](std::string_view line) {
      // In `snd-hda-core 110592 1 ...` the first blank is at index 12, and the twelve characters
      // before it become `snd_hda_core`. Without a blank, sp is npos and the whole line is taken.
      size_t sp = line.find_first_of(" \t\r\v\f");
      found = !line.empty() && underscored(line.substr(0, sp)) == want;
      // Returning true ends the scan at the match. This is needed because found is assigned anew
      // for each line, and a later module would reset it to false.
      return found;
    }));
    return found;
  }

  // Tests existence alone; the file's content is not read, so a hand-edited entry counts as
  // present. ENOENT is a normal answer, while another errno is passed up so that an unknown state
  // is not taken for a missing entry.
  Result<bool> PersistExists(const std::string& name) const {
    struct stat st {};
    std::string path = persistPath(name);
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fsutil::NewPathError("stat", path, errno);
  }

  // ENOENT counts as success, because the file may disappear between the PersistExists() call and
  // this one.
  Error RemovePersist(const std::string& name) const {
    std::string path = persistPath(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fsutil::NewPathError("remove", path, errno);
    return {};
  }

  // `modprobe -r` refuses a module that is in use; that error goes back through doApply(), which
  // then leaves the entry alone.
  Error Unload(const context::Context& ctx, const std::string& name) const {
    if (modprobe_.empty()) return kErrNoModprobe;
    return exec_.RunErr(ctx, modprobe_, {"-r", underscored(name)});
  }

 private:
  HostPaths paths_;
  // Empty when the lookup found no `modprobe`. Load and Unload test for that themselves, so checks
  // and entry-only changes still work without the tool.
  std::string modprobe_;
  kit::Exec exec_;
};

// The text repeats rules kept elsewhere: the default of `persist` is set in params and the two
// states are checked in parsed(), so they have to change together.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "System config";
  d.summary =
      "Manages a Linux kernel module: ensures it is loaded (or unloaded) and, by default, that a zeltrane-managed "
      "`/etc/modules-load.d` entry persists the choice across reboots. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.states = {
      {"present",
       "The named module is loaded; with `persist: true` (the default) a zeltrane-managed entry under "
       "`/etc/modules-load.d` makes it load at boot."},
      {"absent",
       "The named module is not loaded; with `persist: true` the zeltrane-managed modules-load entry is removed so "
       "that a reboot does not bring it back."},
  };
  d.params = {{"persist", "bool", false, "true",
               "Whether to manage a boot-load entry under `/etc/modules-load.d`; with `false` only the live loaded or "
               "unloaded state is reconciled."}};
  d.examples = {
      {"Load a module and persist it across reboots",
       "The declaration name is the module name; dashes and underscores are both accepted.",
       "kernel_module:\n  br_netfilter:\n    state: present\n"},
      {"Load for the current boot only", "With `persist: false` no modules-load entry is written.",
       "kernel_module:\n  overlay:\n    state: present\n    persist: false\n"},
      {"Ensure a module is unloaded and stays out at boot", "Unloads the module and removes its modules-load entry.",
       "kernel_module:\n  pcspkr:\n    state: absent\n"},
  };
  d.notes = {
      "Linux only.",
      "Module names are accepted in dashed (`br-netfilter`) or underscored (`br_netfilter`) form; dashes are turned "
      "into underscores, the kernel's own form, so comparisons with `/proc/modules` and the entry's file name are the "
      "same for both.",
      "Out of scope: `modprobe` options and load-time module parameters, and blacklist management under "
      "`/etc/modprobe.d`.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<linuxProvider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "kernel_module"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return check(*p);
  }

  // A declaration that does not parse gives no result at all. A failure inside doApply() gives a
  // result marked unsuccessful, with the diff found by check(), next to the error.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return kit::CheckThenAct(sw, check(*p), [&]() -> Error { return doApply(ctx, *p); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // The decision rests on the wording from check(): both live-state reasons contain `loaded`,
  // while the entry reasons do not (`would reload at boot` has no `loaded` in it). Rewording a
  // reason can therefore change the severity. A null result or an empty diff gives High.
  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult* c) const override {
    // Only the boot entry differing is a lesser drift than the live state.
    if (c && !c->diff.empty() && c->diff.find("loaded") == std::string::npos) return statemgmt::DriftSeverity::Medium;
    return statemgmt::DriftSeverity::High;
  }

 private:
  CheckReply check(const params& p) const {
    auto loaded = p_->Loaded(p.name);
    if (!loaded.ok()) return {std::nullopt, loaded.error()};
    // With `persist` false the directory is not looked at, so trouble reading it cannot fail the
    // check. The false kept here has no effect then, as both entry conditions below test p.persist
    // first.
    bool entry = false;
    if (p.persist) {
      auto e = p_->PersistExists(p.name);
      if (!e.ok()) return {std::nullopt, e.error()};
      entry = *e;
    }
    // Both facts can differ at once. A module neither loaded nor listed for boot yields `not
    // loaded; want loaded; persist entry missing`.
    std::vector<std::string> reasons;
    if (p.state == "absent") {
      if (*loaded) reasons.emplace_back("loaded; want not loaded");
      if (p.persist && entry) reasons.emplace_back("persist entry present (would reload at boot)");
    } else {
      if (!*loaded) reasons.emplace_back("not loaded; want loaded");
      if (p.persist && !entry) reasons.emplace_back("persist entry missing");
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  // Looks at the host again instead of taking over what check() saw, and skips a step that is
  // already done. A loaded module without an entry goes straight to AddPersist() and starts no
  // program.
  Error doApply(const context::Context& ctx, const params& p) const {
    ZELTRA_ASSIGN_OR_RETURN(bool loaded, p_->Loaded(p.name));
    if (p.state == "absent") {
      // A failed unload returns here, before the entry is touched.
      if (loaded) ZELTRA_TRY(p_->Unload(ctx, p.name));
      if (p.persist) {
        ZELTRA_ASSIGN_OR_RETURN(bool entry, p_->PersistExists(p.name));
        if (entry) ZELTRA_TRY(p_->RemovePersist(p.name));
      }
      return {};
    }
    // Loading comes first so that no boot entry is written for a module that `modprobe` refuses.
    if (!loaded) ZELTRA_TRY(p_->Load(ctx, p.name));
    if (p.persist) {
      ZELTRA_ASSIGN_OR_RETURN(bool entry, p_->PersistExists(p.name));
      if (!entry) ZELTRA_TRY(p_->AddPersist(p.name));
    }
    return {};
  }

  std::unique_ptr<linuxProvider> p_;
};

}  // namespace

// The tool is looked up once, here, and the path is kept for the life of the module. Not finding
// it is no error at this point; it becomes one when a load or unload is needed.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string bin = kit::FindTool("modprobe", kit::SearchPath(opts.path_env));
  return std::make_unique<Module>(std::make_unique<linuxProvider>(opts.paths, bin, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::kmod
