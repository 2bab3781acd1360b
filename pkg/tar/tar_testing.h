// In-memory sinks and sources for the tests of this package.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tar/tar.h"

namespace zeltra::tar {

// For readable test failures.
inline void PrintTo(const Header& h, std::ostream* os) {
  *os << "{name=" << h.name << " type=" << (h.type ? h.type : '0') << " mode=0" << std::oct << h.mode << std::dec
      << " uid=" << h.uid << " gid=" << h.gid << " uname=" << h.uname << " gname=" << h.gname << " size=" << h.size
      << " mtime=" << h.mtime << "." << h.mtime_nsec << " linkname=" << h.linkname << "}";
}

}  // namespace zeltra::tar

namespace zeltra::tar::testing {

inline Sink StringSink(std::string* out) {
  return [out](std::string_view data) -> Error {
    out->append(data);
    return {};
  };
}

// Hands out at most `chunk` bytes a call, so every reader path that joins
// short reads is exercised.
inline Source StringSource(std::string data, size_t chunk = 1 << 16) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state, chunk](char* buf, size_t n) -> Result<size_t> {
    auto& [s, pos] = *state;
    size_t k = std::min({n, chunk, s.size() - pos});
    std::memcpy(buf, s.data() + pos, k);
    pos += k;
    return k;
  };
}

struct Entry {
  Header header;
  std::string content;
};

// Every entry with its content, or the first error.
inline Result<std::vector<Entry>> ReadAll(Reader& r) {
  std::vector<Entry> out;
  while (true) {
    ZELTRA_ASSIGN_OR_RETURN(auto h, r.Next());
    if (!h) return out;
    Entry e{*h, ""};
    char buf[4096];
    while (true) {
      ZELTRA_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
      if (n == 0) break;
      e.content.append(buf, n);
    }
    out.push_back(std::move(e));
  }
}

inline Result<std::vector<Entry>> ReadAll(std::string archive, ReaderOptions opts = {}, size_t chunk = 1 << 16) {
  Reader r(StringSource(std::move(archive), chunk), opts);
  return ReadAll(r);
}

}  // namespace zeltra::tar::testing
