/*
 * Manages one LVM physical volume, volume group or logical volume per declaration by running the
 * LVM command-line tools. parseParams picks the kind of object from the parameters present,
 * validate checks names, devices and sizes, and Provider turns each operation into a tool call.
 * Check and Apply both ask exists first and existingDrift second, so the difference that is
 * reported is worked out the same way as the one that is acted on. Results are not cached: each
 * call queries the tools again. The tool paths, the command runner and the path resolver are
 * handed in on construction and shared through Provider.
 */
#include "internal/statemgmt/stdlib/lvm/lvm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "internal/statemgmt/stdlib/common/devpath/devpath.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::lvm {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"pv", "vg", "pvs", "lv", "size", "extents", "resize_fs"};
  return *a;
}

// New() looks up each name listed here. A tool that Provider runs but that is missing from this
// table would have no path, and bin would report it as not installed.
const std::vector<std::string>& ToolTable() {
  static const auto* t = new std::vector<std::string>{"pvcreate", "pvremove", "pvs",      "vgcreate",
                                                      "vgremove", "vgextend", "vgreduce", "vgs",
                                                      "lvcreate", "lvremove", "lvextend", "lvs"};
  return *t;
}

// One shared value that bin wraps together with the name of the missing tool.
const Error& ErrNoTool() {
  static const Error* e = new Error(Error::New("lvm: an LVM tool was not found on PATH"));
  return *e;
}

// None is the value before parsing has chosen; validate rejects it.
enum class Op { None = 0, PV = 1, VG = 2, LV = 3 };

// Which fields count depends on op. vg is the object itself for Op::VG and the parent group for
// Op::LV. Lists and sizes stay empty where they do not apply.
struct params {
  std::string label;
  std::string state;
  Op op = Op::None;
  std::string device;
  std::string vg;
  std::vector<std::string> pvs;
  std::string lv;
  std::string size;
  std::string extents;
  bool resize_fs = false;
};

// Names the object in diffs and errors, for example "LV data/home" for lv home in group data.
std::string Locator(const params& p) {
  switch (p.op) {
    case Op::PV: return "PV " + p.device;
    case Op::VG: return "VG " + p.vg;
    case Op::LV: return "LV " + p.vg + "/" + p.lv;
    default: return "<unknown>";
  }
}

// The choice of op rests on which keys are present, not on their values: an empty pv still selects
// Op::PV and is then refused by validate as an empty device path.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.label = d->name;
  p.state = d->state;
  const auto& m = d->params;
  auto has = [&](const char* k) { return m.count(k) > 0; };
  // lv has to be tested before vg. A logical volume also carries vg for its parent, so the reverse
  // order would take each one for a group operation.
  if (has("lv")) {
    if (has("pv")) return Error::New("lv and pv are mutually exclusive");
    if (!has("vg")) return Error::New("lv requires vg (the parent volume group)");
    p.op = Op::LV;
  } else if (has("vg")) {
    if (has("pv")) return Error::New("vg and pv are mutually exclusive");
    p.op = Op::VG;
  } else if (has("pv")) {
    p.op = Op::PV;
  } else {
    return Error::New("exactly one of pv / vg / lv must be set");
  }
  switch (p.op) {
    case Op::PV:
      ZELTRA_TRY(kit::ReadTrimmed(m, "pv", &p.device));
      // Parameters of another kind of object are refused instead of ignored, so a misplaced size
      // cannot pass unnoticed.
      if (has("pvs") || has("size") || has("extents") || has("resize_fs")) {
        return Error::New("pv takes no auxiliary params (pvs/size/extents/resize_fs are for vg/lv)");
      }
      break;
    case Op::VG:
      ZELTRA_TRY(kit::ReadTrimmed(m, "vg", &p.vg));
      if (has("size") || has("extents") || has("resize_fs")) {
        return Error::New("size / extents / resize_fs are only valid with lv");
      }
      ZELTRA_TRY(kit::ReadStringList(m, "pvs", kit::ListForm::Trimmed, &p.pvs));
      break;
    // Only Op::LV arrives here, because a declaration with none of the three keys has already
    // returned.
    default:
      ZELTRA_TRY(kit::ReadTrimmed(m, "lv", &p.lv));
      ZELTRA_TRY(kit::ReadTrimmed(m, "vg", &p.vg));
      if (has("pvs")) return Error::New("pvs is only valid with vg (a VG op), not lv");
      ZELTRA_TRY(kit::ReadTrimmed(m, "size", &p.size));
      ZELTRA_TRY(kit::ReadTrimmed(m, "extents", &p.extents));
      ZELTRA_TRY(kit::ReadBool(m, "resize_fs", &p.resize_fs));
      break;
  }
  return p;
}

using common::devpath::AllIn;
using common::devpath::ValidDevicePath;

// ^[A-Za-z0-9_+.-]+$, and nothing the tools would read as an option or a
// path step.
bool ValidName(std::string_view n) { return AllIn(n, "_+.-") && n.front() != '-' && n != "." && n != ".."; }

// Accepts ASCII digits whatever the locale. The false for empty input matters to the callers: it
// is what rejects a lone "G" or "%FREE".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Strips at most one unit letter: "10G" leaves "10" and passes, while "10GB" and "1.5G" fail. The
// letters must stay the same as those in the SizeToBytes switch.
bool ValidSize(std::string_view s) {
  if (s.empty()) return false;
  if (std::string_view("KMGTPkmgtp").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return AllDigits(s);
}

// Needs digits, a percent sign and one of four pool names in capitals: "100%FREE" splits into
// "100" and "FREE". A plain count such as "100" has no percent sign and is refused.
bool ValidExtents(std::string_view s) {
  size_t pct = s.find('%');
  if (pct == std::string_view::npos || !AllDigits(s.substr(0, pct))) return false;
  auto pool = s.substr(pct + 1);
  return pool == "FREE" || pool == "VG" || pool == "PVS" || pool == "ORIGIN";
}

Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  switch (p.op) {
    case Op::PV:
      if (p.device.empty()) return Error::New("pv: empty device path");
      if (!ValidDevicePath(p.device)) return Errorf("pv: %q is not a /dev/ path or contains invalid characters", p.device);
      return {};
    case Op::VG:
      if (p.vg.empty()) return Error::New("vg: empty name");
      if (!ValidName(p.vg)) return Errorf("vg: invalid name %q", p.vg);
      // Removal needs just the name, so pvs is neither required nor checked under absent.
      if (p.state == "present") {
        if (p.pvs.empty()) return Error::New("vg: present requires pvs (at least one device)");
        for (const auto& d : p.pvs) {
          if (!ValidDevicePath(d)) return Errorf("pvs: %q is not a /dev/ path or contains invalid characters", d);
        }
      }
      return {};
    case Op::LV:
      if (p.lv.empty()) return Error::New("lv: empty name");
      if (!ValidName(p.lv)) return Errorf("lv: invalid name %q", p.lv);
      if (p.vg.empty()) return Error::New("vg: empty parent name");
      if (!ValidName(p.vg)) return Errorf("vg: invalid parent name %q", p.vg);
      // Size and extents matter only for creating or growing, so under absent they are not
      // examined.
      if (p.state == "present") {
        if (p.size.empty() && p.extents.empty()) return Error::New("lv present requires exactly one of size / extents");
        if (!p.size.empty() && !p.extents.empty()) return Error::New("lv: size and extents are mutually exclusive");
        if (!p.size.empty() && !ValidSize(p.size)) {
          return Errorf("size: %q is not a valid LVM size (e.g. 10G, 500M, 1T, 1024)", p.size);
        }
        // ValidSize looks at the form alone. This catches values too large for 64 bits: 16384P is
        // 2^14 times 2^50, or 2^64, one more than fits.
        if (!p.size.empty()) {
          if (auto b = SizeToBytes(p.size); !b.ok()) return Errorf("size: %w", b.error());
        }
        if (!p.extents.empty() && !ValidExtents(p.extents)) {
          return Errorf("extents: %q is not a valid LVM extent spec (e.g. 50%%FREE, 100%%VG)", p.extents);
        }
      }
      return {};
    default:
      return Error::New("internal: no op selected");
  }
}

// The common entry for Validate, Check and Apply. The code behind it relies on op being set and on
// names and devices having passed validate.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// Whether a failed query run means "no such object" rather than a broken
// query.
bool NotFound(const Error& err) {
  // The decision rests on the wording in the error message, so it depends on the runner's errors
  // carrying the text of the tool.
  const std::string& m = err.Message();
  return m.find("not found") != std::string::npos || m.find("Failed to find") != std::string::npos;
}

// Separates three outcomes: found, absent (both fields at their defaults), and unknown, where
// query_error is set and exists stays false.
struct existence {
  bool exists = false;
  Error query_error;  // the query ran and failed for another reason
};

// The single place where tools are started. Its methods are const and keep no results, so what
// they return reflects the system at the time of the call.
class Provider {
 public:
  Provider(Bins bins, kit::CommandRunner run, Canonicalizer canon)
      : bins_(std::move(bins)), run_(std::move(run)), canon_(std::move(canon)) {}

  Result<std::string> bin(const std::string& tool) const {
    auto it = bins_.find(tool);
    // An empty path counts as missing, just like an absent entry.
    if (it == bins_.end() || it->second.empty()) return Errorf("%w (%s missing)", ErrNoTool(), tool);
    return it->second;
  }

  Result<std::string> Run(const context::Context& ctx, const std::string& tool, std::vector<std::string> args) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string path, bin(tool));
    return run_(ctx, path, args);
  }

  Result<existence> Has(const context::Context& ctx, const std::string& tool, std::vector<std::string> args) const {
    // Resolved before the run so that a missing tool comes back as an error of its own. Its
    // message contains "not found", and NotFound would otherwise take it for a missing object.
    ZELTRA_ASSIGN_OR_RETURN(std::string path, bin(tool));
    auto r = run_(ctx, path, args);
    existence e;
    if (!r.ok()) {
      if (!NotFound(r.error())) e.query_error = r.error();
      return e;
    }
    // A query can succeed and print nothing, so success alone does not prove existence; there must
    // be some text besides white space.
    e.exists = !kit::TrimSpace(*r).empty();
    return e;
  }

  // Asks for the object by name and prints only its name column without a heading, so any
  // remaining output means it is there.
  Result<existence> has(const context::Context& ctx, const params& p) const {
    switch (p.op) {
      case Op::PV: return Has(ctx, "pvs", {"--noheadings", "-o", "pv_name", p.device});
      case Op::VG: return Has(ctx, "vgs", {"--noheadings", "-o", "vg_name", p.vg});
      case Op::LV: return Has(ctx, "lvs", {"--noheadings", "-o", "lv_name", p.vg + "/" + p.lv});
      default: return Errorf("unknown op %v", static_cast<int>(p.op));
    }
  }

  // Arguments go to the runner as a list, one element per value. Calling this for an object that
  // exists is left to the tool to refuse; apply asks exists first.
  Error create(const context::Context& ctx, const params& p) const {
    switch (p.op) {
      case Op::PV: return Run(ctx, "pvcreate", {p.device}).error();
      // vgcreate takes the group name first and the member devices after it.
      case Op::VG: {
        std::vector<std::string> args{p.vg};
        args.insert(args.end(), p.pvs.begin(), p.pvs.end());
        return Run(ctx, "vgcreate", args).error();
      }
      case Op::LV:
        // -L takes a size and -l an extent specification, so the two cannot be swapped. The size
        // is passed as declared; without a suffix LVM reads it as MiB, the same as SizeToBytes. -y
        // answers prompts, as nobody is there to do it.
        if (!p.size.empty()) return Run(ctx, "lvcreate", {"-y", "-n", p.lv, "-L", p.size, p.vg}).error();
        if (!p.extents.empty()) return Run(ctx, "lvcreate", {"-y", "-n", p.lv, "-l", p.extents, p.vg}).error();
        return Error::New("internal: CreateLV called with neither size nor extents");
      default: return Errorf("unknown op %v", static_cast<int>(p.op));
    }
  }

  Error remove(const context::Context& ctx, const params& p) const {
    switch (p.op) {
      case Op::PV: return Run(ctx, "pvremove", {p.device}).error();
      case Op::VG: return Run(ctx, "vgremove", {"-y", p.vg}).error();
      case Op::LV: return Run(ctx, "lvremove", {"-y", p.vg + "/" + p.lv}).error();
      default: return Errorf("unknown op %v", static_cast<int>(p.op));
    }
  }

  // With pv_name as the column, vgs prints one row per member, so a group on two devices gives two
  // lines. Blank lines are dropped. The order is that of the tool and carries no meaning, since
  // diffPVSets compares sets.
  Result<std::vector<std::string>> GetVGPVs(const context::Context& ctx, const std::string& vg) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string out, Run(ctx, "vgs", {"--noheadings", "-o", "pv_name", vg}));
    std::vector<std::string> pvs;
    for (const auto& line : kit::ContentLines(out)) {
      auto t = kit::TrimSpace(line);
      if (!t.empty()) pvs.emplace_back(t);
    }
    return pvs;
  }

  // Asks for bytes without a unit suffix, so the output is a plain number, such as 10737418240 for
  // 10 GiB, padded with spaces that are trimmed off.
  Result<uint64_t> GetLVSize(const context::Context& ctx, const std::string& vg, const std::string& lv) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string out,
                            Run(ctx, "lvs", {"--noheadings", "--nosuffix", "--units", "b", "-o", "lv_size", vg + "/" + lv}));
    std::string t(kit::TrimSpace(out));
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    // strtoull alone would accept a sign and wrap "-1" to a huge number; AllDigits rules that out,
    // along with output of several lines. errno covers values beyond 64 bits.
    if (t.empty() || !AllDigits(t) || errno != 0 || *end != '\0') {
      return Errorf("unexpected lvs size output %q: %w", t, Error::New("invalid syntax"));
    }
    return static_cast<uint64_t>(v);
  }

  std::string Canonicalize(const std::string& path) const { return canon_(path); }

 private:
  Bins bins_;
  kit::CommandRunner run_;
  Canonicalizer canon_;
};

// orig is the spelling used in commands and messages, canon the resolved form used for comparing.
struct pvRef {
  std::string orig, canon;
};

std::vector<pvRef> canonRefs(const Provider& pv, const std::vector<std::string>& paths) {
  std::vector<pvRef> out;
  for (const auto& p : paths) out.push_back({p, pv.Canonicalize(p)});
  return out;
}

struct pvDiff {
  std::vector<std::string> add, remove;
};

// Compares by resolved path and returns original spellings. If a declared by-id link resolves to
// /dev/sdb, then declaring it with /dev/sdc against live /dev/sdb and /dev/sdd gives add
// [/dev/sdc] and remove [/dev/sdd].
pvDiff diffPVSets(const std::vector<pvRef>& declared, const std::vector<pvRef>& live) {
  auto pick = [](const std::vector<pvRef>& from, const std::vector<pvRef>& against) {
    std::set<std::string> other, seen;
    for (const auto& r : against) other.insert(r.canon);
    std::vector<std::string> out;
    for (const auto& r : from) {
      // Skips what the other side has, and also a second name for a device already picked, so that
      // one device is not passed twice to vgextend or vgreduce.
      if (other.count(r.canon) || !seen.insert(r.canon).second) continue;
      out.push_back(r.orig);
    }
    return out;
  };
  return {pick(declared, live), pick(live, declared)};
}

// The drift text of an existing object, "" for none; for a group also the
// member changes.
struct drift {
  std::string text;
  pvDiff members;
};

// Expects an object that exists. A physical volume and a volume declared by extents have nothing
// to compare here, so their drift is always empty.
Result<drift> existingDrift(const context::Context& ctx, const Provider& pv, const params& p) {
  drift d;
  if (p.op == Op::VG && !p.pvs.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(auto live, pv.GetVGPVs(ctx, p.vg));
    d.members = diffPVSets(canonRefs(pv, p.pvs), canonRefs(pv, live));
    if (!d.members.add.empty() || !d.members.remove.empty()) {
      d.text = Sprintf("VG %s PV set: add %v, remove %v", p.vg, d.members.add, d.members.remove);
    }
  } else if (p.op == Op::LV && !p.size.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(uint64_t want, SizeToBytes(p.size));
    ZELTRA_ASSIGN_OR_RETURN(uint64_t cur, pv.GetLVSize(ctx, p.vg, p.lv));
    // Sizes are a minimum. LVM rounds up to whole extents: with 4 MiB extents, 10M becomes
    // 12582912 bytes, which is above the wanted 10485760 and must count as matching. A test for
    // equality would report drift on each run.
    if (cur < want) {
      d.text = Sprintf("LV %s/%s: %d → at least %d bytes (grow to %s)", p.vg, p.lv, cur, want, p.size);
    }
  }
  return d;
}

// Whether the object exists; a query that failed for another reason than
// "not found" is an error under absent (removing must not be skipped on a
// guess) and counts as missing under present (creating reports the real
// problem).
Result<bool> exists(const context::Context& ctx, const Provider& pv, const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(existence e, pv.has(ctx, p));
  if (e.query_error && p.state == "absent") return Errorf("query %s: %w", Locator(p), e.query_error);
  return e.exists;
}

// Queries only. The details of an object are compared only once it is known to exist, as the size
// and member queries need one.
Result<ModuleCheckResult> check(const context::Context& ctx, const Provider& pv, const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(bool ex, exists(ctx, pv, p));
  ModuleCheckResult r;
  std::string L = Locator(p);
  if (p.state == "absent") {
    r.matches = !ex;
    if (ex) r.diff = Sprintf("%s present; want absent", L);
    return r;
  }
  if (!ex) {
    r.diff = Sprintf("%s not present → create", L);
    return r;
  }
  ZELTRA_ASSIGN_OR_RETURN(drift d, existingDrift(ctx, pv, p));
  r.matches = d.text.empty();
  r.diff = d.text;
  return r;
}

// Queries existence and drift itself instead of taking a result from check. Failures after this
// point still carry the elapsed time.
ApplyReply apply(const context::Context& ctx, const Provider& pv, const params& p, const kit::Stopwatch& sw) {
  auto fail = [&](Error e) { return ApplyReply{kit::DurationOnly(sw), std::move(e)}; };
  std::string L = Locator(p);
  auto ex = exists(ctx, pv, p);
  if (!ex.ok()) return fail(ex.error());
  if (p.state == "absent") {
    if (!*ex) return {kit::Converged(sw), {}};
    if (Error err = pv.remove(ctx, p)) return fail(Errorf("remove %s: %w", L, err));
    return {kit::Applied(sw, Sprintf("removed %s", L)), {}};
  }
  if (!*ex) {
    if (Error err = pv.create(ctx, p)) return fail(Errorf("create %s: %w", L, err));
    return {kit::Applied(sw, Sprintf("created %s", L)), {}};
  }
  // An existing physical volume has no declared properties beyond its device, so there is nothing
  // to reconcile.
  if (p.op == Op::PV) return {kit::Converged(sw), {}};
  auto d = existingDrift(ctx, pv, p);
  if (!d.ok()) return fail(d.error());
  if (d->text.empty()) return {kit::Converged(sw), {}};
  if (p.op == Op::VG) {
    // Extending comes before reducing so that a group whose devices are all exchanged, say
    // /dev/sdb for /dev/sdc, always keeps a member; LVM does not let the last one be removed. If
    // extending fails, nothing is taken out.
    if (!d->members.add.empty()) {
      std::vector<std::string> args{p.vg};
      args.insert(args.end(), d->members.add.begin(), d->members.add.end());
      if (Error err = pv.Run(ctx, "vgextend", args).error()) return fail(Errorf("extend %s: %w", L, err));
    }
    if (!d->members.remove.empty()) {
      std::vector<std::string> args{p.vg};
      args.insert(args.end(), d->members.remove.begin(), d->members.remove.end());
      if (Error err = pv.Run(ctx, "vgreduce", args).error()) return fail(Errorf("reduce %s: %w", L, err));
    }
    return {kit::Applied(sw, d->text, "reconciled"), {}};
  }
  // Only a volume with a declared size above its current one gets this far. -L without a plus sign
  // names the final size, not an increment, so repeating the command does not add more space.
  std::vector<std::string> args{"-L", p.size};
  // Applies to growth alone; creating a volume does not use resize_fs.
  if (p.resize_fs) args.push_back("--resizefs");
  args.push_back(p.vg + "/" + p.lv);
  if (Error err = pv.Run(ctx, "lvextend", args).error()) return fail(Errorf("resize %s: %w", L, err));
  return {kit::Applied(sw, d->text, "resized"), {}};
}

// The texts restate rules held elsewhere: MiB for a bare number comes from SizeToBytes, and
// extents being used for creation only comes from existingDrift. Change them together.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages one LVM object per declaration — a Physical Volume (`pv`), a Volume Group (`vg`), or a Logical Volume "
      "(`lv`). Idempotent: re-applying an unchanged declaration reports no change, and a size-based LV or a VG's PV "
      "set is reconciled in place.";
  d.category = "Storage";
  d.states = {
      {"present", "The object exists. An existing size-based LV below its declared size is grown; an existing VG "
                  "whose live PV set differs from `pvs:` is extended/reduced."},
      {"absent", "The object does not exist; an existing PV, VG, or LV is removed (LVM refuses to remove one that "
                 "still holds data/children)."},
  };
  d.params = {
      {"pv", "string", false, "", "Device path for a physical-volume operation; exclusive with `vg`/`lv`."},
      {"vg", "string", false, "", "Group name; alone a group operation, with `lv` the parent group."},
      {"pvs", "list", false, "",
       "Member device paths of a group, required when it is `present`; reconciled on an existing group."},
      {"lv", "string", false, "", "Volume name for a volume operation; requires `vg`."},
      {"size", "string", false, "",
       "Volume size such as 10G, 500M, 1T (no suffix = MiB); grow-only \"at least\" meaning; exclusive with "
       "`extents`."},
      {"extents", "string", false, "",
       "Volume size as a percentage such as 100%FREE or 50%VG; creation only; exclusive with `size`."},
      {"resize_fs", "bool", false, "false",
       "Pass `--resizefs` to `lvextend` so the contained file system grows with a size-based volume."},
  };
  d.examples = {
      {"Build a stack: PV, then VG, then LV", "The `require` requisites order each object after its dependency.",
       "lvm:\n  pv-sdb:\n    state: present\n    pv: /dev/sdb\n  vg-data:\n    state: present\n    vg: data\n"
       "    pvs: [/dev/sdb]\n    require:\n      - lvm: pv-sdb\n  lv-home:\n    state: present\n    vg: data\n"
       "    lv: home\n    size: 10G\n    require:\n      - lvm: vg-data\n"},
      {"Grow a logical volume and its filesystem", "",
       "lvm:\n  lv-home:\n    state: present\n    vg: data\n    lv: home\n    size: 20G\n    resize_fs: true\n"},
      {"Consume all free space, and remove an old PV", "",
       "lvm:\n  lv-scratch:\n    state: present\n    vg: data\n    lv: scratch\n    extents: 100%FREE\n  old-pv:\n"
       "    state: absent\n    pv: /dev/sdc\n"},
  };
  d.notes = {
      "Linux only.",
      "Exactly one of `pv`, `vg`, `lv` per declaration; the kind follows from which is set.",
      "A `present` group requires `pvs` (at least one device) and its live set is reconciled (added with vgextend, "
      "removed with vgreduce).",
      "`size` and `extents` are mutually exclusive; `size` is grow-only, `extents` volumes are create-only.",
      "Drift is high because these objects bear data; no force flag is ever passed, so the tools refuse to destroy "
      "data, non-empty groups or mounted volumes, and operators clear such blockers themselves.",
      "Out of scope: shrinking, extent-based resizing, thin, cache and snapshot volumes, RAID, physical-volume "
      "metadata and allocation policy; the disk module puts a file system on the resulting device.",
  };
  return d;
}

// Holds nothing but the provider, which is set once on construction.
class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return "lvm"; }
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
    // Started first, so the reported duration includes parsing and the queries.
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return apply(ctx, *p_, *p, sw);
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  std::shared_ptr<Provider> p_;
};

// Falls back to the path as given when it cannot be resolved, for instance for a device that is
// gone. Such a path can then still match the same spelling on the other side. The buffer must hold
// PATH_MAX bytes, as realpath requires.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

// Converts a size to bytes using powers of 1024: "10G" is 10 times 2^30, or 10737418240. validate
// uses it to refuse sizes that do not fit, existingDrift to compare with the live size.
Result<uint64_t> SizeToBytes(std::string_view size) {
  if (size.empty()) return Error::New("empty size");
  // A number without a letter is in MiB, so "500" gives 524288000 bytes.
  uint64_t mult = uint64_t(1) << 20;
  std::string_view digits = size;
  switch (size.back()) {
    case 'K': case 'k': mult = uint64_t(1) << 10; digits.remove_suffix(1); break;
    case 'M': case 'm': mult = uint64_t(1) << 20; digits.remove_suffix(1); break;
    case 'G': case 'g': mult = uint64_t(1) << 30; digits.remove_suffix(1); break;
    case 'T': case 't': mult = uint64_t(1) << 40; digits.remove_suffix(1); break;
    case 'P': case 'p': mult = uint64_t(1) << 50; digits.remove_suffix(1); break;
    default: break;
  }
  // A lone unit such as "G" leaves no digits and is refused here.
  if (!AllDigits(digits)) return Errorf("invalid size %q: %w", size, Error::New("invalid syntax"));
  uint64_t n = 0;
  for (char c : digits) {
    // Checked at each digit, because an unsigned overflow would wrap silently and give a small,
    // believable size.
    if (__builtin_mul_overflow(n, uint64_t(10), &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      return Errorf("invalid size %q: %w", size, Error::New("value out of range"));
    }
  }
  uint64_t bytes = 0;
  // The number may fit while the product does not, as with 16384P.
  if (__builtin_mul_overflow(n, mult, &bytes)) return Errorf("invalid size %q: %w", size, Error::New("value out of range"));
  return bytes;
}

// An empty runner or resolver is replaced by the real one, so a caller can substitute either on
// its own. The tool paths are used as given, and a missing one shows up only when that tool is
// needed.
std::unique_ptr<kit::BuiltinModule> NewWith(Bins bins, kit::CommandRunner run, Canonicalizer canon) {
  if (!run) run = kit::ExecRunner();
  if (!canon) canon = RealPath;
  return std::make_unique<Module>(std::make_shared<Provider>(std::move(bins), std::move(run), std::move(canon)));
}

std::unique_ptr<statemgmt::Module> New() {
  Bins bins;
  // The lookup happens once per module, so a tool installed or moved later is not noticed by an
  // existing instance.
  for (const auto& t : ToolTable()) bins[t] = kit::FindTool(t);
  return NewWith(std::move(bins));
}

}  // namespace zeltra::statemgmt::stdlib::lvm
