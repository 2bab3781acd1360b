// Bech32 (BIP 173 checksum) as age writes its keys: no length limit, since
// post-quantum public keys run to thousands of characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::age::bech32 {

// The human-readable part is written as given; the data part in the same
// case as the human-readable part (age writes identities in upper case).
Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data);

struct Decoded {
  std::string hrp;  // in lower case
  std::vector<uint8_t> data;
};

// Decodes a string in one case (lower or upper, never mixed) with a valid
// checksum and 8-bit data that is padded with zero bits only.
Result<Decoded> Decode(std::string_view s);

}  // namespace zeltra::age::bech32
