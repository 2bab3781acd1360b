/*
 * Brings one mount point to its declared state by editing its line in the fstab file and running
 * the mount and umount tools. A declaration is parsed into params and validated before check or
 * apply sees it. Both then read the table, find the entry by mount point and, where the state
 * calls for it, look up the live mount. check only reports the first difference that matters,
 * while apply carries out the missing steps and says which ones it took. Provider keeps the paths,
 * tools and runner given at construction and caches no host state, so each call works from fresh
 * reads.
 */
#include "internal/statemgmt/stdlib/mount/mount.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "internal/statemgmt/stdlib/mount/fstab.h"
#include "internal/statemgmt/stdlib/mount/fstab_module.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::mount {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// Built on first use and never destroyed, so the reference stays valid even during static
// destruction at exit.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"device", "fstype", "opts", "dump", "pass", "mkmnt"};
  return *a;
}

const Error& ErrNoTools() {
  static const Error* e = new Error(Error::New("mount: the `mount`/`umount` binaries were not found on PATH"));
  return *e;
}

// The parsed declaration. Past validate, mount_point is absolute and state is one of the four
// known names; device and fstype are filled only for mounted and present.
struct params {
  std::string mount_point;
  std::string state;
  std::string device;
  std::string fstype;
  std::string opts = "defaults";
  int64_t dump = 0;
  int64_t pass = 0;
  bool mkmnt = true;
  // Names of the params that were given, whatever their value. The fields alone cannot tell an
  // omitted dump from an explicit 0, and validate needs the difference to refuse fstab params on
  // unmounted and absent.
  std::set<std::string, std::less<>> seen;

  fstabEntry Desired() const { return {device, mount_point, fstype, opts, dump, pass}; }
};

bool HasSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }
// True for the empty string as well, so a value that passes this test has a first character to
// look at.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Result<params> parseParams(const Declaration* d) {
  // Has to come before the lines below, which use d without testing it.
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.mount_point = d->name;
  p.state = d->state;
  const auto& m = d->params;
  for (const auto& [k, _] : m) p.seen.insert(k);
  ZELTRA_TRY(kit::ReadString(m, "device", &p.device));
  ZELTRA_TRY(kit::ReadString(m, "fstype", &p.fstype));
  // Read into a local so that a blank value leaves "defaults" in place. This also keeps p.opts
  // non-empty, which validate relies on when it looks at the first character.
  std::string opts;
  ZELTRA_TRY(kit::ReadString(m, "opts", &opts));
  if (!Blank(opts)) p.opts = opts;
  ZELTRA_TRY(kit::ReadInt(m, "dump", kit::IntForm::ExactText, &p.dump));
  ZELTRA_TRY(kit::ReadInt(m, "pass", kit::IntForm::ExactText, &p.pass));
  ZELTRA_TRY(kit::ReadBool(m, "mkmnt", &p.mkmnt));
  return p;
}

// Returns the first rule broken, so the order of the tests decides which message the user sees. It
// touches neither the table nor the live mounts.
Error validate(const params& p) {
  // Checked for every state, because program arguments are C strings and would end at the NUL.
  for (const auto* s : {&p.mount_point, &p.device, &p.fstype, &p.opts}) {
    if (s->find('\0') != std::string::npos) return Error::New("mount point, device, fstype and opts must not contain NUL bytes");
  }
  // Must stay ahead of the front() call on the next line, which is undefined for an empty string.
  if (Blank(p.mount_point)) return Error::New("mount point (the declaration name) is required");
  if (p.mount_point.front() != '/') return Errorf("mount point %q must be an absolute path", p.mount_point);
  if (HasSpace(p.mount_point)) {
    return Errorf("mount point %q must not contain whitespace (fstab \\040 escaping is not supported in v1.0)",
                  p.mount_point);
  }
  if (p.state == "mounted" || p.state == "present") {
    // These two tests also guarantee that the front() calls further down have a character to read.
    if (Blank(p.device)) return Errorf("state=%s requires device", p.state);
    if (Blank(p.fstype)) return Errorf("state=%s requires fstype", p.state);
    // Whitespace separates the fields of a table line. With opts "rw, noatime" the line would read
    // back with options "rw," and "noatime" in the place of dump.
    if (HasSpace(p.device) || HasSpace(p.fstype) || HasSpace(p.opts)) {
      return Error::New("device, fstype and opts must not contain whitespace");
    }
    // They become arguments of mount(8), where a leading "-" is an option.
    if (p.device.front() == '-' || p.fstype.front() == '-' || p.opts.front() == '-') {
      return Error::New("device, fstype and opts must not start with '-'");
    }
    if (p.dump < 0) return Errorf("dump: must be >= 0, got %d", p.dump);
    if (p.pass < 0) return Errorf("pass: must be >= 0, got %d", p.pass);
    return {};
  }
  if (p.state == "unmounted" || p.state == "absent") {
    std::vector<std::string> refused;
    // mkmnt is not in this list, so an unmounted or absent declaration may carry it; it has no
    // effect there. The refused names are reported in the order given here, not in that of the
    // declaration.
    for (const char* k : {"device", "fstype", "opts", "dump", "pass"}) {
      if (p.seen.count(k)) refused.emplace_back(k);
    }
    if (!refused.empty()) return Errorf("state=%s cannot carry fstab params: %v", p.state, refused);
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

// The one path from a declaration to params for validation, check and apply alike. That is why
// check and apply do not test for an unknown state and can treat whatever is left at their end as
// "absent".
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// What the live mount table says about one mount point. When mounted is false, device and fstype
// are empty.
struct MountInfo {
  std::string mount_point;
  std::string device;
  std::string fstype;
  bool mounted = false;
};

// The module's access to live mounts: reads them from the mount table and changes them by running
// the tools. Its methods are const and keep no results, so a Lookup after a Mount sees the new
// state.
class Provider {
 public:
  Provider(HostPaths hp, Tools t, kit::CommandRunner run) : hp_(std::move(hp)), t_(std::move(t)), run_(std::move(run)) {}

  // Finds the first line whose decoded second field equals mount_point. No such line is a success
  // with mounted false; a table that cannot be read is an error, so that it is not mistaken for
  // "not mounted".
  Result<MountInfo> Lookup(const std::string& mount_point) const {
    auto text = fsutil::ReadFile(hp_.proc_mounts);
    if (!text.ok()) return Errorf("read %s: %w", hp_.proc_mounts, text.error());
    MountInfo info;
    info.mount_point = mount_point;
    for (const auto& line : kit::ContentLines(*text)) {
      // The line is split before anything is decoded. "/mnt/a\040b" is one field here, but
      // decoding first would turn it into two.
      std::vector<std::string> f;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                   line[i] == '\f'))
          ++i;
        size_t s = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                    line[i] == '\f'))
          ++i;
        if (i > s) f.push_back(line.substr(s, i - s));
      }
      // The three fields used below must exist; shorter lines are passed over.
      if (f.size() < 3) continue;
      if (UnescapeMount(f[1]) != mount_point) continue;
      info.device = UnescapeMount(f[0]);
      info.fstype = f[2];
      info.mounted = true;
      break;
    }
    return info;
  }

  // Builds an argument list such as -t ext4 -o rw,noatime /dev/sdb1 /data, with the device and the
  // mount point last. The values are separate list elements, not one command string.
  Error Mount(const context::Context& ctx, const params& p) const {
    // Either tool missing refuses both operations, the same rule NewWith applies.
    if (t_.mount.empty() || t_.umount.empty()) return ErrNoTools();
    std::vector<std::string> args;
    if (!p.fstype.empty()) {
      args.push_back("-t");
      args.push_back(p.fstype);
    }
    if (!Blank(p.opts)) {
      args.push_back("-o");
      args.push_back(p.opts);
    }
    args.push_back(p.device);
    args.push_back(p.mount_point);
    return run_(ctx, t_.mount, args).error();
  }

  Error Unmount(const context::Context& ctx, const std::string& mount_point) const {
    if (t_.mount.empty() || t_.umount.empty()) return ErrNoTools();
    return run_(ctx, t_.umount, {mount_point}).error();
  }

  const HostPaths& paths() const { return hp_; }

 private:
  HostPaths hp_;
  Tools t_;
  kit::CommandRunner run_;
};

// Reads only. For mounted and present the table entry is compared first, and a missing or
// different entry ends the check, so the diff names that step alone even if the file system is not
// mounted either.
Result<ModuleCheckResult> check(const Provider& pv, const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(std::string text, ReadFstab(pv.paths().fstab));
  fstabEntry want = p.Desired();
  auto have = FindEntry(text, p.mount_point);
  ModuleCheckResult r;
  if (p.state == "mounted" || p.state == "present") {
    if (!have) {
      r.diff = Sprintf("no fstab entry for %s → add", p.mount_point);
      return r;
    }
    if (!MatchesDesired(*have, want)) {
      r.diff = Sprintf("fstab entry differs: %q → %q", Render(*have), Render(want));
      return r;
    }
    if (p.state == "present") {
      r.matches = true;
      return r;
    }
    ZELTRA_ASSIGN_OR_RETURN(MountInfo info, pv.Lookup(p.mount_point));
    // Any file system at the mount point counts; info.device and info.fstype are not compared.
    r.matches = info.mounted;
    if (!info.mounted) r.diff = Sprintf("%s not mounted → mount %s", p.mount_point, p.device);
    return r;
  }
  // Only unmounted and absent get here. For unmounted the table entry plays no part, whereas
  // absent wants both the mount and the entry gone.
  ZELTRA_ASSIGN_OR_RETURN(MountInfo info, pv.Lookup(p.mount_point));
  if (p.state == "unmounted") {
    r.matches = !info.mounted;
    if (info.mounted) r.diff = Sprintf("%s is mounted; want unmounted", p.mount_point);
    return r;
  }
  std::vector<std::string> present;
  if (info.mounted) present.emplace_back("mounted");
  if (have) present.emplace_back("in fstab");
  r.matches = present.empty();
  if (!r.matches) {
    // The list holds one or two items at this point, so present[0] exists.
    std::string inner = present.size() == 2 ? "mounted + in fstab" : present[0];
    r.diff = Sprintf("%s present (%s); want absent", p.mount_point, inner);
  }
  return r;
}

// Finds out for itself what is missing instead of relying on an earlier check. The text read at
// the top is the base of the single table write each state can make. An empty StepOutcome means
// that nothing had to change.
Result<kit::StepOutcome> apply(const context::Context& ctx, const Provider& pv, const params& p) {
  const std::string& fstab = pv.paths().fstab;
  ZELTRA_ASSIGN_OR_RETURN(std::string text, ReadFstab(fstab));
  auto have = FindEntry(text, p.mount_point);
  const std::string& mp = p.mount_point;
  if (p.state == "mounted") {
    bool wrote = false, mounted = false;
    // The entry is written before the mount is tried. If mounting then fails, the entry stays, and
    // the next run finds it matching and only retries the mount.
    if (!have || !MatchesDesired(*have, p.Desired())) {
      ZELTRA_TRY(WriteFstab(fstab, UpsertEntry(text, p.Desired())));
      wrote = true;
    }
    ZELTRA_ASSIGN_OR_RETURN(MountInfo info, pv.Lookup(mp));
    if (!info.mounted) {
      if (p.mkmnt) {
        // "/srv/data/" becomes "/srv/data" for the directory call, while the size test keeps "/"
        // from becoming empty. The mount itself still gets the path as declared.
        std::string trimmed = mp;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        if (Error err = fsutil::MkdirAll(trimmed, 0755)) return Errorf("mkdir %s: %w", mp, err);
      }
      if (Error err = pv.Mount(ctx, p)) return Errorf("mount %s: %w", mp, err);
      mounted = true;
    }
    if (wrote && mounted) return kit::StepOutcome{true, Sprintf("updated fstab entry and mounted %s", mp)};
    if (wrote) return kit::StepOutcome{true, Sprintf("updated fstab entry for %s", mp)};
    if (mounted) return kit::StepOutcome{true, Sprintf("mounted %s", mp)};
    return kit::StepOutcome{};
  }
  if (p.state == "present") {
    if (have && MatchesDesired(*have, p.Desired())) return kit::StepOutcome{};
    ZELTRA_TRY(WriteFstab(fstab, UpsertEntry(text, p.Desired())));
    // have was looked up before the write, so it still tells a replaced entry from a new one.
    return kit::StepOutcome{true, have ? Sprintf("updated fstab entry for %s", mp) : Sprintf("added fstab entry for %s", mp)};
  }
  ZELTRA_ASSIGN_OR_RETURN(MountInfo info, pv.Lookup(mp));
  if (p.state == "unmounted") {
    if (!info.mounted) return kit::StepOutcome{};
    if (Error err = pv.Unmount(ctx, mp)) return Errorf("umount %s: %w", mp, err);
    return kit::StepOutcome{true, Sprintf("unmounted %s", mp)};
  }
  // The state is "absent" from here on.
  if (!info.mounted && !have) return kit::StepOutcome{};
  if (info.mounted) {
    // Unmounting comes before the table edit, so a failure here, such as a busy file system,
    // leaves the entry in place and a later run finds both steps still to do.
    if (Error err = pv.Unmount(ctx, mp)) return Errorf("umount %s: %w", mp, err);
  }
  if (have) ZELTRA_TRY(WriteFstab(fstab, RemoveEntry(text, mp)));
  if (info.mounted && have) return kit::StepOutcome{true, Sprintf("unmounted %s and removed its fstab entry", mp)};
  if (info.mounted) return kit::StepOutcome{true, Sprintf("unmounted %s", mp)};
  // Reached when there was an entry but no mount, the other combinations having returned above.
  return kit::StepOutcome{true, Sprintf("removed fstab entry for %s", mp)};
}

// Text for users of the module. The param names, defaults and states are written out by hand, so a
// change in Allowed, params or validate has to be repeated here.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a filesystem's `/etc/fstab` entry and its live mount state. The declaration name is the mount point. "
      "Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "Storage";
  d.states = {
      {"mounted", "The fstab entry matches the declaration (device, fstype, options as a set, dump, pass) and a file "
                  "system is currently mounted at the mount point."},
      {"present", "The fstab entry matches, with no requirement that it is mounted (for `noauto` entries, or to "
                  "configure now and mount later)."},
      {"unmounted", "Nothing is mounted at the mount point; the fstab entry is left untouched (use `absent` to "
                    "remove it)."},
      {"absent", "Nothing is mounted at the mount point and there is no fstab entry; Apply unmounts, then removes "
                 "the line."},
  };
  d.params = {
      {"device", "string", false, "",
       "Source device for the fstab entry, such as a device path, \"UUID=...\" or \"LABEL=...\"; required for "
       "mounted/present, rejected on unmounted/absent."},
      {"fstype", "string", false, "",
       "File-system type, such as ext4, xfs or tmpfs; required for mounted/present, rejected on unmounted/absent."},
      {"opts", "string", false, "defaults",
       "Comma-separated mount options, compared as a set, so option order does not matter."},
      {"dump", "int", false, "0", "fstab dump field (the fifth column)."},
      {"pass", "int", false, "0", "fstab fsck pass field (the sixth column)."},
      {"mkmnt", "bool", false, "true", "Create the mount point directory before mounting (state mounted)."},
  };
  d.examples = {
      {"Mount a data volume and persist it in fstab", "",
       "mount:\n  /srv/data:\n    state: mounted\n    device: /dev/vg0/data\n    fstype: ext4\n    opts: rw,noatime\n"},
      {"Configure an fstab entry without mounting now", "Written to fstab, not mounted until later.",
       "mount:\n  /srv/archive:\n    state: present\n    device: UUID=0a1b2c3d-4e5f-6789-abcd-ef0123456789\n"
       "    fstype: xfs\n    opts: noauto\n"},
      {"Unmount and remove an fstab entry", "", "mount:\n  /mnt/old:\n    state: absent\n"},
  };
  d.notes = {
      "Linux only: inspection through /proc/mounts, mounting and unmounting through mount(8) and umount(8).",
      "`device`, `fstype`, `opts`, `dump` and `pass` describe the fstab entry and may only appear on `mounted` and "
      "`present`; an `unmounted` or `absent` declaration that carries them is rejected.",
      "The live mount's device is not compared with the declaration (the kernel resolves UUID=/LABEL= to a real "
      "device), so a change of the live device is not detected, only the fstab entry is.",
      "Not supported: remounting when the entry changes, coordination with encrypted devices, and swap entries (the "
      "`swap` module handles those).",
  };
  return d;
}

// Connects the functions above to FstabModule, which calls them by these names. With kLive set to
// "mounted", drift from mounted and absent rates High, and from present and unmounted Medium.
struct Traits {
  using Provider = mount::Provider;
  using Params = params;
  static constexpr const char* kName = "mount";
  static constexpr const char* kLive = "mounted";
  static std::vector<std::string> States() { return {"mounted", "present", "unmounted", "absent"}; }
  static Result<params> Parse(const Declaration* d) { return parsed(d); }
  static Result<ModuleCheckResult> Check(const Provider& pv, const params& p) { return check(pv, p); }
  static Result<kit::StepOutcome> Apply(const context::Context& ctx, const Provider& pv, const params& p) {
    return apply(ctx, pv, p);
  }
  static ModuleDoc Doc() { return makeDoc(); }
};

using Module = FstabModule<Traits>;

}  // namespace

// Decodes in a single pass, so decoded characters are not looked at again: "\134040" gives a
// backslash followed by the plain text 040, not a space.
std::string UnescapeMount(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash needs three more characters, all octal digits, worth at
    // most 0377.
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
      // For "\040" this is 0*64 + 4*8 + 0 = 32, a space. "\400" gives 256, which does not fit a
      // byte, so its backslash is copied as it stands and the digits follow as plain text.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 255) {
        out += static_cast<char>(v);
        // Moves to the last digit; the loop's own step then passes it.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// An empty run is replaced by the kit's own runner, so tests can pass a fake one or leave it out.
std::unique_ptr<kit::BuiltinModule> NewWith(HostPaths paths, Tools tools, kit::CommandRunner run) {
  if (!run) run = kit::ExecRunner();
  // One tool without the other counts as having none. Check still works then, and the operations
  // that need a tool return ErrNoTools.
  if (tools.mount.empty() || tools.umount.empty()) tools = Tools{};
  return std::make_unique<Module>(std::make_shared<Provider>(std::move(paths), std::move(tools), std::move(run)));
}

// The tools are looked up once, here; one installed later is not noticed by a module that already
// exists.
std::unique_ptr<statemgmt::Module> New() {
  Tools t;
  t.mount = kit::FindTool("mount");
  t.umount = kit::FindTool("umount");
  return NewWith(HostPaths{}, t);
}

}  // namespace zeltra::statemgmt::stdlib::mount
