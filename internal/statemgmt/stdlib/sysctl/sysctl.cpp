/*
 * Brings one kernel parameter to its declared value, in the running kernel and, unless told
 * otherwise, in a drop-in file read at boot. A declaration is parsed first, then the live value
 * and the stored one are each compared with the wanted value, and Apply sets the kernel before it
 * writes the file. Reading goes straight to the files under /proc/sys, while setting runs the
 * sysctl binary, so Check works without it. Values are normalised on both sides of a comparison,
 * so spacing alone is never a difference.
 */
#include "internal/statemgmt/stdlib/sysctl/sysctl.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::sysctl {
namespace {

// Used only as text in the error message. The test itself is keyChar, so the two must be changed
// together.
constexpr std::string_view kKeyPattern = "^[a-zA-Z0-9._/-]+$";
const Error kErrNoSysctl = Error::New("sysctl: `sysctl` binary not found on PATH");

// A new param has to be added here, read in parsed and described in makeDoc.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"value", "persist"};
  return a;
}

struct params {
  std::string key;  // dotted
  // The text as declared; Apply and check normalise it before use.
  std::string value;
  bool persist = true;
};

// Turns net/ipv4/tcp_rmem into net.ipv4.tcp_rmem. Applying it twice changes nothing, so the
// provider's methods can call it on a key in either form.
std::string dotted(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '/') c = '.';
  }
  return out;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool keyChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
}

// Validate, Check and Apply all start here, so they accept and refuse the same declarations.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.key = dotted(d->name);
  if (auto it = d->params.find("value"); it != d->params.end()) {
    // A key written without a value is no value at all, not the text of a
    // null.
    if (it->second.is_string()) {
      p.value = it->second.as_string();
    } else if (!it->second.is_null()) {
      // Integers and booleans are accepted and turned into text, since the kernel files hold
      // nothing else.
      p.value = textfmt::FormatValue(it->second);
    }
  }
  ZELTRA_TRY(kit::ReadBool(d->params, "persist", &p.persist));
  // An empty key starts as not ok, so the test below fails before it looks at the first character.
  bool ok = !p.key.empty();
  for (unsigned char c : p.key) ok = ok && keyChar(c);
  // The key becomes the first word after `sysctl -w`; one that starts with
  // a dash would be read as an option.
  if (!ok || p.key[0] == '-') return textfmt::Errorf("invalid sysctl key %q (must match %s)", p.key, kKeyPattern);
  // A missing value, a null and an empty string all end up here with the same error.
  if (p.value.empty()) return Error::New("value is required");
  return p;
}

// Wraps an errno as an Error so that it can be passed to %w.
Error errnoError(int e) { return Error::New(fsutil::ErrnoText(e)); }

class linuxProvider {
 public:
  linuxProvider(HostPaths paths, std::string bin, process::Runner* runner)
      : paths_(std::move(paths)), sysctl_bin_(std::move(bin)), exec_(runner) {}

  // Maps net.ipv4.ip_forward to net/ipv4/ip_forward below the proc_sys directory.
  std::string livePath(const std::string& key) const {
    // Dots become directory levels, so no ".." element can survive.
    std::string path = paths_.proc_sys;
    std::string seg;
    // The added dot flushes the last segment; without it the final path element would be lost.
    // Empty segments are skipped, so a..b gives a/b.
    for (char c : dotted(key) + ".") {
      if (c == '.') {
        if (!seg.empty()) path += "/" + seg;
        seg.clear();
      } else {
        seg += c;
      }
    }
    return path;
  }
  // The dotted form has no slash, so the file lies directly in the drop-in directory and both
  // spellings of a key share it. Drop-ins are applied in name order, so the 99 prefix makes this
  // one override files with lower numbers.
  std::string persistPath(const std::string& key) const {
    return paths_.sysctl_d + "/99-zeltrane-" + dotted(key) + ".conf";
  }

  // The live value in normal form and whether the key exists.
  Result<std::pair<std::string, bool>> Get(const std::string& key) const {
    std::string path = livePath(key);
    auto r = common::bootfile::ReadAll(path);
    // A missing file is reported through the flag, not as an error, and check decides what it
    // means. Other failures, such as a denied read, are errors.
    if (r.err() == ENOENT) return std::pair<std::string, bool>{"", false};
    if (r.err() != 0) return textfmt::Errorf("read %s: %w", path, errnoError(r.err()));
    // The kernel separates fields with tabs and ends with a newline, so "4096\t16384\t4194304\n"
    // becomes "4096 16384 4194304".
    return std::pair<std::string, bool>{NormalizeValue(r.data), true};
  }

  // The flag tells a key stored with an empty value from a key that isn't stored. A missing file
  // and a file without a matching line both give false.
  Result<std::pair<std::string, bool>> ReadPersist(const std::string& key) const {
    std::string path = persistPath(key);
    std::string want = dotted(key);
    std::optional<std::string> found;
    auto match = [&](std::string_view line) {
      if (line.empty() || line[0] == '#' || line[0] == ';') return false;
      // Splits at the first equals sign, so the value may contain more of them.
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return false;
      // Both sides are compared in dotted form, so a line written with slashes counts as well.
      if (dotted(kit::TrimSpace(line.substr(0, eq))) != want) return false;
      found = NormalizeValue(line.substr(eq + 1));
      return true;
    };
    ZELTRA_TRY(common::bootfile::ScanFile(path, match, /*missing_ok=*/true));
    if (found) return std::pair<std::string, bool>{*found, true};
    return std::pair<std::string, bool>{"", false};
  }

  // The missing binary is reported here, when it is needed, and not when the module is built. Key
  // and value form one argument, which keeps a value with spaces in one piece.
  Error Set(const context::Context& ctx, const std::string& key, const std::string& value) const {
    if (sysctl_bin_.empty()) return kErrNoSysctl;
    return exec_.RunErr(ctx, sysctl_bin_, {"-w", dotted(key) + "=" + value});
  }

  // Creates the directory if needed, then writes a single line that ReadPersist can parse back.
  Error WritePersist(const std::string& key, const std::string& value) const {
    const std::string& dir = paths_.sysctl_d;
    if (auto f = common::bootfile::MakeDirs(dir)) {
      return textfmt::Errorf("mkdir %s: %w", dir, fsutil::NewPathError("mkdir", f->path, f->err));
    }
    // The managed comment must end with a newline, or the setting would become part of the comment
    // and have no effect.
    std::string content = std::string(kit::kManagedComment) + dotted(key) + " = " + value + "\n";
    return common::bootfile::Write(persistPath(key), content);
  }

 private:
  HostPaths paths_;
  std::string sysctl_bin_;
  kit::Exec exec_;
};

// The text shown to users. The default given for persist must agree with the one in the params
// struct.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "System config";
  d.summary =
      "Manages a kernel parameter (sysctl key): sets its runtime value and, by default, records it in a "
      "zeltrane-managed drop-in under /etc/sysctl.d/ so it survives a reboot. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.states = {{"present",
               "The kernel parameter named by the declaration has the declared `value` at runtime; with `persist: "
               "true` (the default) a drop-in under `/etc/sysctl.d/` records it as well."}};
  d.params = {
      {"value", "string", true, "",
       "Value to set. Multi-field values such as \"4096 16384 4194304\" are whitespace-normalized; integers and "
       "booleans are accepted and turned into strings."},
      {"persist", "bool", false, "true",
       "Write a drop-in under `/etc/sysctl.d/` so the value survives reboot; `false` changes only the running "
       "value."},
  };
  d.examples = {
      {"Enable IPv4 forwarding (runtime + persisted)", "Sets the running value and records it in a drop-in.",
       "sysctl:\n  net.ipv4.ip_forward:\n    value: \"1\"\n"},
      {"Set a runtime-only value",
       "With `persist: false` only the running kernel value changes; no drop-in is written.",
       "sysctl:\n  net.core.somaxconn:\n    value: \"1024\"\n    persist: false\n"},
      {"Multi-field value (slashed key form)", "Slashed keys are normalized to the dotted form.",
       "sysctl:\n  net/ipv4/tcp_rmem:\n    value: \"4096 16384 4194304\"\n"},
  };
  d.notes = {
      "Linux only; the sysctl namespaces of other systems are out of scope.",
      "The declaration name is the kernel key in dotted (`net.ipv4.ip_forward`) or slashed (`net/ipv4/ip_forward`) "
      "form; both lead to the same drop-in.",
      "One drop-in file per key (`/etc/sysctl.d/99-zeltrane-<key>.conf`); a single combined drop-in may come later.",
      "The value is set directly with `sysctl -w`; the module does not reload all drop-ins with `sysctl --system`.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<linuxProvider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "sysctl"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return check(*p);
  }

  // The stopwatch starts before parsing, so the measured time includes parsing and the check.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto c = check(*p);
    return kit::CheckThenAct(sw, c, [&]() -> Error {
      std::string want = NormalizeValue(p->value);
      // The kernel goes first: if it refuses the value, the early return keeps that value out of
      // the drop-in. Both steps run even when only one differs, so a missing drop-in also sets the
      // live value again.
      ZELTRA_TRY(p_->Set(ctx, p->key, want));
      // With persist false, an existing drop-in is neither compared nor changed.
      if (p->persist) ZELTRA_TRY(p_->WritePersist(p->key, want));
      return {};
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult*) const override {
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  // Gathers all differences before answering. With a live "0", a wanted "1" and no drop-in, the
  // reasons are the runtime change and the missing file.
  CheckReply check(const params& p) const {
    auto live = p_->Get(p.key);
    if (!live.ok()) return {std::nullopt, live.error()};
    // An error and not a difference, because setting a value can't create a key that the kernel
    // doesn't have.
    if (!live->second) return {std::nullopt, textfmt::Errorf("%w: %s", ErrKeyNotPresent, p.key)};
    std::string want = NormalizeValue(p.value);
    std::vector<std::string> reasons;
    // The comparison is textual, so "01" and "1" differ even though they are the same number.
    if (live->first != want) reasons.push_back(textfmt::Sprintf("runtime %q → %q", live->first, want));
    if (p.persist) {
      auto stored = p_->ReadPersist(p.key);
      if (!stored.ok()) return {std::nullopt, stored.error()};
      if (!stored->second) {
        reasons.emplace_back("persist file missing");
      } else if (stored->first != want) {
        reasons.push_back(textfmt::Sprintf("persist %q → %q", stored->first, want));
      }
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  std::unique_ptr<linuxProvider> p_;
};

}  // namespace

const Error ErrKeyNotPresent = Error::New("sysctl: key not present in /proc/sys");

// Splits on whitespace and joins with single spaces, which also trims both ends; a blank value
// becomes empty.
std::string NormalizeValue(std::string_view v) {
  return kit::Join(kit::Fields(v), " ");
}

std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  // The binary is looked up once, so one installed later isn't noticed by this module object.
  std::string bin = kit::FindTool("sysctl", kit::SearchPath(opts.path_env));
  return std::make_unique<Module>(std::make_unique<linuxProvider>(opts.paths, bin, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::sysctl
