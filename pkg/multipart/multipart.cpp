/*
 * Splits a form body held in memory into parts, moving forward through it. ParseFormData gets the
 * boundary from FormDataBoundary, finds the opening delimiter line, then alternates between
 * reading header lines and searching for the next delimiter until a closing one appears.
 * parseHeaderValue serves both the request's content type and a part's disposition, and
 * delimiterLineEnd decides whether a boundary match really is a delimiter. Data points into the
 * caller's body, while the other part fields are copies.
 */
#include "pkg/multipart/multipart.h"

#include <map>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::multipart {

namespace {

// Counted without the CRLF, so a line of exactly 8192 bytes passes.
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxBoundary = 70;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A header value of the form `main; name=value; name="quoted value"`: the
// main value in lower case and the parameters by lower-case name (the first
// of a repeated name wins).
struct HeaderValue {
  std::string main;
  std::map<std::string, std::string> params;
};

Result<HeaderValue> parseHeaderValue(std::string_view v) {
  HeaderValue out;
  size_t semi = v.find(';');
  out.main = strutil::ToLower(strutil::TrimSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (isBlank(v[i]) || v[i] == ';')) ++i;
    if (i >= v.size()) break;
    size_t name_end = i;
    while (name_end < v.size() && v[name_end] != '=' && v[name_end] != ';') ++name_end;
    std::string name = strutil::ToLower(strutil::TrimSpace(v.substr(i, name_end - i)));
    i = name_end;
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && isBlank(v[i])) ++i;
      // Quoted values are read up to the closing quote, so a semicolon inside is kept: name="a;b"
      // gives a;b.
      if (i < v.size() && v[i] == '"') {
        ++i;
        bool closed = false;
        while (i < v.size()) {
          char c = v[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          // A backslash makes the next character literal, so \" adds a quote instead of ending the
          // value, and the backslash itself is dropped.
          if (c == '\\' && i < v.size()) c = v[i++];
          value.push_back(c);
        }
        if (!closed) return Errorf("%w: unterminated quoted parameter %q", ErrMalformed, name);
      } else {
        size_t end = i;
        while (end < v.size() && v[end] != ';') ++end;
        value = std::string(strutil::TrimSpace(v.substr(i, end - i)));
        i = end;
      }
    }
    // emplace leaves an existing entry alone, which makes the first of repeated names win. A
    // parameter without "=" is stored with an empty value.
    if (!name.empty()) out.params.emplace(std::move(name), std::move(value));
  }
  return out;
}

// The end of the delimiter line that starts at `pos` (just after
// "--boundary"): the index after its CRLF, or npos when what follows is not
// a delimiter line (optional blanks, then CRLF). Sets `closing` for "--".
size_t delimiterLineEnd(std::string_view body, size_t pos, bool& closing) {
  closing = false;
  // Text after the two dashes is not examined. Callers pass a position just behind a match, so it
  // is at most body.size() and substr cannot throw.
  if (body.substr(pos, 2) == "--") {
    closing = true;
    return pos + 2;
  }
  while (pos < body.size() && isBlank(body[pos])) ++pos;
  if (body.substr(pos, 2) == "\r\n") return pos + 2;
  return std::string_view::npos;
}

}  // namespace

const Part* Form::File(std::string_view name) const {
  for (const Part& p : Parts) {
    // Tests the flag rather than the name's text, so a part with filename="" still counts as a
    // file.
    if (p.HasFileName && p.Name == name) return &p;
  }
  return nullptr;
}

Result<std::string> FormDataBoundary(std::string_view content_type) {
  ZELTRA_ASSIGN_OR_RETURN(HeaderValue hv, parseHeaderValue(content_type));
  if (hv.main != "multipart/form-data") {
    return Errorf("%w: content type %q is not multipart/form-data", ErrMalformed, content_type);
  }
  auto it = hv.params.find("boundary");
  if (it == hv.params.end()) return Errorf("%w: no boundary", ErrMalformed);
  if (it->second.empty() || it->second.size() > kMaxBoundary) {
    return Errorf("%w: boundary of %d bytes (1 to 70 allowed)", ErrMalformed, it->second.size());
  }
  return it->second;
}

Result<Form> ParseFormData(std::string_view content_type, std::string_view body) {
  ZELTRA_ASSIGN_OR_RETURN(std::string boundary, FormDataBoundary(content_type));
  const std::string dash = "--" + boundary;
  const std::string crlf_dash = "\r\n" + dash;

  // The opening delimiter: at the very start, or after a preamble.
  size_t pos = std::string_view::npos;
  bool closing = false;
  size_t line_end = std::string_view::npos;
  // Here at is the candidate to test, with npos meaning "search for one", and pos is where the
  // search resumes. A body beginning with the delimiter is tried at 0 since no CRLF precedes it.
  // With boundary "b", a preamble line "--bX" is rejected and the search goes on behind it.
  for (size_t at = body.starts_with(dash) ? 0 : std::string_view::npos;;) {
    if (at == std::string_view::npos) {
      size_t f = body.find(crlf_dash, pos == std::string_view::npos ? 0 : pos);
      if (f == std::string_view::npos) return Errorf("%w: no opening delimiter", ErrMalformed);
      // Skips the CRLF, so that at points to the dashes in both cases.
      at = f + 2;
    }
    line_end = delimiterLineEnd(body, at + dash.size(), closing);
    if (line_end != std::string_view::npos) {
      pos = at;
      break;
    }
    pos = at + dash.size();
    at = std::string_view::npos;
  }

  Form form;
  // If the first delimiter is already the closing one, as in "--b--", the loop never runs and the
  // form has no parts.
  while (!closing) {
    // Checked before a part is read: 1000 parts pass, and the start of another fails.
    if (form.Parts.size() >= kMaxParts) return Errorf("%w: more than %d parts", ErrMalformed, kMaxParts);
    Part part;
    // Header lines up to the empty one.
    size_t cur = line_end;
    for (;;) {
      size_t eol = body.find("\r\n", cur);
      if (eol == std::string_view::npos) return Errorf("%w: part headers not terminated", ErrMalformed);
      if (eol - cur > kMaxHeaderLine) return Errorf("%w: part header line too long", ErrMalformed);
      std::string_view line = body.substr(cur, eol - cur);
      cur = eol + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Errorf("%w: part header line without a name", ErrMalformed);
      }
      std::string name = strutil::ToLower(strutil::TrimSpace(line.substr(0, colon)));
      std::string_view value = strutil::TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") {
        ZELTRA_ASSIGN_OR_RETURN(HeaderValue cd, parseHeaderValue(value));
        // Under any other disposition the part is kept, but without a name or file name.
        if (cd.main == "form-data") {
          if (auto it = cd.params.find("name"); it != cd.params.end()) part.Name = it->second;
          if (auto it = cd.params.find("filename"); it != cd.params.end()) {
            part.FileName = it->second;
            part.HasFileName = true;
          }
        }
      } else if (name == "content-type") {
        part.ContentType = std::string(value);
      }
    }
    // The content runs to the next delimiter line.
    size_t search = cur;
    for (;;) {
      size_t f = body.find(crlf_dash, search);
      if (f == std::string_view::npos) return Errorf("%w: no closing delimiter", ErrMalformed);
      line_end = delimiterLineEnd(body, f + crlf_dash.size(), closing);
      if (line_end != std::string_view::npos) {
        // The CRLF before a delimiter belongs to the delimiter: "hi", CRLF, "--b--" gives the two
        // bytes "hi".
        part.Data = body.substr(cur, f - cur);
        break;
      }
      // A near miss such as "--bX" is content: the search moves past its CRLF while cur stays, so
      // the text remains in Data.
      search = f + 2;
    }
    form.Parts.push_back(std::move(part));
  }
  return form;
}

}  // namespace zeltra::multipart
