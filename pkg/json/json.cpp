#include "pkg/json/json.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::json {
namespace {

using value::Value;

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The offending byte as error texts show it: 'x', '\n', '\x01', '"', '\''.
// A byte above 0x7F is shown as the Latin-1 character of that code.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        utf8::AppendRune(s, c);
      }
  }
  s += "'";
  return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view s, DecodeOptions opts) : s_(s), opts_(opts) {}

  Result<Value> Run();

 private:
  struct Frame {
    bool object;
    value::List list;
    value::Map map;
    std::string key;
  };

  bool IsBase64Key(const std::string& key) const {
    for (const std::string& k : opts_.base64_keys)
      if (k == key) return true;
    return false;
  }
  // A member's string value that carries base64 bytes becomes the bytes.
  void DecodeBase64Member(Value* v) {
    if (!v->is_string()) return;
    std::string bytes;
    size_t at = 0;
    if (!base64::DecodeAppend(v->as_string_view(), &bytes, &at) && !late_err_)
      late_err_ = Error::New("json: illegal base64 data at input byte " + std::to_string(at));
    *v = Value(std::move(bytes));
  }

  Error Syntax(size_t at, std::string_view context) {
    return SyntaxAt(at, "invalid character " + QuoteChar(static_cast<unsigned char>(s_[at])) + " " +
                            std::string(context));
  }
  Error SyntaxAt(size_t at, std::string msg) {
    SyntaxError pos;
    pos.offset = at;
    for (size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++pos.line;
        pos.column = 1;
      } else {
        ++pos.column;
      }
    }
    return Error::WithPayload(std::move(msg), pos);
  }
  Error Eof() { return SyntaxAt(s_.size(), "unexpected end of JSON input"); }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }

  Error ParseString(std::string* out);
  Error ParseNumber(Value* out);
  Error ParseLiteral(std::string_view word, Value v, Value* out);
  // After '{' or ',' inside an object, with white space skipped: the key
  // and its colon.
  Error ParseKeyColon(Frame& f);

  std::string_view s_;
  DecodeOptions opts_;
  size_t i_ = 0;
  // A number out of range or base64 that does not decode is reported only
  // when the whole text is well-formed, so a syntax error later on still
  // takes precedence.
  Error late_err_;
};

Error Parser::ParseString(std::string* out) {
  // s_[i_] == '"'
  ++i_;
  out->clear();
  for (;;) {
    size_t start = i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out->append(s_.data() + start, i_ - start);
    if (AtEnd()) return Eof();
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c < 0x20) return Syntax(i_, "in string literal");
    if (c >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s_.substr(i_));
      if (utf8::IsInvalid(d)) {
        out->append(kReplacement);
      } else {
        out->append(s_.data() + i_, d.width);
      }
      i_ += d.width;
      continue;
    }
    // Escape sequence.
    ++i_;
    if (AtEnd()) return Eof();
    char e = s_[i_];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        auto read4 = [&](size_t at, int32_t* r) -> Error {
          int32_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            if (at + k >= s_.size()) return Eof();
            int h = HexVal(s_[at + k]);
            if (h < 0) return Syntax(at + k, "in \\u hexadecimal character escape");
            v = v * 16 + h;
          }
          *r = v;
          return {};
        };
        int32_t r = 0;
        ZELTRA_TRY(read4(i_ + 1, &r));
        i_ += 5;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one rune;
          // anything else is replaced, leaving what follows to be read on.
          int32_t r2 = -1;
          if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            int32_t v = 0;
            bool ok = true;
            for (size_t k = 0; k < 4; ++k) {
              int h = HexVal(s_[i_ + 2 + k]);
              if (h < 0) {
                ok = false;
                break;
              }
              v = v * 16 + h;
            }
            if (ok && v >= 0xDC00 && v < 0xE000) r2 = v;
          }
          if (r2 >= 0) {
            i_ += 6;
            utf8::AppendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          } else {
            out->append(kReplacement);
          }
        } else {
          utf8::AppendRune(*out, static_cast<uint32_t>(r));
        }
        continue;
      }
      default:
        return Syntax(i_, "in string escape code");
    }
    ++i_;
  }
}

Error Parser::ParseNumber(Value* out) {
  size_t start = i_;
  bool integral = true;
  auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (s_[i_] == '-') {
    ++i_;
    if (AtEnd()) return Eof();
    if (!digit(i_)) return Syntax(i_, "in numeric literal");
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    integral = false;
    ++i_;
    if (AtEnd()) return Eof();
    if (!digit(i_)) return Syntax(i_, "after decimal point in numeric literal");
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    integral = false;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (AtEnd()) return Eof();
    if (!digit(i_)) return Syntax(i_, "in exponent of numeric literal");
    while (digit(i_)) ++i_;
  }
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  if (integral && !opts_.numbers_as_float) {
    int64_t iv;
    auto [p, ec] = std::from_chars(b, e, iv);
    if (ec == std::errc() && p == e) {
      *out = Value(static_cast<long long>(iv));
      return {};
    }
    if (*b != '-') {
      uint64_t uv;
      auto [p2, ec2] = std::from_chars(b, e, uv);
      if (ec2 == std::errc() && p2 == e) {
        *out = Value::MakeUint(uv);
        return {};
      }
    }
  }
  double d;
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero quietly; only overflow is an error.
    std::string copy(b, e);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d) && !late_err_) {
      late_err_ = Error::New("json: cannot unmarshal number " + copy + " into value of type float64");
    }
  }
  *out = Value(d);
  return {};
}

Error Parser::ParseLiteral(std::string_view word, Value v, Value* out) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i_ + k >= s_.size()) return Eof();
    if (s_[i_ + k] != word[k]) {
      if (k == 0) return Syntax(i_, "looking for beginning of value");
      return Syntax(i_ + k, "in literal " + std::string(word) + " (expecting " +
                                QuoteChar(static_cast<unsigned char>(word[k])) + ")");
    }
  }
  i_ += word.size();
  *out = std::move(v);
  return {};
}

Error Parser::ParseKeyColon(Frame& f) {
  if (s_[i_] != '"') return Syntax(i_, "looking for beginning of object key string");
  ZELTRA_TRY(ParseString(&f.key));
  SkipSpace();
  if (AtEnd()) return Eof();
  if (s_[i_] != ':') return Syntax(i_, "after object key");
  ++i_;
  return {};
}

Result<Value> Parser::Run() {
  std::vector<Frame> stack;
  Value v;
  for (;;) {
    // A value is due.
    SkipSpace();
    if (AtEnd()) return Eof();
    char c = s_[i_];
    bool have = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return Syntax(i_, "exceeded max depth");
        bool object = c == '{';
        ++i_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[i_] == (object ? '}' : ']')) {
          ++i_;
          v = object ? Value::MakeMap() : Value::MakeList();
          break;
        }
        stack.push_back(Frame{object, {}, {}, {}});
        if (object) ZELTRA_TRY(ParseKeyColon(stack.back()));
        have = false;
        break;
      }
      case '"': {
        std::string str;
        ZELTRA_TRY(ParseString(&str));
        v = Value(std::move(str));
        break;
      }
      case 't': ZELTRA_TRY(ParseLiteral("true", Value(true), &v)); break;
      case 'f': ZELTRA_TRY(ParseLiteral("false", Value(false), &v)); break;
      case 'n': ZELTRA_TRY(ParseLiteral("null", Value(), &v)); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ZELTRA_TRY(ParseNumber(&v));
        } else {
          return Syntax(i_, "looking for beginning of value");
        }
    }
    if (!have) continue;
    // A complete value: hand it to its container, closing containers as
    // long as their closing brackets follow.
    for (;;) {
      if (stack.empty()) {
        SkipSpace();
        if (!AtEnd()) return Syntax(i_, "after top-level value");
        if (late_err_) return late_err_;
        return v;
      }
      Frame& f = stack.back();
      if (f.object) {
        if (!opts_.base64_keys.empty() && IsBase64Key(f.key)) DecodeBase64Member(&v);
        f.map.insert_or_assign(std::move(f.key), std::move(v));
      } else {
        f.list.push_back(std::move(v));
      }
      SkipSpace();
      if (AtEnd()) return Eof();
      char d = s_[i_];
      if (d == ',') {
        ++i_;
        if (f.object) {
          SkipSpace();
          if (AtEnd()) return Eof();
          ZELTRA_TRY(ParseKeyColon(f));
        }
        break;
      }
      if (d == (f.object ? '}' : ']')) {
        ++i_;
        v = f.object ? Value(std::move(f.map)) : Value(std::move(f.list));
        stack.pop_back();
        continue;
      }
      return Syntax(i_, f.object ? "after object key:value pair" : "after array element");
    }
  }
}

// How the encoder treats each byte: copied as it is, escaped, escaped only
// in HTML-safe mode, or the start of a multi-byte sequence to validate.
constexpr uint8_t kSafe = 0, kEscape = 1, kHtml = 2, kMulti = 3;
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kEscape;
    } else if (c == '<' || c == '>' || c == '&') {
      t[c] = kHtml;
    } else if (c >= 0x80) {
      t[c] = kMulti;
    }
  }
  return t;
}();

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint8_t cls = kByteClass[b];
    if (cls == kSafe || (cls == kHtml && !escape_html)) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    const size_t n = d.width;
    const char32_t r = d.rune;
    if (utf8::IsInvalid(d)) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in script parsers; escaping them keeps
    // the text safe to embed there, and it is still the same JSON string.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Shortest round-trip digits; exponent form only for very small or very
// large magnitudes, with a two-digit negative exponent shortened (1e-7).
void AppendFloat(std::string& out, double f) {
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string UnsupportedFloatText(double f) {
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

}  // namespace

namespace detail {

Result<value::Value> DecodeExact(std::string_view text, const DecodeOptions& opts) {
  value::BulkAllocation bulk;
  Parser p(text, opts);
  return p.Run();
}

}  // namespace detail

Result<value::Value> Decode(std::string_view text, DecodeOptions options) {
  Result<value::Value> fast = value::Value();
  if (detail::FastDecode(text, options, &fast)) return fast;
  return detail::DecodeExact(text, options);
}

std::string_view KindName(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null: return "null";
    case value::Kind::Bool: return "bool";
    case value::Kind::Int:
    case value::Kind::Uint:
    case value::Kind::Float: return "number";
    case value::Kind::String: return "string";
    case value::Kind::List: return "array";
    case value::Kind::Map: return "object";
  }
  return "value";
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

Result<std::string> Encode(const value::Value& v, const EncodeOptions& options) {
  Writer w(options);
  w.Value(v);
  if (w.error()) return w.error();
  return w.Finish();
}

Writer::Writer(EncodeOptions options) : opts_(std::move(options)) {}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  for (size_t k = 0; k < depth; ++k) out_ += opts_.indent;
}

void Writer::BeforeValue() {
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.object) {
    assert(l.key_pending && "json::Writer: value without a key");
    l.key_pending = false;
    return;
  }
  if (l.count > 0) out_.push_back(',');
  if (!opts_.indent.empty()) Newline(stack_.size());
  ++l.count;
}

void Writer::Open(char c, bool object) {
  BeforeValue();
  out_.push_back(c);
  stack_.push_back(Level{object, 0, false});
}

void Writer::Close(char c, bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !stack_.back().key_pending);
  (void)object;
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !opts_.indent.empty()) Newline(stack_.size());
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  Open('{', true);
  return *this;
}
Writer& Writer::EndObject() {
  Close('}', true);
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[', false);
  return *this;
}
Writer& Writer::EndArray() {
  Close(']', false);
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  assert(!stack_.empty() && stack_.back().object && !stack_.back().key_pending);
  Level& l = stack_.back();
  if (l.count > 0) out_.push_back(',');
  if (!opts_.indent.empty()) Newline(stack_.size());
  ++l.count;
  l.key_pending = true;
  AppendQuoted(out_, key, opts_.escape_html);
  out_.push_back(':');
  if (!opts_.indent.empty()) out_.push_back(' ');
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escape_html);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!err_) err_ = Error::New("json: unsupported value: " + UnsupportedFloatText(v));
    out_ += "null";
    return *this;
  }
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Value(const value::Value& v) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::Null: return Null();
    case Kind::Bool: return Bool(v.as_bool());
    case Kind::Int: return Int(v.as_int());
    case Kind::Uint: return Uint(v.as_uint());
    case Kind::Float: return Float(v.as_float());
    case Kind::String: return String(v.as_string_view());
    case Kind::List:
      BeginArray();
      for (const auto& e : v.as_list()) Value(e);
      return EndArray();
    case Kind::Map:
      BeginObject();
      for (const auto& [k, e] : v.as_map()) {
        Key(k);
        Value(e);
      }
      return EndObject();
  }
  return *this;
}

std::string Writer::Finish() {
  assert(stack_.empty() && "json::Writer: unclosed object or array");
  if (opts_.trailing_newline) out_.push_back('\n');
  std::string s = std::move(out_);
  out_.clear();
  return s;
}

}  // namespace zeltra::json
