/*
 * Writes and parses the text header of an age file, with the unpadded base64 used in it.
 * ReadHeader pulls lines through BufferedSource and gathers the text it has read in mac_input, so
 * the MAC can be computed over the header as received and not over a re-encoding. The source is
 * read in blocks, so bytes of the payload may already sit in the buffer when the header ends; the
 * payload must therefore be read from the same BufferedSource, after the header.
 */
#include "pkg/age/format.h"

#include <algorithm>
#include <cstring>

namespace zeltra::age::format {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void AppendStanza(std::string& out, const Stanza& s) {
  out += "-> ";
  out += s.type;
  for (const auto& a : s.args) {
    out += ' ';
    out += a;
  }
  out += '\n';
  std::string b64 = EncodeBase64(s.body);
  // Full lines of 64 columns, then always one shorter line (possibly
  // empty) that ends the body.
  size_t p = 0;
  // A body of 100 bytes becomes 134 characters: lines of 64 and 64, then 6 from the append after
  // the loop.
  for (; b64.size() - p >= kColumns; p += kColumns) {
    out.append(b64, p, kColumns);
    out += '\n';
  }
  out.append(b64, p, std::string::npos);
  out += '\n';
}

bool ValidArgument(std::string_view a) {
  if (a.empty()) return false;
  // Visible ASCII only; the space (32) falls outside because it separates arguments.
  return std::all_of(a.begin(), a.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::string LineLabel(int n) { return "line " + std::to_string(n) + ": "; }

}  // namespace

Error HeaderError(std::string detail) { return Error::WithCauses("header: " + detail, {ErrMalformedHeader}); }

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  // The exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Eight bits fill two characters with four zero bits at the end: "f" (0x66) gives the values 25
  // and 32, so "Zg".
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error::New("invalid base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return Error::New("invalid base64 character");
    // Older bits fall off the top of `acc`; at most 12 of its low bits are still pending here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, or two texts would decode to the same bytes. "Zg" leaves 0000
  // and passes, "Zh" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Error::New("non-canonical base64 encoding");
  return out;
}

// Ends right after "---", without space or newline; the caller computes the MAC over this text and
// then appends a space and the MAC.
std::string EncodeHeaderUpToMac(std::span<const Stanza> stanzas) {
  std::string out(kVersionLine);
  out += '\n';
  for (const auto& s : stanzas) AppendStanza(out, s);
  out += "---";
  return out;
}

Error BufferedSource::Fill() {
  // The buffer is reset only when fully consumed; otherwise new bytes go behind the unread ones.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 16384);
  auto n = src_.Read(std::span<char>(buf_.data() + old, 16384));
  if (!n.ok()) {
    // Drops the space added for this read, so the unread bytes stay as they were.
    buf_.resize(old);
    return n.error();
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return {};
}

Result<std::string> BufferedSource::ReadLine(size_t max_len) {
  // Counted from pos_, not from the start of the buffer, so it stays right when Fill resets pos_.
  // It saves searching the same bytes again after a refill.
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    // A line of exactly max_len characters passes. A newline found further on falls through to the
    // "line too long" check.
    if (nl != std::string::npos && nl - pos_ <= max_len) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return line;
    }
    scanned = buf_.size() - pos_;
    if (scanned > max_len) return HeaderError("line too long");
    if (eof_) return HeaderError("unexpected end of file");
    ZELTRA_TRY(Fill());
  }
}

Result<size_t> BufferedSource::ReadFull(std::span<char> out) {
  size_t got = std::min(out.size(), buf_.size() - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, got);
  pos_ += got;
  // Once the buffered rest is handed out its memory is released, and later reads go straight from
  // the source to the caller.
  if (pos_ == buf_.size() && !buf_.empty()) {
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
  }
  if (got == out.size() || eof_) return got;
  auto n = byteio::ReadFull(src_, out.subspan(got));
  if (!n.ok()) return n.error();
  // A short read means the source has ended, so later calls return without asking it again.
  if (got + *n < out.size()) eof_ = true;
  return got + *n;
}

Result<Header> ReadHeader(BufferedSource& in) {
  Header h;
  // What is left of kMaxHeaderSize for the next line.
  auto room = [&h]() -> Result<size_t> {
    if (h.mac_input.size() >= kMaxHeaderSize) {
      return HeaderError("longer than " + std::to_string(kMaxHeaderSize) + " bytes");
    }
    return kMaxHeaderSize - h.mac_input.size();
  };
  // The bound of 21 characters lets a file that is not age be refused without searching far for a
  // newline.
  auto first = in.ReadLine(kVersionLine.size());
  if (!first.ok() || *first != kVersionLine) {
    // A read error of the source is passed on unchanged; only a wrong or missing version line
    // becomes the message below.
    if (!first.ok() && !first.error().Is(ErrMalformedHeader)) return first.error();
    return HeaderError("not an age file of version \"" + std::string(kVersionLine) + "\"");
  }
  h.mac_input = std::string(kVersionLine) + "\n";
  int n = 1;
  for (;;) {
    ++n;
    ZELTRA_ASSIGN_OR_RETURN(size_t left, room());
    ZELTRA_ASSIGN_OR_RETURN(std::string line, in.ReadLine(left));
    if (line.starts_with("---")) {
      if (h.stanzas.empty()) return HeaderError(LineLabel(n) + "no recipient stanzas");
      if (line.size() < 4 || line[3] != ' ') return HeaderError(LineLabel(n) + "malformed MAC line");
      auto mac = DecodeBase64(std::string_view(line).substr(4));
      if (!mac.ok()) return HeaderError(LineLabel(n) + "MAC: " + mac.error().Message());
      if (mac->size() != 32) return HeaderError(LineLabel(n) + "MAC is not 32 bytes");
      std::memcpy(h.mac.data(), mac->data(), 32);
      // Only the dashes are covered by the MAC, not the space and the MAC itself.
      h.mac_input += "---";
      return h;
    }
    if (!line.starts_with("-> ")) return HeaderError(LineLabel(n) + "expected a recipient stanza or the MAC line");

    Stanza s;
    std::string_view rest = std::string_view(line).substr(3);
    std::vector<std::string> args;
    for (;;) {
      // Cuts at single spaces, so "a  b" yields an empty middle argument and is refused.
      size_t sp = rest.find(' ');
      std::string_view a = rest.substr(0, sp);
      if (!ValidArgument(a)) return HeaderError(LineLabel(n) + "empty or invalid stanza argument");
      args.emplace_back(a);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // The loop above stores an argument before it can end, so front() exists.
    s.type = std::move(args.front());
    s.args.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
    h.mac_input += line;
    h.mac_input += '\n';

    std::string b64;
    for (;;) {
      ++n;
      // Only checks that the limit is not reached yet; the line itself is bounded by kColumns, so
      // the limit can be passed by at most one body line.
      ZELTRA_TRY(room());
      ZELTRA_ASSIGN_OR_RETURN(std::string body, in.ReadLine(kColumns));
      h.mac_input += body;
      h.mac_input += '\n';
      b64 += body;
      // A full line promises another one, so a body that fills its last line ends with an empty
      // line.
      if (body.size() < kColumns) break;
    }
    // The lines are joined before decoding; 64 characters are 48 whole bytes, so only the last
    // line can leave bits over.
    auto body = DecodeBase64(b64);
    if (!body.ok()) return HeaderError(LineLabel(n) + "stanza body: " + body.error().Message());
    s.body = std::move(*body);
    h.stanzas.push_back(std::move(s));
  }
}

}  // namespace zeltra::age::format
