/*
 * Brings the file system signature of one block device to the declared type, or removes it, by
 * running the system's tools. A declaration is decoded and validated into params; then check or
 * apply asks the Provider what blkid finds on the device and compares that with the wanted type.
 * check only reports the difference, while apply formats, wipes or grows, and refuses to overwrite
 * or wipe an existing signature unless `force` is set. Tool paths are looked up when the module is
 * made, and a missing tool becomes an error only when an operation needs it.
 */
#include "internal/statemgmt/stdlib/disk/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/statemgmt/stdlib/common/devpath/devpath.h"
#include "internal/statemgmt/stdlib/disk/probes.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::disk {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// Allocated once and never freed, like the other function-level statics here, so the reference
// stays valid even while the program shuts down.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"device", "fstype", "mkfs_options", "force", "resize_fs"};
  return *a;
}

// type -> program, in the catalog's order.
const std::vector<std::pair<std::string, std::string>>& Catalog() {
  // The keys serve twice: as the accepted `fstype` values and as the names compared with blkid's
  // TYPE output. A new key has to be spelled as blkid reports it, or the device would look
  // different after each format.
  static const auto* c = new std::vector<std::pair<std::string, std::string>>{
      {"ext2", "mkfs.ext2"}, {"ext3", "mkfs.ext3"},   {"ext4", "mkfs.ext4"},   {"xfs", "mkfs.xfs"}, {"btrfs", "mkfs.btrfs"},
      {"f2fs", "mkfs.f2fs"}, {"vfat", "mkfs.vfat"}, {"exfat", "mkfs.exfat"}, {"swap", "mkswap"},
  };
  return *c;
}

bool InCatalog(const std::string& t) {
  for (const auto& [k, _] : Catalog()) {
    if (k == t) return true;
  }
  return false;
}

// Gives the program's name for error messages; the path to run comes from Tools. An unknown type
// gives an empty string.
std::string ProgramOf(const std::string& t) {
  for (const auto& [k, v] : Catalog()) {
    if (k == t) return v;
  }
  return "";
}

// The types that `resize_fs` accepts. swap, vfat and exfat can be created but not grown. The
// message in validate and the text in makeDoc repeat this list.
bool Growable(const std::string& t) {
  return t == "ext2" || t == "ext3" || t == "ext4" || t == "xfs" || t == "btrfs" || t == "f2fs";
}

// Sorted by name for error messages, independent of the catalog's order: btrfs, exfat, ext2, ext3,
// ext4, f2fs, swap, vfat, xfs.
std::string CatalogText() {
  std::vector<std::string> keys;
  for (const auto& [k, _] : Catalog()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string s;
  // The separator goes before each key but the first.
  for (size_t i = 0; i < keys.size(); ++i) s += (i ? ", " : "") + keys[i];
  return s;
}

// These errors are fixed values so that callers can return them as they are or, as MakeFilesystem
// does, wrap them with the missing program's name.
const Error& ErrNoBlkid() {
  static const Error* e = new Error(Error::New("disk: the blkid binary was not found on PATH"));
  return *e;
}
const Error& ErrNoWipefs() {
  static const Error* e = new Error(Error::New("disk: the wipefs binary was not found on PATH"));
  return *e;
}
const Error& ErrNoMkfs() {
  static const Error* e = new Error(Error::New("disk: an mkfs binary was not found on PATH"));
  return *e;
}

struct params {
  std::string label;
  std::string state;
  std::string device;
  std::string fstype;
  std::vector<std::string> mkfs_options;
  bool force = false;
  bool resize_fs = false;
};

// Checks names and value types and normalises; whether the values make sense together is left to
// validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.label = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadString(m, "device", &p.device));
  // Trimmed here so that validation, the tools and the messages all use the same path.
  p.device = std::string(kit::TrimSpace(p.device));
  ZELTRA_TRY(kit::ReadString(m, "fstype", &p.fstype));
  // Lower case is needed because the catalog lookup and the comparison with blkid's answer are
  // exact: " EXT4 " becomes "ext4".
  p.fstype = kit::ToLower(kit::TrimSpace(p.fstype));
  ZELTRA_TRY(kit::ReadStringList(m, "mkfs_options", kit::ListForm::Exact, &p.mkfs_options));
  ZELTRA_TRY(kit::ReadBool(m, "force", &p.force));
  ZELTRA_TRY(kit::ReadBool(m, "resize_fs", &p.resize_fs));
  return p;
}

using common::devpath::AllIn;
using common::devpath::ValidDevicePath;

// Expects params already normalised by parseParams. The order matters: the state is settled first,
// since the branches below treat everything that is not `present` as `absent`.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  if (p.device.empty()) return Error::New("device: empty");
  if (!ValidDevicePath(p.device)) return Errorf("device: %q is not a /dev/ path or contains invalid characters", p.device);
  if (p.state == "present") {
    if (p.fstype.empty()) return Errorf("fstype: required for state=present (catalog: %s)", CatalogText());
    if (!InCatalog(p.fstype)) return Errorf("fstype: %q is not in the v1.0 catalog (allowed: %s)", p.fstype, CatalogText());
  } else {
    // Options that would have no effect when wiping are refused, not ignored.
    if (!p.mkfs_options.empty()) return Error::New("mkfs_options is only valid with state=present");
    if (p.resize_fs) return Error::New("resize_fs is only valid with state=present");
  }
  // Reached with resize_fs set only for `present`, so fstype is a catalog type by now; "vfat", for
  // example, is refused here.
  if (p.resize_fs && !Growable(p.fstype)) {
    return Errorf("resize_fs is supported for ext2/3/4, xfs, btrfs, f2fs (got fstype %q)", p.fstype);
  }
  // The index in the message counts from 0 and names the first offending element.
  for (size_t i = 0; i < p.mkfs_options.size(); ++i) {
    if (!AllIn(p.mkfs_options[i], "_=,./:%+-")) {
      return Errorf(
          "mkfs_options[%d]: %q contains an unsafe character (whitespace / control / shell metacharacter not allowed; "
          "use mkfs flags + values only)",
          i, p.mkfs_options[i]);
    }
  }
  return {};
}

// The single entry point for Validate, Check and Apply; no tool is run on a declaration that fails
// here.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// Runs the tools for one module. It makes no decisions about data loss: MakeFilesystem and
// WipeFilesystem act at once, so the caller has to check `force` first.
class Provider {
 public:
  // probes_ is built from the members, not from the parameters, which have been moved from by
  // then. Members are initialised in the order of their declaration, so probes_ has to stay last.
  Provider(Tools t, kit::CommandRunner run, DeviceReader read_at)
      : t_(std::move(t)), run_(std::move(run)), read_at_(std::move(read_at)), probes_(t_, run_, read_at_) {}

  // Probes the device itself (-p): blkid's cache may still call blank a
  // device that holds a file system by now, and the answer decides whether
  // formatting it needs `force`. Several signatures at once (exit 8) is an
  // error, never blank.
  Result<std::string> GetFilesystem(const context::Context& ctx, const std::string& device) const {
    if (t_.blkid.empty()) return ErrNoBlkid();
    auto r = run_(ctx, t_.blkid, {"-p", "-o", "value", "-s", "TYPE", device});
    if (!r.ok()) {
      // Exit 2 from blkid means that no signature was found, which is an answer and not a failure.
      // The colon is part of the pattern so that a status such as 20 does not match.
      if (r.error().Message().find("exit 2:") != std::string::npos) return std::string();
      return r.error();
    }
    // Cuts the line break after the type, which would otherwise spoil the comparison with fstype.
    return std::string(kit::TrimSpace(*r));
  }

  // Formats without asking. The options go before the device, each as its own argument and in the
  // declared order: "-L", "data", "/dev/sdb1".
  Error MakeFilesystem(const context::Context& ctx, const params& p) const {
    auto it = t_.mkfs.find(p.fstype);
    // Covers both a type without an entry and an entry with an empty path, which is what FindTools
    // stores for a program it cannot find. For swap the message names mkswap.
    if (it == t_.mkfs.end() || it->second.empty()) return Errorf("%w (%s missing)", ErrNoMkfs(), ProgramOf(p.fstype));
    std::vector<std::string> args = p.mkfs_options;
    args.push_back(p.device);
    return run_(ctx, it->second, args).error();
  }

  Error WipeFilesystem(const context::Context& ctx, const std::string& device) const {
    if (t_.wipefs.empty()) return ErrNoWipefs();
    // `-a` removes all signatures that wipefs finds, not just the one blkid named.
    return run_(ctx, t_.wipefs, {"-a", device}).error();
  }

  const SizeProbes& probes() const { return probes_; }

 private:
  Tools t_;
  kit::CommandRunner run_;
  DeviceReader read_at_;
  SizeProbes probes_;
};

// For the diff text only; elsewhere an empty type stands for a blank device.
std::string OrNone(const std::string& t) { return t.empty() ? "<none>" : t; }

// Only reads. `force` is not looked at, so a device that apply would refuse to overwrite is still
// reported as drift.
Result<ModuleCheckResult> check(const context::Context& ctx, const Provider& pv, const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(std::string cur, pv.GetFilesystem(ctx, p.device));
  ModuleCheckResult r;
  if (p.state == "absent") {
    r.matches = cur.empty();
    if (!cur.empty()) r.diff = Sprintf("%s: %s → <none>", p.device, cur);
    return r;
  }
  if (cur != p.fstype) {
    r.diff = Sprintf("%s: %s → %s", p.device, OrNone(cur), p.fstype);
    return r;
  }
  // The type alone decides. Options in mkfs_options are not compared with the existing file
  // system, so changing them later causes no drift.
  if (!p.resize_fs) {
    r.matches = true;
    return r;
  }
  // Asked only when the type already matches and growing was requested, so other declarations do
  // not need the size tools. A failed probe is an error, not a mismatch.
  ZELTRA_ASSIGN_OR_RETURN(bool fills, pv.probes().FilesystemFillsDevice(ctx, p.device, p.fstype));
  r.matches = fills;
  if (!fills) r.diff = Sprintf("%s: %s does not fill the device → grow", p.device, p.fstype);
  return r;
}

// Takes the same decisions as check, in the same order, but on a fresh probe and not on an earlier
// check's result. Each path ends after at most one change.
ApplyReply apply(const context::Context& ctx, const Provider& pv, const params& p, const kit::Stopwatch& sw) {
  // Failures here still carry the time taken, whereas a declaration that does not parse gives no
  // result at all.
  auto fail = [&](Error e) { return ApplyReply{kit::DurationOnly(sw), std::move(e)}; };
  auto cur = pv.GetFilesystem(ctx, p.device);
  if (!cur.ok()) return fail(cur.error());
  if (p.state == "absent") {
    // A device that is already blank needs neither wipefs nor `force`.
    if (cur->empty()) return {kit::Converged(sw), {}};
    if (!p.force) {
      return fail(Errorf("%s has filesystem %q; wiping would destroy data; set `force: true` to proceed", p.device, *cur));
    }
    if (Error err = pv.WipeFilesystem(ctx, p.device)) return fail(Errorf("wipefs %s: %w", p.device, err));
    return {kit::Applied(sw, Sprintf("%s: %s → <none>", p.device, *cur)), {}};
  }
  if (*cur != p.fstype) {
    // A blank device is formatted without `force`. With ext4 on the device and xfs wanted, this
    // stops before mkfs is started unless `force` is true.
    if (!cur->empty() && !p.force) {
      return fail(Errorf("%s has filesystem %q; want %q — re-formatting would destroy data; set `force: true` to proceed",
                         p.device, *cur, p.fstype));
    }
    if (Error err = pv.MakeFilesystem(ctx, p)) return fail(Errorf("mkfs.%s %s: %w", p.fstype, p.device, err));
    // Returns without the size check: a run that formats does not also grow, even with resize_fs
    // set.
    return {kit::Applied(sw, Sprintf("%s: %s → %s", p.device, OrNone(*cur), p.fstype)), {}};
  }
  if (!p.resize_fs) return {kit::Converged(sw), {}};
  // From here on the type matches, so the existing data is kept and `force` plays no part.
  auto fills = pv.probes().FilesystemFillsDevice(ctx, p.device, p.fstype);
  if (!fills.ok()) return fail(fills.error());
  // Asking first is what keeps a repeated Apply from reporting a change.
  if (*fills) return {kit::Converged(sw), {}};
  if (Error err = pv.probes().ResizeFilesystem(ctx, p.device, p.fstype)) {
    return fail(Errorf("resize %s on %s: %w", p.fstype, p.device, err));
  }
  // Reports success on the resize tool's word; the size is not probed again.
  return {kit::Applied(sw, Sprintf("%s: grew %s to fill the device", p.device, p.fstype), "resized"), {}};
}

// Written by hand: the type lists and the `force` rules repeat Catalog, Growable and apply, and
// have to be changed with them.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages the filesystem signature on a single block device: ensures a `/dev/` path carries the declared "
      "`fstype` (formatting it with `mkfs.<fstype>`) or has no signature at all. Idempotent: re-applying an unchanged "
      "declaration reports no change, and overwriting any pre-existing filesystem requires explicit `force: true`.";
  d.category = "Storage";
  d.states = {
      {"present", "The device carries the declared `fstype`; it is formatted with `mkfs.<fstype>` only when blank, "
                  "or — with `force: true` — when it holds a different filesystem. With `resize_fs: true`, an "
                  "existing matching filesystem is grown to fill the device."},
      {"absent", "The device has no filesystem signature; an existing one is removed with `wipefs -a`, which "
                 "requires `force: true`."},
  };
  d.params = {
      {"device", "string", true, "", "Absolute `/dev/` path of the block device."},
      {"fstype", "string", false, "",
       "Type to create, required for `present`: btrfs, exfat, ext2, ext3, ext4, f2fs, swap, vfat or xfs."},
      {"mkfs_options", "list", false, "",
       "Flags passed verbatim to the make-file-system program, e.g. a label flag and its value; each element limited "
       "to a safe character set (no white space or shell metacharacters); `present` only."},
      {"force", "bool", false, "false",
       "Opt in to data-destroying operations: re-format a device holding a different file system (`present`) or "
       "wipe a signature (`absent`)."},
      {"resize_fs", "bool", false, "false",
       "Grow an existing matching file system to fill the device (ext2/3/4, xfs, btrfs, f2fs); `present` only."},
  };
  // As "data-fs" shows, the declaration's name may be free text; the device comes from the
  // `device` param even where the two are equal.
  d.examples = {
      {"Format a device ext4", "",
       "disk:\n  /dev/sdb1:\n    state: present\n    device: /dev/sdb1\n    fstype: ext4\n    mkfs_options: [\"-L\", "
       "\"data\"]\n"},
      {"Grow a filesystem after the device expanded",
       "Grows the file system after the underlying device grew, e.g. after a logical-volume extension.",
       "disk:\n  data-fs:\n    state: present\n    device: /dev/vg0/data\n    fstype: xfs\n    resize_fs: true\n"},
      {"Wipe a device's filesystem signature", "`force: true` is required for any operation that destroys data.",
       "disk:\n  /dev/sdc:\n    state: absent\n    device: /dev/sdc\n    force: true\n"},
  };
  d.notes = {
      "Linux only; the tools run are blkid, the make-file-system programs, wipefs and the per-type resize tools.",
      "The matching make-file-system program (or mkswap for swap) must be on PATH at apply time.",
      "Every Apply that would overwrite or wipe a pre-existing file system requires `force: true`: the data-loss "
      "safety gate.",
      "`resize_fs` is grow-only and per type: ext works on the device, xfs and btrfs need the device mounted, f2fs "
      "needs it unmounted.",
      "Out of scope: partitioning, labels and UUIDs, encryption and a broader type catalog.",
  };
  return d;
}

// Holds only the provider and no result of earlier calls, so the device is probed again on each
// Check and Apply.
class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return "disk"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = check(ctx, *p_, *p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {*r, {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    // Started before decoding, so the reported duration covers the whole call.
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return apply(ctx, *p_, *p, sw);
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  // Depends on the declaration alone; the check result is ignored.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  std::shared_ptr<Provider> p_;
};

// The default DeviceReader. Returns how many bytes were read along with the error, so on a short
// read the caller still gets the part that arrived. Asking for 1024 bytes where 600 are left gives
// 600 and "EOF".
std::pair<size_t, Error> ReadAt(const std::string& path, off_t offset, char* buf, size_t len) {
  // Close-on-exec keeps the descriptor out of the tools that this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, fsutil::NewPathError("open", path, errno)};
  size_t done = 0;
  Error err;
  // pread may return less than asked for, so it is repeated for the rest, with buffer and offset
  // both moved on by `done`.
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    // A signal interrupted the call before anything was read; nothing has advanced, so the same
    // read is tried again. This has to come before the general error test.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fsutil::NewPathError("read", path, errno);
      break;
    }
    // Zero means the end of the device; without this exit the loop would never finish.
    if (n == 0) {
      err = Error::New("EOF");
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {done, err};
}

}  // namespace

// Never fails: a tool that is not found leaves an empty path, which the provider tests just before
// use. That way a host without xfs tools can still manage ext4.
Tools FindTools() {
  Tools t;
  t.blkid = kit::FindTool("blkid");
  t.wipefs = kit::FindTool("wipefs");
  t.blockdev = kit::FindTool("blockdev");
  t.dumpe2fs = kit::FindTool("dumpe2fs");
  t.resize2fs = kit::FindTool("resize2fs");
  t.xfs_info = kit::FindTool("xfs_info");
  t.xfs_growfs = kit::FindTool("xfs_growfs");
  t.btrfs = kit::FindTool("btrfs");
  t.findmnt = kit::FindTool("findmnt");
  t.resize_f2fs = kit::FindTool("resize.f2fs");
  for (const auto& [type, program] : Catalog()) t.mkfs[type] = kit::FindTool(program);
  return t;
}

// Lets a caller supply tool paths, a command runner and a device reader; an empty runner or reader
// is replaced by the real one, since calling an empty function object would throw.
std::unique_ptr<kit::BuiltinModule> NewWith(Tools tools, kit::CommandRunner run, DeviceReader read_at) {
  if (!run) run = kit::ExecRunner();
  if (!read_at) read_at = ReadAt;
  return std::make_unique<Module>(std::make_shared<Provider>(std::move(tools), std::move(run), std::move(read_at)));
}

// Searches PATH at this moment; tools installed afterwards are not seen by the module returned.
std::unique_ptr<statemgmt::Module> New() { return NewWith(FindTools()); }

}  // namespace zeltra::statemgmt::stdlib::disk
