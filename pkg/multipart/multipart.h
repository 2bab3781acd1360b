// Reading multipart/form-data bodies (RFC 7578) held whole in memory, as an
// HTTP server receives uploads: the boundary from the Content-Type, then
// each part's headers and bytes. Parts are views into the body, so the body
// must outlive them.
//
// Delimiter lines end in CRLF. Text between the start and the first
// delimiter (the preamble) and after the closing one (the epilogue) is
// ignored. A part's Content-Disposition gives its form name and, for a
// file, its file name; header lines are at most 8 KiB each and a body
// holds at most 1,000 parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::multipart {

// Every parse failure wraps this: "multipart: malformed body".
inline const Error ErrMalformed = Error::New("multipart: malformed body");

inline constexpr size_t kMaxParts = 1000;

struct Part {
  // The name parameter of the Content-Disposition ("" when none).
  std::string Name;
  // The filename parameter, and whether there was one: a part with a file
  // name is a file, one without is a plain value.
  std::string FileName;
  bool HasFileName = false;
  // The part's Content-Type header ("" when none).
  std::string ContentType;
  // The part's bytes, a view into the body.
  std::string_view Data;
};

struct Form {
  std::vector<Part> Parts;

  // The first file part (one with a file name) called `name`, or nullptr.
  const Part* File(std::string_view name) const;
};

// The boundary named by a Content-Type header value of the media type
// multipart/form-data (compared without regard to case). Errors wrap
// ErrMalformed: "...: content type %q is not multipart/form-data",
// "...: no boundary", "...: boundary of %d bytes (1 to 70 allowed)".
Result<std::string> FormDataBoundary(std::string_view content_type);

// Splits `body` at the boundary of `content_type`. Errors wrap
// ErrMalformed and say what was wrong: no opening delimiter, no closing
// delimiter, a header line without a colon or too long, more than kMaxParts
// parts.
Result<Form> ParseFormData(std::string_view content_type, std::string_view body);

}  // namespace zeltra::multipart
