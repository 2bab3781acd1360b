// Reading a request head: where it ends in what arrived, and what it says.
// Internal to pkg/httpserver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/httpserver/httpserver.h"

namespace zeltra::httpserver::head {

// The offset just past the blank line that ends the head at the start of
// `buf`, or 0 while it has not arrived. Lines end in LF, with or without a
// CR before it. `from` is how much of `buf` an earlier call already
// searched.
size_t End(std::string_view buf, size_t from);

// What a head says, or the status of the answer that refuses it: 400 for
// one that is malformed or frames its body ambiguously (a length and
// chunks, two different lengths), 431 for more than `max_fields` fields,
// 501 for a transfer coding other than chunked, 505 for a version other
// than HTTP/1.0 or 1.1.
struct Parsed {
  int Status = 0;  // 0: the request can be served
  Request Req;
};
Parsed Parse(std::string_view head, size_t max_fields);

// Percent-escapes decoded; an escape that is not two hexadecimal digits
// stays as it is.
std::string PercentDecode(std::string_view s);

// Whether a comma-separated field value lists `token` (without case).
bool HasToken(std::string_view list, std::string_view token);

}  // namespace zeltra::httpserver::head
