/*
 * Brings a swap source, its fstab line and its live state to what a declaration asks for. Traits
 * hands mount::FstabModule the pieces: parsed() yields validated params, which check() and apply()
 * then use with a Provider that holds the paths and tools and runs the commands. Both read the
 * fstab first and learn from Provider::Lookup whether the source is active. check() changes
 * nothing; apply() follows a fixed order, formatting before activation and deactivation before
 * removal.
 */
#include "internal/statemgmt/stdlib/swap/swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "internal/statemgmt/stdlib/mount/fstab_module.h"
#include "internal/statemgmt/stdlib/swap/swap_internal.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::swap {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"size", "priority"};
  return *a;
}

const Error& ErrNoTools() {
  static const Error* e = new Error(Error::New("swap: the mkswap/swapon/swapoff binaries were not found on PATH"));
  return *e;
}
const Error& ErrNoSize() {
  static const Error* e = new Error(
      Error::New("swap: a swapfile at this path does not exist and no size was given (set size: to create it)"));
  return *e;
}

// The declaration after parsing. A priority of -1 stands for no explicit priority. `seen` records
// which keys were written, so that validate() can refuse a parameter even when its value equals
// the default, as with priority: -1 under state off.
struct params {
  std::string source;
  std::string state;
  int64_t size_bytes = 0;
  bool has_size = false;
  int64_t priority = -1;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.source = d->name;
  p.state = d->state;
  const auto& m = d->params;
  for (const auto& [k, _] : m) p.seen.insert(k);
  if (auto it = m.find("size"); it != m.end()) {
    auto s = ParseSize(it->second);
    if (!s.ok()) return Errorf("size: %w", s.error());
    p.size_bytes = *s;
    p.has_size = true;
  }
  ZELTRA_TRY(kit::ReadInt(m, "priority", kit::IntForm::ExactText, &p.priority));
  return p;
}

bool HasSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// The order of the checks matters: front() needs the non-blank check before it, and the rules for
// each state come last, once the source and priority are known to be acceptable.
Error validate(const params& p) {
  // The source goes to lstat, open and unlink as a C string, where a NUL would cut it short and
  // name another path.
  if (p.source.find('\0') != std::string::npos) return Error::New("swap source must not contain NUL bytes");
  if (p.source.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error::New("swap source (the declaration name) is required");
  }
  if (p.source.front() != '/') {
    return Errorf(
        "swap source %q must be an absolute path (a swapfile or a device; UUID=/LABEL= sources are not supported in "
        "v1.0)",
        p.source);
  }
  // Fields in the fstab line and in /proc/swaps are separated by blanks, so a source with a space
  // would be split in two.
  if (HasSpace(p.source)) return Errorf("swap source %q must not contain whitespace", p.source);
  if (p.priority < -1 || p.priority > 32767) return Errorf("priority: must be between -1 and 32767, got %d", p.priority);
  if (p.state == "on") return {};
  if (p.state == "off" || p.state == "absent") {
    std::vector<std::string> refused;
    // Neither state writes fstab options or creates a file, so a size or priority would have no
    // effect; both names are collected to report them in one error.
    for (const char* k : {"size", "priority"}) {
      if (p.seen.count(k)) refused.emplace_back(k);
    }
    if (!refused.empty()) return Errorf("state=%s cannot carry these params: %v", p.state, refused);
    return {};
  }
  if (p.state == "present") {
    // Priority stays allowed here because it ends up in the fstab options, whereas size matters
    // only when a file is created.
    if (p.seen.count("size")) return Error::New("size is only valid with state=on (it governs swapfile creation)");
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

struct SwapInfo {
  std::string source;
  bool active = false;
  int64_t priority = 0;
};

// Access to the host for check() and apply(): it reads the active swaps and runs the tools, but
// leaves the decision when to do so to its callers. Lookup works without any tools; the methods
// that change swap state return ErrNoTools first.
class Provider {
 public:
  Provider(HostPaths hp, Tools t, kit::CommandRunner run) : hp_(std::move(hp)), t_(std::move(t)), run_(std::move(run)) {}

  // The three binaries count as one set: if one is missing, even an operation that needs just
  // another is refused.
  bool HasTools() const { return !t_.mkswap.empty() && !t_.swapon.empty() && !t_.swapoff.empty(); }

  // A source that is not listed is a normal result with active false; only a failure to read the
  // list is an error.
  Result<SwapInfo> Lookup(const std::string& source) const {
    auto text = fsutil::ReadFile(hp_.proc_swaps);
    if (!text.ok()) return Errorf("read %s: %w", hp_.proc_swaps, text.error());
    SwapInfo info;
    info.source = source;
    auto lines = kit::ContentLines(*text);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> f;
      const std::string& l = lines[i];
      size_t k = 0;
      // Splits on runs of blanks: "/swapfile  file 1024 0 -2" gives five fields, with the source
      // in f[0] and the priority in f[4].
      while (k < l.size()) {
        while (k < l.size() && (l[k] == ' ' || l[k] == '\t' || l[k] == '\r')) ++k;
        size_t s = k;
        while (k < l.size() && !(l[k] == ' ' || l[k] == '\t' || l[k] == '\r')) ++k;
        if (k > s) f.push_back(l.substr(s, k - s));
      }
      // A line with fewer than five fields is skipped, which also keeps f[0] and f[4] within
      // bounds.
      if (f.size() < 5 || f[0] != source) continue;
      info.active = true;
      int64_t pr = 0;
      auto [ptr, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), pr);
      info.priority = ec == std::errc() && ptr == f[4].data() + f[4].size() ? pr : 0;
      break;
    }
    return info;
  }

  Error MakeSwap(const context::Context& ctx, const std::string& source) const {
    if (!HasTools()) return ErrNoTools();
    return run_(ctx, t_.mkswap, {source}).error();
  }

  Error SwapOn(const context::Context& ctx, const std::string& source, int64_t priority) const {
    if (!HasTools()) return ErrNoTools();
    // A negative priority leaves out -p, so swapon applies its own default; this mirrors the fstab
    // line, which then carries no pri=.
    if (priority >= 0) return run_(ctx, t_.swapon, {"-p", std::to_string(priority), source}).error();
    return run_(ctx, t_.swapon, {source}).error();
  }

  Error SwapOff(const context::Context& ctx, const std::string& source) const {
    if (!HasTools()) return ErrNoTools();
    return run_(ctx, t_.swapoff, {source}).error();
  }

  // Writes real zero blocks with dd instead of just extending the file, because swapon rejects a
  // file with holes. The caller must have established that nothing exists at the path, since dd
  // would overwrite it.
  Error CreateSwapfile(const context::Context& ctx, const std::string& path, int64_t size) const {
    if (!HasTools()) return ErrNoTools();
    if (t_.dd.empty()) return Error::New("swap: `dd` not found on PATH (needed to create a swapfile)");
    // dd copies whole blocks of 1024 bytes, so a remainder would be lost without notice. Sizes
    // from ParseSize are multiples of 1024 already.
    if (size <= 0 || size % 1024 != 0) {
      return Errorf("swap: invalid swapfile size %d bytes (must be a positive whole number of KiB)", size);
    }
    // For 2G, 2147483648 / 1024 gives count=2097152.
    auto r = run_(ctx, t_.dd, {"if=/dev/zero", "of=" + path, "bs=1024", "count=" + std::to_string(size / 1024)});
    if (!r.ok()) return Errorf("create swapfile %s: %w", path, r.error());
    // Swap holds memory pages of other processes, so the file must be readable by its owner alone.
    // The mode is set through a descriptor, and O_NOFOLLOW makes the open fail on a symlink, so
    // the change cannot land on a link's target. O_NONBLOCK avoids waiting if the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      // Saved before close(), which may overwrite errno.
      int e = errno;
      if (fd >= 0) ::close(fd);
      return Errorf("chmod %s: %w", path, fsutil::NewPathError("chmod", path, e));
    }
    ::close(fd);
    return {};
  }

  // The type of the signature on the source, "" when there is none.
  Result<std::string> Probe(const context::Context& ctx, const std::string& source) const {
    // A known swap area is recognised without blkid, so re-formatting one works even where that
    // tool is missing.
    if (HasSwapSignature(source)) return std::string("swap");
    if (t_.blkid.empty()) {
      return Errorf("swap: blkid not found on PATH (needed to check %s for an existing file system before mkswap)",
                    source);
    }
    // The source itself (-p), never blkid's cache, which may still call a
    // source blank that holds a file system by now.
    auto r = run_(ctx, t_.blkid, {"-p", "-o", "value", "-s", "TYPE", source});
    // The exit status is recognised by the text of the runner's error, so a runner passed to
    // NewWith must word it as "exit 2:" for a blank source to be accepted. Other failures stay
    // errors: an unknown content must not pass for a blank one.
    if (!r.ok()) {
      // blkid's answer for "no signature at all".
      if (r.error().Message().find("exit 2:") != std::string::npos) return std::string();
      return Errorf("blkid %s: %w", source, r.error());
    }
    // Drops the newline that ends blkid's output, so that the caller's comparison with "swap" can
    // match.
    return std::string(kit::TrimSpace(*r));
  }

  const HostPaths& paths() const { return hp_; }

 private:
  HostPaths hp_;
  Tools t_;
  kit::CommandRunner run_;
};

// lstat does not follow links, so a symlink to a regular file gives false, as does a path that
// cannot be examined. Removal therefore concerns a file at the path itself.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For on and present the first difference found ends the comparison, with the fstab looked at
// before the live state; for absent, all leftovers are gathered into one message.
Result<ModuleCheckResult> check(const Provider& pv, const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(std::string text, ReadFstab(pv.paths().fstab));
  std::string want = DesiredOptions(p.priority);
  auto opts = FindSwapEntry(text, p.source);
  ModuleCheckResult r;
  if (p.state == "on" || p.state == "present") {
    if (!opts) {
      r.diff = Sprintf("no fstab swap entry for %s → add", p.source);
      return r;
    }
    if (!OptsSetEqual(*opts, want)) {
      r.diff = Sprintf("fstab swap opts differ: %q → %q", *opts, want);
      return r;
    }
    // Returns before Lookup, so present does not depend on the list of active swaps at all.
    if (p.state == "present") {
      r.matches = true;
      return r;
    }
    ZELTRA_ASSIGN_OR_RETURN(SwapInfo info, pv.Lookup(p.source));
    r.matches = info.active;
    if (!info.active) r.diff = Sprintf("%s not active → swapon", p.source);
    return r;
  }
  ZELTRA_ASSIGN_OR_RETURN(SwapInfo info, pv.Lookup(p.source));
  if (p.state == "off") {
    r.matches = !info.active;
    if (info.active) r.diff = Sprintf("%s is active; want off", p.source);
    return r;
  }
  // An active swapfile with an entry reads "active + in fstab + swapfile present". A device node
  // is not listed as a leftover, since its existence is no reason to act.
  std::vector<std::string> parts;
  if (info.active) parts.emplace_back("active");
  if (opts) parts.emplace_back("in fstab");
  if (isRegularFile(p.source)) parts.emplace_back("swapfile present");
  r.matches = parts.empty();
  if (!r.matches) {
    std::string inner;
    for (size_t i = 0; i < parts.size(); ++i) inner += (i ? " + " : "") + parts[i];
    r.diff = Sprintf("%s present (%s); want absent", p.source, inner);
  }
  return r;
}

// Leaves a freshly formatted swap area at the source. It must run only while the source is
// inactive, as mkswap rewrites the header; apply() checks this with Lookup first.
Error ensureSwapArea(const context::Context& ctx, const Provider& pv, const params& p) {
  struct stat st {};
  if (::lstat(p.source.c_str(), &st) != 0) {
    int e = errno;
    // Only ENOENT means that the file is missing. After another failure, such as a denied
    // directory, something may exist there, and going on to dd could overwrite it.
    if (e != ENOENT) return Errorf("stat %s: %w", p.source, fsutil::NewPathError("lstat", p.source, e));
    if (!p.has_size) return Errorf("%w: %s", ErrNoSize(), p.source);
    ZELTRA_TRY(pv.CreateSwapfile(ctx, p.source, p.size_bytes));
  } else {
    // As lstat reports the link and not its target, a symlink is refused here too, along with
    // directories, sockets and FIFOs.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
      return Errorf("swap source %s is neither a regular file nor a device", p.source);
    }
    // mkswap destroys whatever is there: only a blank source or an old
    // swap area may be re-initialised.
    ZELTRA_ASSIGN_OR_RETURN(std::string type, pv.Probe(ctx, p.source));
    // An empty type is a blank source and "swap" an old area; an answer such as "ext4" stops here,
    // before mkswap.
    if (!type.empty() && type != "swap") {
      return Errorf("swap source %s holds a %q signature; refusing to format it as swap", p.source, type);
    }
  }
  if (Error err = pv.MakeSwap(ctx, p.source)) return Errorf("mkswap %s: %w", p.source, err);
  return {};
}

// Takes the fstab text once and derives both the comparison and the rewritten file from it. When
// nothing differs, the default StepOutcome reports no change, which makes a repeated run
// idempotent.
Result<kit::StepOutcome> apply(const context::Context& ctx, const Provider& pv, const params& p) {
  const std::string& fstab = pv.paths().fstab;
  ZELTRA_ASSIGN_OR_RETURN(std::string text, ReadFstab(fstab));
  auto opts = FindSwapEntry(text, p.source);
  bool opts_match = opts && OptsSetEqual(*opts, DesiredOptions(p.priority));
  const std::string& src = p.source;
  if (p.state == "on") {
    bool wrote = false, activated = false;
    if (!opts_match) {
      // The entry is written before activation. If a later step fails, it stays, and the next run
      // finds it matching and goes straight to the activation.
      ZELTRA_TRY(WriteFstab(fstab, UpsertSwapEntry(text, src, p.priority)));
      wrote = true;
    }
    ZELTRA_ASSIGN_OR_RETURN(SwapInfo info, pv.Lookup(src));
    // An active source skips both formatting and swapon, so an fstab change alone does not
    // interrupt swap in use.
    if (!info.active) {
      ZELTRA_TRY(ensureSwapArea(ctx, pv, p));
      if (Error err = pv.SwapOn(ctx, src, p.priority)) return Errorf("swapon %s: %w", src, err);
      activated = true;
    }
    if (wrote && activated) return kit::StepOutcome{true, Sprintf("added fstab entry and activated swap %s", src)};
    if (wrote) return kit::StepOutcome{true, Sprintf("updated fstab swap entry for %s", src)};
    if (activated) return kit::StepOutcome{true, Sprintf("activated swap %s", src)};
    return kit::StepOutcome{};
  }
  if (p.state == "present") {
    if (opts_match) return kit::StepOutcome{};
    ZELTRA_TRY(WriteFstab(fstab, UpsertSwapEntry(text, src, p.priority)));
    return kit::StepOutcome{true, opts ? Sprintf("updated fstab swap entry for %s", src)
                                       : Sprintf("added fstab swap entry for %s", src)};
  }
  ZELTRA_ASSIGN_OR_RETURN(SwapInfo info, pv.Lookup(src));
  // The fstab is not touched here even if it holds an entry, which is what sets off apart from
  // absent.
  if (p.state == "off") {
    if (!info.active) return kit::StepOutcome{};
    if (Error err = pv.SwapOff(ctx, src)) return Errorf("swapoff %s: %w", src, err);
    return kit::StepOutcome{true, Sprintf("deactivated swap %s", src)};
  }
  // Determined before the first change, so that the refusal below comes ahead of swapoff and the
  // fstab rewrite and leaves the host as it was.
  bool regular = isRegularFile(src);
  if (!info.active && !opts && !regular) return kit::StepOutcome{};
  // A regular file at the source is deleted only when it is a swap area:
  // anything else there is somebody's data.
  if (regular && !HasSwapSignature(src)) {
    return Errorf("swap: %s is a regular file without a swap signature; refusing to delete it", src);
  }
  std::vector<std::string> done;
  // Deactivation comes first because the kernel would go on using an active file after its name is
  // unlinked. If swapoff fails, the entry and the file both remain.
  if (info.active) {
    if (Error err = pv.SwapOff(ctx, src)) return Errorf("swapoff %s: %w", src, err);
    done.emplace_back("deactivated");
  }
  // The entry goes before the file, so a failed unlink does not leave an fstab line that must be
  // cleaned up later; the next run sees the remaining regular file and tries again.
  if (opts) {
    ZELTRA_TRY(WriteFstab(fstab, RemoveSwapEntry(text, src)));
    done.emplace_back("removed fstab entry");
  }
  // Devices do not get here: `regular` is false for them, so only their activation and fstab entry
  // are undone.
  if (regular) {
    if (::unlink(src.c_str()) != 0) {
      return Errorf("remove swapfile %s: %w", src, fsutil::NewPathError("remove", src, errno));
    }
    done.emplace_back("removed swapfile");
  }
  std::string what;
  // All three steps give "deactivated + removed fstab entry + removed swapfile for /swapfile".
  for (size_t i = 0; i < done.size(); ++i) what += (i ? " + " : "") + done[i];
  return kit::StepOutcome{true, Sprintf("%s for %s", what, src)};
}

// User-facing text that repeats rules enforced elsewhere: the units in ParseSize, the priority
// range and state restrictions in validate(), and the formatting conditions in ensureSwapArea(). A
// change to one of those needs the matching change here.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages swap space — a swapfile or a swap partition/device — together with its /etc/fstab entry and live "
      "swapon state. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "Storage";
  d.states = {
      {"on", "The source is an active swap area and has a matching fstab entry; a missing swap file is created (when "
             "`size` is set), formatted with `mkswap`, then activated with `swapon`."},
      {"present", "The fstab entry matches and live activation is not required (configure now, enable later)."},
      {"off", "The source is not an active swap area; the fstab entry is left untouched (use `absent` to remove "
              "it)."},
      {"absent", "The source is not active and has no fstab entry; a leftover swap file (a regular file carrying a "
                 "swap signature) is also removed, while a device is left alone."},
  };
  d.params = {
      {"size", "string", false, "",
       "Swap file size with an explicit unit, such as \"2G\" or \"512M\" (1024-based); state `on` only, and only used "
       "to create a swap file that does not exist yet."},
      {"priority", "int", false, "",
       "Swap priority, -1 to 32767 (-1 is the default of `swapon`); becomes the \"-p\" argument of `swapon` and the "
       "fstab \"pri=\" option; invalid with `off` and `absent`."},
  };
  d.examples = {
      {"Create and activate a swapfile", "A missing swap file is created at the declared size, formatted and enabled.",
       "swap:\n  /swapfile:\n    state: on\n    size: 2G\n    priority: 10\n"},
      {"Enable a swap partition", "", "swap:\n  /dev/sdb2:\n    state: on\n"},
      {"Configure now, enable later; deactivate elsewhere",
       "`present` writes only the fstab entry; `off` deactivates without touching the fstab.",
       "swap:\n  /dev/sdc2:\n    state: present\n    priority: 5\n  /swapfile:\n    state: off\n"},
  };
  d.notes = {
      "Linux only: inspection through /proc/swaps, activation through mkswap(8), swapon(8) and swapoff(8); a missing "
      "swap file is created with dd(1).",
      "The declaration name is the swap source and must be an absolute path, a swap file or a block device; "
      "UUID=/LABEL= sources are not supported.",
      "An existing source is formatted only when it is blank or already a swap area (checked with blkid); `size` "
      "governs only the creation of a swap file and does not resize an existing one.",
      "Out of scope: custom fstab swap options such as `nofail` or `discard`, fallocate-based creation, btrfs (NOCOW) "
      "swap files, and zram.",
  };
  return d;
}

// Binds this module's functions to the mount module's FstabModule template, which takes them as
// static members. The names in States() must be those that validate() accepts, as it refuses
// others as invalid.
struct Traits {
  using Provider = swap::Provider;
  using Params = params;
  static constexpr const char* kName = "swap";
  static constexpr const char* kLive = "on";
  static std::vector<std::string> States() { return {"on", "present", "off", "absent"}; }
  static Result<params> Parse(const Declaration* d) { return parsed(d); }
  static Result<ModuleCheckResult> Check(const Provider& pv, const params& p) { return check(pv, p); }
  static Result<kit::StepOutcome> Apply(const context::Context& ctx, const Provider& pv, const params& p) {
    return apply(ctx, pv, p);
  }
  static ModuleDoc Doc() { return makeDoc(); }
};

using Module = mount::FstabModule<Traits>;

}  // namespace

// Reads a whole number followed by one unit letter, in powers of 1024. "2G" takes unit 1073741824
// from the last character, parses "2" and returns 2147483648. A bare number is refused, so 512
// cannot be mistaken for bytes or megabytes.
Result<int64_t> ParseSize(const value::Value& v) {
  if (!v.is_string()) {
    return Errorf("expected a size string with a unit (e.g. \"2G\", \"512M\"), got %s", textfmt::TypeName(v));
  }
  std::string_view t = kit::TrimSpace(v.as_string());
  if (t.empty()) return Error::New("empty");
  int64_t unit = 0;
  switch (t.back()) {
    case 'K': case 'k': unit = 1024; break;
    case 'M': case 'm': unit = 1024 * 1024; break;
    case 'G': case 'g': unit = 1024LL * 1024 * 1024; break;
    default: return Errorf("missing or unknown unit in %q (use K, M or G)", t);
  }
  std::string_view raw = t.substr(0, t.size() - 1);
  // The second trim allows a blank between number and unit, so "2 G" is the same as "2G".
  std::string_view num = kit::TrimSpace(raw);
  // from_chars takes a minus sign but no plus, so one leading plus is removed by hand. "-5G" still
  // parses and is then refused as not positive.
  std::string_view digits = !num.empty() && num.front() == '+' ? num.substr(1) : num;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Requires the number to use up all the text: "1.5G" stops at the point and is refused instead
  // of becoming 1G.
  if (digits.empty() || digits.front() == '+' || ec != std::errc() || p != digits.data() + digits.size()) {
    return Errorf("not a number: %q", raw);
  }
  if (n <= 0) return Errorf("must be > 0, got %q", t);
  // Tested by division because the product itself could overflow, which is undefined for signed
  // integers. With G, the largest accepted n is 8589934591.
  if (n > std::numeric_limits<int64_t>::max() / unit) return Errorf("too large: %q", t);
  return n * unit;
}

// The signature fills the last ten bytes of the first page, and the page size depends on the
// machine that formatted the area, so sizes from 4K to 64K are tried; for 4096 the read starts at
// 4086. A source that cannot be opened gives false, which makes apply() refuse deletion and sends
// Probe on to blkid.
bool HasSwapSignature(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  for (off_t page : {4096, 8192, 16384, 32768, 65536}) {
    char buf[10];
    // A short read means that the source ends before this page does, so larger pages cannot fit
    // either.
    if (::pread(fd, buf, sizeof buf, page - 10) != static_cast<ssize_t>(sizeof buf)) break;
    std::string_view sig(buf, sizeof buf);
    if (sig == "SWAPSPACE2" || sig == "SWAP-SPACE") {
      found = true;
      break;
    }
  }
  ::close(fd);
  return found;
}

// Takes paths, tools and runner from the caller; an empty runner is replaced by kit::ExecRunner(),
// so Provider does not call an empty function.
std::unique_ptr<kit::BuiltinModule> NewWith(HostPaths paths, Tools tools, kit::CommandRunner run) {
  if (!run) run = kit::ExecRunner();
  return std::make_unique<Module>(std::make_shared<Provider>(std::move(paths), std::move(tools), std::move(run)));
}

// Missing binaries are no error at this point. They surface as ErrNoTools when a command is
// needed, so check() still works on a host without them.
std::unique_ptr<statemgmt::Module> New() {
  Tools t;
  t.mkswap = kit::FindTool("mkswap");
  t.swapon = kit::FindTool("swapon");
  t.swapoff = kit::FindTool("swapoff");
  // dd and blkid are looked up only when the three main tools exist. Otherwise all paths are
  // cleared, so a partial set is not passed on.
  if (!t.mkswap.empty() && !t.swapon.empty() && !t.swapoff.empty()) {
    t.dd = kit::FindTool("dd");
    t.blkid = kit::FindTool("blkid");
  } else {
    t = Tools{};
  }
  return NewWith(HostPaths{}, t);
}

}  // namespace zeltra::statemgmt::stdlib::swap
