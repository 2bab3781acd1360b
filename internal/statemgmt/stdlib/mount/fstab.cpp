/*
 * Reads, compares and edits the fstab table. The parsing and editing functions work purely on text
 * and return new text, while ReadFstab and WriteFstab alone touch the disk, so a change is a read,
 * an edit in memory and one atomic write. Lines that do not parse as entries never match, so edits
 * carry them through.
 */
#include "internal/statemgmt/stdlib/mount/fstab.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::mount {

namespace {

// Lenient on purpose of the optional columns: text that is not a whole number, or overflows,
// counts as 0. "+2" gives 2 because the sign is stripped first (from_chars rejects it), and "2x"
// gives 0.
long long Number(std::string_view s) {
  std::string_view n = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  long long v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (n.empty() || n.front() == '+' || ec != std::errc() || p != n.data() + n.size()) return 0;
  return v;
}

}  // namespace

std::vector<std::string> SplitOpts(std::string_view options) {
  std::vector<std::string> out;
  for (std::string_view piece : kit::Split(options, ",")) {
    piece = kit::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Order is ignored but repeats count: "rw,noatime" equals "noatime,rw", while "rw,rw" differs from
// "rw".
bool OptsSetEqual(std::string_view a, std::string_view b) {
  auto x = SplitOpts(a), y = SplitOpts(b);
  if (x.size() != y.size()) return false;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::optional<fstabEntry> ParseFstabLine(std::string_view line) {
  auto t = kit::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  auto f = kit::Fields(t);
  // Device, mount point, type and options are required; dump and pass default to 0, and fields
  // after the sixth are ignored.
  if (f.size() < 4) return std::nullopt;
  fstabEntry e{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), 0, 0};
  if (f.size() > 4) e.dump = Number(f[4]);
  if (f.size() > 5) e.pass = Number(f[5]);
  return e;
}

std::string Render(const fstabEntry& e) {
  // Blank options would shift the columns: "/dev/sdb1 /srv ext4  0 2" would read back with options
  // "0" and dump 2.
  std::string opts = kit::TrimSpace(e.options).empty() ? "defaults" : e.options;
  return e.device + " " + e.mount_point + " " + e.fstype + " " + opts + " " + std::to_string(e.dump) + " " +
         std::to_string(e.pass);
}

bool MatchesDesired(const fstabEntry& have, const fstabEntry& want) {
  return have.device == want.device && have.mount_point == want.mount_point && have.fstype == want.fstype &&
         have.dump == want.dump && have.pass == want.pass && OptsSetEqual(have.options, want.options);
}

std::optional<fstabEntry> FindEntry(std::string_view text, std::string_view mount_point) {
  for (const auto& line : kit::ContentLines(text)) {
    auto e = ParseFstabLine(line);
    // The first entry wins and the comparison is textual, so "/srv" does not find "/srv/".
    if (e && e->mount_point == mount_point) return e;
  }
  return std::nullopt;
}

std::string UpsertLine(std::string_view text, const EntryMatch& match, const std::string& line) {
  auto lines = kit::ContentLines(text);
  bool replaced = false;
  for (auto& l : lines) {
    auto e = ParseFstabLine(l);
    if (e && match(*e)) {
      l = line;
      replaced = true;
      // Only the first match is replaced, in place, which keeps the order of the table; later
      // duplicates remain.
      break;
    }
  }
  if (!replaced) lines.push_back(line);
  return kit::JoinLines(lines);
}

// Drops every matching entry, unlike UpsertLine, so duplicates go as well.
std::string RemoveLines(std::string_view text, const EntryMatch& match) {
  std::vector<std::string> kept;
  for (auto& line : kit::ContentLines(text)) {
    auto e = ParseFstabLine(line);
    if (e && match(*e)) continue;
    kept.push_back(std::move(line));
  }
  return kit::JoinLines(kept);
}

std::string UpsertEntry(std::string_view text, const fstabEntry& want) {
  // The mount point alone is the key, so a changed device or type rewrites the existing line
  // instead of adding a second one.
  return UpsertLine(
      text, [&](const fstabEntry& e) { return e.mount_point == want.mount_point; }, Render(want));
}

std::string RemoveEntry(std::string_view text, std::string_view mount_point) {
  return RemoveLines(text, [&](const fstabEntry& e) { return e.mount_point == mount_point; });
}

Result<std::string> ReadFstab(const std::string& path) {
  auto r = fsutil::ReadFile(path);
  if (r.ok()) return r;
  // A missing table reads as empty text, so a first entry can be added to it; other failures are
  // reported.
  if (fsutil::IsNotExist(r.error())) return std::string();
  return textfmt::Errorf("read %s: %w", path, r.error());
}

Error WriteFstab(const std::string& path, std::string_view text) {
  mode_t mode = 0644;
  struct stat st {};
  // Keeps the permission bits of an existing table; 0644 applies only when stat fails.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  fsutil::AtomicOptions o;
  o.temp_name = pathutil::Base(path) + ".*" + std::string(kit::kTempSuffix);
  // The table is read at boot: a crash right after the rename must not
  // leave an empty file behind.
  o.fsync = true;
  o.fsync_dir = true;
  Error err = fsutil::WriteFileAtomic(path, text, mode, o);
  if (!err) return {};
  const auto* f = err.As<fsutil::AtomicWriteError>();
  if (f && f->step == fsutil::AtomicStep::Chmod) return textfmt::Errorf("chmod tmp: %w", err);
  // A failed directory sync comes after the rename, so the new table may already be in place
  // despite the error.
  if (f && (f->step == fsutil::AtomicStep::Rename || f->step == fsutil::AtomicStep::SyncDir)) {
    return textfmt::Errorf("rename %s → %s: %w", f->temp_path, path, err);
  }
  return textfmt::Errorf("write tmp: %w", err);
}

}  // namespace zeltra::statemgmt::stdlib::mount
