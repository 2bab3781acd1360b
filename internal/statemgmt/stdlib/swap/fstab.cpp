// The swap module's own copy of the file-system table editor, keyed by the
// swap source and looking only at lines of type "swap".
#include <sys/stat.h>

#include <algorithm>

#include "internal/statemgmt/stdlib/swap/swap.h"
#include "internal/statemgmt/stdlib/swap/swap_internal.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::swap {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct swapLine {
  std::string source;
  std::string options;
};

std::optional<swapLine> IsSwapLine(std::string_view line) {
  auto t = kit::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  auto f = Fields(t);
  if (f.size() < 4 || f[2] != "swap") return std::nullopt;
  return swapLine{std::string(f[0]), std::string(f[3])};
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

std::string DesiredOptions(int64_t priority) {
  return priority < 0 ? "defaults" : "defaults,pri=" + std::to_string(priority);
}

std::vector<std::string> SplitOpts(std::string_view options) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= options.size()) {
    size_t c = options.find(',', start);
    if (c == std::string_view::npos) c = options.size();
    auto piece = kit::TrimSpace(options.substr(start, c - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = c + 1;
  }
  return out;
}

bool OptsSetEqual(std::string_view a, std::string_view b) {
  auto x = SplitOpts(a), y = SplitOpts(b);
  if (x.size() != y.size()) return false;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::string DesiredFstabLine(std::string_view source, int64_t priority) {
  return std::string(source) + " none swap " + DesiredOptions(priority) + " 0 0";
}

std::optional<std::string> FindSwapEntry(std::string_view text, std::string_view source) {
  for (const auto& line : kit::ContentLines(text)) {
    auto s = IsSwapLine(line);
    if (s && s->source == source) return s->options;
  }
  return std::nullopt;
}

std::string UpsertSwapEntry(std::string_view text, std::string_view source, int64_t priority) {
  auto lines = kit::ContentLines(text);
  bool replaced = false;
  for (auto& line : lines) {
    auto s = IsSwapLine(line);
    if (s && s->source == source) {
      line = DesiredFstabLine(source, priority);
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(DesiredFstabLine(source, priority));
  return Join(lines);
}

std::string RemoveSwapEntry(std::string_view text, std::string_view source) {
  std::vector<std::string> kept;
  for (auto& line : kit::ContentLines(text)) {
    auto s = IsSwapLine(line);
    if (s && s->source == source) continue;
    kept.push_back(std::move(line));
  }
  return Join(kept);
}

Result<std::string> ReadFstab(const std::string& path) {
  auto r = fsutil::ReadFile(path);
  if (r.ok()) return r;
  if (fsutil::IsNotExist(r.error())) return std::string();
  return textfmt::Errorf("read %s: %w", path, r.error());
}

Error WriteFstab(const std::string& path, std::string_view text) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  fsutil::AtomicOptions o;
  o.temp_name = pathutil::Base(path) + ".*" + std::string(kit::kTempSuffix);
  // Read at boot: flushed before and after the rename.
  o.fsync = true;
  o.fsync_dir = true;
  Error err = fsutil::WriteFileAtomic(path, text, mode, o);
  if (!err) return {};
  const auto* f = err.As<fsutil::AtomicWriteError>();
  if (f && f->step == fsutil::AtomicStep::Chmod) return textfmt::Errorf("chmod tmp: %w", err);
  if (f && (f->step == fsutil::AtomicStep::Rename || f->step == fsutil::AtomicStep::SyncDir)) {
    return textfmt::Errorf("rename %s → %s: %w", f->temp_path, path, err);
  }
  return textfmt::Errorf("write tmp: %w", err);
}

}  // namespace zeltra::statemgmt::stdlib::swap
