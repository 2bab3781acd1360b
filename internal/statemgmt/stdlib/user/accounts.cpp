/*
 * Looks up accounts and groups in lines already split from the account files. Each function scans
 * from the top, splits a line with AccountFields and skips those with too few fields before
 * indexing into them; the single lookups stop at the first match, while GroupIDs reads to the end.
 */
#include "internal/statemgmt/stdlib/user/accounts.h"

#include <sstream>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::user {

using kit::AccountFields;
using kit::IsAccountEntry;

std::optional<PasswdEntry> LookupPasswd(const std::vector<std::string>& passwd, std::string_view name) {
  for (const auto& line : passwd) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() < 7 || f[0] != name) continue;
    // Fields 1 and 6, the password and the shell, are left out; ShellFromPasswd reads the shell.
    return PasswdEntry{f[0], f[2], f[3], f[4], f[5]};
  }
  return std::nullopt;
}

std::vector<std::string> GroupIDs(const std::vector<std::string>& group, std::string_view user,
                                  const std::string& primary_gid) {
  std::vector<std::string> ids{primary_gid};
  for (const auto& line : group) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() < 4) continue;
    // For `web:x:33:ann,bob` this splits `ann,bob`; names are compared whole, so `an` is not a
    // member.
    std::stringstream members(f[3]);
    std::string m;
    bool named = false;
    while (std::getline(members, m, ',')) named = named || m == user;
    if (!named) continue;
    bool seen = false;
    // The list already holds the primary GID, so a group repeating it adds nothing, and file order
    // is kept.
    for (const auto& id : ids) seen = seen || id == f[2];
    if (!seen) ids.push_back(f[2]);
  }
  return ids;
}

Result<std::string> GroupNameByGID(const std::vector<std::string>& group, std::string_view gid) {
  for (const auto& line : group) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() >= 3 && f[2] == gid) return f[0];
  }
  return Error::New("unknown groupid " + std::string(gid));
}

Result<std::string> ShellFromPasswd(const std::vector<std::string>& passwd, const std::string& passwd_path,
                                    std::string_view name) {
  for (const auto& line : passwd) {
    if (line.empty() || line[0] == '#') continue;
    auto f = AccountFields(line);
    if (f.size() < 7) continue;
    if (f[0] == name) return f[6];
  }
  return textfmt::Errorf("user %q not found in %s", name, passwd_path);
}

}  // namespace zeltra::statemgmt::stdlib::user
