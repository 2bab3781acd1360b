// Recursive-descent parser for CEL expressions. Macros (has, all, exists,
// exists_one, map, filter) become comprehension nodes here; && and || chains
// are built as balanced trees so long chains stay shallow. Every node's
// height is known when it is made, so an over-deep tree is refused before
// anything walks it recursively.
#include <algorithm>
#include <cstring>

#include "pkg/cel/internal.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::cel::internal {

namespace {

// Kinds the parser tells apart by token. Words such as `in`, `true`, `null` and the reserved names
// all arrive as Ident, and the parser sorts them out by text. Operators and brackets share Punct
// and are told apart by text as well. Error carries its message in the token's text.
enum class Tok : uint8_t { Eof, Ident, Int, Uint, Double, String, Bytes, Punct, Error };

// A token owns its text, so the parser can keep a copy after moving to the next one. For numbers
// the suffix `u` is dropped from the text and survives only as the kind Uint. For strings the text
// is already unescaped and has no quotes or prefix.
struct Token {
  Tok kind = Tok::Eof;
  int32_t pos = 0;
  std::string text;  // identifier, punctuation, number digits, decoded string
  bool quoted_ident = false;  // `a.b` style identifier
};

// Plain ASCII ranges, so the answer does not depend on the locale. A byte of a multi-byte UTF-8
// character is not an identifier character and ends up in Next's "unexpected character" branch
// unless it sits in a literal or a comment.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed IsHex: anything else falls through to the upper-case branch and
// gives a meaningless number.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Names refused as a variable or a function, but accepted after a dot on a value, since Member
// does not consult this list. `in` is absent because it is an operator; Primary refuses it
// separately.
const char* const kReserved[] = {"as",     "break",   "const",  "continue", "else", "for",
                                 "function", "if",    "import", "let",      "loop", "package",
                                 "namespace", "return", "var",  "void",     "while"};

bool IsReserved(std::string_view s) {
  for (const char* r : kReserved) {
    if (s == r) return true;
  }
  return false;
}

// Turns the text into tokens on demand, one for each call of Next, with `i_` as the sole position.
// It keeps a view of the source, so the text must outlive it. Once it has returned an Error token
// it is at the end of the text and yields Eof from then on.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Tries the token forms in an order that matters: literals with a prefix come before
  // identifiers, and numbers before punctuation so that `.5` is a number and not a dot. At the end
  // of the text it returns the default token, whose kind is Eof, with its position just past the
  // last byte.
  Token Next() {
    SkipSpace();
    Token t;
    t.pos = static_cast<int32_t>(i_);
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    // String and bytes literals with their prefixes.
    {
      size_t j = i_;
      bool raw = false, bytes = false;
      // Accepts r and b in either order and either case, each at most once, so `rb'..'` and
      // `BR".."` both work. The scan uses its own index `j`; when no quote follows, `i_` has not
      // moved and the same letters are read again as an identifier, as in `bar` or a variable
      // named `b`.
      for (int k = 0; k < 2 && j < s_.size(); ++k) {
        char p = s_[j];
        if ((p == 'r' || p == 'R') && !raw) {
          raw = true;
          ++j;
        } else if ((p == 'b' || p == 'B') && !bytes) {
          bytes = true;
          ++j;
        } else {
          break;
        }
      }
      if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
        i_ = j;
        return LexString(t, raw, bytes);
      }
    }
    if (IsIdentStart(c)) {
      size_t j = i_;
      while (j < s_.size() && (IsIdentStart(s_[j]) || IsDigit(s_[j]))) ++j;
      t.kind = Tok::Ident;
      t.text = std::string(s_.substr(i_, j - i_));
      i_ = j;
      return t;
    }
    if (c == '`') {
      size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != '`' && s_[j] != '\n') ++j;
      // Three refusals in one test: the text ended, a newline came before the closing backquote,
      // or nothing stood between the two backquotes.
      if (j >= s_.size() || s_[j] != '`' || j == i_ + 1) {
        return Err(t, "unterminated quoted identifier");
      }
      t.kind = Tok::Ident;
      t.quoted_ident = true;
      t.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
      for (char q : t.text) {
        if (!(IsIdentStart(q) || IsDigit(q) || q == '.' || q == '-' || q == '/' || q == ' ')) {
          return Err(t, "invalid character in quoted identifier");
        }
      }
      i_ = j + 1;
      return t;
    }
    if (IsDigit(c) || (c == '.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]))) return LexNumber(t);
    // Two-character operators stand before the one-character ones because the first match wins.
    // With `<` ahead of `<=`, the text `a<=b` would give `<` and then a stray `=`.
    static const char* const kPuncts[] = {"==", "!=", "<=", ">=", "&&", "||", "<", ">", "!", "+", "-", "*",
                                          "/",  "%",  "?",  ":",  ".",  ",",  "[", "]", "(", ")", "{", "}"};
    for (const char* p : kPuncts) {
      size_t len = std::strlen(p);
      if (s_.substr(i_, len) == p) {
        t.kind = Tok::Punct;
        t.text = p;
        i_ += len;
        return t;
      }
    }
    if (c == '=') return Err(t, "unexpected '=' (did you mean '=='?)");
    // Control characters and bytes outside ASCII are not echoed: a single byte of a longer UTF-8
    // sequence would make the message itself invalid UTF-8.
    std::string desc = (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                           ? "unexpected character"
                           : std::string("unexpected character '") + c + "'";
    return Err(t, desc);
  }

 private:
  // Moves the position to the end of the text, so no token is made from the rest of a broken
  // literal. The error token keeps the position it was given, which is where the issue will point.
  Token Err(Token t, std::string msg) {
    t.kind = Tok::Error;
    t.text = std::move(msg);
    i_ = s_.size();
    return t;
  }

  // Treats `//` comments as space. A comment stops at its newline, which the next round of the
  // outer loop skips, and a comment on the last line may end with the text.
  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Reads the longest number at `i_`. A minus sign is never part of it; Unary deals with signs.
  // Next guarantees a digit here, or a dot followed by a digit.
  Token LexNumber(Token t) {
    size_t j = i_;
    if (s_[j] == '0' && j + 1 < s_.size() && (s_[j + 1] == 'x' || s_[j + 1] == 'X')) {
      j += 2;
      size_t start = j;
      while (j < s_.size() && IsHex(s_[j])) ++j;
      if (j == start) return Err(t, "invalid hexadecimal literal");
      // Writes the prefix as a lower-case `0x` whatever the source had, because Primary and
      // IntLiteral recognise hexadecimal by an `x` in the second place.
      t.text = "0x" + std::string(s_.substr(start, j - start));
      t.kind = Tok::Int;
      if (j < s_.size() && (s_[j] == 'u' || s_[j] == 'U')) {
        t.kind = Tok::Uint;
        ++j;
      }
      i_ = j;
      return CheckNumberEnd(t);
    }
    bool is_float = false;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    // A dot belongs to the number only when a digit follows. In `1.size()` the number ends at `1`
    // and the dot becomes a token of its own.
    if (j < s_.size() && s_[j] == '.' && j + 1 < s_.size() && IsDigit(s_[j + 1])) {
      is_float = true;
      ++j;
      while (j < s_.size() && IsDigit(s_[j])) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      // Looks ahead with `k` and commits only when a digit is found. For `1e+` nothing is taken,
      // `j` stays at the `e`, and CheckNumberEnd then refuses the literal.
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && IsDigit(s_[k])) {
        is_float = true;
        j = k;
        while (j < s_.size() && IsDigit(s_[j])) ++j;
      }
    }
    t.text = std::string(s_.substr(i_, j - i_));
    t.kind = is_float ? Tok::Double : Tok::Int;
    if (!is_float && j < s_.size() && (s_[j] == 'u' || s_[j] == 'U')) {
      t.kind = Tok::Uint;
      ++j;
    }
    i_ = j;
    return CheckNumberEnd(t);
  }

  // Refuses a number that runs into a letter, underscore or digit, such as `12abc`, `0x1g` or
  // `1.5u`. Otherwise these would be split into a number and an identifier, and the error would be
  // reported later and less clearly.
  Token CheckNumberEnd(Token t) {
    if (i_ < s_.size() && (IsIdentStart(s_[i_]) || IsDigit(s_[i_]))) {
      return Err(t, "invalid numeric literal");
    }
    return t;
  }

  // Reads a literal whose opening quote is at `i_`, the prefix letters having been skipped by
  // Next. The token's position still points at the prefix. Decoded bytes gather in `out`, and `i_`
  // moves past the closing quote only on success.
  Token LexString(Token t, bool raw, bool bytes) {
    char q = s_[i_];
    // An empty literal `""` is not mistaken for a triple quote, since three equal quotes in a row
    // are needed. In the triple form single quotes and newlines are ordinary content.
    bool triple = s_.substr(i_, 3) == std::string(3, q);
    size_t j = i_ + (triple ? 3 : 1);
    std::string out;
    for (;;) {
      if (j >= s_.size()) return Err(t, "unterminated string literal");
      char c = s_[j];
      if (triple) {
        if (s_.substr(j, 3) == std::string(3, q)) {
          j += 3;
          break;
        }
      } else {
        if (c == q) {
          ++j;
          break;
        }
        if (c == '\n' || c == '\r') return Err(t, "unterminated string literal");
      }
      if (c == '\\') {
        if (raw) {
          // A raw literal keeps the backslash; an escaped quote does not end it.
          out += c;
          // Takes the backslash and the character after it as a pair. In r"a\"b" the inner quote
          // is content and the backslash stays too. Pairing two backslashes matters for r"\\": the
          // second one must not be read as escaping the closing quote.
          if (j + 1 < s_.size() && (s_[j + 1] == q || s_[j + 1] == '\\')) {
            out += s_[j + 1];
            j += 2;
          } else {
            ++j;
          }
          continue;
        }
        std::string err;
        size_t at = j;
        if (!Escape(j, out, bytes, err)) {
          // Points the issue at the backslash of the bad escape, not at the start of the literal,
          // which may be lines away in a triple-quoted string.
          Token e = t;
          e.pos = static_cast<int32_t>(at);
          return Err(e, err);
        }
        continue;
      }
      out += c;
      ++j;
    }
    i_ = j;
    // Escapes append whole code points to a string, so invalid UTF-8 can only come from the source
    // text itself. A bytes literal may hold any byte sequence and is not checked.
    if (!bytes && !utf8::Valid(out)) return Err(t, "invalid UTF-8 in string literal");
    t.kind = bytes ? Tok::Bytes : Tok::String;
    t.text = std::move(out);
    return t;
  }

  // Decodes the escape at s_[j] ('\\'), advancing j.
  bool Escape(size_t& j, std::string& out, bool bytes, std::string& err) {
    if (j + 1 >= s_.size()) {
      err = "invalid escape sequence";
      return false;
    }
    char e = s_[j + 1];
    j += 2;
    switch (e) {
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '\\':
      case '?':
      case '"':
      case '\'':
      case '`':
        out += e;
        return true;
      case 'x':
      case 'X':
      case 'u':
      case 'U': {
        // The number of hex digits is fixed by the letter and fewer is an error. Eight digits fill
        // the 32 bits of `cp` exactly, so the loop cannot overflow it.
        int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
        if (bytes && (e == 'u' || e == 'U')) {
          err = "unicode escape in bytes literal";
          return false;
        }
        uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
          if (j >= s_.size() || !IsHex(s_[j])) {
            err = "invalid escape sequence";
            return false;
          }
          cp = cp * 16 + static_cast<uint32_t>(HexVal(s_[j++]));
        }
        // In bytes `\x` names one byte, in a string one code point. So `\xff` adds the single byte
        // FF to bytes, but U+00FF, encoded as C3 BF, to a string.
        if (bytes && n == 2) {
          out += static_cast<char>(cp);
          return true;
        }
        // Surrogates and values above the last Unicode code point have no valid UTF-8 form, so
        // they are refused before AppendRune encodes them.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          err = "invalid unicode code point in escape";
          return false;
        }
        utf8::AppendRune(out, cp);
        return true;
      }
      default:
        // Octal escapes have exactly three digits, and a first digit of at most 3 keeps the value
        // within a byte: `\377` is 255. For example `\101` gives 1*64 + 0*8 + 1 = 65, the letter
        // A.
        if (e >= '0' && e <= '3') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            if (j >= s_.size() || s_[j] < '0' || s_[j] > '7') {
              err = "invalid octal escape";
              return false;
            }
            v = v * 8 + static_cast<uint32_t>(s_[j++] - '0');
          }
          if (bytes) {
            out += static_cast<char>(v);
          } else {
            utf8::AppendRune(out, v);
          }
          return true;
        }
        err = "invalid escape sequence";
        return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// One method for each precedence level, from Expr (loosest) down to Primary, with `tok_` as the
// single token of lookahead. On entry `tok_` is the first token of the construct, on a successful
// return the first one after it. There are no exceptions: Fail sets `failed_`, and loops and
// callers test it to unwind. Source and options are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const Source& src, const Options& opts) : src_(src), opts_(opts), lex_(src.text) { Advance(); }

  // Gives back either a root and no errors, or no root and exactly one error. The tree of a failed
  // parse may hold placeholder nodes, so it is dropped here and never handed out.
  ParseResult Run() {
    ParseResult r;
    if (src_.text.size() > opts_.max_source_size) {
      r.errors.push_back(src_.Issue(0, "expression size " + std::to_string(src_.text.size()) +
                                           " exceeds the limit of " + std::to_string(opts_.max_source_size)));
      return r;
    }
    NodePtr root = Expr();
    // Catches text left over after a complete expression, such as the second number in `1 2`.
    if (!failed_ && tok_.kind != Tok::Eof) Fail(tok_.pos, "Syntax error: unexpected " + Describe(tok_));
    if (failed_) {
      r.errors.push_back(error_);
      return r;
    }
    // Variables are bound in a second pass because the arguments of `x.all(i, i > 0)` are parsed
    // before ReceiverCall can tell that the call is a macro. Until then `i` is a plain identifier
    // like any other.
    Resolve(*root);
    if (failed_) {
      r.errors.push_back(error_);
      return r;
    }
    // The greatest number of iteration variables in scope at once, not their total: comprehensions
    // side by side reuse the same slots.
    r.frame_size = max_scope_;
    r.root = std::move(root);
    return r;
  }

 private:
  void Advance() {
    tok_ = lex_.Next();
    if (tok_.kind == Tok::Error) Fail(tok_.pos, "Syntax error: " + tok_.text);
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::Eof:
        return "end of input";
      case Tok::Punct:
        return "'" + t.text + "'";
      case Tok::Ident:
        return "identifier '" + t.text + "'";
      case Tok::String:
      case Tok::Bytes:
        return "string literal";
      default:
        return "number '" + t.text + "'";
    }
  }

  // Keeps the first error, as later ones are mostly consequences of it. It does not stop anything
  // by itself; the caller must return or test `failed_`.
  void Fail(int32_t pos, std::string msg) {
    if (failed_) return;
    failed_ = true;
    error_ = src_.Issue(pos, msg);
  }

  bool IsPunct(const char* p) const { return tok_.kind == Tok::Punct && tok_.text == p; }

  // Returns false without a new message when an earlier step has failed, so a caller may parse a
  // part and then test Expect alone.
  bool Expect(const char* p) {
    if (failed_) return false;
    if (!IsPunct(p)) {
      Fail(tok_.pos, std::string("Syntax error: expected '") + p + "', found " + Describe(tok_));
      return false;
    }
    Advance();
    return true;
  }

  NodePtr Make(NodeKind k, int32_t pos) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    return n;
  }

  // Records the node's height and refuses trees deeper than the limit.
  NodePtr Finish(NodePtr n) {
    int h = 0;
    for (const auto& k : n->kids) {
      if (k && k->height > h) h = k->height;
    }
    n->height = h + 1;
    if (n->height > opts_.max_depth) {
      Fail(n->pos, "Syntax error: expression nesting exceeds the limit of " + std::to_string(opts_.max_depth));
    }
    return n;
  }

  NodePtr Call(std::string fn, int32_t pos, std::vector<NodePtr> args, bool receiver = false) {
    auto n = Make(NodeKind::Call, pos);
    n->name = std::move(fn);
    n->kids = std::move(args);
    n->receiver = receiver;
    return Finish(std::move(n));
  }

  NodePtr Binary(NodeKind k, int32_t pos, NodePtr a, NodePtr b) {
    auto n = Make(k, pos);
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return Finish(std::move(n));
  }

  // A placeholder for a failed parse, so that callers get a node and not null. It looks just like
  // the literal `null`, so the result must not be used once `failed_` is set.
  NodePtr Error() { return Make(NodeKind::Const, tok_.pos); }

  // Counts the Expr calls now active; the destructor undoes the count on every return path.
  struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& owner) : parser(owner) { ++parser.depth_; }
    ~DepthGuard() { --parser.depth_; }
  };

  // This limit is needed besides the one in Finish because parentheses make no nodes: `((((1))))`
  // has height 1 but takes five nested calls. The opposite holds for a long `a + b + c ...`, which
  // is parsed in a loop and only grows in height.
  NodePtr Expr() {
    DepthGuard g(*this);
    if (depth_ > opts_.max_depth) {
      Fail(tok_.pos, "Syntax error: expression nesting exceeds the limit of " + std::to_string(opts_.max_depth));
    }
    // The limit counts levels; what a level costs depends on the thread.
    if (stack_.Exceeded()) Fail(tok_.pos, std::string("Syntax error: ") + kTooDeep);
    if (failed_) return Error();
    NodePtr c = Or();
    if (failed_) return c;
    if (IsPunct("?")) {
      int32_t pos = tok_.pos;
      Advance();
      NodePtr a = Or();
      if (!Expect(":")) return c;
      // The last branch is parsed by Expr, which makes the operator group to the right: `a ? b : c
      // ? d : e` is `a ? b : (c ? d : e)`. The middle branch is an Or, so a conditional there
      // needs parentheses.
      NodePtr b = Expr();
      auto n = Make(NodeKind::Cond, pos);
      n->kids.push_back(std::move(c));
      n->kids.push_back(std::move(a));
      n->kids.push_back(std::move(b));
      return Finish(std::move(n));
    }
    return c;
  }

  // Builds a balanced tree of a chain of && or || operands.
  NodePtr Balance(NodeKind k, std::vector<NodePtr>& items, std::vector<int32_t>& ops, size_t lo, size_t hi) {
    if (lo == hi) return std::move(items[lo]);
    size_t mid = (lo + hi + 1) / 2;
    NodePtr l = Balance(k, items, ops, lo, mid - 1);
    NodePtr r = Balance(k, items, ops, mid, hi);
    return Binary(k, ops[mid - 1], std::move(l), std::move(r));
  }

  NodePtr Or() {
    std::vector<NodePtr> items;
    std::vector<int32_t> ops;
    items.push_back(And());
    while (!failed_ && IsPunct("||")) {
      ops.push_back(tok_.pos);
      Advance();
      items.push_back(And());
    }
    // After a failure `ops` and `items` are not worth combining; the first item serves as the node
    // to return. It exists in any case, as one is pushed before the loop.
    if (failed_) return std::move(items[0]);
    return Balance(NodeKind::Or, items, ops, 0, items.size() - 1);
  }

  NodePtr And() {
    std::vector<NodePtr> items;
    std::vector<int32_t> ops;
    items.push_back(Relation());
    while (!failed_ && IsPunct("&&")) {
      ops.push_back(tok_.pos);
      Advance();
      items.push_back(Relation());
    }
    if (failed_) return std::move(items[0]);
    return Balance(NodeKind::And, items, ops, 0, items.size() - 1);
  }

  // Comparisons and `in` share one level and group to the left: `a < b == c` is `(a < b) == c`.
  // Operators become ordinary calls under names such as `_<_`, with the operands as the two kids,
  // so later stages see them as functions.
  NodePtr Relation() {
    NodePtr l = Addition();
    for (;;) {
      if (failed_) return l;
      const char* fn = nullptr;
      if (IsPunct("<")) fn = "_<_";
      else if (IsPunct("<=")) fn = "_<=_";
      else if (IsPunct(">")) fn = "_>_";
      else if (IsPunct(">=")) fn = "_>=_";
      else if (IsPunct("==")) fn = "_==_";
      else if (IsPunct("!=")) fn = "_!=_";
      else if (tok_.kind == Tok::Ident && tok_.text == "in" && !tok_.quoted_ident) fn = "@in";
      if (!fn) return l;
      int32_t pos = tok_.pos;
      Advance();
      NodePtr r = Addition();
      std::vector<NodePtr> args;
      args.push_back(std::move(l));
      args.push_back(std::move(r));
      l = Call(fn, pos, std::move(args));
    }
  }

  NodePtr Addition() {
    NodePtr l = Multiplication();
    for (;;) {
      if (failed_) return l;
      // The loop makes `1 - 2 - 3` into `(1 - 2) - 3`. It uses no recursion, yet each round adds
      // one to the height, so a very long chain is stopped by Finish and the `failed_` test at the
      // top.
      const char* fn = IsPunct("+") ? "_+_" : (IsPunct("-") ? "_-_" : nullptr);
      if (!fn) return l;
      int32_t pos = tok_.pos;
      Advance();
      NodePtr r = Multiplication();
      std::vector<NodePtr> args;
      args.push_back(std::move(l));
      args.push_back(std::move(r));
      l = Call(fn, pos, std::move(args));
    }
  }

  NodePtr Multiplication() {
    NodePtr l = Unary();
    for (;;) {
      if (failed_) return l;
      const char* fn = IsPunct("*") ? "_*_" : (IsPunct("/") ? "_/_" : (IsPunct("%") ? "_%_" : nullptr));
      if (!fn) return l;
      int32_t pos = tok_.pos;
      Advance();
      NodePtr r = Unary();
      std::vector<NodePtr> args;
      args.push_back(std::move(l));
      args.push_back(std::move(r));
      l = Call(fn, pos, std::move(args));
    }
  }

  // Collects repeated signs in a loop so that a long run of them costs no stack here. The operand
  // is a Member, which takes no sign, so a mix such as `!-x` is a syntax error without
  // parentheses.
  NodePtr Unary() {
    if (IsPunct("!")) {
      std::vector<int32_t> ops;
      while (!failed_ && IsPunct("!")) {
        ops.push_back(tok_.pos);
        Advance();
      }
      NodePtr n = Member(false);
      // Goes backwards because the last sign stands next to the operand and must become the
      // innermost node. Each node keeps the position of its own sign.
      for (size_t i = ops.size(); i-- > 0 && !failed_;) {
        auto m = Make(NodeKind::Not, ops[i]);
        m->kids.push_back(std::move(n));
        n = Finish(std::move(m));
      }
      return n;
    }
    if (IsPunct("-")) {
      std::vector<int32_t> ops;
      while (!failed_ && IsPunct("-")) {
        ops.push_back(tok_.pos);
        Advance();
      }
      // A minus directly before an int or double is folded into the literal. The smallest int
      // needs this: 9223372036854775808 does not fit on its own, only with its sign. A uint is not
      // folded, so `-1u` becomes a call of `-_`.
      bool fold = tok_.kind == Tok::Int || tok_.kind == Tok::Double;
      NodePtr n = Member(fold);
      // The sign nearest to the literal is already used up by the folding. `--5` becomes one `-_`
      // call around the constant -5, while `--x` becomes two calls.
      size_t wrap = fold ? ops.size() - 1 : ops.size();
      for (size_t i = wrap; i-- > 0 && !failed_;) {
        std::vector<NodePtr> args;
        args.push_back(std::move(n));
        n = Call("-_", ops[i], std::move(args));
      }
      return n;
    }
    return Member(false);
  }

  // The dotted name of a chain of plain identifiers, or "".
  static std::string QualName(const Node& n) {
    if (n.kind == NodeKind::Ident) return n.name;
    if (n.kind == NodeKind::Select && !n.test_only && !n.qual.empty()) return n.qual;
    return "";
  }

  // Applies field access, method calls and indexing to a primary from left to right, each result
  // becoming the target of the next. On failure it returns what it has built so far.
  NodePtr Member(bool negate) {
    NodePtr n = Primary(negate);
    for (;;) {
      if (failed_) return n;
      if (IsPunct(".")) {
        int32_t pos = tok_.pos;
        Advance();
        if (tok_.kind != Tok::Ident) {
          Fail(tok_.pos, "Syntax error: expected a field or method name after '.', found " + Describe(tok_));
          return n;
        }
        std::string name = tok_.text;
        bool quoted = tok_.quoted_ident;
        int32_t npos = tok_.pos;
        Advance();
        // A quoted name is always a field and never a method, so a `(` after it is left in place
        // and refused by the caller.
        if (!quoted && IsPunct("(")) {
          Advance();
          std::vector<NodePtr> args = Args(")");
          if (failed_) return n;
          n = ReceiverCall(std::move(name), npos, std::move(n), std::move(args));
          continue;
        }
        auto s = Make(NodeKind::Select, pos);
        s->name = name;
        std::string q = QualName(*n);
        // Builds the dotted name step by step: in `a.b.c` the inner node gets "a.b" and the outer
        // "a.b.c". Through an empty `qual`, one quoted field also leaves every selection after it
        // without a dotted name.
        if (!q.empty() && !quoted) s->qual = q + "." + name;
        s->kids.push_back(std::move(n));
        n = Finish(std::move(s));
        continue;
      }
      if (IsPunct("[")) {
        int32_t pos = tok_.pos;
        Advance();
        NodePtr idx = Expr();
        if (!Expect("]")) return n;
        std::vector<NodePtr> args;
        args.push_back(std::move(n));
        args.push_back(std::move(idx));
        n = Call("_[_]", pos, std::move(args));
        continue;
      }
      if (IsPunct("{")) {
        Fail(tok_.pos, "Syntax error: message construction is not supported");
      }
      return n;
    }
  }

  // Parses up to and including `close`; the opening bracket must have been consumed. An empty list
  // is fine, but a trailing comma is not, since Expr is then asked to parse the closing bracket.
  std::vector<NodePtr> Args(const char* close) {
    std::vector<NodePtr> args;
    if (IsPunct(close)) {
      Advance();
      return args;
    }
    for (;;) {
      args.push_back(Expr());
      if (failed_) return args;
      if (IsPunct(",")) {
        Advance();
        continue;
      }
      Expect(close);
      return args;
    }
  }

  // Turns a macro call into a node with the range as the first kid and the remaining arguments
  // after it in source order. `l.map(x, x > 1, x * 2)` gives the kids `l`, `x > 1`, `x * 2` and
  // the name `x`. Relies on ReceiverCall having checked the argument count, as it indexes `args`
  // without a test.
  NodePtr Comprehension(Macro m, int32_t pos, NodePtr range, std::vector<NodePtr> args) {
    size_t vars = TwoVar(m) ? 2 : 1;
    for (size_t i = 0; i < vars; ++i) {
      if (args[i]->kind != NodeKind::Ident) {
        Fail(args[i]->pos, "Syntax error: argument must be a simple name");
        return Error();
      }
    }
    auto c = Make(NodeKind::Comprehension, pos);
    c->macro = m;
    c->name = args[0]->name;
    if (vars == 2) {
      c->name2 = args[1]->name;
      if (c->name == c->name2) {
        Fail(args[1]->pos, "Syntax error: duplicate variable name '" + c->name + "'");
        return Error();
      }
    }
    c->kids.push_back(std::move(range));
    for (size_t i = vars; i < args.size(); ++i) c->kids.push_back(std::move(args[i]));
    return Finish(std::move(c));
  }

  // Both name and argument count must match for a macro. With another count, as in `x.map(a)`, the
  // call is an ordinary one, its target placed first among the kids and marked as a receiver call.
  NodePtr ReceiverCall(std::string name, int32_t pos, NodePtr target, std::vector<NodePtr> args) {
    size_t n = args.size();
    if (n == 2 && name == "all") return Comprehension(Macro::All, pos, std::move(target), std::move(args));
    if (n == 2 && name == "exists") return Comprehension(Macro::Exists, pos, std::move(target), std::move(args));
    if (n == 2 && name == "exists_one") {
      return Comprehension(Macro::ExistsOne, pos, std::move(target), std::move(args));
    }
    if (n == 2 && name == "map") return Comprehension(Macro::Map, pos, std::move(target), std::move(args));
    if (n == 3 && name == "map") return Comprehension(Macro::MapFilter, pos, std::move(target), std::move(args));
    if (n == 2 && name == "filter") return Comprehension(Macro::Filter, pos, std::move(target), std::move(args));
    if (n == 3 && name == "all") return Comprehension(Macro::All2, pos, std::move(target), std::move(args));
    if (n == 3 && name == "exists") return Comprehension(Macro::Exists2, pos, std::move(target), std::move(args));
    if (n == 3 && (name == "existsOne" || name == "exists_one")) {
      return Comprehension(Macro::ExistsOne2, pos, std::move(target), std::move(args));
    }
    if (n == 3 && name == "transformList") {
      return Comprehension(Macro::TransformList, pos, std::move(target), std::move(args));
    }
    if (n == 4 && name == "transformList") {
      return Comprehension(Macro::TransformListFilter, pos, std::move(target), std::move(args));
    }
    if (n == 3 && name == "transformMap") {
      return Comprehension(Macro::TransformMap, pos, std::move(target), std::move(args));
    }
    if (n == 4 && name == "transformMap") {
      return Comprehension(Macro::TransformMapFilter, pos, std::move(target), std::move(args));
    }
    std::vector<NodePtr> all;
    all.push_back(std::move(target));
    for (auto& a : args) all.push_back(std::move(a));
    return Call(std::move(name), pos, std::move(all), true);
  }

  NodePtr Primary(bool negate) {
    if (failed_) return Error();
    // A copy, because Advance overwrites `tok_` while the literal's text and position are still
    // needed.
    Token t = tok_;
    switch (t.kind) {
      case Tok::Int: {
        Advance();
        return IntLiteral(t, negate);
      }
      case Tok::Uint: {
        Advance();
        bool hex = t.text.size() > 2 && t.text[1] == 'x';
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good literal fail.
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(hex ? t.text.c_str() + 2 : t.text.c_str(), &end, hex ? 16 : 10);
        if (errno == ERANGE) {
          Fail(t.pos, "Syntax error: invalid uint literal");
          return Error();
        }
        auto n = Make(NodeKind::Const, t.pos);
        n->value = Value::Uint(v);
        return n;
      }
      case Tok::Double: {
        Advance();
        double d = std::strtod(t.text.c_str(), nullptr);
        auto n = Make(NodeKind::Const, t.pos);
        n->value = Value::Double(negate ? -d : d);
        return n;
      }
      case Tok::String: {
        Advance();
        auto n = Make(NodeKind::Const, t.pos);
        n->value = Value::String(std::move(t.text));
        return n;
      }
      case Tok::Bytes: {
        Advance();
        auto n = Make(NodeKind::Const, t.pos);
        n->value = Value::Bytes(std::move(t.text));
        return n;
      }
      case Tok::Ident: {
        if (t.quoted_ident) {
          Fail(t.pos, "Syntax error: quoted identifiers are only allowed as field names");
          return Error();
        }
        Advance();
        if (t.text == "true" || t.text == "false") {
          auto n = Make(NodeKind::Const, t.pos);
          n->value = Value::Bool(t.text == "true");
          return n;
        }
        if (t.text == "null") {
          auto n = Make(NodeKind::Const, t.pos);
          // The node's untouched default Value stands for null.
          return n;
        }
        if (t.text == "in" || IsReserved(t.text)) {
          Fail(t.pos, "Syntax error: reserved identifier '" + t.text + "'");
          return Error();
        }
        return IdentOrCall(t);
      }
      case Tok::Punct:
        if (t.text == ".") {
          // A leading dot names the root scope.
          Advance();
          if (tok_.kind != Tok::Ident || tok_.quoted_ident || IsReserved(tok_.text)) {
            Fail(tok_.pos, "Syntax error: expected an identifier after '.', found " + Describe(tok_));
            return Error();
          }
          Token id = tok_;
          Advance();
          return IdentOrCall(id);
        }
        if (t.text == "(") {
          Advance();
          NodePtr e = Expr();
          Expect(")");
          return e;
        }
        if (t.text == "[") {
          Advance();
          auto n = Make(NodeKind::List, t.pos);
          if (IsPunct("]")) {
            Advance();
            return n;
          }
          for (;;) {
            // A trailing comma is allowed, as in `[1, 2,]`, but not a lone one, since an element
            // is parsed before a comma is looked for. The empty list returned earlier without
            // Finish because a node without kids already has the right height.
            n->kids.push_back(Expr());
            if (failed_) return n;
            if (IsPunct(",")) {
              Advance();
              if (IsPunct("]")) {
                Advance();
                break;
              }
              continue;
            }
            if (!Expect("]")) return n;
            break;
          }
          return Finish(std::move(n));
        }
        if (t.text == "{") {
          Advance();
          auto n = Make(NodeKind::Map, t.pos);
          if (IsPunct("}")) {
            Advance();
            return n;
          }
          for (;;) {
            // Keys and values alternate among the kids: `{a: 1, b: 2}` gives `a`, `1`, `b`, `2`. A
            // key's index is therefore even and its value follows directly.
            n->kids.push_back(Expr());
            if (!Expect(":")) return n;
            n->kids.push_back(Expr());
            if (failed_) return n;
            if (IsPunct(",")) {
              Advance();
              if (IsPunct("}")) {
                Advance();
                break;
              }
              continue;
            }
            if (!Expect("}")) return n;
            break;
          }
          return Finish(std::move(n));
        }
        break;
      default:
        break;
    }
    Fail(t.pos, "Syntax error: unexpected " + Describe(t));
    return Error();
  }

  NodePtr IntLiteral(const Token& t, bool negate) {
    bool hex = t.text.size() > 2 && t.text[1] == 'x';
    errno = 0;
    unsigned long long v = std::strtoull(hex ? t.text.c_str() + 2 : t.text.c_str(), nullptr, hex ? 16 : 10);
    auto n = Make(NodeKind::Const, t.pos);
    // The negative range reaches one further than the positive one. 9223372036854775808 is
    // accepted with `negate` set and refused without it; numbers beyond 64 bits are caught by
    // ERANGE.
    if (errno == ERANGE || v > (negate ? 9223372036854775808ULL : 9223372036854775807ULL)) {
      Fail(t.pos, "Syntax error: invalid int literal");
      return n;
    }
    // Negates in unsigned arithmetic, where wrapping is defined. Negating the signed value would
    // overflow for the smallest int, whose positive counterpart does not exist.
    int64_t i = negate ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    n->value = Value::Int(i);
    return n;
  }

  // Expects `t` to be consumed already, so `tok_` shows whether a call follows.
  NodePtr IdentOrCall(const Token& t) {
    if (IsPunct("(")) {
      Advance();
      std::vector<NodePtr> args = Args(")");
      if (failed_) return Error();
      if (t.text == "has" && args.size() == 1) {
        // has() needs a field selection, so `has(x)` and `has(a[0])` are refused, and so is has()
        // inside has(). The selection is not wrapped in a new node: it is marked as a test and
        // takes the place of the call.
        if (args[0]->kind != NodeKind::Select || args[0]->test_only) {
          Fail(args[0]->pos, "Syntax error: invalid argument to has() macro");
          return Error();
        }
        args[0]->test_only = true;
        return std::move(args[0]);
      }
      return Call(t.text, t.pos, std::move(args));
    }
    auto n = Make(NodeKind::Ident, t.pos);
    n->name = t.text;
    return n;
  }

  // Binds identifiers to the comprehension variables in scope.
  void Resolve(Node& root) {
    std::vector<std::string> scope;
    ResolveNode(root, scope);
  }

  // `scope` lists the visible iteration variables from the outermost inwards, and an index in it
  // is the variable's frame slot. In `a.all(x, b.exists(y, x == y))`, x has slot 0 and y slot 1,
  // and the frame needs two slots.
  void ResolveNode(Node& n, std::vector<std::string>& scope) {
    if (failed_) return;
    // Operator chains and member chains are built by loops, so this is the first walk that goes as
    // deep as their full height. The stack is therefore measured again here.
    if (stack_.Exceeded()) {
      Fail(n.pos, kTooDeep);
      return;
    }
    if (n.kind == NodeKind::Ident) {
      // Searches from the innermost variable outwards, so an inner variable hides an outer one of
      // the same name. An identifier that is not found stays an Ident.
      for (size_t i = scope.size(); i-- > 0;) {
        if (scope[i] == n.name) {
          n.kind = NodeKind::Local;
          n.slot = static_cast<int>(i);
          return;
        }
      }
      return;
    }
    if (n.kind == NodeKind::Select && !n.qual.empty()) {
      // A dotted name whose root is an iteration variable is a field path.
      const Node* root = &n;
      while (root->kind == NodeKind::Select) root = root->kids[0].get();
      for (const auto& s : scope) {
        if (root->kind == NodeKind::Ident && s == root->name) {
          // Must happen before the kids are visited, as that turns the root into a Local. In
          // `l.all(x, x.f.g)` the name "x.f.g" would otherwise still be there to be taken for a
          // declared variable of that name.
          ClearQual(n);
          break;
        }
      }
    }
    if (n.kind == NodeKind::Comprehension) {
      // The range is resolved before the variable enters the scope: in `x.all(x, x > 0)` the first
      // `x` is the outer one.
      ResolveNode(*n.kids[0], scope);
      scope.push_back(n.name);
      // For a two-variable form this is the slot of the first variable, and the second always has
      // the next one.
      n.slot = static_cast<int>(scope.size()) - 1;
      if (TwoVar(n.macro)) scope.push_back(n.name2);
      if (static_cast<int>(scope.size()) > max_scope_) max_scope_ = static_cast<int>(scope.size());
      for (size_t i = 1; i < n.kids.size(); ++i) ResolveNode(*n.kids[i], scope);
      scope.pop_back();
      if (TwoVar(n.macro)) scope.pop_back();
      return;
    }
    for (auto& k : n.kids) ResolveNode(*k, scope);
  }

  // Clears the whole chain down to the root, because each inner selection carries a shorter dotted
  // name of its own.
  static void ClearQual(Node& n) {
    Node* p = &n;
    while (p->kind == NodeKind::Select) {
      p->qual.clear();
      p = p->kids[0].get();
    }
  }

  const Source& src_;
  const Options& opts_;
  stackguard::Limit stack_;
  Lexer lex_;
  Token tok_;
  bool failed_ = false;
  std::string error_;
  int depth_ = 0;
  int max_scope_ = 0;
};

}  // namespace

Node::~Node() {
  // Takes over the kids, then moves every removed node's kids to the same list before that node is
  // freed. Its own destructor finds nothing left, so the stack does not grow with the depth of the
  // tree.
  std::vector<std::unique_ptr<Node>> pending = std::move(kids);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    if (!n) continue;
    for (auto& k : n->kids) pending.push_back(std::move(k));
    n->kids.clear();
  }
}

std::string Source::Issue(int32_t pos, std::string_view msg) const {
  // Fills the tables once. `runes_before` gets one entry more than the text has bytes, so the end
  // of the text is a valid index, and an empty text still leaves it non-empty. For the three bytes
  // of `é=` it holds 0, 1, 1, 2.
  if (runes_before.empty()) {
    line_starts.push_back(0);
    runes_before.reserve(text.size() + 1);
    uint32_t runes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      runes_before.push_back(runes);
      // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), which is one for each
      // code point.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++runes;
      if (text[i] == '\n') line_starts.push_back(i + 1);
    }
    runes_before.push_back(runes);
  }
  // Clamps the position into the text, so that every lookup below stays within the tables; an
  // error at the end of input points just past the last character.
  size_t p = std::min(static_cast<size_t>(pos < 0 ? 0 : pos), text.size());
  // The last line starting at or before p; a newline at p ends p's line.
  auto line_it = std::upper_bound(line_starts.begin(), line_starts.end(), p) - 1;
  size_t line = static_cast<size_t>(line_it - line_starts.begin()) + 1;
  size_t line_start = *line_it;
  size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  size_t col = runes_before[p] - runes_before[line_start];

  // The quoted part of the line: whole, or kQuoteWidth code points with the
  // column in the middle.
  size_t from = line_start, to = line_end;
  if (runes_before[line_end] - runes_before[line_start] > kQuoteWidth) {
    // Where code point k of the text starts, within this line.
    auto start_of = [&](size_t k) {
      // Finds the first offset with more than k code points before it and steps back one, which
      // gives the lead byte of code point k. In `é=`, k = 1 finds offset 3 and returns 2. For the
      // end of the line nothing is found, and the result is `line_end`.
      auto it = std::lower_bound(runes_before.begin() + line_start, runes_before.begin() + line_end + 1, k + 1);
      return std::min(static_cast<size_t>(it - runes_before.begin()) - 1, line_end);
    };
    // With 1000 code points in the only line, column offset 500 gives `last` = 500 - 100 + 200 =
    // 600, so 400 to 600 is quoted. Offset 30 gives 0 to 200, and offset 950 is capped at 1000 and
    // gives 800 to 1000. `last - kQuoteWidth` cannot fall before the line, which is longer than
    // that here.
    size_t last =
        std::min<size_t>(runes_before[p] - std::min(col, kQuoteWidth / 2) + kQuoteWidth, runes_before[line_end]);
    from = start_of(last - kQuoteWidth);
    to = start_of(last);
  }
  const bool cut_front = from > line_start, cut_back = to < line_end;
  std::string out = "ERROR: <input>:" + std::to_string(line) + ":" + std::to_string(col + 1) + ": ";
  out += msg;
  out += "\n | ";
  if (cut_front) out += "...";
  // Replaces tabs and similar characters by one space, so that one code point takes one column and
  // the caret below lines up.
  for (char c : text.substr(from, to - from)) out += (c == '\t' || c == '\r' || c == '\f' || c == '\v') ? ' ' : c;
  if (cut_back) out += "...";
  out += "\n | ";
  // Counts code points, not bytes, from the start of the quoted part to the column, plus three for
  // a leading "...".
  out.append((cut_front ? 3 : 0) + runes_before[p] - runes_before[from], '.');
  out += '^';
  return out;
}

ParseResult Parse(const Source& src, const Options& opts) { return Parser(src, opts).Run(); }

}  // namespace zeltra::cel::internal
