// Text forms of keys, recipients and identity files, and the seams the
// backup artifact encrypts and decrypts through.
#include <ctime>

#include "pkg/age/age.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::age {
namespace {

// The length test comes first, so text shorter than the prefix is simply no match. Case is
// ignored: AGE1 and age1 pick the same type.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strutil::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Calls fn(line_number, line) for every line that holds a key.
template <class Fn>
Error ForEachKeyLine(std::string_view text, Fn fn) {
  // Counts blank and comment lines too, so reported numbers match the file: a comment, a key, a
  // blank line and a key call fn with 2 and 4.
  int n = 0;
  while (!text.empty()) {
    ++n;
    size_t nl = text.find('\n');
    // Blanks and tabs around a key, and the CR of a CRLF line end.
    std::string_view line = strutil::TrimRight(strutil::TrimLeft(text.substr(0, nl), " \t"), " \t\r");
    // line is a view into the same characters, so moving text past it leaves it valid. A last line
    // without a newline uses up the rest, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    ZELTRA_TRY(fn(n, line));
  }
  return {};
}

// A key file is a file a user names: a regular file or a pipe (`<(age-keygen
// -y key.txt)`); a device is refused, unopened.
Result<std::string> ReadKeyText(const std::string& path) {
  // A directory fails as reading one does ("read <path>: is a directory").
  if (auto info = fsutil::Stat(path); info.ok() && info->IsDir()) return fsutil::ReadFile(path);
  // A path that Stat fails on also lands here, so the error for a missing file comes from this
  // call.
  return fsutil::ReadNamedInput(path);
}

template <class List, class Parse>
Result<List> LoadKeyFile(const std::string& path, std::string_view what, std::string_view noun, Parse parse) {
  auto text = ReadKeyText(path);
  std::string quoted = textfmt::Quote(path);
  if (!text.ok()) {
    const auto* pe = text.error().As<fsutil::PathError>();
    // A path that could not be opened is reported apart from one that opened and then failed to
    // read, which goes on to the parse error below.
    if ((pe != nullptr && pe->op == "open") || text.error().Is(fsutil::ErrNotFileOrPipe)) {
      if (fsutil::IsNotExist(text.error()))
        return Error::New("age: " + std::string(what) + " file not found: " + path);
      return Error::WithCauses("age: open " + std::string(what) + " " + quoted + ": " + text.error().Message(),
                               {text.error()});
    }
  }
  // A failed read is a failed parse: the file could not be taken in whole.
  Result<List> list = text.ok() ? parse(*text) : Result<List>(text.error());
  // The text may hold secret keys, so it is overwritten once parsed, before the returns below and
  // also when parsing failed. The list must hold no views into it.
  if (text.ok()) mlkem::Wipe(text->data(), text->size());
  if (!list.ok())
    return Error::WithCauses("age: parse " + std::string(what) + " " + quoted + ": " + list.error().Message(),
                             {list.error()});
  if (list->empty()) return Error::New("age: " + quoted + " contains no " + std::string(noun));
  return list;
}

}  // namespace

Result<std::shared_ptr<const Recipient>> ParseRecipient(std::string_view text) {
  // A hybrid prefix also begins with "age1", so the longer one must be tested first; otherwise a
  // hybrid recipient would go to the X25519 parser.
  if (HasPrefixFold(text, "age1pq1")) {
    ZELTRA_ASSIGN_OR_RETURN(auto r, HybridRecipient::Parse(text));
    return std::shared_ptr<const Recipient>(std::move(r));
  }
  if (HasPrefixFold(text, "age1")) {
    ZELTRA_ASSIGN_OR_RETURN(auto r, X25519Recipient::Parse(text));
    return std::shared_ptr<const Recipient>(std::move(r));
  }
  return Error::New("unknown recipient type");
}

Result<std::shared_ptr<const Identity>> ParseIdentity(std::string_view text) {
  if (HasPrefixFold(text, "AGE-SECRET-KEY-PQ-1")) {
    ZELTRA_ASSIGN_OR_RETURN(auto id, HybridIdentity::Parse(text));
    return std::shared_ptr<const Identity>(std::move(id));
  }
  if (HasPrefixFold(text, "AGE-SECRET-KEY-1")) {
    ZELTRA_ASSIGN_OR_RETURN(auto id, X25519Identity::Parse(text));
    return std::shared_ptr<const Identity>(std::move(id));
  }
  // The text is left out of the message, since it may be a mistyped secret key.
  return Error::New("unknown identity type");
}

Result<Recipients> ParseRecipients(std::string_view text) {
  Recipients out;
  ZELTRA_TRY(ForEachKeyLine(text, [&](int n, std::string_view line) -> Error {
    auto r = ParseRecipient(line);
    if (!r.ok()) return Error::WithCauses("line " + std::to_string(n) + ": " + r.error().Message(), {r.error()});
    out.push_back(std::move(*r));
    return {};
  }));
  if (out.empty()) return Error::New("no recipients found");
  return out;
}

// One bad line rejects the whole text. File order is kept, and Decrypt tries identities in that
// order.
Result<Identities> ParseIdentities(std::string_view text) {
  Identities out;
  ZELTRA_TRY(ForEachKeyLine(text, [&](int n, std::string_view line) -> Error {
    auto id = ParseIdentity(line);
    if (!id.ok()) return Error::WithCauses("line " + std::to_string(n) + ": " + id.error().Message(), {id.error()});
    out.push_back(std::move(*id));
    return {};
  }));
  if (out.empty()) return Error::New("no identities found");
  return out;
}

std::string IdentityFileText(const Identity& identity, std::chrono::system_clock::time_point created) {
  std::time_t t = std::chrono::system_clock::to_time_t(created);
  std::tm tm{};
  // UTC, to match the literal Z in the format. A four-digit year gives 20 characters and a
  // terminator, which fit in stamp.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // ForEachKeyLine skips the two # lines, so ParseIdentities reads this text back as one identity.
  return std::string("# created: ") + stamp + "\n# public key: " + identity.ToRecipient()->String() + "\n" +
         identity.String() + "\n";
}

Result<Recipients> LoadRecipientsFile(const std::string& path) {
  return LoadKeyFile<Recipients>(path, "recipients", "recipients",
                                 [](std::string_view t) { return ParseRecipients(t); });
}

Result<Identities> LoadIdentityFile(const std::string& path) {
  return LoadKeyFile<Identities>(path, "identity", "identities", [](std::string_view t) { return ParseIdentities(t); });
}

// Encrypt writes the header to dst before this returns, and the writer keeps a reference to dst,
// so dst must outlive it. The caller must Close the writer, or the final chunk is never written.
Result<std::unique_ptr<byteio::WriteCloser>> Encrypter::Wrap(byteio::Writer& dst) const {
  if (recipients.empty()) return Error::New("age: Encrypter has no recipients");
  auto w = Encrypt(dst, recipients);
  if (!w.ok()) return Error::WithCauses("age: encrypt: " + w.error().Message(), {w.error()});
  return w;
}

// Only header and key errors get the prefix added here; payload errors come later, from the
// returned reader.
Result<std::unique_ptr<byteio::Reader>> Decrypter::Wrap(byteio::Reader& src) const {
  if (identities.empty()) return Error::New("age: Decrypter has no identities");
  auto r = Decrypt(src, identities);
  if (!r.ok()) return Error::WithCauses("age: decrypt: " + r.error().Message(), {r.error()});
  return r;
}

}  // namespace zeltra::age
