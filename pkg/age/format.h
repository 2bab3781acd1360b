// The header of an age file and the strict base64 it uses. Internal to
// pkg/age.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/age/age.h"
#include "pkg/byteio/byteio.h"

namespace zeltra::age::format {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";
inline constexpr size_t kColumns = 64;  // base64 characters per full body line
// The most a header may take: real ones stay far below (a hybrid stanza is
// under 2 KiB), and a file from outside cannot make the reader hold more.
inline constexpr size_t kMaxHeaderSize = size_t{16} << 20;

// Standard base64 without padding.
std::string EncodeBase64(std::span<const uint8_t> data);
inline std::string EncodeBase64(std::string_view data) {
  return EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Only the canonical encoding is accepted: no padding, no characters
// outside the alphabet, unused trailing bits zero.
Result<std::string> DecodeBase64(std::string_view text);

// The header text up to and including "---": what the MAC covers.
std::string EncodeHeaderUpToMac(std::span<const Stanza> stanzas);

// Reads from a source through a buffer: first the header line by line,
// then the payload in blocks.
class BufferedSource {
 public:
  explicit BufferedSource(byteio::Reader& src) : src_(src) {}
  // The next line without its "\n". `max_len` bounds how much is read
  // while looking for the end of the line.
  Result<std::string> ReadLine(size_t max_len);
  // Like byteio::ReadFull, serving buffered bytes first.
  Result<size_t> ReadFull(std::span<char> out);

 private:
  Error Fill();
  byteio::Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::array<uint8_t, 32> mac{};
  // The header as read, up to and including "---".
  std::string mac_input;
};

// Parses the header; every failure wraps ErrMalformedHeader.
Result<Header> ReadHeader(BufferedSource& in);

// A header failure: "header: " and the detail, wrapping ErrMalformedHeader.
Error HeaderError(std::string detail);

}  // namespace zeltra::age::format
