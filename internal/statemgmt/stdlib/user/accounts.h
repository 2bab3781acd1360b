// Reading accounts and groups from the local account files only
// ("name:x:id:..." lines), with no other name service. Each reader takes
// the lines of a file already read (kit::ReadAccountLines), so one lookup
// reads each file once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::user {

struct PasswdEntry {
  std::string name;
  std::string uid;  // as written
  std::string gid;  // as written
  std::string gecos;
  std::string home;
};

// The first entry named `name` in the passwd lines; nullopt when there is
// none.
std::optional<PasswdEntry> LookupPasswd(const std::vector<std::string>& passwd, std::string_view name);

// The primary GID first, then the GID of every group whose member list
// names the account, each once.
std::vector<std::string> GroupIDs(const std::vector<std::string>& group, std::string_view user,
                                  const std::string& primary_gid);

// The name of the first group whose GID field reads `gid`. Errors:
// "unknown groupid <gid>".
Result<std::string> GroupNameByGID(const std::vector<std::string>& group, std::string_view gid);

// The seventh field of the first 7-field line whose first field is `name`
// (empty lines and "#" comments skipped). Errors: "user %q not found in
// <passwd_path>".
Result<std::string> ShellFromPasswd(const std::vector<std::string>& passwd, const std::string& passwd_path,
                                    std::string_view name);

}  // namespace zeltra::statemgmt::stdlib::user
