#include "internal/statemgmt/stdlib/user/accounts.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::user {
namespace {

Result<std::vector<std::string>> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fsutil::NewPathError("open", path, errno ? errno : ENOENT);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) return fsutil::NewPathError("read", path, EIO);
  return lines;
}

std::vector<std::string> splitColon(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = line.find(':', start);
    out.push_back(line.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

bool skip(const std::string& line) { return line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-'; }

}  // namespace

Result<std::optional<PasswdEntry>> LookupPasswd(const std::string& passwd, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, readLines(passwd));
  for (const auto& line : lines) {
    if (skip(line)) continue;
    auto f = splitColon(line);
    if (f.size() < 7 || f[0] != name) continue;
    return std::optional<PasswdEntry>(PasswdEntry{f[0], f[2], f[3], f[4], f[5]});
  }
  return std::optional<PasswdEntry>();
}

Result<std::vector<std::string>> GroupIDs(const std::string& group_file, std::string_view user,
                                          const std::string& primary_gid) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, readLines(group_file));
  std::vector<std::string> ids{primary_gid};
  for (const auto& line : lines) {
    if (skip(line)) continue;
    auto f = splitColon(line);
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
  ZELTRA_ASSIGN_OR_RETURN(auto lines, readLines(group_file));
  for (const auto& line : lines) {
    if (skip(line)) continue;
    auto f = splitColon(line);
    if (f.size() >= 3 && f[2] == gid) return f[0];
  }
  return Error::New("unknown groupid " + std::string(gid));
}

Result<std::string> ShellFromPasswd(const std::string& passwd, std::string_view name) {
  ZELTRA_ASSIGN_OR_RETURN(auto lines, readLines(passwd));
  for (const auto& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    auto f = splitColon(line);
    if (f.size() < 7) continue;
    if (f[0] == name) return f[6];
  }
  return textfmt::Errorf("user %q not found in %s", name, passwd);
}

}  // namespace zeltra::statemgmt::stdlib::user
