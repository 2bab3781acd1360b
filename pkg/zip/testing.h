// Archives for the tests of what readers of module packages refuse:
// entries named at will, and entries marked as symbolic links the way a
// zip tool on Unix marks them. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/zip/zip.h"

namespace zeltra::zip::testing {

struct TestEntry {
  std::string name;
  std::string content;  // a link's target for a link
  bool symlink = false;
};

// An archive of the entries, in order.
inline std::string Archive(const std::vector<TestEntry>& entries) {
  byteio::StringWriter out;
  Writer w(out);
  for (const TestEntry& e : entries) EXPECT_FALSE(w.Add(e.name, e.content));
  EXPECT_FALSE(w.Close());
  std::string b = out.str();
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
  };
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The central directory's offset is in the end record, the last 22 bytes.
  size_t at = u16(b.size() - 6) | (size_t(u16(b.size() - 4)) << 16);
  for (const TestEntry& e : entries) {
    if (e.symlink) {
      put(at + 4, (3u << 8) | 30u, 2);  // made by: Unix
      put(at + 38, 0120777u << 16, 4);  // external attributes: a link
    }
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return b;
}

}  // namespace zeltra::zip::testing
