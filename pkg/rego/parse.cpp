// Lexer and recursive-descent parser for Rego v1 modules and queries.
#include <cmath>
#include <cstdlib>
#include <set>

#include "pkg/rego/internal.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::rego::internal {
namespace {

// Keywords have no kind of their own. They arrive as Ident and the parser tells them apart by
// text, so a word such as `default` can still stand after a dot in a path, and `contains` can
// still name a call.
enum class Tok { Ident, String, Number, Punct, End };

struct Token {
  Tok type = Tok::End;
  std::string text;  // identifier, decoded string, number text or punctuation
  int line = 1;
  // Set when at least one newline was skipped before this token. There is no newline token: the
  // parser reads this flag to separate rules and literals, and to stop an operator or suffix from
  // binding to a term on the line above.
  bool nl_before = false;
};

// Thrown by both the lexer and the parser. It does not derive from std::exception, so ParseModule
// and ParseQuery have to catch it by its own type; the handler in Prepare would not see it.
struct ParseFail {
  int line;
  std::string msg;
};

const std::set<std::string>& Keywords() {
  static const std::set<std::string> k = {"package", "import", "default", "not", "with", "as", "some",
                                          "every", "in", "if", "contains", "else", "true", "false", "null"};
  return k;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // The End token is kept as the last element. Parser depends on that: its token list is never
  // empty, and reading at the last position yields End instead of running off the vector.
  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      bool end = t.type == Tok::End;
      out.push_back(std::move(t));
      if (end) break;
    }
    return out;
  }

 private:
  // Skips blanks and `#` comments, then reads one token at i_. A comment stops before its newline,
  // so the loop still sees that newline, counts the line and sets nl_before.
  Token Next() {
    bool nl = false;
    for (;;) {
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '\n') {
        nl = true;
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
    Token t;
    t.line = line_;
    t.nl_before = nl;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i_;
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
      t.type = Tok::Ident;
      t.text = std::string(s_.substr(i_, j - i_));
      i_ = j;
      return t;
    }
    // A number may start with a dot, so `.5` is one token. A dot with no digit after it is left
    // alone: `1.x` gives `1`, `.` and `x`. Signs are not part of the token; Unary deals with a
    // leading minus.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      size_t j = i_;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
      if (j < s_.size() && s_[j] == '.' && j + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j + 1]))) {
        ++j;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
      }
      if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
        // The exponent is scanned with a separate index and taken only if a digit follows. `1e5`
        // is one number, while `1e` gives the number `1` and then the identifier `e`.
        size_t k = j + 1;
        if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
        if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
          while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
          j = k;
        }
      }
      t.type = Tok::Number;
      t.text = std::string(s_.substr(i_, j - i_));
      i_ = j;
      return t;
    }
    if (c == '"') return String(t);
    if (c == '`') {
      size_t j = s_.find('`', i_ + 1);
      if (j == std::string_view::npos) throw ParseFail{line_, "non-terminated raw string"};
      t.type = Tok::String;
      t.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
      // A raw string may span lines, and its newlines bypass the skipping loop above, so they are
      // counted here to keep later line numbers right. The token itself keeps the line where it
      // opened.
      for (char x : t.text)
        if (x == '\n') ++line_;
      i_ = j + 1;
      return t;
    }
    // Two-character operators are tried before single characters; otherwise `:=` would split into
    // `:` and `=`. A lone `!` is in neither list and ends as an illegal token.
    static const char* two[] = {":=", "==", "!=", "<=", ">="};
    for (const char* op : two) {
      if (s_.substr(i_, 2) == op) {
        t.type = Tok::Punct;
        t.text = op;
        i_ += 2;
        return t;
      }
    }
    if (std::string_view("=<>+-*/%&|[]{}().,;:").find(c) != std::string_view::npos) {
      t.type = Tok::Punct;
      t.text = std::string(1, c);
      ++i_;
      return t;
    }
    throw ParseFail{line_, std::string("illegal token: '") + c + "'"};
  }

  // Reads exactly four hex digits at `at` without moving i_, so the caller does the advancing. The
  // result is at most 0xFFFF, and input that ends early fails before any digit is read.
  uint32_t Hex4(size_t at) {
    if (at + 4 > s_.size()) throw ParseFail{line_, "illegal escape sequence in string"};
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char h = s_[k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else throw ParseFail{line_, "illegal escape sequence in string"};
    }
    return v;
  }

  // Takes the token by value because Next has already filled in its line and nl_before. Scanning
  // uses the local j, and i_ moves past the closing quote only on success. A newline inside the
  // quotes is an error, so line_ needs no update here.
  Token String(Token t) {
    t.type = Tok::String;
    size_t j = i_ + 1;
    std::string out;
    for (;;) {
      if (j >= s_.size() || s_[j] == '\n') throw ParseFail{line_, "non-terminated string"};
      char c = s_[j];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        ++j;
        continue;
      }
      if (j + 1 >= s_.size()) throw ParseFail{line_, "non-terminated string"};
      char e = s_[j + 1];
      j += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = Hex4(j);
          j += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && j + 6 <= s_.size() && s_[j] == '\\' && s_[j + 1] == 'u') {
            uint32_t lo = Hex4(j + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              // For D83D followed by DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              j += 6;
            }
          }
          utf8::AppendRune(out, cp);
          break;
        }
        default:
          throw ParseFail{line_, "illegal escape sequence in string"};
      }
    }
    t.text = std::move(out);
    i_ = j + 1;
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

TermP MakeTerm(TK k, int line) {
  auto t = std::make_shared<Term>();
  t->kind = k;
  t->line = line;
  return t;
}

// While parsing, `ground` is set only here. An array of constants such as `[1, 2]` is built
// through MakeTerm and does not get the flag at this stage.
TermP Scalar(Value v, int line) {
  auto t = MakeTerm(TK::Scalar, line);
  t->value = std::move(v);
  t->ground = true;
  return t;
}

// Operators and written calls share one shape: `a + b` becomes a Call named `plus` with both
// operands in `items`, left one first.
TermP CallOf(std::string name, std::vector<TermP> args, int line) {
  auto t = MakeTerm(TK::Call, line);
  t->name = std::move(name);
  t->items = std::move(args);
  return t;
}

class Parser {
 public:
  // The whole source is lexed before any parsing, so an illegal token near the end is reported
  // ahead of a syntax error near the start. Both can throw ParseFail, which is why callers
  // construct the Parser inside their try block.
  Parser(std::string_view src, const Options& opts) : opts_(opts), stack_(opts.max_stack_bytes, kStackReserve) {
    toks_ = Lexer(src).All();
  }

  ParsedModule Module(const std::string& file) {
    ParsedModule m;
    m.file = file;
    if (!IsIdent("package")) Fail("unexpected " + Describe(Cur()) + ": expected package");
    m.package_line = Cur().line;
    Advance();
    m.package = DottedPath();
    if (m.package.empty()) Fail("package expected");
    // Imports are accepted only here, before the first rule. Once the rule loop has begun, another
    // `import` or `package` is refused.
    while (IsIdent("import")) {
      Import imp;
      imp.line = Cur().line;
      Advance();
      imp.path = DottedPath();
      if (imp.path.empty()) Fail("unexpected " + Describe(Cur()) + ": expected import path");
      if (IsIdent("as")) {
        Advance();
        if (Cur().type != Tok::Ident || Keywords().count(Cur().text)) Fail("unexpected " + Describe(Cur()) + ": expected var");
        imp.alias = Cur().text;
        Advance();
      }
      m.imports.push_back(std::move(imp));
    }
    while (Cur().type != Tok::End) {
      if (IsIdent("import") || IsIdent("package")) Fail("unexpected " + Cur().text + " keyword");
      m.rules.push_back(Rule());
      // Two rules on one line need a `;` between them. Without this check `a := 1 b := 2` would
      // quietly parse as two rules.
      if (Cur().type != Tok::End && !Cur().nl_before && !IsPunct(";")) Fail("unexpected " + Describe(Cur()) + ": expected new line");
      while (IsPunct(";")) Advance();
    }
    return m;
  }

  // Unlike BodyUntil, this runs to the end of the input instead of to a closer. When `texts` is
  // given, it gets one entry per literal, so texts[i] belongs to b[i].
  Body Query(std::vector<std::string>* texts, std::string_view src) {
    Body b;
    while (IsPunct(";")) Advance();
    if (Cur().type == Tok::End) Fail("empty query");
    while (Cur().type != Tok::End) {
      // Literal moves pos_ past what it reads, so the start has to be remembered to know which
      // tokens make up the text.
      size_t start = pos_;
      b.push_back(Literal());
      if (texts) texts->push_back(SourceText(src, start));
      if (Cur().type != Tok::End && !Cur().nl_before && !IsPunct(";"))
        Fail("unexpected " + Describe(Cur()) + ": expected \\n or ;");
      while (IsPunct(";")) Advance();
    }
    return b;
  }

  int line() const { return toks_[pos_].line; }

 private:
  // The query text of tokens [start, pos_): rebuilt from the token texts
  // is lossy for strings, so take the source slice between the lines.
  std::string SourceText(std::string_view src, size_t start) {
    (void)src;
    std::string out;
    for (size_t k = start; k < pos_; ++k) {
      const Token& t = toks_[k];
      // Spacing comes from the token kinds and not from the source: `x:=data.a[0]` is rendered as
      // `x := data.a[0]`, and comments disappear.
      if (k > start && NeedsSpace(toks_[k - 1], t)) out += ' ';
      if (t.type == Tok::String) {
        out += '"';
        for (char c : t.text) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      } else {
        out += t.text;
      }
    }
    return out;
  }
  // Tells whether a space goes between neighbours a and b. Dots and opening brackets hug both
  // sides; closing brackets and commas hug only what precedes them, so `f(a,b)` becomes `f(a, b)`.
  static bool NeedsSpace(const Token& a, const Token& b) {
    if (a.type == Tok::Punct && (a.text == "." || a.text == "[" || a.text == "(")) return false;
    if (b.type == Tok::Punct && (b.text == "." || b.text == "[" || b.text == "]" || b.text == "(" ||
                                 b.text == ")" || b.text == ",")) return false;
    return true;
  }

  [[noreturn]] void Fail(const std::string& msg) { throw ParseFail{Cur().line, msg}; }

  const Token& Cur() const { return toks_[pos_]; }
  // Clamped to the final End token, so looking ahead near the end of the input is valid.
  const Token& Peek(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  // Does nothing on End. Loops that advance until a closer must therefore check for End or fail on
  // it by themselves, or they would spin.
  void Advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool IsCallNext() const { return Peek().type == Tok::Punct && Peek().text == "(" && !Peek().nl_before; }
  bool IsPunct(const char* p) const { return Cur().type == Tok::Punct && Cur().text == p; }
  bool IsIdent(const char* w) const { return Cur().type == Tok::Ident && Cur().text == w; }
  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::End:
        return "eof token";
      case Tok::Ident:
        return Keywords().count(t.text) ? t.text + " keyword" : "ident token";
      case Tok::String:
        return "string token";
      case Tok::Number:
        return "number token";
      case Tok::Punct:
        return t.text + " token";
    }
    return "token";
  }
  void Expect(const char* p) {
    if (!IsPunct(p)) Fail("unexpected " + Describe(Cur()) + ": expected " + p);
    Advance();
  }

  // Scope guard held by the functions that recurse. One pair of parentheses costs two levels, one
  // in Expression and one in Primary: the query `1` reaches depth 3 and `(1)` depth 5, so a limit
  // of 250 allows 123 nested pairs around a number.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& owner) : p(owner) {
      if (++p.depth_ > p.opts_.max_depth)
        p.Fail("nesting exceeds the limit of " + std::to_string(p.opts_.max_depth));
      // A limit of nesting cannot know the thread's stack: measure it too.
      if (p.stack_.Exceeded()) p.Fail("nesting exceeds the stack available");
    }
    ~Depth() { --p.depth_; }
  };

  // Returns an empty vector if the current token is not an identifier, leaving each caller to word
  // its own error. A dot on a new line does not continue the path.
  std::vector<std::string> DottedPath() {
    std::vector<std::string> out;
    if (Cur().type != Tok::Ident) return out;
    out.push_back(Cur().text);
    Advance();
    while (IsPunct(".") && !Cur().nl_before) {
      Advance();
      if (Cur().type != Tok::Ident) Fail("unexpected " + Describe(Cur()) + ": expected ident");
      // Every part is a level of the rule tree, which is walked recursively.
      if (static_cast<int>(out.size()) >= opts_.max_depth)
        Fail("path exceeds the limit of " + std::to_string(opts_.max_depth) + " parts");
      out.push_back(Cur().text);
      Advance();
    }
    return out;
  }

  // Reads the head in a fixed order: `default`, name, arguments, `[key]`, `contains`, value, then
  // the body and any `else` branches. Each part is optional except the name, and the checks
  // between them reject combinations that make no rule.
  ParsedRule Rule() {
    ParsedRule r;
    r.clause.line = Cur().line;
    if (IsIdent("default")) {
      r.is_default = true;
      Advance();
    }
    if (Cur().type != Tok::Ident || Keywords().count(Cur().text))
      Fail("unexpected " + Describe(Cur()) + ": expected rule head");
    r.name = Cur().text;
    Advance();
    if (IsPunct(".") && !Cur().nl_before) Fail("rule names with several parts are not supported");
    if (IsPunct("(") && !Cur().nl_before) {
      Advance();
      r.has_args = true;
      while (!IsPunct(")")) {
        r.clause.args.push_back(Expression(false));
        // A comma just before the closing parenthesis is accepted, so `f(a,)` has one argument.
        // `f(,)` fails because Expression finds no term.
        if (IsPunct(",")) Advance();
        else if (!IsPunct(")")) Fail("unexpected " + Describe(Cur()) + ": expected , or )");
      }
      Advance();
    }
    if (IsPunct("[") && !Cur().nl_before) {
      Advance();
      r.clause.key = Expression(false);
      Expect("]");
    }
    if (IsIdent("contains")) {
      if (r.has_args || r.clause.key) Fail("unexpected contains keyword");
      Advance();
      r.contains = true;
      r.clause.key = Relation(false);
    }
    if (IsPunct(":=") || IsPunct("=")) {
      Advance();
      r.clause.value = Expression(false);
    }
    bool body = false;
    if (IsIdent("if")) {
      Advance();
      RuleBody(r.clause.body);
      body = true;
    } else if (IsPunct("{") && !Cur().nl_before) {
      Fail("`if` keyword is required before rule body");
    }
    if (r.is_default) {
      if (body || !r.clause.value) Fail("default rules must have a value and no body");
      return r;
    }
    // A bare name says nothing, but `p contains x` and `p[x]` are complete without a value or
    // body.
    if (!body && !r.clause.value && !r.contains && !r.clause.key) Fail("rule must have a value or a body");
    // Branches are collected in source order in one flat list on the first clause, not nested in
    // each other. A branch may have a value, a body or both.
    while (IsIdent("else")) {
      if (r.contains || r.clause.key) Fail("else keyword cannot be used on multi-value rules");
      Clause e;
      e.line = Cur().line;
      Advance();
      if (IsPunct(":=") || IsPunct("=")) {
        Advance();
        e.value = Expression(false);
      }
      if (IsIdent("if")) {
        Advance();
        RuleBody(e.body);
      } else if (IsPunct("{") && !Cur().nl_before) {
        Fail("`if` keyword is required before rule body");
      } else if (!e.value) {
        Fail("else keyword requires a value or a body");
      }
      r.clause.elses.push_back(std::move(e));
    }
    return r;
  }

  void RuleBody(Body& body) {
    // A brace right after `if` opens a body, never a set or object: `p if {x}` has the single
    // literal `x`. Without a brace exactly one literal is read.
    if (IsPunct("{")) {
      Advance();
      body = BodyUntil("}");
      Advance();
    } else {
      body.push_back(Literal());
    }
  }

  // Stops with the closer as the current token, and every caller must Advance past it. The closer
  // is `]` for array comprehensions and `}` elsewhere. An empty body is an error, even one holding
  // only semicolons.
  Body BodyUntil(const char* closer) {
    Depth d(*this);
    Body b;
    for (;;) {
      while (IsPunct(";")) Advance();
      if (IsPunct(closer)) break;
      if (Cur().type == Tok::End) Fail(std::string("unexpected eof token: expected ") + closer);
      b.push_back(Literal());
      if (!IsPunct(";") && !IsPunct(closer) && !Cur().nl_before)
        Fail("unexpected " + Describe(Cur()) + ": expected \\n or ; or " + closer);
    }
    if (b.empty()) Fail(std::string("found empty body"));
    return b;
  }

  Expr Literal() {
    Depth d(*this);
    Expr e;
    e.line = Cur().line;
    if (IsIdent("some")) {
      Advance();
      std::vector<TermP> terms;
      // Relation is used and not Expression, because Expression would take `x in xs` as a
      // membership test and swallow the `in` this branch looks for.
      terms.push_back(Relation(false));
      if (IsPunct(",")) {
        Advance();
        terms.push_back(Relation(false));
        while (IsPunct(",")) {
          Advance();
          terms.push_back(Relation(false));
        }
      }
      if (IsIdent("in")) {
        if (terms.size() > 2) Fail("unexpected in keyword");
        Advance();
        e.kind = EK::SomeIn;
        // With two terms the first goes to `a` and the second to `b`: `some i, x in xs` gives a =
        // i, b = x, c = xs. With one term `a` stays null.
        if (terms.size() == 2) e.a = terms[0];
        e.b = terms.back();
        e.c = Relation(false);
        return e;
      }
      for (auto& t : terms) {
        if (t->kind != TK::Var) Fail("unexpected term in some declaration: expected var");
      }
      e.kind = EK::SomeDecl;
      e.decl = std::move(terms);
      return e;
    }
    if (IsIdent("every")) {
      Advance();
      // The first term is taken as the value until a comma shows it was the key. In `every x in xs
      // { ... }` the key therefore stays null.
      TermP k, v = Relation(false);
      if (IsPunct(",")) {
        Advance();
        k = v;
        v = Relation(false);
      }
      if (!IsIdent("in")) Fail("unexpected " + Describe(Cur()) + ": expected in keyword");
      Advance();
      e.kind = EK::Every;
      e.a = k;
      e.b = v;
      e.c = Relation(false);
      if (!IsPunct("{")) Fail("unexpected " + Describe(Cur()) + ": expected {");
      Advance();
      e.body = std::make_shared<Body>(BodyUntil("}"));
      Advance();
      return e;
    }
    if (IsIdent("not")) {
      Advance();
      if (IsIdent("not") || IsIdent("some") || IsIdent("every")) Fail("unexpected " + Cur().text + " keyword");
      e.kind = EK::Not;
      // The recursion reads one full literal, so what is negated may itself be an assignment or a
      // `k, v in xs` test. The check above keeps `not`, `some` and `every` from being nested
      // directly.
      e.inner = std::make_shared<Expr>(Literal());
      return e;
    }
    TermP t = Expression(false);
    if (IsPunct(",") && !Cur().nl_before) {
      // `key, value in collection`
      int ln = Cur().line;
      Advance();
      TermP v = Relation(false);
      if (!IsIdent("in")) Fail("unexpected " + Describe(Cur()) + ": expected in keyword");
      Advance();
      // `k, v in xs` becomes a call with three arguments, whereas Expression turns `v in xs` into
      // the two-argument form. The `internal.` prefix also keeps both out of the public
      // BuiltinNames list.
      t = CallOf("internal.member_3", {t, v, Relation(false)}, ln);
    }
    if (IsPunct(":=") || IsPunct("=")) {
      e.kind = IsPunct(":=") ? EK::Assign : EK::Unify;
      Advance();
      e.a = t;
      e.b = Expression(false);
    } else {
      e.kind = EK::Term;
      e.a = t;
    }
    if (IsIdent("with")) Fail("with keyword is not supported");
    return e;
  }

  // Operator levels, lowest first: in; == != < <= > >=; |; &; + -; * / %.
  TermP Expression(bool no_bar) {
    Depth d(*this);
    TermP l = Relation(no_bar);
    // As at the lower levels, the loop makes operators group to the left. An operator must stand
    // on the line where its left operand ends, but its right operand may begin on the next line.
    while (IsIdent("in") && !Cur().nl_before) {
      int ln = Cur().line;
      Advance();
      TermP r = Relation(no_bar);
      l = CallOf("internal.member_2", {l, r}, ln);
    }
    return l;
  }

  // Comparisons chain to the left, so `1 < 2 < 3` becomes lt(lt(1, 2), 3). Callers that treat `in`
  // as their own separator start here, one level below Expression.
  TermP Relation(bool no_bar) {
    TermP l = Or(no_bar);
    static const std::map<std::string, std::string> ops = {{"==", "equal"}, {"!=", "neq"}, {"<", "lt"},
                                                           {"<=", "lte"},  {">", "gt"},    {">=", "gte"}};
    while (Cur().type == Tok::Punct && !Cur().nl_before && ops.count(Cur().text)) {
      int ln = Cur().line;
      std::string op = ops.at(Cur().text);
      Advance();
      l = CallOf(op, {l, Or(no_bar)}, ln);
    }
    return l;
  }

  // With no_bar set, a `|` is left for the caller, which needs it to recognise a comprehension: in
  // `[x | ...]` it ends the head. Brackets and parentheses start afresh, so `[(a | b) | ...]`
  // still has a union as its head.
  TermP Or(bool no_bar) {
    TermP l = And();
    while (!no_bar && IsPunct("|") && !Cur().nl_before) {
      int ln = Cur().line;
      Advance();
      l = CallOf("or", {l, And()}, ln);
    }
    return l;
  }

  TermP And() {
    TermP l = Arith();
    while (IsPunct("&") && !Cur().nl_before) {
      int ln = Cur().line;
      Advance();
      l = CallOf("and", {l, Arith()}, ln);
    }
    return l;
  }

  // Factor is called for each operand, so `1 + 2 * 3` becomes plus(1, mul(2, 3)), and the loop
  // makes `10 - 4 - 3` minus(minus(10, 4), 3), which is 3.
  TermP Arith() {
    TermP l = Factor();
    while ((IsPunct("+") || IsPunct("-")) && !Cur().nl_before) {
      int ln = Cur().line;
      std::string op = IsPunct("+") ? "plus" : "minus";
      Advance();
      l = CallOf(op, {l, Factor()}, ln);
    }
    return l;
  }

  TermP Factor() {
    TermP l = Unary();
    while ((IsPunct("*") || IsPunct("/") || IsPunct("%")) && !Cur().nl_before) {
      int ln = Cur().line;
      std::string op = IsPunct("*") ? "mul" : (IsPunct("/") ? "div" : "rem");
      Advance();
      l = CallOf(op, {l, Unary()}, ln);
    }
    return l;
  }

  TermP Unary() {
    // A minus belongs to a number only where an operand is expected. `a -1` never gets here with
    // the minus, since Arith has already taken it as subtraction, while `1 - -2` does. A minus
    // before anything but a number fails in Primary.
    if (IsPunct("-") && Peek().type == Tok::Number && !Peek().nl_before) {
      Advance();
      TermP t = Number(true);
      return Suffixes(t);
    }
    return Suffixes(Primary());
  }

  TermP Number(bool negative) {
    const std::string& text = Cur().text;
    int ln = Cur().line;
    bool is_int = text.find_first_of(".eE") == std::string::npos;
    TermP t;
    if (is_int) {
      // strtoll reports overflow through errno but does not clear it on success, so a stale value
      // would make a good integer look out of range.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      // The digits are converted without their sign, so v is never negative and -v cannot
      // overflow. 9223372036854775807 stays an integer; 9223372036854775808 leaves t null and
      // becomes a float below, with or without a minus.
      if (errno == 0) t = Scalar(Value::Int(negative ? -v : v), ln);
    }
    if (!t) {
      double f = std::strtod(text.c_str(), nullptr);
      // Overflow such as `1e999` yields infinity and is refused. A value too small to represent
      // rounds towards zero and passes.
      if (!std::isfinite(f)) Fail("number out of range: " + text);
      t = Scalar(Value::Float(negative ? -f : f), ln);
    }
    Advance();
    return t;
  }

  TermP Primary() {
    Depth d(*this);
    // This reference stays on the starting token while pos_ moves, and is valid because the token
    // list does not change after construction.
    const Token& t = Cur();
    int ln = t.line;
    switch (t.type) {
      case Tok::Number:
        return Number(false);
      case Tok::String: {
        TermP s = Scalar(Value::String(t.text), ln);
        Advance();
        return s;
      }
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") {
          TermP s = Scalar(Value::Bool(t.text == "true"), ln);
          Advance();
          return s;
        }
        if (t.text == "null") {
          Advance();
          return Scalar(Value(), ln);
        }
        // `contains` names a built-in as well as the partial-set keyword.
        bool call_name = t.text == "contains" && IsCallNext();
        if (Keywords().count(t.text) && !call_name) Fail("unexpected " + t.text + " keyword");
        auto v = MakeTerm(TK::Var, ln);
        v->name = t.text;
        v->wildcard = t.text == "_";
        Advance();
        // A call: the name is a dotted path of identifiers.
        std::vector<std::string> dotted{v->name};
        // Dots are first read as part of a call name. If no parenthesis follows, the position is
        // rewound and only the first name is returned, so `a.b(x)` is a Call named `a.b`, while
        // `a.b` becomes a reference in Suffixes.
        size_t save = pos_;
        while (IsPunct(".") && !Cur().nl_before && Peek().type == Tok::Ident) {
          Advance();
          dotted.push_back(Cur().text);
          Advance();
        }
        if (IsPunct("(") && !Cur().nl_before) {
          Advance();
          std::string name;
          for (size_t k = 0; k < dotted.size(); ++k) name += (k ? "." : "") + dotted[k];
          std::vector<TermP> args;
          while (!IsPunct(")")) {
            args.push_back(Expression(false));
            if (IsPunct(",")) Advance();
            else if (!IsPunct(")")) Fail("unexpected " + Describe(Cur()) + ": expected , or )");
          }
          Advance();
          // `{}` is taken by the empty object, so `set()` is how an empty set is written.
          if (name == "set" && args.empty()) {
            auto s = MakeTerm(TK::Set, ln);
            return s;
          }
          return CallOf(name, std::move(args), ln);
        }
        pos_ = save;
        return v;
      }
      case Tok::Punct:
        break;
      case Tok::End:
        Fail("unexpected eof token");
    }
    if (IsPunct("(")) {
      Advance();
      TermP e = Expression(false);
      Expect(")");
      return e;
    }
    if (IsPunct("[")) {
      Advance();
      auto a = MakeTerm(TK::Array, ln);
      if (IsPunct("]")) {
        Advance();
        return a;
      }
      // The first term decides what the bracket is: a `|` after it means a comprehension, anything
      // else a plain array. Later elements are read with the bar allowed, since no comprehension
      // can start after a comma.
      TermP first = Expression(true);
      if (IsPunct("|")) {
        Advance();
        auto c = MakeTerm(TK::ArrayCompr, ln);
        c->items.push_back(first);
        c->body = std::make_shared<Body>(BodyUntil("]"));
        Advance();
        return c;
      }
      a->items.push_back(first);
      while (IsPunct(",")) {
        Advance();
        // Accepts a trailing comma, as in `[1, 2,]`.
        if (IsPunct("]")) break;
        a->items.push_back(Expression(false));
      }
      Expect("]");
      return a;
    }
    if (IsPunct("{")) {
      Advance();
      if (IsPunct("}")) {
        Advance();
        return MakeTerm(TK::Object, ln);
      }
      TermP first = Expression(true);
      if (IsPunct(":")) {
        Advance();
        // The first value also stops at a bar, so `{"a": x | y}` is a comprehension with body `y`.
        // To get a union there, the value has to be put in parentheses.
        TermP val = Expression(true);
        if (IsPunct("|")) {
          Advance();
          auto c = MakeTerm(TK::ObjectCompr, ln);
          c->items = {first, val};
          c->body = std::make_shared<Body>(BodyUntil("}"));
          Advance();
          return c;
        }
        auto o = MakeTerm(TK::Object, ln);
        // Keys and values alternate in one list: `{"a": 1, "b": 2}` has the items "a", 1, "b", 2.
        // Keys sit at even positions, and duplicate keys are kept as written.
        o->items = {first, val};
        while (IsPunct(",")) {
          Advance();
          if (IsPunct("}")) break;
          o->items.push_back(Expression(false));
          Expect(":");
          o->items.push_back(Expression(false));
        }
        Expect("}");
        return o;
      }
      if (IsPunct("|")) {
        Advance();
        auto c = MakeTerm(TK::SetCompr, ln);
        c->items.push_back(first);
        c->body = std::make_shared<Body>(BodyUntil("}"));
        Advance();
        return c;
      }
      auto s = MakeTerm(TK::Set, ln);
      s->items.push_back(first);
      while (IsPunct(",")) {
        Advance();
        if (IsPunct("}")) break;
        s->items.push_back(Expression(false));
      }
      Expect("}");
      return s;
    }
    Fail("unexpected " + Describe(t));
  }

  // Reference suffixes: .name and [term], on the same line.
  TermP Suffixes(TermP head) {
    // A term without suffixes is returned as it is, not wrapped in a Ref. A `[` on a new line
    // starts another literal and does not index the term above.
    if (!(IsPunct(".") || IsPunct("[")) || Cur().nl_before) return head;
    auto ref = MakeTerm(TK::Ref, head->line);
    ref->items.push_back(head);
    while ((IsPunct(".") || IsPunct("[")) && !Cur().nl_before) {
      // Held for one suffix at a time, so a long chain like `a.b.c.d` adds no depth, but an index
      // inside an index does.
      Depth d(*this);
      if (IsPunct(".")) {
        Advance();
        if (Cur().type != Tok::Ident) Fail("unexpected " + Describe(Cur()) + ": expected ident");
        // The name is stored as a string scalar, which gives `x.a` and `x["a"]` the same form.
        ref->items.push_back(Scalar(Value::String(Cur().text), Cur().line));
        Advance();
      } else {
        Advance();
        ref->items.push_back(Expression(false));
        Expect("]");
      }
    }
    return ref;
  }

  const Options& opts_;
  stackguard::Limit stack_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Frees the tree with an explicit list instead of recursion. Operator loops build left-deep chains
// that the nesting limit does not bound: `1+1+1+...` in a 4 MiB source is about two million calls
// deep, and nested destructors would exhaust the stack.
Term::~Term() {
  std::vector<TermP> pending = std::move(items);
  while (!pending.empty()) {
    TermP t = std::move(pending.back());
    pending.pop_back();
    // A count of one means this list holds the last reference, so the children can be moved out
    // and t then dies with no items left. A term still shared elsewhere keeps its children.
    if (t && t.use_count() == 1) {
      for (auto& c : t->items) pending.push_back(std::move(c));
      t->items.clear();
    }
  }
}

Result<ParsedModule> ParseModule(const std::string& file, std::string_view source, const Options& opts) {
  // Checked before lexing, so an oversized source costs no token memory. A source of exactly the
  // limit is accepted.
  if (source.size() > opts.max_source_size)
    return Error::New("1 error occurred: " + file + ":1: rego_parse_error: module is larger than " +
                      std::to_string(opts.max_source_size) + " bytes");
  try {
    Parser p(source, opts);
    return p.Module(file);
  } catch (const ParseFail& f) {
    return Error::New("1 error occurred: " + file + ":" + std::to_string(f.line) + ": rego_parse_error: " + f.msg);
  }
}

// `texts` may be null when the caller does not need the expression texts. On failure it can
// already hold entries for the literals parsed before the error.
Result<Body> ParseQuery(std::string_view source, const Options& opts, std::vector<std::string>* texts) {
  if (source.size() > opts.max_source_size)
    return Error::New("1 error occurred: 1: rego_parse_error: query is larger than " +
                      std::to_string(opts.max_source_size) + " bytes");
  try {
    Parser p(source, opts);
    return p.Query(texts, source);
  } catch (const ParseFail& f) {
    return Error::New("1 error occurred: " + std::to_string(f.line) + ": rego_parse_error: " + f.msg);
  }
}

}  // namespace zeltra::rego::internal
