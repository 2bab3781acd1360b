#include "internal/statemgmt/stdlib/user/accounts.h"

#include <sstream>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::user {

using kit::AccountFields;
using kit::IsAccountEntry;
using kit::ReadAccountLines;

Result<std::optional<PasswdEntry>> LookupPasswd(const std::string& passwd, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, ReadAccountLines(passwd));
  for (const auto& line : lines) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() < 7 || f[0] != name) continue;
    return std::optional<PasswdEntry>(PasswdEntry{f[0], f[2], f[3], f[4], f[5]});
  }
  return std::optional<PasswdEntry>();
}

Result<std::vector<std::string>> GroupIDs(const std::string& group_file, std::string_view user,
                                          const std::string& primary_gid) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, ReadAccountLines(group_file));
  std::vector<std::string> ids{primary_gid};
  for (const auto& line : lines) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() < 4) continue;
    std::stringstream members(f[3]);
    std::string m;
    bool named = false;
    while (std::getline(members, m, ',')) named = named || m == user;
    if (!named) continue;
    bool seen = false;
    for (const auto& id : ids) seen = seen || id == f[2];
    if (!seen) ids.push_back(f[2]);
  }
  return ids;
}

Result<std::string> GroupNameByGID(const std::string& group_file, std::string_view gid) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, ReadAccountLines(group_file));
  for (const auto& line : lines) {
    if (!IsAccountEntry(line)) continue;
    auto f = AccountFields(line);
    if (f.size() >= 3 && f[2] == gid) return f[0];
  }
  return Error::New("unknown groupid " + std::string(gid));
}

Result<std::string> ShellFromPasswd(const std::string& passwd, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, ReadAccountLines(passwd));
  for (const auto& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    auto f = AccountFields(line);
    if (f.size() < 7) continue;
    if (f[0] == name) return f[6];
  }
  return textfmt::Errorf("user %q not found in %s", name, passwd);
}

}  // namespace zeltra::statemgmt::stdlib::user
