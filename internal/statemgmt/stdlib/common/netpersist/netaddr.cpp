/*
 * Gives each address one canonical spelling by a round trip through the C library: ParseRaw turns
 * text into bytes and Format prints those bytes back. ParsePrefix and ParseAddr first split off
 * what surrounds the address, a length or a zone. IsLinkLocal runs ParsePrefix and then parses its
 * canonical text again, because Prefix carries no raw bytes.
 */
#include "internal/statemgmt/stdlib/common/netpersist/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

using textfmt::Errorf;

namespace {

struct Raw {
  // IPv4 fills only the first four bytes. Both families are in network order, so b[0] is the
  // leading byte either way.
  unsigned char b[16] = {};
  bool v6 = false;
};

bool ParseRaw(const std::string& s, Raw* out) {
  if (s.find(':') != std::string::npos) {
    out->v6 = true;
    return ::inet_pton(AF_INET6, s.c_str(), out->b) == 1;
  }
  out->v6 = false;
  return ::inet_pton(AF_INET, s.c_str(), out->b) == 1;
}

std::string Format(const Raw& r) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(r.v6 ? AF_INET6 : AF_INET, r.b, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Errorf("invalid prefix %q: no '/'", text);
  std::string addr(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (addr.find('%') != std::string::npos) return Errorf("invalid prefix %q: zones are not allowed", text);
  Raw r;
  if (!ParseRaw(addr, &r)) return Errorf("invalid prefix %q: bad address", text);
  bool digits = !len.empty() && len.size() <= 3 && !(len.size() > 1 && len[0] == '0');
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') digits = false;
    else bits = bits * 10 + (c - '0');
  }
  if (!digits) return Errorf("invalid prefix %q: bad length", text);
  if (bits > (r.v6 ? 128 : 32)) return Errorf("invalid prefix %q: length out of range", text);
  return Prefix{Format(r), bits, r.v6};
}

Result<Addr> ParseAddr(std::string_view text, bool allow_zone) {
  std::string s(text);
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    if (!allow_zone || s.find(':') == std::string::npos || pct + 1 == s.size()) {
      return Errorf("invalid IP address %q", text);
    }
    s.resize(pct);
  }
  Raw r;
  if (s.empty() || !ParseRaw(s, &r)) return Errorf("invalid IP address %q", text);
  return Addr{Format(r), r.v6};
}

bool IsLinkLocal(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p.ok()) return false;
  Raw r;
  if (!ParseRaw(p->addr, &r)) return false;
  if (!r.v6) return r.b[0] == 169 && r.b[1] == 254;
  // A /10 covers the first byte and the top two bits of the second: 0xbf & 0xc0 is 0x80 and
  // matches, 0xc0 & 0xc0 is 0xc0 and does not.
  return r.b[0] == 0xfe && (r.b[1] & 0xc0) == 0x80;
}

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
