// Header layout shared by the writer and the reader (not part of the API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra::tar::format {

inline constexpr size_t kBlock = 512;

// Field offsets and widths of a header block.
struct Field {
  size_t off;
  size_t len;
};
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr size_t kTypeFlag = 156;
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 8};  // magic and version
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevMajor{329, 8};
inline constexpr Field kDevMinor{337, 8};
inline constexpr Field kPrefix{345, 155};

// POSIX magic and version; the GNU form puts other data where POSIX keeps
// the name prefix.
inline constexpr std::string_view kMagicPosix("ustar\0" "00", 8);
inline constexpr std::string_view kMagicGnu("ustar  \0", 8);

// The unsigned sum of the block with the checksum field read as blanks.
inline uint64_t Checksum(const char* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum.off && i < kChecksum.off + kChecksum.len;
    sum += in_field ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Some historic writers summed signed bytes; readers accept both.
inline int64_t SignedChecksum(const char* block) {
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum.off && i < kChecksum.off + kChecksum.len;
    sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return sum;
}

// Bytes of padding that follow `size` bytes of content.
inline int64_t Padding(int64_t size) {
  return static_cast<int64_t>((kBlock - static_cast<uint64_t>(size) % kBlock) % kBlock);
}

}  // namespace zeltra::tar::format
