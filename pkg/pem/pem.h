// PEM text: blocks of base64 between "-----BEGIN <type>-----" and
// "-----END <type>-----" lines, as certificates and keys are stored. OpenSSL
// stays out of this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeltra::pem {

struct Block {
  std::string type;   // "CERTIFICATE", "PRIVATE KEY" ...
  std::string bytes;  // the decoded content (DER)
};

// The first block of `text`; any text before it is skipped. Nothing when
// no complete block can be read. When `rest` is given it receives what
// follows the block's END line (its line feed included), or all of `text`
// when there is no block.
std::optional<Block> Decode(std::string_view text, std::string_view* rest = nullptr);

// One block: the BEGIN line, the base64 of `bytes` in lines of 64
// characters, the END line, each ending in "\n".
std::string Encode(std::string_view type, std::string_view bytes);

}  // namespace zeltra::pem
