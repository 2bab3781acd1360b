// JSON documents to and from the suite's dynamic Value.
//
// Decoding follows the rules operators know from the control plane's other
// tools: objects become maps (a repeated key keeps its last value), arrays
// become lists, invalid UTF-8 inside strings becomes U+FFFD, and anything
// after the top-level value other than white space is an error.
//
// Syntax errors carry the classic texts ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input") unchanged, so callers
// can wrap them ("parse --data JSON: %w"); the position is attached as a
// SyntaxError payload (errors::As<json::SyntaxError>) for callers that want
// to point at the offending line.
//
// Encoding writes object keys in byte order, escapes strings the way web
// clients expect (HTML-sensitive characters and U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd) and prints floats in their shortest round-trip
// form: 3.0 as "3", 1e21 as "1e+21", 1e-7 as "1e-7". NaN and infinities
// cannot be represented and fail with "json: unsupported value: NaN".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::json {

// Nesting deeper than this is refused while decoding.
inline constexpr int kMaxDepth = 10000;

struct DecodeOptions {
  // Every number becomes a Float, as a decoder into untyped values does.
  // Otherwise integers become Int (Uint when above the int64 range) and
  // numbers with a fraction or exponent, or beyond uint64, become Float.
  bool numbers_as_float = false;
  // Object members with one of these names (at any depth) carry bytes as
  // standard base64 text, as file-transfer chunks do: their string values
  // are decoded into the bytes while reading, straight from the parsed
  // text, so a large payload is never held as text too. Values of other
  // kinds stay as they are. Text that is not base64 fails with "json:
  // illegal base64 data at input byte N" (the first such member; a syntax
  // error anywhere in the document is reported instead).
  std::vector<std::string> base64_keys;
};

// Position of a syntax error: byte offset (0-based) of the offending byte,
// or the input length for a premature end; line and column are 1-based,
// the column counted in bytes.
struct SyntaxError {
  size_t offset = 0;
  int line = 1;
  int column = 1;
};

// Decodes with simdjson's validation and index of the text underneath; the
// texts that fast reader is not sure of go to a reader of the suite's own,
// for the value or the exact error.
Result<value::Value> Decode(std::string_view text, DecodeOptions options = {});

struct EncodeOptions {
  // "" writes compact JSON; "  " writes one member per line, nested levels
  // indented by the text repeated.
  std::string indent;
  // Escape <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // End the output with "\n".
  bool trailing_newline = false;
};

// Fails only for floats that JSON cannot hold (NaN, +Inf, -Inf).
Result<std::string> Encode(const value::Value& v, const EncodeOptions& options = {});

// The quoted, escaped JSON form of a string.
std::string Quote(std::string_view s, bool escape_html = true);

// What a value is in JSON's own words, as type errors name it: "null",
// "bool", "number" (for every kind of number), "string", "array",
// "object".
std::string_view KindName(const value::Value& v);

// Builds a JSON text token by token, for callers that need members in an
// order of their own rather than the byte order Encode uses. Separators and
// indentation are added automatically; misuse (a value where a key is due)
// is a programming error and asserts.
class Writer {
 public:
  explicit Writer(EncodeOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities write null and record the first such error.
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A whole Value, maps with their keys in byte order.
  Writer& Value(const value::Value& v);
  // A JSON text produced elsewhere (e.g. a nested document already encoded
  // compactly); it is inserted as it is.
  Writer& Raw(std::string_view json);

  // The first unsupported-value error met, if any.
  const Error& error() const { return err_; }
  // The text so far; complete once every object and array has been closed.
  const std::string& str() const { return out_; }
  // Moves the text out (adding the trailing newline if asked).
  std::string Finish();

 private:
  void BeforeValue();
  void Newline(size_t depth);
  void Open(char c, bool object);
  void Close(char c, bool object);

  struct Level {
    bool object;
    size_t count;
    bool key_pending;
  };
  EncodeOptions opts_;
  std::string out_;
  std::vector<Level> stack_;
  Error err_;
};

}  // namespace zeltra::json
