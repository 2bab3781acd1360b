/*
 * Scans a colon-separated account file line by line and hands each usable entry to a callback,
 * which stops the scan by returning true. Both look-ups are such callbacks, so with duplicate
 * entries the first in the file wins. The file is read afresh on each call and nothing is cached.
 */
#include "internal/statemgmt/stdlib/file/accounts.h"

#include <charconv>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::file {

namespace {

template <class F>
Error EachEntry(const std::string& file, F&& f) {
  auto text = fsutil::ReadFile(file);
  if (!text.ok()) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Entries with fewer than three fields are dropped here, which is what lets the callbacks use
    // f[2] unchecked.
    auto fields = kit::AccountFields(line);
    if (fields.size() < 3) continue;
    if (f(fields)) break;
  }
  return {};
}

}  // namespace

Result<AccountEntry> LookupByName(const std::string& file, std::string_view kind, std::string_view name) {
  std::optional<AccountEntry> found;
  Error err = EachEntry(file, [&](const std::vector<std::string>& f) {
    if (f[0] != name) return false;
    found = AccountEntry{std::string(f[0]), std::string(f[2])};
    return true;
  });
  if (err) return err;
  if (!found) return textfmt::Errorf("unknown %s %s", kind, name);
  return *found;
}

std::optional<std::string> NameOfId(const std::string& file, long long id) {
  std::optional<std::string> found;
  (void)EachEntry(file, [&](const std::vector<std::string>& f) {
    long long v = 0;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), v);
    // The whole field must be a number: 100x does not match id 100, though from_chars would read
    // the 100.
    if (ec != std::errc() || p != f[2].data() + f[2].size() || v != id) return false;
    found = std::string(f[0]);
    return true;
  });
  return found;
}

}  // namespace zeltra::statemgmt::stdlib::file
