// Standard base64 (RFC 4648 alphabet with '+' and '/', padded).
#pragma once

#include <string>
#include <string_view>

namespace zeltra::base64 {

std::string Encode(std::string_view in);

}  // namespace zeltra::base64
