// Scanner and recursive-descent parser.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "pkg/starlark/internal.h"
#include "pkg/starlark/syntax.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

// Turns source text into a syntax tree owned by a File, in one pass with a single token of
// lookahead. Parse builds a Parser, and its Scanner hands over tokens on demand, including the
// newline, indent and outdent tokens it derives from layout. The parser's recursive functions
// follow operator precedence and place nodes in the File, so tree pointers are good only while
// that File lives. DepthGuard bounds recursion during parsing, and CheckTreeDepth then bounds the
// depth of the finished tree. The first error throws a SyntaxException with its position, and no
// File is returned.
const char* TokName(Tok t) {
  switch (t) {
    case Tok::kEOF: return "end of file";
    case Tok::kNewline: return "newline";
    case Tok::kIndent: return "indent";
    case Tok::kOutdent: return "outdent";
    case Tok::kIdent: return "identifier";
    case Tok::kInt: return "int literal";
    case Tok::kFloat: return "float literal";
    case Tok::kString: return "string literal";
    case Tok::kBytes: return "bytes literal";
    case Tok::kPlus: return "+";
    case Tok::kMinus: return "-";
    case Tok::kStar: return "*";
    case Tok::kSlash: return "/";
    case Tok::kSlashSlash: return "//";
    case Tok::kPercent: return "%";
    case Tok::kAmp: return "&";
    case Tok::kPipe: return "|";
    case Tok::kCaret: return "^";
    case Tok::kTilde: return "~";
    case Tok::kLtLt: return "<<";
    case Tok::kGtGt: return ">>";
    case Tok::kDot: return ".";
    case Tok::kComma: return ",";
    case Tok::kEq: return "=";
    case Tok::kSemi: return ";";
    case Tok::kColon: return ":";
    case Tok::kLParen: return "(";
    case Tok::kRParen: return ")";
    case Tok::kLBrack: return "[";
    case Tok::kRBrack: return "]";
    case Tok::kLBrace: return "{";
    case Tok::kRBrace: return "}";
    case Tok::kLt: return "<";
    case Tok::kGt: return ">";
    case Tok::kGe: return ">=";
    case Tok::kLe: return "<=";
    case Tok::kEqEq: return "==";
    case Tok::kNe: return "!=";
    case Tok::kStarStar: return "**";
    case Tok::kPlusEq: return "+=";
    case Tok::kMinusEq: return "-=";
    case Tok::kStarEq: return "*=";
    case Tok::kSlashEq: return "/=";
    case Tok::kSlashSlashEq: return "//=";
    case Tok::kPercentEq: return "%=";
    case Tok::kAmpEq: return "&=";
    case Tok::kPipeEq: return "|=";
    case Tok::kCaretEq: return "^=";
    case Tok::kLtLtEq: return "<<=";
    case Tok::kGtGtEq: return ">>=";
    case Tok::kAnd: return "and";
    case Tok::kBreak: return "break";
    case Tok::kContinue: return "continue";
    case Tok::kDef: return "def";
    case Tok::kElif: return "elif";
    case Tok::kElse: return "else";
    case Tok::kFor: return "for";
    case Tok::kIf: return "if";
    case Tok::kIn: return "in";
    case Tok::kLambda: return "lambda";
    case Tok::kLoad: return "load";
    case Tok::kNot: return "not";
    case Tok::kNotIn: return "not in";
    case Tok::kOr: return "or";
    case Tok::kPass: return "pass";
    case Tok::kReturn: return "return";
    case Tok::kWhile: return "while";
  }
  return "?";
}

namespace {

// One lexical unit, with only the value fields for its kind filled in. A kEOF token with non-empty
// text is not the end of input but a reserved word; Parser::Advance tells the two apart by the
// text.
struct Token {
  Tok kind = Tok::kEOF;
  Pos pos;
  std::string text;  // identifier name, or decoded string/bytes
  // Not negative when set by the scanner: a leading minus is a separate token that ParseUnary
  // handles.
  int64_t ival = 0;
  double fval = 0;
  std::string raw;  // the literal as written (for messages)
};

// Every syntax error in the scanner, the parser and the depth check leaves through here. Nothing
// below catches it, so parsing stops at the first error.
[[noreturn]] void Fail(Pos p, std::string msg) { throw SyntaxException{p, std::move(msg)}; }

// Freezes a value for good and hands it back, so that it can sit in a static that outlives any one
// parse, like the method probes in ParsePrimaryWithSuffix.
Value Immortal(Value v) {
  FreezeForever(v);
  return v;
}

// A source character for a message: itself when it prints, else escaped.
std::string CharText(char c) {
  // The unsigned copy matters: a plain char may be negative for bytes from 0x80 up, which would
  // break the range test and print extra hex digits.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", u);
  return buf;
}

// Width of the identifier character at the start of s (a letter, digit,
// underscore or other printable non-ASCII character), 0 when there is none.
size_t IdentCharWidth(std::string_view s, bool first) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // A digit counts only after the first character, so x1 is one identifier while 1x goes to
  // ScanNumber.
  if (c < 0x80) return (isalpha(c) || c == '_' || (!first && isdigit(c))) ? 1 : 0;
  utf8::Decoded d = utf8::DecodeRune(s);
  if (utf8::IsInvalid(d) || !textfmt::IsPrint(d.rune) || d.rune == 0xA0 || d.rune == 0x3000) return 0;
  return d.width;
}

// Produces tokens on request and keeps the layout state between calls: the open bracket count, the
// stack of indentation widths and the newline flags. Inside brackets, line ends and indentation
// mean nothing.
class Scanner {
 public:
  // The base width 0 stays on the stack for good: columns are not negative and the end-of-input
  // code pops only while more than one entry is left. That makes indents_.back() valid everywhere.
  explicit Scanner(std::string_view src) : src_(src) { indents_.push_back(0); }

  // Queued tokens go out before any more text is read. One line can close several blocks, and the
  // outdents for all of them must precede the line's first token.
  Token Next() {
    if (!pending_.empty()) {
      Token t = pending_.front();
      pending_.erase(pending_.begin());
      return t;
    }
    return Scan();
  }

 private:
  // Columns are 1-based and count bytes from the start of the line, so a tab adds one here even
  // though it adds more to the indentation width.
  Pos Here() const { return Pos{line_, static_cast<int32_t>(i_ - line_start_ + 1)}; }
  // Reading past the end gives NUL, which lets callers look ahead without bounds checks. A NUL
  // byte in the source looks the same, so tests for the end of input compare i_ with the size
  // instead.
  char Peek(size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }
  // Consumes one character and keeps the line bookkeeping. Code that steps over a newline must do
  // it through here, since a bare ++i_ would leave later positions on the wrong line. The caller
  // makes sure that i_ is in range.
  void Advance() {
    if (src_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  Token Make(Tok k, Pos p) {
    Token t;
    t.kind = k;
    t.pos = p;
    return t;
  }

  // Yields the next token in stages: indentation if a logical line begins, then blanks, comments
  // and continuations, then end of input or newline, and at last the token itself. Each stage may
  // return early, and the state in the members lets the next call resume at the right stage.
  Token Scan() {
  again:  // after a newline that yields no token (blank line, inside brackets)
    // Beginning of a logical line: measure indentation.
    if (at_line_start_) {
      at_line_start_ = false;
      // Each turn looks at one physical line. Blank and comment-only lines are consumed and the
      // loop repeats, so their indentation neither opens nor closes a block.
      for (;;) {
        int col = 0;
        while (Peek() == ' ' || Peek() == '\t') {
          // A tab moves to the next multiple of 8: at column 3 it gives (3 / 8 + 1) * 8 = 8, and
          // at column 8 it gives 16.
          col = Peek() == '\t' ? (col / 8 + 1) * 8 : col + 1;
          ++i_;
        }
        if (Peek() == '#') {
          while (i_ < src_.size() && Peek() != '\n') ++i_;
        }
        if (Peek() == '\n') {
          Advance();
          continue;
        }
        if (Peek() == '\r' && Peek(1) == '\n') {
          ++i_;
          Advance();
          continue;
        }
        // Open blocks are not closed here at the end of input. The end-of-input code further down
        // does that, after it has supplied a missing final newline.
        if (i_ >= src_.size()) break;
        if (Peek() == '\\' && (Peek(1) == '\n')) break;  // continuation handled below
        // One indent token is enough however wide the step is, because the width itself is pushed
        // and later compared as a whole.
        if (col > indents_.back()) {
          indents_.push_back(col);
          return Make(Tok::kIndent, Here());
        }
        if (col < indents_.back()) {
          Pos p = Here();
          // One outdent is queued for each block closed. With widths 0, 4, 8 on the stack and a
          // new line at column 0, both 8 and 4 are popped and two tokens queued.
          while (col < indents_.back()) {
            indents_.pop_back();
            pending_.push_back(Make(Tok::kOutdent, p));
          }
          // The new width must equal one that is still open. With 0, 4, 8 on the stack, column 4
          // matches after one pop, but column 2 pops down to 0 and fails.
          if (col != indents_.back()) Fail(p, "unindent does not match any outer indentation level");
          // The loop above ran at least once, so the queue is not empty. The first outdent is
          // returned now and Next delivers the others.
          Token t = pending_.front();
          pending_.erase(pending_.begin());
          return t;
        }
        break;
      }
    }
    for (;;) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      // A backslash at the end of a line joins it to the next one. at_line_start_ stays false, so
      // the indentation of the joined line is skipped as plain blanks.
      if (c == '\\' && Peek(1) == '\n') {
        ++i_;
        Advance();
        continue;
      }
      if (c == '\\' && Peek(1) == '\r' && Peek(2) == '\n') {
        i_ += 2;
        Advance();
        continue;
      }
      if (c == '#') {
        while (i_ < src_.size() && Peek() != '\n') ++i_;
        // The newline after a comment is left in place, because it may still have to end the
        // statement.
        continue;
      }
      break;
    }
    Pos p = Here();
    if (i_ >= src_.size()) {
      // A last line without a line end still gets its newline token, so the parser need not treat
      // it differently. Setting the flag makes this happen once; the following calls go on to the
      // outdents and then kEOF.
      if (!last_was_newline_ && emitted_any_) {
        last_was_newline_ = true;
        return Make(Tok::kNewline, p);
      }
      // One block is closed per call, until only the base width is left. After that each call
      // returns kEOF, so asking again at the end is harmless.
      if (indents_.size() > 1) {
        indents_.pop_back();
        return Make(Tok::kOutdent, p);
      }
      return Make(Tok::kEOF, p);
    }
    char c = Peek();
    if (c == '\n') {
      Advance();
      // Inside brackets a newline is just a blank. Jumping before at_line_start_ is set also keeps
      // the next line's indentation from being measured.
      if (depth_ > 0) goto again;
      at_line_start_ = true;
      // Newline tokens are not repeated: blank lines, and lines before the first token, give none.
      // The flag starts out true for the same reason.
      if (last_was_newline_ || !emitted_any_) goto again;
      last_was_newline_ = true;
      return Make(Tok::kNewline, p);
    }
    // Set only once a real token is certain. Indent and outdent tokens return earlier and leave
    // both flags alone.
    emitted_any_ = true;
    last_was_newline_ = false;
    // String literals with prefixes.
    if (c == '"' || c == '\'') return ScanString(p, false, false);
    // Handles the prefixes r, b, rb and br in either case. This comes before the identifier test,
    // which would otherwise take the prefix as a name; an r or b without a quote after it falls
    // through to that test.
    if ((c == 'r' || c == 'b' || c == 'R' || c == 'B')) {
      char c1 = Peek(1);
      if (c1 == '"' || c1 == '\'') {
        i_ += 1;
        return ScanString(p, c == 'r' || c == 'R', c == 'b' || c == 'B');
      }
      char c2 = Peek(2);
      if ((c2 == '"' || c2 == '\'') &&
          (((c == 'r' || c == 'R') && (c1 == 'b' || c1 == 'B')) || ((c == 'b' || c == 'B') && (c1 == 'r' || c1 == 'R')))) {
        i_ += 2;
        return ScanString(p, true, true);
      }
    }
    // The first call applies the stricter rule for a leading character, and the loop then accepts
    // digits too. Widths are in bytes, so a multi-byte character is taken whole.
    if (size_t w = IdentCharWidth(src_.substr(i_), true)) {
      size_t s = i_;
      for (; w != 0; w = IdentCharWidth(src_.substr(i_), false)) i_ += w;
      std::string word(src_.substr(s, i_ - s));
      // A reserved word such as class comes back as kEOF and keeps its spelling in text, which
      // Parser::Advance turns into an error.
      Token t = Make(Keyword(word), p);
      t.text = std::move(word);
      return t;
    }
    // A dot begins a number only when a digit follows, so .5 is a float while the dot in x.y stays
    // an operator.
    if (isdigit(static_cast<unsigned char>(c)) || (c == '.' && isdigit(static_cast<unsigned char>(Peek(1))))) {
      return ScanNumber(p);
    }
    // The character is consumed before the switch, so Peek() in the cases below looks at the one
    // after it.
    ++i_;
    // Picks the longer operator when the wanted character follows, and consumes it only then.
    auto two = [&](char want, Tok yes, Tok no) {
      if (Peek() == want) {
        ++i_;
        return Make(yes, p);
      }
      return Make(no, p);
    };
    switch (c) {
      case '(': ++depth_; return Make(Tok::kLParen, p);
      case '[': ++depth_; return Make(Tok::kLBrack, p);
      case '{': ++depth_; return Make(Tok::kLBrace, p);
      // The count stops at zero, so a stray closing bracket cannot make it negative and upset
      // later newline handling. The parser reports the stray token itself.
      case ')': if (depth_ > 0) --depth_; return Make(Tok::kRParen, p);
      case ']': if (depth_ > 0) --depth_; return Make(Tok::kRBrack, p);
      case '}': if (depth_ > 0) --depth_; return Make(Tok::kRBrace, p);
      case ',': return Make(Tok::kComma, p);
      case ';': return Make(Tok::kSemi, p);
      case ':': return Make(Tok::kColon, p);
      case '.': return Make(Tok::kDot, p);
      case '~': return Make(Tok::kTilde, p);
      case '+': return two('=', Tok::kPlusEq, Tok::kPlus);
      case '-': return two('=', Tok::kMinusEq, Tok::kMinus);
      case '%': return two('=', Tok::kPercentEq, Tok::kPercent);
      case '&': return two('=', Tok::kAmpEq, Tok::kAmp);
      case '|': return two('=', Tok::kPipeEq, Tok::kPipe);
      case '^': return two('=', Tok::kCaretEq, Tok::kCaret);
      case '=': return two('=', Tok::kEqEq, Tok::kEq);
      case '!':
        if (Peek() == '=') {
          ++i_;
          return Make(Tok::kNe, p);
        }
        Fail(p, "unexpected input character '!'");
      // Longer operators are tried first. For //= the second slash is taken, then two() sees the
      // equals sign, giving one token instead of three.
      case '*':
        if (Peek() == '*') {
          ++i_;
          return Make(Tok::kStarStar, p);
        }
        return two('=', Tok::kStarEq, Tok::kStar);
      case '/':
        if (Peek() == '/') {
          ++i_;
          return two('=', Tok::kSlashSlashEq, Tok::kSlashSlash);
        }
        return two('=', Tok::kSlashEq, Tok::kSlash);
      case '<':
        if (Peek() == '<') {
          ++i_;
          return two('=', Tok::kLtLtEq, Tok::kLtLt);
        }
        return two('=', Tok::kLe, Tok::kLt);
      case '>':
        if (Peek() == '>') {
          ++i_;
          return two('=', Tok::kGtGtEq, Tok::kGtGt);
        }
        return two('=', Tok::kGe, Tok::kGt);
      default:
        break;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      // i_ already stands past the first byte, so decoding starts one back in order to quote the
      // whole character. Bytes that do not decode fall through to the escaped form below.
      utf8::Decoded d = utf8::DecodeRune(src_.substr(i_ - 1));
      if (!utf8::IsInvalid(d)) Fail(p, "unexpected input character " + textfmt::Quote(src_.substr(i_ - 1, d.width)));
    }
    Fail(p, "unexpected input character '" + CharText(c) + "'");
  }

  // Maps a word to its keyword token, to the kEOF marker when it is reserved, or else to kIdent.
  // The match is exact, so case counts.
  static Tok Keyword(const std::string& w) {
    static const std::pair<const char*, Tok> kw[] = {
        {"and", Tok::kAnd}, {"break", Tok::kBreak}, {"continue", Tok::kContinue}, {"def", Tok::kDef},
        {"elif", Tok::kElif}, {"else", Tok::kElse}, {"for", Tok::kFor}, {"if", Tok::kIf},
        {"in", Tok::kIn}, {"lambda", Tok::kLambda}, {"load", Tok::kLoad}, {"not", Tok::kNot},
        {"or", Tok::kOr}, {"pass", Tok::kPass}, {"return", Tok::kReturn}, {"while", Tok::kWhile},
    };
    for (auto& [s, t] : kw)
      if (w == s) return t;
    static const char* reserved[] = {"as", "async", "await", "class", "del", "except",
                                     "finally", "from", "global", "import", "is", "nonlocal",
                                     "raise", "try", "with", "yield"};
    for (auto* r : reserved)
      if (w == r) return Tok::kEOF;  // marker: reserved
    return Tok::kIdent;
  }

  // Decodes a literal, starting at its opening quote; the caller has already consumed any prefix.
  // The flag raw keeps backslashes as written, while bytes changes only the kind of the token, not
  // how escapes are read.
  Token ScanString(Pos p, bool raw, bool bytes) {
    size_t start = i_;
    char q = Peek();
    // An empty string is not mistaken for a triple quote, since the third character must match as
    // well. For "" followed by a blank, one quote is skipped and the loop meets the closing one at
    // once.
    bool triple = Peek(1) == q && Peek(2) == q;
    i_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (i_ >= src_.size()) Fail(p, "unexpected EOF in string");
      char c = Peek();
      if (c == q) {
        if (!triple) {
          ++i_;
          break;
        }
        if (Peek(1) == q && Peek(2) == q) {
          i_ += 3;
          break;
        }
        // One or two quotes inside a triple-quoted string are ordinary content; only three in a
        // row end it.
        out += c;
        ++i_;
        continue;
      }
      if (c == '\n') {
        if (!triple) Fail(p, "unexpected newline in string");
        out += c;
        Advance();
        continue;
      }
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      // Escape.
      char e = Peek(1);
      // A raw string keeps the backslash and also the character after it. Taking an escaped quote
      // or backslash in the same step stops it from ending the string or escaping what follows:
      // r"\"" holds a backslash and a quote.
      if (raw) {
        if (e == '\n') {
          out += "\\\n";
          ++i_;
          Advance();
          continue;
        }
        out += '\\';
        ++i_;
        if (e == q || e == '\\') {
          out += e;
          ++i_;
        }
        continue;
      }
      // Steps over the backslash and the escape letter, so the cases below find any digits at i_.
      i_ += 2;
      switch (e) {
        // An escaped newline adds nothing to the string. The step back lets Advance consume the
        // newline and count the line.
        case '\n': --i_; Advance(); break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          int v = e - '0';
          // Takes up to two more octal digits. \101 gives 1, then 8, then 65, which is the letter
          // A; \400 gives 256, which does not fit a byte and is rejected below.
          for (int k = 0; k < 2 && Peek() >= '0' && Peek() <= '7'; ++k) v = v * 8 + (src_[i_++] - '0');
          if (v > 255) Fail(p, "non-byte escape sequence");
          out += static_cast<char>(v);
          break;
        }
        case 'x': {
          // Both digits are checked first, because std::stoi would accept a shorter number or
          // throw an exception of its own. At the end of input Peek gives NUL, which fails the
          // test as well.
          if (!isxdigit(static_cast<unsigned char>(Peek())) || !isxdigit(static_cast<unsigned char>(Peek(1))))
            Fail(p, "invalid escape sequence \\x");
          int v = std::stoi(std::string(src_.substr(i_, 2)), nullptr, 16);
          i_ += 2;
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          int n = e == 'u' ? 4 : 8;
          for (int k = 0; k < n; ++k)
            if (!isxdigit(static_cast<unsigned char>(Peek(k)))) Fail(p, "invalid escape sequence \\" + CharText(e));
          uint32_t cp = static_cast<uint32_t>(std::stoul(std::string(src_.substr(i_, n)), nullptr, 16));
          i_ += n;
          if (cp > 0x10FFFF) Fail(p, "code point out of range: \\" + std::string(1, e) + std::string(src_.substr(i_ - n, n)));
          // Surrogates are not characters by themselves, so this range is refused even though it
          // lies below the upper limit.
          if (cp >= 0xD800 && cp < 0xE000) Fail(p, "invalid Unicode code point U+" + std::string(src_.substr(i_ - n, n)));
          utf8::AppendRune(out, cp);
          break;
        }
        default:
          Fail(p, "invalid escape sequence \\" + CharText(e));
      }
    }
    Token t = Make(bytes ? Tok::kBytes : Tok::kString, p);
    t.text = std::move(out);
    t.raw = std::string(src_.substr(start, i_ - start));
    return t;
  }

  // Reads an int or float literal. Int values are limited to int64_t, and anything larger is an
  // error instead of wrapping or turning into a float.
  Token ScanNumber(Pos p) {
    size_t s = i_;
    bool is_float = false;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'o' || Peek(1) == 'O' ||
                          Peek(1) == 'b' || Peek(1) == 'B')) {
      char b = static_cast<char>(tolower(Peek(1)));
      int base = b == 'x' ? 16 : b == 'o' ? 8 : 2;
      i_ += 2;
      // All letters and digits are gathered first and judged afterwards, so a message shows the
      // whole word. In 0b102, from_chars stops at the 2, short of the end, and the literal is
      // invalid.
      size_t ds = i_;
      while (isalnum(static_cast<unsigned char>(Peek()))) ++i_;
      std::string digits(src_.substr(ds, i_ - ds));
      Token t = Make(Tok::kInt, p);
      t.raw = std::string(src_.substr(s, i_ - s));
      if (digits.empty()) Fail(p, "invalid int literal " + t.raw);
      uint64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Parsing into an unsigned type leaves a second way to be out of range: 0x8000000000000000
      // fits in 64 bits but exceeds INT64_MAX.
      if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && v > INT64_MAX))
        Fail(p, "int literal out of range: " + t.raw);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) Fail(p, "invalid int literal " + t.raw);
      t.ival = static_cast<int64_t>(v);
      return t;
    }
    while (isdigit(static_cast<unsigned char>(Peek()))) ++i_;
    if (Peek() == '.') {
      is_float = true;
      ++i_;
      while (isdigit(static_cast<unsigned char>(Peek()))) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      // An e is an exponent only when digits follow, with or without a sign. Otherwise the
      // position goes back to the e, and the check for trailing letters below reports the entire
      // word, as for 1else.
      size_t save = i_;
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (isdigit(static_cast<unsigned char>(Peek()))) {
        is_float = true;
        while (isdigit(static_cast<unsigned char>(Peek()))) ++i_;
      } else {
        i_ = save;
      }
    }
    std::string text(src_.substr(s, i_ - s));
    // A number may not run straight into a letter or underscore. The rest of the word is consumed
    // only to quote it in the message.
    if (isalpha(static_cast<unsigned char>(Peek())) || Peek() == '_') {
      while (isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_') ++i_;
      Fail(p, "invalid " + std::string(is_float ? "float" : "int") + " literal " + std::string(src_.substr(s, i_ - s)));
    }
    Token t = Make(is_float ? Tok::kFloat : Tok::kInt, p);
    t.raw = text;
    if (is_float) {
      t.fval = std::strtod(text.c_str(), nullptr);
      // strtod returns infinity on overflow, so 1e400 ends here. A result that underflows to zero
      // is accepted.
      if (std::isinf(t.fval)) Fail(p, "floating-point number too large");
      return t;
    }
    // Leading zeros are refused unless all digits are zero: 00 is 0, but 017 fails with the hint
    // 0o17. Floats have returned already, so 01.5 is allowed.
    if (text.size() > 1 && text[0] == '0') {
      bool allzero = text.find_first_not_of('0') == std::string::npos;
      if (!allzero) Fail(p, "obsolete form of octal literal; use 0o" + text.substr(1));
    }
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (r.ec != std::errc() || v > INT64_MAX) Fail(p, "int literal out of range: " + text);
    t.ival = static_cast<int64_t>(v);
    return t;
  }

  // A view, not a copy: the source must stay alive while the scanner is in use. Tokens own their
  // text, so they do not depend on it.
  std::string_view src_;
  size_t i_ = 0;
  int32_t line_ = 1;
  // Offset of the current line's first byte, from which Here computes the column.
  size_t line_start_ = 0;
  // Number of brackets now open. Above zero, newlines yield no token and indentation is not
  // measured.
  int depth_ = 0;
  bool at_line_start_ = true;
  bool last_was_newline_ = true;
  bool emitted_any_ = false;
  // Widths of the open blocks, strictly increasing from 0 at the bottom. Each entry above the base
  // owes one outdent token.
  std::vector<int> indents_;
  std::vector<Token> pending_;
};

// Rejects trees nested deeper than kMaxTreeDepth. Walks with a stack of its
// own, since the tree may be as deep as the input is long (operator chains).
void CheckTreeDepth(const File& f) {
  // Since Node pointers are mixed on one stack, stmt records which base class to cast back to. The
  // depth of a top-level statement is 1.
  struct Item {
    const Node* n;
    bool stmt;
    int depth;
  };
  std::vector<Item> todo;
  for (const Stmt* s : f.stmts) todo.push_back({s, true, 1});
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    // Checked when an item is popped, before its children are pushed, so nothing below the limit
    // is expanded.
    if (it.depth > kMaxTreeDepth) Fail(it.n->pos, "expression or block nesting too deep");
    const int d = it.depth + 1;
    auto expr = [&](const Expr* e, int depth) {
      // Optional children, such as a missing slice bound, default value or return value, are null
      // and are skipped here so that callers need not test them.
      if (e) todo.push_back({e, false, depth});
    };
    auto stmts = [&](const std::vector<Stmt*>& ss, int depth) {
      for (const Stmt* s : ss) todo.push_back({s, true, depth});
    };
    // Covers both def and lambda: a def has statements in body, a lambda has lambda_body, and the
    // unused one is empty or null.
    auto func = [&](const FuncDef* fn, int depth) {
      for (auto& p : fn->params) expr(p.dflt, depth);
      stmts(fn->body, depth);
      expr(fn->lambda_body, depth);
    };
    if (it.stmt) {
      auto* s = static_cast<const Stmt*>(it.n);
      switch (s->kind) {
        case SK::kExpr: expr(static_cast<const ExprStmt*>(s)->x, d); break;
        case SK::kAssign:
        case SK::kAugAssign: {
          auto* a = static_cast<const AssignStmt*>(s);
          expr(a->lhs, d);
          expr(a->rhs, d);
          break;
        }
        case SK::kDef: func(static_cast<const DefStmt*>(s)->fn, d); break;
        case SK::kIf: {
          auto* i = static_cast<const IfStmt*>(s);
          expr(i->cond, d);
          stmts(i->then, d);
          // An elif is a sibling, not a level: chains are walked in a loop.
          stmts(i->els, i->elif ? it.depth : d);
          break;
        }
        case SK::kFor: {
          auto* fs = static_cast<const ForStmt*>(s);
          expr(fs->vars, d);
          expr(fs->iter, d);
          stmts(fs->body, d);
          break;
        }
        case SK::kWhile: {
          auto* w = static_cast<const WhileStmt*>(s);
          expr(w->cond, d);
          stmts(w->body, d);
          break;
        }
        case SK::kReturn: expr(static_cast<const ReturnStmt*>(s)->x, d); break;
        default: break;
      }
      continue;
    }
    auto* e = static_cast<const Expr*>(it.n);
    switch (e->kind) {
      case EK::kIdent: case EK::kLiteral: break;
      case EK::kUnary: expr(static_cast<const UnaryExpr*>(e)->x, d); break;
      case EK::kBinary: case EK::kAnd: case EK::kOr: {
        auto* b = static_cast<const BinaryExpr*>(e);
        expr(b->x, d);
        expr(b->y, d);
        break;
      }
      case EK::kCond: {
        auto* c = static_cast<const CondExpr*>(e);
        expr(c->cond, d);
        expr(c->then, d);
        expr(c->els, d);
        break;
      }
      case EK::kList: case EK::kTuple: case EK::kParen:
        for (const Expr* x : static_cast<const SeqExpr*>(e)->elems) expr(x, d);
        break;
      case EK::kDict:
        for (auto& [k, v] : static_cast<const DictExpr*>(e)->entries) {
          expr(k, d);
          expr(v, d);
        }
        break;
      case EK::kComp: {
        // Each clause nests the ones after it and the body.
        auto* c = static_cast<const CompExpr*>(e);
        // With d = 5 and three clauses, the clauses lie at depths 5, 6 and 7 and the body at 8. A
        // long list of clauses thus counts as nesting although the source looks flat.
        int k = d;
        for (auto& cl : c->clauses) {
          expr(cl.vars, k);
          expr(cl.iter, k);
          ++k;
        }
        expr(c->body, k);
        expr(c->body2, k);
        if (k > kMaxTreeDepth) Fail(e->pos, "expression or block nesting too deep");
        break;
      }
      case EK::kIndex: {
        auto* i = static_cast<const IndexExpr*>(e);
        expr(i->x, d);
        expr(i->index, d);
        break;
      }
      case EK::kSlice: {
        auto* sl = static_cast<const SliceExpr*>(e);
        expr(sl->x, d);
        expr(sl->lo, d);
        expr(sl->hi, d);
        expr(sl->step, d);
        break;
      }
      case EK::kDot: expr(static_cast<const DotExpr*>(e)->x, d); break;
      case EK::kCall: {
        auto* c = static_cast<const CallExpr*>(e);
        expr(c->fn, d);
        for (auto& a : c->args) expr(a.x, d);
        break;
      }
      case EK::kLambda: func(static_cast<const LambdaExpr*>(e)->fn, d); break;
    }
  }
}

// Recursive descent over the scanner's tokens. Each Parse function expects tok_ to be the first
// token of its construct and leaves it on the first token after it. Nodes belong to file_, so the
// raw pointers passed around own nothing, and an exception frees whatever was built so far.
class Parser {
 public:
  Parser(std::string_view filename, std::string_view src, Group* constants) : sc_(src), constants_(constants) {
    file_ = std::make_unique<File>();
    file_->name = std::string(filename);
    // Loads the first token, so an error in the first word is already thrown from the constructor.
    Advance();
  }

  // Moves the tree out at the end, so it can run only once per Parser. The depth check comes
  // first, so a tree that is too deep never reaches the caller.
  std::unique_ptr<File> ParseFile() {
    while (tok_.kind != Tok::kEOF) {
      if (tok_.kind == Tok::kNewline) {
        Advance();
        continue;
      }
      ParseStmt(file_->stmts);
    }
    CheckTreeDepth(*file_);
    return std::move(file_);
  }

 private:
  // Equal literals share one frozen value of the module. The literal's
  // reference is the group's own (not counted; the file drops it).
  void SetConstant(Literal* l, const std::string& text, bool bytes) {
    // Strings and bytes have separate tables, because "a" and b"a" have the same text but are
    // different values.
    auto& seen = bytes ? bytes_ : strings_;
    auto it = seen.find(text);
    if (it == seen.end()) it = seen.emplace(text, MakeFrozenString(constants_, text, bytes)).first;
    // Room is made before the uncounted copy exists. The push_back below then cannot fail for lack
    // of memory, which would leave a copy that the File does not know it must drop.
    file_->literals.reserve(file_->literals.size() + 1);
    l->v = UncountedCopy(it->second);
    // Stores the address of the node's field, so a Literal must stay where it is for as long as
    // the File lives.
    file_->literals.push_back(&l->v);
  }

  void Advance() {
    tok_ = sc_.Next();
    if (tok_.kind == Tok::kEOF && !tok_.text.empty()) Fail(tok_.pos, "keyword " + tok_.text + " is reserved");
  }
  // Demands a token of kind k, steps past it and returns where it was. The error names both the
  // token found and the one wanted.
  Pos Expect(Tok k) {
    if (tok_.kind != k) Fail(tok_.pos, std::string("got ") + Describe() + ", want " + TokName(k));
    Pos p = tok_.pos;
    Advance();
    return p;
  }
  // Words the current token for a message. Names and literals are described by class without
  // showing their text, and everything else is quoted, as in 'def' or '+'.
  std::string Describe() const {
    switch (tok_.kind) {
      case Tok::kIdent: return "identifier";
      case Tok::kString: case Tok::kBytes: return TokName(tok_.kind);
      case Tok::kInt: return "int literal";
      case Tok::kFloat: return "float literal";
      default: return std::string("'") + TokName(tok_.kind) + "'";
    }
  }
  [[noreturn]] void Unexpected() { Fail(tok_.pos, std::string("got ") + Describe() + ", want primary expression"); }

  Ident* MakeIdent(Pos p, std::string name) {
    auto* id = file_->New<Ident>(p);
    id->name = std::move(name);
    return id;
  }

  // Appends to a list instead of returning one statement, because a line such as a = 1; b = 2
  // yields two.
  void ParseStmt(std::vector<Stmt*>& out) {
    switch (tok_.kind) {
      case Tok::kDef: out.push_back(ParseDef()); return;
      case Tok::kIf: out.push_back(ParseIf()); return;
      case Tok::kFor: {
        auto* s = file_->New<ForStmt>(tok_.pos);
        Advance();
        s->vars = ParseForTargets();
        Expect(Tok::kIn);
        s->iter = ParseExprList(false);
        Expect(Tok::kColon);
        s->body = ParseSuite();
        out.push_back(s);
        return;
      }
      case Tok::kWhile: {
        auto* s = file_->New<WhileStmt>(tok_.pos);
        Advance();
        s->cond = ParseTest();
        Expect(Tok::kColon);
        s->body = ParseSuite();
        out.push_back(s);
        return;
      }
      default:
        ParseSimpleLine(out);
    }
  }

  void ParseSimpleLine(std::vector<Stmt*>& out) {
    for (;;) {
      out.push_back(ParseSmallStmt());
      if (tok_.kind != Tok::kSemi) break;
      Advance();
      // A semicolon may end the line, so x = 1; is complete and not the start of an empty
      // statement.
      if (tok_.kind == Tok::kNewline || tok_.kind == Tok::kEOF) break;
    }
    if (tok_.kind != Tok::kEOF) Expect(Tok::kNewline);
  }

  Stmt* ParseSmallStmt() {
    Pos p = tok_.pos;
    switch (tok_.kind) {
      case Tok::kReturn: {
        auto* s = file_->New<ReturnStmt>(p);
        Advance();
        if (tok_.kind != Tok::kNewline && tok_.kind != Tok::kEOF && tok_.kind != Tok::kSemi) s->x = ParseExprList(false);
        return s;
      }
      case Tok::kBreak: Advance(); return file_->New<SimpleStmtB>(p);
      case Tok::kContinue: Advance(); return file_->New<SimpleStmtC>(p);
      case Tok::kPass: Advance(); return file_->New<SimpleStmtP>(p);
      case Tok::kLoad: return ParseLoad();
      default: break;
    }
    // Whether this is a target or a plain expression is known only from the token after it. The
    // left side is therefore parsed as an expression and validated once an equals sign has been
    // seen.
    Expr* x = ParseExprList(false);
    Tok k = tok_.kind;
    if (k == Tok::kEq) {
      Advance();
      auto* s = file_->New<AssignStmt>(p);
      s->lhs = x;
      // Takes a single right side. In a = b = c the second equals sign is left over and
      // ParseSimpleLine rejects it, as it wants a newline there.
      s->rhs = ParseExprList(false);
      s->pos = p;
      CheckTarget(x);
      return s;
    }
    Tok op = AugOp(k);
    if (op != Tok::kEOF) {
      // The statement takes the position of the operator, whereas a plain assignment takes that of
      // its left side.
      Pos opp = tok_.pos;
      Advance();
      auto* s = file_->New<AugAssignStmt>(opp);
      while (x->kind == EK::kParen) x = static_cast<SeqExpr*>(x)->elems[0];
      s->op = op;
      s->lhs = x;
      s->rhs = ParseExprList(false);
      // Stricter than CheckTarget, which would let lists and tuples through: an augmented
      // assignment updates one place only.
      if (x->kind != EK::kIdent && x->kind != EK::kIndex && x->kind != EK::kDot)
        Fail(x->pos, "cannot use augmented assignment with " + ExprKindName(x));
      return s;
    }
    auto* s = file_->New<ExprStmt>(p);
    s->x = x;
    return s;
  }

  // These small types fix the statement kind in a default constructor, because New is given
  // nothing but a position. They add no fields, so code that casts to the base type works
  // unchanged.
  struct AugAssignStmt : AssignStmt {
    AugAssignStmt() : AssignStmt(SK::kAugAssign) {}
  };
  struct SimpleStmtB : SimpleStmt {
    SimpleStmtB() : SimpleStmt(SK::kBreak) {}
  };
  struct SimpleStmtC : SimpleStmt {
    SimpleStmtC() : SimpleStmt(SK::kContinue) {}
  };
  struct SimpleStmtP : SimpleStmt {
    SimpleStmtP() : SimpleStmt(SK::kPass) {}
  };

  // Gives the binary operator behind an augmented assignment, or kEOF when the token is not one.
  // kEOF serves as "none" here and has nothing to do with the end of input.
  static Tok AugOp(Tok k) {
    switch (k) {
      case Tok::kPlusEq: return Tok::kPlus;
      case Tok::kMinusEq: return Tok::kMinus;
      case Tok::kStarEq: return Tok::kStar;
      case Tok::kSlashEq: return Tok::kSlash;
      case Tok::kSlashSlashEq: return Tok::kSlashSlash;
      case Tok::kPercentEq: return Tok::kPercent;
      case Tok::kAmpEq: return Tok::kAmp;
      case Tok::kPipeEq: return Tok::kPipe;
      case Tok::kCaretEq: return Tok::kCaret;
      case Tok::kLtLtEq: return Tok::kLtLt;
      case Tok::kGtGtEq: return Tok::kGtGt;
      default: return Tok::kEOF;
    }
  }

  static std::string ExprKindName(Expr* x) {
    switch (x->kind) {
      case EK::kLiteral: return "literal";
      case EK::kCall: return "function call";
      case EK::kBinary: case EK::kAnd: case EK::kOr: return "binary operation";
      case EK::kUnary: return "unary operation";
      case EK::kCond: return "conditional expression";
      case EK::kList: return "list expression";
      case EK::kTuple: return "tuple expression";
      case EK::kDict: return "dict expression";
      case EK::kComp: return "comprehension";
      case EK::kSlice: return "slice expression";
      case EK::kLambda: return "lambda expression";
      case EK::kParen: return "parenthesized expression";
      default: return "expression";
    }
  }

  // Accepts names, indexes, attributes and any nesting of these in parentheses, lists and tuples,
  // such as (a, [b, c.d]). The recursion is no deeper than the brackets that the parser has
  // already bounded.
  void CheckTarget(Expr* x) {
    switch (x->kind) {
      case EK::kIdent: case EK::kIndex: case EK::kDot: return;
      case EK::kParen: CheckTarget(static_cast<SeqExpr*>(x)->elems[0]); return;
      case EK::kList: case EK::kTuple:
        for (auto* e : static_cast<SeqExpr*>(x)->elems) CheckTarget(e);
        return;
      default: Fail(x->pos, "cannot assign to " + ExprKindName(x));
    }
  }

  // Collects pairs of a local name and the name in the other module. For load("m", "a", b="c")
  // they are a with "a", and b with "c".
  Stmt* ParseLoad() {
    auto* s = file_->New<LoadStmt>(tok_.pos);
    Advance();
    Expect(Tok::kLParen);
    if (tok_.kind != Tok::kString) Fail(tok_.pos, "first operand of load statement must be a string literal");
    s->module = tok_.text;
    Advance();
    while (tok_.kind == Tok::kComma) {
      Advance();
      if (tok_.kind == Tok::kRParen) break;
      if (tok_.kind == Tok::kString) {
        std::string n = tok_.text;
        Pos p = tok_.pos;
        Advance();
        if (n.empty() || !(isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_'))
          Fail(p, "load: invalid identifier " + UserText(n));
        s->names.emplace_back(MakeIdent(p, n), n);
        continue;
      }
      if (tok_.kind == Tok::kIdent) {
        std::string local = tok_.text;
        Pos p = tok_.pos;
        Advance();
        // A bare name is the usual slip here, so the message shows both accepted forms with the
        // user's own name filled in.
        if (tok_.kind != Tok::kEq) Fail(p, "load operand must be \"" + local + "\" or " + local + "=\"originalname\"");
        Advance();
        if (tok_.kind != Tok::kString)
          Fail(tok_.pos, "original name of loaded symbol must be quoted: " + local + "=\"originalname\"");
        s->names.emplace_back(MakeIdent(p, local), tok_.text);
        Advance();
        continue;
      }
      Fail(tok_.pos, std::string("load operand must be \"name\" or localname=\"name\" (got ") + Describe() + ")");
    }
    Expect(Tok::kRParen);
    if (s->names.empty()) Fail(s->pos, "load statement must import at least 1 symbol");
    return s;
  }

  Stmt* ParseDef() {
    Pos p = tok_.pos;
    Advance();
    if (tok_.kind != Tok::kIdent) Fail(tok_.pos, "got " + Describe() + ", want identifier");
    auto* s = file_->New<DefStmt>(p);
    s->id = MakeIdent(tok_.pos, tok_.text);
    Advance();
    // Held locally until the body is parsed, so a syntax error frees it. Functions defined inside
    // the body join file_->funcs before this one does.
    auto fn = std::make_unique<FuncDef>();
    fn->name = s->id->name;
    fn->pos = p;
    Expect(Tok::kLParen);
    ParseParams(*fn, Tok::kRParen);
    Expect(Tok::kRParen);
    Expect(Tok::kColon);
    fn->body = ParseSuite();
    // Moving the unique_ptr on the next line does not move the FuncDef, so this pointer stays
    // valid.
    s->fn = fn.get();
    file_->funcs.push_back(std::move(fn));
    return s;
  }

  // Reads the parameters of a def, closed by a parenthesis, or of a lambda, closed by a colon. The
  // closing token is left for the caller, and a trailing comma before it is allowed.
  void ParseParams(FuncDef& fn, Tok close) {
    bool seen_star = false, seen_starstar = false, seen_default = false;
    while (tok_.kind != close) {
      Pos p = tok_.pos;
      Param prm;
      if (seen_starstar) Fail(p, "parameter may not follow **kwargs");
      if (tok_.kind == Tok::kStar) {
        Advance();
        if (seen_star) Fail(p, "multiple * parameters not allowed");
        seen_star = true;
        if (tok_.kind == Tok::kIdent) {
          prm.kind = Param::kStar;
          prm.id = MakeIdent(tok_.pos, tok_.text);
          Advance();
        } else {
          // A bare star binds no name and only makes the parameters after it keyword-only. It
          // still counts as the one star that a list may have.
          prm.kind = Param::kBareStar;
        }
      } else if (tok_.kind == Tok::kStarStar) {
        Advance();
        seen_starstar = true;
        if (tok_.kind != Tok::kIdent) Fail(tok_.pos, "got " + Describe() + ", want identifier");
        prm.kind = Param::kStarStar;
        prm.id = MakeIdent(tok_.pos, tok_.text);
        Advance();
      } else {
        if (tok_.kind != Tok::kIdent) Fail(tok_.pos, "got " + Describe() + ", want identifier");
        prm.id = MakeIdent(tok_.pos, tok_.text);
        Advance();
        if (tok_.kind == Tok::kEq) {
          Advance();
          prm.kind = Param::kDefault;
          prm.dflt = ParseTest();
          seen_default = true;
        } else {
          prm.kind = Param::kNormal;
          // The rule holds only before a star. In f(a=1, *, b) the parameter b is passed by name,
          // so it may be required after an optional one.
          if (seen_default && !seen_star) Fail(p, "required parameter may not follow optional");
        }
      }
      fn.params.push_back(prm);
      if (tok_.kind == close) break;
      Expect(Tok::kComma);
    }
    if (!fn.params.empty() && fn.params.back().kind == Param::kBareStar)
      Fail(tok_.pos, "bare * must be followed by keyword-only parameters");
    // In f(*, **kw) the star is not last, but no keyword-only parameter follows it either, so this
    // pair is rejected too.
    for (size_t i = 0; i + 1 < fn.params.size(); ++i)
      if (fn.params[i].kind == Param::kBareStar && fn.params[i + 1].kind == Param::kStarStar)
        Fail(tok_.pos, "bare * must be followed by keyword-only parameters");
  }

  // Reads the body after a colon: either simple statements on the same line, or a newline and an
  // indented block. A compound statement cannot follow on the same line, since only
  // ParseSimpleLine is used there.
  std::vector<Stmt*> ParseSuite() {
    // Nested blocks recurse through ParseStmt, so each one counts against the same limit as
    // expressions do.
    DepthGuard guard(this);
    std::vector<Stmt*> body;
    if (tok_.kind != Tok::kNewline) {
      ParseSimpleLine(body);
      return body;
    }
    Advance();
    if (tok_.kind != Tok::kIndent) Fail(tok_.pos, "got " + Describe() + ", want indent");
    Advance();
    while (tok_.kind != Tok::kOutdent && tok_.kind != Tok::kEOF) {
      if (tok_.kind == Tok::kNewline) {
        Advance();
        continue;
      }
      ParseStmt(body);
    }
    if (tok_.kind == Tok::kOutdent) Advance();
    return body;
  }

  // if/elif/else; an elif chain is built in a loop, as long as it may be.
  Stmt* ParseIf() {
    IfStmt* first = nullptr;
    IfStmt* last = nullptr;
    do {
      auto* s = file_->New<IfStmt>(tok_.pos);
      Advance();
      s->cond = ParseTest();
      Expect(Tok::kColon);
      s->then = ParseSuite();
      if (last) {
        // An elif becomes the only statement in the else branch of the if before it, and the flag
        // marks that link. CheckTreeDepth relies on the flag to count the chain as one level.
        last->els.push_back(s);
        last->elif = true;
      } else {
        first = s;
      }
      last = s;
    } while (tok_.kind == Tok::kElif);
    if (tok_.kind == Tok::kElse) {
      Advance();
      Expect(Tok::kColon);
      // The else belongs to the last link of the chain. The loop above ran at least once, so last
      // is set.
      last->els = ParseSuite();
    }
    return first;
  }

  // Targets are parsed below the level of comparisons. With ParseTest, x in y would be read as a
  // membership test and the for would lose its in.
  Expr* ParseForTargets() {
    Pos p = tok_.pos;
    Expr* x = ParsePrimaryWithSuffix();
    if (tok_.kind != Tok::kComma) {
      CheckTarget(x);
      return x;
    }
    SeqExpr* t = NewSeq(EK::kTuple, p);
    t->elems.push_back(x);
    while (tok_.kind == Tok::kComma) {
      Advance();
      // A comma before in is allowed and still makes a tuple, so for x, in y unpacks sequences of
      // one element.
      if (tok_.kind == Tok::kIn) break;
      t->elems.push_back(ParsePrimaryWithSuffix());
    }
    CheckTarget(t);
    return t;
  }

  // Does what New does for the other nodes, but passes the kind to the constructor, since lists,
  // tuples and parentheses share one type.
  SeqExpr* NewSeq(EK k, Pos p) {
    auto n = std::make_unique<SeqExpr>(k);
    n->pos = p;
    SeqExpr* r = n.get();
    file_->nodes.push_back(std::move(n));
    return r;
  }

  // ExprList: test {, test} [,] -> tuple when there is a comma.
  Expr* ParseExprList(bool allow_trailing_only_in_parens) {
    (void)allow_trailing_only_in_parens;
    Pos p = tok_.pos;
    Expr* x = ParseTest();
    if (tok_.kind != Tok::kComma) return x;
    SeqExpr* t = NewSeq(EK::kTuple, p);
    t->elems.push_back(x);
    while (tok_.kind == Tok::kComma) {
      Advance();
      // A comma followed by something that cannot begin an expression is a trailing one: x = 1,
      // assigns a tuple of one element.
      if (!StartsExpr()) break;
      t->elems.push_back(ParseTest());
    }
    return t;
  }

  // Must name every token that ParseTest can begin with. If a new kind of operand were missing
  // here, a tuple would end silently at the comma before it.
  bool StartsExpr() const {
    switch (tok_.kind) {
      case Tok::kIdent: case Tok::kInt: case Tok::kFloat: case Tok::kString: case Tok::kBytes:
      case Tok::kLParen: case Tok::kLBrack: case Tok::kLBrace: case Tok::kMinus: case Tok::kPlus:
      case Tok::kTilde: case Tok::kNot: case Tok::kLambda:
        return true;
      default: return false;
    }
  }

  // Bounds recursion on hostile input (deeply nested brackets or operators).
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* pp) : p(pp) {
      if (++p->nesting_ > kMaxNesting || StackExhausted()) {
        // The destructor does not run for an object whose constructor throws, so the count is put
        // back by hand.
        --p->nesting_;
        Fail(p->tok_.pos, "expression or block nesting too deep");
      }
    }
    ~DepthGuard() { --p->nesting_; }
  };
  // Counts guards, not brackets. Each bracket level passes through ParseTest, ParseNot and
  // ParseUnary and costs three: 132 nested parentheses at top level need 3 * 133 = 399, and one
  // more exceeds the limit. StackExhausted may stop the parse earlier.
  static constexpr int kMaxNesting = 400;
  int nesting_ = 0;

  // Parses a full expression without top-level commas. The value before if is read first and
  // becomes the then branch. The else part recurses, so a if b else c if d else e groups to the
  // right.
  Expr* ParseTest() {
    DepthGuard guard(this);
    if (tok_.kind == Tok::kLambda) return ParseLambda(true);
    Pos p = tok_.pos;
    Expr* x = ParseOr();
    if (tok_.kind == Tok::kIf) {
      Advance();
      auto* c = file_->New<CondExpr>(p);
      c->then = x;
      // Uses ParseOr, so a conditional inside the condition needs parentheses.
      c->cond = ParseOr();
      if (tok_.kind != Tok::kElse) Fail(tok_.pos, "conditional expression without else clause");
      Advance();
      c->els = ParseTest();
      return c;
    }
    return x;
  }

  // Leaves a following if unread. A comprehension filter needs this: in [x for x in y if a if b]
  // the second if begins another filter, not a conditional expression.
  Expr* ParseTestNoCond() {
    if (tok_.kind == Tok::kLambda) return ParseLambda(false);
    return ParseOr();
  }

  // The flag passes on whether the body may be a conditional. Inside a comprehension filter it may
  // not, or the lambda would swallow the next if clause.
  Expr* ParseLambda(bool allow_cond) {
    Pos p = tok_.pos;
    Advance();
    auto fn = std::make_unique<FuncDef>();
    fn->name = "lambda";
    fn->pos = p;
    ParseParams(*fn, Tok::kColon);
    Expect(Tok::kColon);
    fn->lambda_body = allow_cond ? ParseTest() : ParseTestNoCond();
    auto* l = file_->New<LambdaExpr>(p);
    l->fn = fn.get();
    file_->funcs.push_back(std::move(fn));
    return l;
  }

  // Builds left-leaning trees in a loop: a or b or c becomes (a or b) or c. A long chain costs no
  // recursion here, which is why the depth of the tree is checked separately afterwards.
  Expr* ParseOr() {
    Expr* x = ParseAnd();
    while (tok_.kind == Tok::kOr) {
      Pos p = tok_.pos;
      Advance();
      auto* b = file_->New<BinaryExpr>(p);
      // and and or have kinds of their own, apart from the other binary operators.
      b->kind = EK::kOr;
      b->op = Tok::kOr;
      b->x = x;
      b->y = ParseAnd();
      x = b;
    }
    return x;
  }

  Expr* ParseAnd() {
    Expr* x = ParseNot();
    while (tok_.kind == Tok::kAnd) {
      Pos p = tok_.pos;
      Advance();
      auto* b = file_->New<BinaryExpr>(p);
      b->kind = EK::kAnd;
      b->op = Tok::kAnd;
      b->x = x;
      b->y = ParseNot();
      x = b;
    }
    return x;
  }

  // Binds more loosely than comparisons, so not a == b means not (a == b). A run of nots recurses,
  // hence the guard.
  Expr* ParseNot() {
    DepthGuard guard(this);
    if (tok_.kind == Tok::kNot) {
      Pos p = tok_.pos;
      Advance();
      auto* u = file_->New<UnaryExpr>(p);
      u->op = Tok::kNot;
      u->x = ParseNot();
      return u;
    }
    return ParseComparison();
  }

  // kNotIn is absent because the scanner has no such token; ParseComparison joins not and in
  // itself.
  static bool IsCompare(Tok t) {
    return t == Tok::kEqEq || t == Tok::kNe || t == Tok::kLt || t == Tok::kGt || t == Tok::kLe ||
           t == Tok::kGe || t == Tok::kIn;
  }

  Expr* ParseComparison() {
    Expr* x = ParseBinary(0);
    bool seen = false;
    for (;;) {
      Tok op = tok_.kind;
      Pos p = tok_.pos;
      // After a complete operand, not can only be the start of not in, so anything else behind it
      // is an error.
      if (op == Tok::kNot) {
        Advance();
        if (tok_.kind != Tok::kIn) Fail(tok_.pos, "got " + Describe() + ", want in");
        op = Tok::kNotIn;
      } else if (!IsCompare(op)) {
        break;
      }
      // Comparisons do not chain: a < b < c is refused, not read as (a < b) < c. The test comes
      // after not and in are joined, so the message names the full operator.
      if (seen) Fail(p, std::string("") + TokName(op) + " does not associate with " + TokName(last_cmp_) +
                            " (use parens)");
      Advance();
      last_cmp_ = op;
      seen = true;
      auto* b = file_->New<BinaryExpr>(p);
      b->op = op;
      b->x = x;
      b->y = ParseBinary(0);
      x = b;
    }
    return x;
  }

  // A higher number binds tighter. Any other token gives -1, which ends the loop in ParseBinary
  // and leaves comparisons, and, or to the functions above it.
  static int Prec(Tok t) {
    switch (t) {
      case Tok::kPipe: return 1;
      case Tok::kCaret: return 2;
      case Tok::kAmp: return 3;
      case Tok::kLtLt: case Tok::kGtGt: return 4;
      case Tok::kPlus: case Tok::kMinus: return 5;
      case Tok::kStar: case Tok::kSlash: case Tok::kSlashSlash: case Tok::kPercent: return 6;
      default: return -1;
    }
  }

  // Parses operators of level min or higher. The operand on the right is read one level higher,
  // which makes equal levels group to the left: in 1 - 2 - 3 the inner call has min 6 and stops at
  // the second minus, giving (1 - 2) - 3. In 1 + 2 * 3 it accepts the star at level 6. It nests at
  // most once per level, so it needs no guard.
  Expr* ParseBinary(int min) {
    Expr* x = ParseUnary();
    for (;;) {
      int pr = Prec(tok_.kind);
      if (pr < 0 || pr <= min - 1 || pr < min) break;
      Tok op = tok_.kind;
      Pos p = tok_.pos;
      Advance();
      auto* b = file_->New<BinaryExpr>(p);
      b->op = op;
      b->x = x;
      b->y = ParseBinary(pr + 1);
      x = b;
    }
    return x;
  }

  // A sign applies after suffixes, so -x.y means -(x.y), and before binary operators, so -a * b
  // means (-a) * b.
  Expr* ParseUnary() {
    DepthGuard guard(this);
    Tok k = tok_.kind;
    if (k == Tok::kMinus || k == Tok::kPlus || k == Tok::kTilde) {
      Pos p = tok_.pos;
      Advance();
      Expr* x = ParseUnary();
      // Fold negative literals so -9223372036854775808 style values stay exact.
      auto* u = file_->New<UnaryExpr>(p);
      u->op = k;
      u->x = x;
      return u;
    }
    return ParsePrimaryWithSuffix();
  }

  // Applies attribute, call and index suffixes from left to right, each wrapping the expression so
  // far. The loop does not recurse for a long chain like a.b().c[0].
  Expr* ParsePrimaryWithSuffix() {
    Expr* x = ParseOperand();
    for (;;) {
      if (tok_.kind == Tok::kDot) {
        Pos p = tok_.pos;
        Advance();
        if (tok_.kind != Tok::kIdent) Fail(tok_.pos, "got " + Describe() + ", want identifier");
        auto* d = file_->New<DotExpr>(p);
        d->x = x;
        d->name = tok_.text;
        d->name_val = Intern(tok_.text);
        {
          // One sample each of string, list, dict and set, built on first use and shared by all
          // parses. The method lookup for this name is done once here per type, and the results
          // stay in the order of this array.
          static const Value probes[4] = {Intern(""), Immortal(MakeList()), Immortal(MakeDict()), Immortal(MakeSet())};
          for (int k = 0; k < 4; ++k) d->methods[k] = FindMethod(probes[k], tok_.text);
        }
        // Moves the position from the dot to the name, which must happen before Advance replaces
        // the token.
        d->pos = tok_.pos;
        Advance();
        x = d;
      } else if (tok_.kind == Tok::kLParen) {
        x = ParseCall(x);
      } else if (tok_.kind == Tok::kLBrack) {
        x = ParseIndex(x);
      } else {
        break;
      }
    }
    return x;
  }

  // Reads arguments up to the closing parenthesis and enforces their order: positional ones first,
  // with nothing but the end after **kwargs. Named arguments may still follow *args.
  Expr* ParseCall(Expr* fn) {
    auto* c = file_->New<CallExpr>(tok_.pos);
    c->lparen = tok_.pos;
    c->fn = fn;
    Advance();
    bool seen_named = false, seen_star = false, seen_starstar = false;
    while (tok_.kind != Tok::kRParen) {
      Arg a;
      Pos p = tok_.pos;
      if (tok_.kind == Tok::kStar) {
        Advance();
        if (seen_starstar) Fail(p, "*args may not follow **kwargs");
        if (seen_star) Fail(p, "multiple *args not allowed");
        seen_star = true;
        a.kind = Arg::kStar;
        a.x = ParseTest();
      } else if (tok_.kind == Tok::kStarStar) {
        Advance();
        if (seen_starstar) Fail(p, "multiple **kwargs not allowed");
        seen_starstar = true;
        a.kind = Arg::kStarStar;
        a.x = ParseTest();
      } else {
        // A keyword looks like an expression until the equals sign appears. It is parsed as one,
        // and then only a bare name is accepted: f(x=1) passes, f((x)=1) does not.
        Expr* x = ParseTest();
        if (tok_.kind == Tok::kEq) {
          if (x->kind != EK::kIdent) Fail(p, "keyword argument must have form name=expr");
          Advance();
          if (seen_starstar) Fail(p, "keyword argument may not follow **kwargs");
          seen_named = true;
          a.kind = Arg::kNamed;
          a.name = Intern(static_cast<Ident*>(x)->name);
          a.x = ParseTest();
          ++c->nnamed;
        } else {
          if (seen_starstar) Fail(p, "positional argument may not follow **kwargs");
          if (seen_star) Fail(p, "positional argument may not follow *args");
          if (seen_named) Fail(p, "positional argument may not follow named");
          a.kind = Arg::kPos;
          a.x = x;
        }
      }
      // Stays set only when all arguments are plain positional ones.
      if (a.kind != Arg::kPos) c->simple = false;
      c->args.push_back(a);
      if (tok_.kind == Tok::kRParen) break;
      Expect(Tok::kComma);
    }
    // Both ways out of the loop leave the closing parenthesis as the current token, so no check is
    // needed.
    Advance();
    return c;
  }

  // Decides between index and slice after the first expression: a closing bracket means an index,
  // and otherwise a colon must follow. Omitted bounds stay null, so a[:] has none and a[::2] has
  // only a step.
  Expr* ParseIndex(Expr* x) {
    Pos p = tok_.pos;
    Advance();
    Expr* lo = nullptr;
    if (tok_.kind != Tok::kColon) {
      // Commas make a tuple, so a[1, 2] has a single index that is a pair.
      lo = ParseExprList(true);
      if (tok_.kind == Tok::kRBrack) {
        Advance();
        auto* ix = file_->New<IndexExpr>(p);
        ix->x = x;
        ix->index = lo;
        return ix;
      }
    }
    auto* s = file_->New<SliceExpr>(p);
    s->x = x;
    s->lo = lo;
    Expect(Tok::kColon);
    if (tok_.kind != Tok::kColon && tok_.kind != Tok::kRBrack) s->hi = ParseTest();
    if (tok_.kind == Tok::kColon) {
      Advance();
      if (tok_.kind != Tok::kRBrack) s->step = ParseTest();
    }
    Expect(Tok::kRBrack);
    return s;
  }

  Expr* ParseOperand() {
    Pos p = tok_.pos;
    switch (tok_.kind) {
      case Tok::kIdent: {
        auto* id = MakeIdent(p, tok_.text);
        Advance();
        return id;
      }
      case Tok::kInt: {
        auto* l = file_->New<Literal>(p);
        l->v = Value::Int(tok_.ival);
        Advance();
        return l;
      }
      case Tok::kFloat: {
        auto* l = file_->New<Literal>(p);
        l->v = Value::Float(tok_.fval);
        Advance();
        return l;
      }
      case Tok::kString:
      case Tok::kBytes: {
        auto* l = file_->New<Literal>(p);
        // Reads the token's text and must run before Advance overwrites it. Adjacent string
        // literals are not joined; a second one is simply an unexpected token.
        SetConstant(l, tok_.text, tok_.kind == Tok::kBytes);
        Advance();
        return l;
      }
      case Tok::kLParen: {
        Advance();
        if (tok_.kind == Tok::kRParen) {
          Advance();
          return NewSeq(EK::kTuple, p);
        }
        Expr* x = ParseTest();
        if (tok_.kind == Tok::kComma) {
          SeqExpr* t = NewSeq(EK::kTuple, p);
          t->elems.push_back(x);
          while (tok_.kind == Tok::kComma) {
            Advance();
            if (tok_.kind == Tok::kRParen) break;
            t->elems.push_back(ParseTest());
          }
          Expect(Tok::kRParen);
          return t;
        }
        Expect(Tok::kRParen);
        // Parentheses are kept as a node with exactly one element. Code that looks through them
        // relies on elems[0] being there.
        SeqExpr* par = NewSeq(EK::kParen, p);
        par->elems.push_back(x);
        return par;
      }
      case Tok::kLBrack: {
        Advance();
        if (tok_.kind == Tok::kRBrack) {
          Advance();
          return NewSeq(EK::kList, p);
        }
        Expr* x = ParseTest();
        // A list and a comprehension look alike up to the token after the first element, so the
        // choice falls here.
        if (tok_.kind == Tok::kFor) return ParseComp(p, false, x, nullptr, Tok::kRBrack);
        SeqExpr* l = NewSeq(EK::kList, p);
        l->elems.push_back(x);
        while (tok_.kind == Tok::kComma) {
          Advance();
          if (tok_.kind == Tok::kRBrack) break;
          l->elems.push_back(ParseTest());
        }
        Expect(Tok::kRBrack);
        return l;
      }
      case Tok::kLBrace: {
        Advance();
        auto* d = file_->New<DictExpr>(p);
        if (tok_.kind == Tok::kRBrace) {
          Advance();
          return d;
        }
        Expr* k = ParseTest();
        // Braces only make dicts, so {a} fails at this point for lack of a colon.
        Expect(Tok::kColon);
        Expr* v = ParseTest();
        if (tok_.kind == Tok::kFor) return ParseComp(p, true, k, v, Tok::kRBrace);
        d->entries.emplace_back(k, v);
        while (tok_.kind == Tok::kComma) {
          Advance();
          if (tok_.kind == Tok::kRBrace) break;
          Expr* k2 = ParseTest();
          Expect(Tok::kColon);
          d->entries.emplace_back(k2, ParseTest());
        }
        Expect(Tok::kRBrace);
        return d;
      }
      default:
        Unexpected();
    }
  }

  // Called with tok_ on a for, so the first clause is a loop, and further loops and filters may
  // follow in any order. body2 is the value of a dict comprehension and null for a list.
  Expr* ParseComp(Pos p, bool dict, Expr* body, Expr* body2, Tok close) {
    auto* c = file_->New<CompExpr>(p);
    c->dict = dict;
    c->body = body;
    c->body2 = body2;
    while (tok_.kind == Tok::kFor || tok_.kind == Tok::kIf) {
      CompClause cl;
      cl.pos = tok_.pos;
      if (tok_.kind == Tok::kFor) {
        Advance();
        cl.is_for = true;
        cl.vars = ParseForTargets();
        Expect(Tok::kIn);
        // Stops short of a conditional, so that an if after the iterable starts a filter clause.
        cl.iter = ParseOr();
      } else {
        Advance();
        cl.is_for = false;
        // A filter keeps its condition in vars and leaves iter null; is_for tells readers which
        // meaning applies.
        cl.vars = ParseTestNoCond();
        cl.iter = nullptr;
      }
      c->clauses.push_back(cl);
    }
    Expect(close);
    return c;
  }

  Scanner sc_;
  // The only lookahead. Text needed after Advance has to be copied out first, as ParseLoad does.
  Token tok_;
  Tok last_cmp_ = Tok::kEqEq;
  std::unique_ptr<File> file_;
  Group* constants_;
  std::unordered_map<std::string, Value> strings_, bytes_;
};

}  // namespace

File::~File() {
  // The literals hold references that are not counted, so they are dropped by hand. This body runs
  // before the members are destroyed, while the registered addresses are still valid.
  for (Value* v : literals) DropUncounted(*v);
}

// Throws SyntaxException on the first error. The result keeps no view of filename or src, but its
// string and bytes literals refer to values made in constants.
std::unique_ptr<File> Parse(std::string_view filename, std::string_view src, Group* constants) {
  Parser p(filename, src, constants);
  return p.ParseFile();
}

}  // namespace zeltra::starlark
