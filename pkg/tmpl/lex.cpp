// The lexer: splits a template text into text runs and action tokens.
#include <algorithm>
#include <cstring>
#include <array>

#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/internal.h"

namespace zeltra::tmpl::internal {
namespace {

// Turns a template text into a stream of items, handed out one at a time through Lexer::Next.
// Scanner is a state machine: NextItem runs Step until something is queued, and each state method
// advances pos_, queues what lies between start_ and pos_ and names the next state. LexText finds
// an opening delimiter, LexInsideAction dispatches within the action until it meets the closing
// one, and control then returns to LexText. Items hold views into the text, or into error_ for a
// failure, so both must outlive them. A failure queues an Error item, then Eof, and ends the scan.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // "- " or " -"

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }

// The blank after the dash is required so that "{{-3}}" still reads as the number -3, while "{{-
// 3}}" trims the text before it.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpace(static_cast<unsigned char>(s[1]));
}
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}
size_t RightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpace(static_cast<unsigned char>(s[n - 1]))) n--;
  return s.size() - n;
}
size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) n++;
  return n;
}

ItemType Keyword(std::string_view w) {
  static const std::pair<std::string_view, ItemType> kKeys[] = {
      {".", ItemType::Dot},         {"block", ItemType::Block}, {"break", ItemType::Break},
      {"continue", ItemType::Continue}, {"define", ItemType::Define}, {"else", ItemType::Else},
      {"end", ItemType::End},       {"if", ItemType::If},       {"range", ItemType::Range},
      {"nil", ItemType::Nil},       {"template", ItemType::Template}, {"with", ItemType::With},
  };
  for (const auto& [k, t] : kKeys)
    if (k == w) return t;
  return ItemType::Error;  // not a keyword
}

class Scanner {
 public:
  Scanner(std::string_view in, bool break_ok, bool continue_ok)
      : in_(in), break_ok_(break_ok), continue_ok_(continue_ok) {}

  // Steps run only while the queue is empty, so at most one step's items wait at a time. A step
  // can queue nothing, as after a comment, which is why this loops.
  Item NextItem() {
    while (count_ == 0 && state_ != State::Done) state_ = Step(state_);
    // Reached only after Done with the queue drained; further calls keep returning Eof, so a
    // caller may read past the end.
    if (count_ == 0) return Item{ItemType::Eof, in_.size(), {}, line_};
    Item i = pending_[head_];
    head_ = (head_ + 1) % pending_.size();
    count_--;
    return i;
  }

 private:
  enum class State { Text, LeftDelim, Comment, Inside, RightDelim, Space, Quote, RawQuote,
                     Char, Number, Identifier, Field, Variable, Done };

  State Step(State s) {
    switch (s) {
      case State::Text: return LexText();
      case State::LeftDelim: return LexLeftDelim();
      case State::Comment: return LexComment();
      case State::Inside: return LexInsideAction();
      case State::RightDelim: return LexRightDelim();
      case State::Space: return LexSpace();
      case State::Quote: return LexQuote();
      case State::RawQuote: return LexRawQuote();
      case State::Char: return LexChar();
      case State::Number: return LexNumber();
      case State::Identifier: return LexIdentifier();
      case State::Field: return LexFieldOrVariable(ItemType::Field);
      case State::Variable: return LexVariable();
      case State::Done: return State::Done;
    }
    return State::Done;
  }

  char32_t Next() {
    // Width 0 at the end makes a following Backup a no-op, so Peek and Accept work there without
    // moving pos_.
    if (pos_ >= in_.size()) {
      width_ = 0;
      return kEof;
    }
    utf8::Decoded d = utf8::DecodeRune(in_.substr(pos_));
    width_ = d.width;
    pos_ += width_;
    return d.rune;
  }
  void Backup() { pos_ -= width_; }
  char32_t Peek() {
    char32_t r = Next();
    Backup();
    return r;
  }
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    // The range test comes before the cast to char, so a rune such as U+0130 cannot be cut down to
    // 0x30 and pass for '0'.
    if (r < 0x80 && r != 0 && valid.find(static_cast<char>(r)) != std::string_view::npos)
      return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Line of a byte offset; offsets are asked for in increasing order.
  int LineAt(size_t pos) {
    if (pos < line_pos_) {  // never expected; recount from the start
      line_pos_ = 0;
      line_ = 1;
    }
    const char* p = in_.data() + line_pos_;
    const char* end = in_.data() + pos;
    while (p < end) {
      const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
      if (!nl) break;
      line_++;
      p = static_cast<const char*>(nl) + 1;
    }
    line_pos_ = pos;
    return line_;
  }

  Item This(ItemType t) { return Item{t, start_, in_.substr(start_, pos_ - start_), LineAt(start_)}; }
  // A step emits at most two items, so a small ring holds them.
  void EmitItem(const Item& i) {
    // There is no check for a full ring. NextItem runs a step only when count_ is 0, so a state
    // that queued more than four items in one step would overwrite unread ones.
    pending_[(head_ + count_) % pending_.size()] = i;
    count_++;
  }
  State Emit(ItemType t) {
    EmitItem(This(t));
    start_ = pos_;
    return State::Inside;
  }
  void Ignore() { start_ = pos_; }

  // The Error item views error_, so the message must be stored before the item is built. Returning
  // Done makes this the last step, so error_ is not overwritten while that item is in use.
  State Errorf(std::string msg) {
    error_ = std::move(msg);
    EmitItem(Item{ItemType::Error, start_, error_, LineAt(start_)});
    EmitItem(Item{ItemType::Eof, in_.size(), {}, LineAt(start_)});
    return State::Done;
  }

  std::pair<bool, bool> AtRightDelim() const {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim))
      return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }

  // Decides whether a name may end here. "$x:=1" passes because ':' is listed, whereas "$x=1"
  // fails in LexFieldOrVariable with a bad character, since '=' is not.
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        break;
    }
    return in_.substr(pos_).starts_with(kRightDelim);
  }

  State LexText() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      if (x > pos_) {
        pos_ = x;
        size_t trim = 0;
        size_t delim_end = pos_ + kLeftDelim.size();
        // The marker belongs to the action but shortens the text before it. With "ab \n{{- x}}",
        // pos_ is 4 and trim is 2, so the item is "ab"; pos_ then returns to 4 and the blanks are
        // dropped.
        if (HasLeftTrimMarker(in_.substr(delim_end)))
          trim = RightTrimLength(in_.substr(start_, pos_ - start_));
        pos_ -= trim;
        Item i = This(ItemType::Text);
        pos_ += trim;
        Ignore();
        if (!i.val.empty()) EmitItem(i);
      }
      return State::LeftDelim;
    }
    pos_ = in_.size();
    if (pos_ > start_) EmitItem(This(ItemType::Text));
    start_ = pos_;
    EmitItem(This(ItemType::Eof));
    return State::Done;
  }

  State LexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trim = HasLeftTrimMarker(in_.substr(pos_));
    size_t after = trim ? kTrimMarkerLen : 0;
    // A comment is recognised only directly after the delimiter or its trim marker. No LeftDelim
    // item is emitted for it, so the parser never sees comments.
    if (in_.substr(pos_ + after).starts_with(kLeftComment)) {
      pos_ += after;
      Ignore();
      return State::Comment;
    }
    Item i = This(ItemType::LeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    EmitItem(i);
    return State::Inside;
  }

  State LexComment() {
    pos_ += kLeftComment.size();
    size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    auto [delim, trim] = AtRightDelim();
    if (!delim) return Errorf("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeftTrimLength(in_.substr(pos_));
    // Comment text is dropped without an item; its newlines still count, because LineAt later
    // scans across it.
    Ignore();
    return State::Text;
  }

  State LexRightDelim() {
    auto [delim, trim] = AtRightDelim();
    (void)delim;
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    pos_ += kRightDelim.size();
    Emit(ItemType::RightDelim);
    if (trim) {
      pos_ += LeftTrimLength(in_.substr(pos_));
      Ignore();
    }
    return State::Text;
  }

  State LexInsideAction() {
    auto [delim, trim] = AtRightDelim();
    (void)trim;
    if (delim) {
      if (paren_depth_ == 0) return State::RightDelim;
      return Errorf("unclosed left paren");
    }
    char32_t r = Next();
    if (r == kEof) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();  // keep the blank for a " -}}" check
      return State::Space;
    }
    switch (r) {
      case '=':
        return Emit(ItemType::Assign);
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        return Emit(ItemType::Declare);
      case '|':
        return Emit(ItemType::Pipe);
      case '"':
        return State::Quote;
      case '`':
        return State::RawQuote;
      case '$':
        return State::Variable;
      case '\'':
        return State::Char;
      case '(':
        paren_depth_++;
        return Emit(ItemType::LeftParen);
      case ')':
        paren_depth_--;
        return Emit(ItemType::RightParen);
      default:
        break;
    }
    if (r == '.') {
      // Splits ".5", a number, from ".name" or a lone dot by the byte after the dot. Backup
      // returns the dot to LexNumber, whereas the field state starts after it.
      if (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c < '0' || c > '9') return State::Field;
      }
      Backup();
      return State::Number;
    }
    if (r == '+' || r == '-' || IsDigit(r)) {
      Backup();
      return State::Number;
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      return State::Identifier;
    }
    if (r < 0x80 && r >= 0x20 && r < 0x7F) {
      Emit(ItemType::Char);
      return State::Inside;
    }
    return Errorf("unrecognized character in action: " + FormatRuneSharp(r));
  }

  State LexSpace() {
    int spaces = 0;
    while (pos_ < in_.size() && IsSpace(static_cast<unsigned char>(in_[pos_]))) {
      pos_++;
      spaces++;
    }
    // pos_ is past the run, so this view starts at its last blank. With three blanks before "-}}",
    // pos_ steps back one, a two-blank Space item goes out, and the third is left for
    // LexRightDelim.
    std::string_view back = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(back) && back.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      pos_--;
      if (spaces == 1) return State::Inside;  // the blank belongs to " -}}"
    }
    return Emit(ItemType::Space);
  }

  State LexIdentifier() {
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    std::string_view word = in_.substr(start_, pos_ - start_);
    if (!AtTerminator()) return Errorf("bad character " + FormatRuneSharp(r));
    ItemType k = Keyword(word);
    if (k != ItemType::Error && k != ItemType::Dot) {
      // Where a function named break or continue exists, ParseText clears the flag and the word
      // stays an ordinary identifier.
      if ((k == ItemType::Break && !break_ok_) || (k == ItemType::Continue && !continue_ok_))
        return Emit(ItemType::Identifier);
      return Emit(k);
    }
    if (word == "true" || word == "false") return Emit(ItemType::Bool);
    return Emit(ItemType::Identifier);
  }

  State LexVariable() {
    if (AtTerminator()) return Emit(ItemType::Variable);  // a lone "$"
    return LexFieldOrVariable(ItemType::Variable);
  }

  // Takes one name and no more: the next '.' is a terminator, so "$x.a.b" comes out as "$x", ".a",
  // ".b", which the parser's Operand joins again.
  State LexFieldOrVariable(ItemType t) {
    if (AtTerminator()) return Emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) return Errorf("bad character " + FormatRuneSharp(r));
    return Emit(t);
  }

  State LexChar() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        r = Next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return Errorf("unterminated character constant");
      if (r == '\'') break;
    }
    return Emit(ItemType::CharConstant);
  }

  State LexQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        r = Next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return Errorf("unterminated quoted string");
      if (r == '"') break;
    }
    return Emit(ItemType::String);
  }

  State LexRawQuote() {
    size_t x = in_.find('`', pos_);
    if (x == std::string_view::npos) return Errorf("unterminated raw quoted string");
    pos_ = x + 1;
    return Emit(ItemType::RawString);
  }

  // Accepts the shape of a number; NewNumber works out its value later. The tests on digits.size()
  // tell the bases apart: 11 characters means decimal, which may take an e exponent, and 23 means
  // hex, where e is a digit and p starts the exponent.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 10 + 1 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      // Takes the offending rune too, so that "3k" is quoted whole in the error message.
      Next();
      return false;
    }
    return true;
  }

  State LexNumber() {
    if (!ScanNumber())
      return Errorf("bad number syntax: " + textfmt::Quote(in_.substr(start_, pos_ - start_)));
    // A sign directly after a number must start an imaginary part: "1+2i" becomes Complex, "1+2"
    // is an error.
    char32_t sign = Peek();
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i')
        return Errorf("bad number syntax: " + textfmt::Quote(in_.substr(start_, pos_ - start_)));
      return Emit(ItemType::Complex);
    }
    return Emit(ItemType::Number);
  }

  std::string_view in_;
  bool break_ok_, continue_ok_;
  std::array<Item, 4> pending_;
  size_t head_ = 0, count_ = 0;
  State state_ = State::Text;
  std::string error_;  // viewed by the Error item
  size_t pos_ = 0, start_ = 0, width_ = 0;
  int paren_depth_ = 0;
  size_t line_pos_ = 0;
  int line_ = 1;
};

}  // namespace

struct Lexer::Impl {
  Scanner scanner;
};

// Only a view of text is kept, so the caller's buffer must outlive the Lexer and its items.
Lexer::Lexer(std::string_view text, bool break_ok, bool continue_ok)
    : impl_(std::make_unique<Impl>(Impl{Scanner(text, break_ok, continue_ok)})) {}
Lexer::~Lexer() = default;

Item Lexer::Next() { return impl_->scanner.NextItem(); }

std::string ItemString(const Item& item) {
  if (item.type == ItemType::Eof) return "EOF";
  if (item.type == ItemType::Error) return std::string(item.val);
  // Relies on the enum order: types after Keyword are printed in angle brackets, as in "<range>",
  // rather than quoted.
  if (item.type > ItemType::Keyword) return "<" + std::string(item.val) + ">";
  if (item.val.size() > 10) return QuotePrefix(item.val, 10) + "...";
  return textfmt::Quote(item.val);
}

}  // namespace zeltra::tmpl::internal
