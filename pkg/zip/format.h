// Record layouts of the zip format shared by the reader and the writer.
// Internal to pkg/zip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra::zip::format {

// Signatures are stored low byte first, so 0x04034b50 appears in an archive as the bytes 50 4b 03
// 04.
inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSig = 0x07064b50;

// These are the fixed parts only. Names, extra fields and comments come after them, and the reader
// adds their lengths to find what follows.
inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralHeaderLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64LocatorLen = 20;
inline constexpr size_t kEnd64Len = 56;

inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUTF8 = 0x0800;
inline constexpr uint16_t kZip64ExtraID = 0x0001;
// Systems in the high byte of "version made by".
inline constexpr int kSystemUnix = 3;
inline constexpr int kSystemMacOS = 19;

// A field holding its maximum tells the reader to look for the real value in a zip64 record.
inline constexpr uint64_t kMax16 = 0xffff;
inline constexpr uint64_t kMax32 = 0xffffffff;

// Little-endian record builder.
class Buf {
 public:
  void U16(uint16_t v) {
    s_ += static_cast<char>(v & 0xff);
    s_ += static_cast<char>(v >> 8);
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void Bytes(std::string_view b) { s_.append(b); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Little-endian reads from a bounds-checked view; a read past the end
// leaves `ok` false and yields zeros.
class View {
 public:
  explicit View(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  // pos_ never passes the end, so this unsigned subtraction cannot wrap.
  size_t remaining() const { return b_.size() - pos_; }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  // A short read moves to the end and ok_ is never set back, so a caller can make many reads and
  // check ok() once. The result points into the viewed bytes, which must outlive it.
  std::string_view Bytes(size_t n) {
    if (remaining() < n) {
      ok_ = false;
      pos_ = b_.size();
      return {};
    }
    std::string_view out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  uint64_t Take(size_t n) {
    if (remaining() < n) {
      ok_ = false;
      pos_ = b_.size();
      return 0;
    }
    uint64_t v = 0;
    // The cast to unsigned char comes first because a negative char would be sign-extended and set
    // all higher bits. n must be at most 8, or the shift would exceed the 64-bit width.
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zeltra::zip::format
