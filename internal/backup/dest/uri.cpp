/*
 * Turns a location string into a checked scheme, host and path, then builds the local or S3
 * destination, source or lister for it. The three resolvers share one route: parseURI splits and
 * validates the text, and they branch on the scheme it returns. Rules common to the three, such as
 * a bucket being required, sit in parseURI. The rule for an empty key sits in the resolvers,
 * because a lister accepts an empty prefix where the other two refuse it.
 */
#include <cctype>

#include "internal/backup/dest/dest.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup::dest {
namespace {

// A letter must come first, then letters, digits, '+', '-' or '.'. The casts to unsigned char
// matter: the cctype functions are undefined for negative char values.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs: "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '+' is kept as it is, not
// turned into a space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Digits past the end count as -1, so a cut escape such as "%4" fails like a malformed one.
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string StripOneSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

}  // namespace

Result<URI> parseURI(std::string_view text) {
  if (text.empty()) return Error::New("dest: empty URI");
  size_t sep = text.find("://");
  // Text without "://" is a plain local path and is kept verbatim: no unescaping, and '?' or '#'
  // stay part of the name.
  if (sep == std::string_view::npos) return URI{"file", "", std::string(text)};

  std::string scheme(text.substr(0, sep));
  if (!ValidScheme(scheme)) {
    return Errorf(
        "dest: parse %q: %w", std::string(text),
        Error::New(scheme.empty() ? "missing protocol scheme" : "first path segment in URL cannot contain colon"));
  }
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));  // a query or fragment is ignored
  size_t slash = rest.find('/');
  // Without a slash both positions are npos, so the whole rest is the authority and the path is
  // empty.
  std::string_view authority = rest.substr(0, slash);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information before the last '@' is dropped and does not reach the result.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Decoding comes after the split, so an escaped "%2F" in the authority cannot move the boundary
  // between host and path.
  auto host = Unescape(authority);
  if (!host.ok()) return Errorf("dest: parse %q: %w", std::string(text), host.error());
  auto path = Unescape(raw_path);
  if (!path.ok()) return Errorf("dest: parse %q: %w", std::string(text), path.error());

  URI u{scheme, *host, *path};
  if (u.Scheme == "s3" && u.Host.empty()) return Error::New("dest: s3:// bucket must not be empty");
  if (u.Scheme == "file") {
    if (!u.Host.empty() && u.Host != "localhost")
      return Errorf("dest: file:// host must be empty or localhost, got %q", u.Host);
    if (u.Path.empty()) return Error::New("dest: file:// path must not be empty");
    u.Host.clear();
  }
  return u;
}

Result<std::unique_ptr<Destination>> Resolve(std::string_view uri, const s3client::Config& cfg) {
  ZELTRA_ASSIGN_OR_RETURN(URI u, parseURI(uri));
  if (u.Scheme == "file") {
    auto d = std::make_unique<LocalDestination>();
    d->Path = u.Path;
    return std::unique_ptr<Destination>(std::move(d));
  }
  if (u.Scheme == "s3") {
    std::string key = StripOneSlash(u.Path);
    if (key.empty()) return Error::New("dest: s3:// key must not be empty");
    auto d = std::make_unique<S3Destination>();
    d->Bucket = u.Host;
    d->Key = key;
    d->Config = cfg;
    return std::unique_ptr<Destination>(std::move(d));
  }
  return Errorf("dest: unsupported scheme %q (want file or s3)", u.Scheme);
}

Result<std::unique_ptr<Source>> ResolveSource(std::string_view uri, const s3client::Config& cfg) {
  ZELTRA_ASSIGN_OR_RETURN(URI u, parseURI(uri));
  if (u.Scheme == "file") {
    auto s = std::make_unique<LocalSource>();
    s->Path = u.Path;
    return std::unique_ptr<Source>(std::move(s));
  }
  if (u.Scheme == "s3") {
    std::string key = StripOneSlash(u.Path);
    if (key.empty()) return Error::New("dest: s3:// source key must not be empty");
    auto s = std::make_unique<S3Source>();
    s->Bucket = u.Host;
    s->Key = key;
    s->Config = cfg;
    return std::unique_ptr<Source>(std::move(s));
  }
  return Errorf("dest: unsupported source scheme %q (want file or s3)", u.Scheme);
}

Result<std::unique_ptr<Lister>> ResolveLister(std::string_view uri, const s3client::Config& cfg) {
  ZELTRA_ASSIGN_OR_RETURN(URI u, parseURI(uri));
  if (u.Scheme == "file") {
    auto l = std::make_unique<LocalLister>();
    l->Dir = u.Path;
    return std::unique_ptr<Lister>(std::move(l));
  }
  if (u.Scheme == "s3") {
    auto l = std::make_unique<S3Lister>();
    l->Bucket = u.Host;
    l->Prefix = StripOneSlash(u.Path);
    l->Config = cfg;
    return std::unique_ptr<Lister>(std::move(l));
  }
  return Errorf("dest: unsupported lister scheme %q (want file or s3)", u.Scheme);
}

}  // namespace zeltra::backup::dest
