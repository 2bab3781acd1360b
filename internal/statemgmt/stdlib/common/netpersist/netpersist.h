// Boot-time configuration of the network modules: the systemd-networkd and
// netplan files that make a runtime change survive a reboot. This package
// only manages files; it never asks networkd or netplan to reload, so what
// it writes takes effect at the next boot.
//
// Every interface name handed in has passed ValidInterfaceName, so names
// carry no path separator and no glob metacharacter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

inline constexpr std::string_view kNetworkd = "networkd";
inline constexpr std::string_view kNetplan = "netplan";
inline constexpr std::string_view kAuto = "auto";

// First line of every file rendered here.
inline constexpr std::string_view kHeader = "# Managed by zeltrane-core. Do not edit.\n";

// Where the two backends keep their files. Fixed on a real host; tests
// point them into their own directories.
struct Dirs {
  std::string networkd = "/etc/systemd/network";
  std::string netplan = "/etc/netplan";
};

// 1 to 15 characters from letters, digits, ".", "_" and "-" (the whole
// text; a trailing line feed fails).
bool ValidInterfaceName(std::string_view name);

// "networkd", "netplan" and "auto" only.
bool ValidBackend(std::string_view name);
// "netplan" when the netplan directory is a directory (links followed),
// else "networkd".
std::string DetectBackend(const Dirs& dirs);

// <networkd>/10-zeltra-<iface>.network
std::string NetworkPath(const Dirs& dirs, std::string_view iface);
// <networkd>/10-zeltra-<name>.netdev
std::string NetdevPath(const Dirs& dirs, std::string_view name);
// <netplan>/90-zeltra-<iface>.yaml
std::string NetplanPath(const Dirs& dirs, std::string_view iface);
// <networkd>/10-zeltra-<iface>.network.d/<slug>.conf
std::string NetworkDropinPath(const Dirs& dirs, std::string_view iface, std::string_view slug);
// <netplan>/90-zeltra-route-<slug>.yaml
std::string NetplanRoutePath(const Dirs& dirs, std::string_view slug);
// <netplan>/90-zeltra-<kind>-<name>.yaml
std::string NetplanDevicePath(const Dirs& dirs, std::string_view kind, std::string_view name);

// The stub .network file of a member interface: header, [Match], Name=.
std::string MinimalBase(std::string_view iface);
// A .netdev file: header, [NetDev], Name=, Kind=, then `section` verbatim.
std::string RenderNetdev(std::string_view name, std::string_view kind, std::string_view section);
// The drop-in that ties a member to its link: header, [Network], key=value.
std::string RenderEnslave(std::string_view key, std::string_view value);

struct FileContent {
  std::string content;
  bool present = false;
};
// A missing file (or parent directory) is not present and no error; other
// failures: "read <path>: <cause>".
Result<FileContent> Read(const std::string& path);
// Creates the parent directories (0755, "mkdir <dir>: <cause>") and
// replaces the file (0644) through an exclusively created temporary sibling
// and a rename ("write <tmp>: <cause>", "rename <path>: <cause>").
Error Write(const std::string& path, std::string_view content);
// A missing file is success; "remove <path>: <cause>".
Error Remove(const std::string& path);
// Removes every file matching the shell pattern, in sorted order, stopping
// at the first failure; "glob <pattern>: <cause>" when it cannot be expanded.
Error RemoveMatching(const std::string& pattern);

// One member (or VLAN parent) of a virtual link, networkd only.
struct Enslave {
  std::string iface;
  std::string body;  // the whole drop-in
};

// Every boot file of one bond, bridge or VLAN. Only the chosen backend's
// fields are filled.
struct NetdevPersist {
  Dirs dirs;
  std::string backend;  // "networkd" or "netplan", already resolved
  std::string kind;     // "bond", "bridge", "vlan"
  std::string name;
  std::string netdev;
  std::vector<Enslave> enslave;
  std::string netplan;

  // Do the files differ from what state present wants? A member whose stub
  // .network file is missing counts as drift; the stub's content does not.
  Result<bool> PresentDrift() const;
  // Writes the files; a member's stub is written only when missing.
  Error Write() const;
  // Are files of this link left over (drop-ins under any interface)?
  Result<bool> AbsentDrift() const;
  // Removes the .netdev and every drop-in of this link, or the netplan
  // document; stubs and .network.d directories stay.
  Error Remove() const;

  // "zeltra-<kind>-<name>"
  std::string DropinSlug() const;
  // <networkd>/10-zeltra-*.network.d/<slug>.conf, with the fixed parts escaped.
  std::string DropinGlob() const;
};

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
