// IP address and prefix texts as the network modules compare them: one
// canonical form per address (IPv4 dotted decimal, IPv6 compressed lower
// case), host bits kept.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

struct Prefix {
  std::string addr;  // canonical address text
  int bits = 0;
  bool v6 = false;
  std::string Text() const { return addr + "/" + std::to_string(bits); }
};

// "address/length"; a bare address, a zone or a length with leading zeros
// or out of range fails ("invalid prefix \"x\": ...").
Result<Prefix> ParsePrefix(std::string_view text);

struct Addr {
  std::string text;  // canonical, zone dropped
  bool v6 = false;
};
// A bare address; an IPv6 zone ("%eth0") is accepted when `allow_zone` and
// dropped. Fails with "invalid IP address \"x\"".
Result<Addr> ParseAddr(std::string_view text, bool allow_zone);

// Link-local unicast: 169.254.0.0/16 or fe80::/10. A text that is not a
// prefix is not link-local.
bool IsLinkLocal(std::string_view cidr);

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
