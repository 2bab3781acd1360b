// The `firewall` resource module: one inbound allow rule for a named
// service or a port, translated into declarations of the iptables,
// nftables or firewalld module, whichever the host uses (or the
// declaration pins).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::firewall {

// "firewall: no firewall backend found on PATH (firewall-cmd, iptables, or nft)".
extern const Error ErrNoBackend;

// Picks the backend in use on the host.
class BackendDetector {
 public:
  virtual ~BackendDetector() = default;
  virtual Result<std::string> Detect(const context::Context& ctx) = 0;
};

// firewalld when `firewall-cmd --state` succeeds, else iptables, else
// nftables, by the tools found (paths "" when missing).
std::unique_ptr<BackendDetector> NewLinuxDetector(std::string firewall_cmd, std::string iptables, std::string nft,
                                                  process::Runner* runner = nullptr);

struct Options {
  std::unique_ptr<BackendDetector> detector;
  // Backend name -> a module of that backend (made per firewall instance).
  std::map<std::string, std::unique_ptr<statemgmt::Module>> backends;
  // The services file read when strict_catalog is false.
  std::string services_file = "/etc/services";
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWith(Options opts);

// The catalog's service names in byte order.
std::vector<std::string> KnownServiceNames();

}  // namespace zeltra::statemgmt::stdlib::firewall
