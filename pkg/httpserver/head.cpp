/*
 * Finds the end of a request head in a buffer and turns its text into a Request, or into the
 * status that refuses it. End works on raw bytes and can be called again as more arrive; Parse
 * then cuts the head into views, checks the request line, stores the fields and last settles the
 * body framing from them. Nothing is copied until a piece has passed its checks, and a refusal
 * carries an empty Request, never a half-filled one. The lookups at the top read the stored fields
 * without case.
 */
#include "pkg/httpserver/head.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "pkg/strutil/strutil.h"

namespace zeltra::httpserver {

// The first of several equal names wins. The result is a view of the stored value, so it must not
// outlive the Request or a change to its Headers. An absent field and one with an empty value both
// give an empty view; HasHeader tells them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (strutil::EqualFold(k, name)) return true;
  }
  return false;
}

namespace head {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Field values and targets: visible characters, blanks and tabs (targets
// take neither), and bytes above 0x7f as they come.
bool isFieldText(std::string_view s) {
  // The loop variable is unsigned on purpose: where char is signed, bytes above 0x7f would be
  // negative, fall under 0x20 and be refused.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lines of a head, each without its CR LF or LF.
std::vector<std::string_view> lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // Only one CR goes with the LF. Any other stays in the line, and isFieldText refuses it inside
    // a value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  // With the closing blank line dropped, the size is one request line plus the fields. A blank
  // line in the middle stays, and Parse refuses it for having no colon.
  return out;
}

Parsed refuse(int status) { return Parsed{status, {}}; }

}  // namespace

size_t End(std::string_view buf, size_t from) {
  // The blank line may begin up to two bytes before where the last search
  // stopped.
  size_t at = from > 2 ? from - 2 : 0;
  for (;;) {
    // Each LF found is tested for a blank line right after it. With 27 bytes ending in CR LF CR LF
    // and `from` 26, the search starts at 24, finds the LF there and returns 27.
    size_t nl = buf.find('\n', at);
    if (nl == std::string_view::npos) return 0;
    size_t next = nl + 1;
    if (next < buf.size() && buf[next] == '\n') return next + 1;
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') return next + 2;
    at = next;
  }
}

Parsed Parse(std::string_view text, size_t max_fields) {
  std::vector<std::string_view> ls = lines(text);
  if (ls.empty()) return refuse(400);
  // Safe from wrapping below zero, as `ls` is not empty here. The limit is checked before any
  // field is parsed or stored.
  if (ls.size() - 1 > max_fields) return refuse(431);

  Parsed p;
  Request& r = p.Req;
  // Request line: method SP target SP version, single blanks.
  std::vector<std::string_view> parts = strutil::Split(ls[0], " ");
  if (parts.size() != 3 || !isToken(parts[0]) || parts[1].empty() || !isFieldText(parts[1]) ||
      parts[1].find('\t') != std::string_view::npos) {
    return refuse(400);
  }
  std::string_view version = parts[2];
  if (version == "HTTP/1.1") {
    r.MinorVersion = 1;
  } else if (version == "HTTP/1.0") {
    r.MinorVersion = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[5])) &&
             std::isdigit(static_cast<unsigned char>(version[7]))) {
    // Well formed but unsupported, such as HTTP/2.0. HTTPS/1.1 has nine characters and so falls
    // through to 400.
    return refuse(505);
  } else {
    return refuse(400);
  }
  r.Method = std::string(parts[0]);
  r.Target = std::string(parts[1]);
  std::string_view target = parts[1];
  // An absolute target carries its scheme and authority before the path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && strutil::EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  // The query is split off before decoding, so an escaped %3F stays part of the path. Path is
  // decoded and may hold a NUL or a slash that came from an escape; Query and Target keep their
  // escapes.
  size_t q = target.find('?');
  r.Path = q == 0 ? std::string(1, '/') : PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) r.Query = std::string(target.substr(q + 1));

  for (size_t i = 1; i < ls.size(); ++i) {
    std::string_view line = ls[i];
    // Only the first colon separates, so a value may contain more of them.
    size_t colon = line.find(':');
    // A name ends at its colon: no blank before it, and no line folded
    // onto the one before.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
    std::string_view value = strutil::Trim(line.substr(colon + 1), " \t");
    if (!isFieldText(value)) return refuse(400);
    r.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // Body framing: chunks, or one length however often it is repeated.
  bool chunked = false;
  bool has_length = false;
  int64_t length = 0;
  for (const auto& [name, value] : r.Headers) {
    if (strutil::EqualFold(name, "Transfer-Encoding")) {
      if (r.MinorVersion == 0 || chunked) return refuse(400);
      if (!strutil::EqualFold(value, "chunked")) return refuse(501);
      chunked = true;
    } else if (strutil::EqualFold(name, "Content-Length")) {
      for (std::string_view item : strutil::Split(value, ",")) {
        item = strutil::Trim(item, " \t");
        int64_t n = -1;
        // from_chars must use up the whole item: 0x10 stops at the x, and a number too large for
        // int64_t sets an error. A minus sign does parse, hence the test for n below zero.
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || n < 0 ||
            (has_length && n != length)) {
          return refuse(400);
        }
        has_length = true;
        length = n;
      }
    }
  }
  if (chunked && has_length) return refuse(400);
  // -1 stands for a chunked body of unknown length; a request with neither field gets 0.
  r.ContentLength = chunked ? -1 : length;
  return p;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing %4 is copied as it is. Decoded output
    // is not scanned again: %2541 becomes %41, not A.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : strutil::Split(list, ",")) {
    // Whole items are compared, so closed does not match close.
    if (strutil::EqualFold(strutil::Trim(item, " \t"), token)) return true;
  }
  return false;
}

}  // namespace head
}  // namespace zeltra::httpserver
