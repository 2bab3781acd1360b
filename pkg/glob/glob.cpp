#include "pkg/glob/glob.h"

#include <vector>

#include "pkg/utf8/utf8.h"

namespace zeltra::glob {

namespace {

// The pattern as code points; a malformed byte stands for U+FFFD, which the
// text can then only match as a real U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.width == 0 ? 1 : d.width);
  }
  return out;
}

// One code point as a literal of the regular expression (also inside a
// class): ASCII other than letters and digits is escaped, the rest written
// as it is.
void AppendLiteral(std::string& out, char32_t r) {
  if (r < 0x80) {
    char c = static_cast<char>(r);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      if (c < 0x20 || c == 0x7f) {
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[(c >> 4) & 0xf];
        out += kHex[c & 0xf];
        return;
      }
      out += '\\';
    }
    out += c;
    return;
  }
  utf8::AppendRune(out, r);
}

class Translator {
 public:
  Translator(std::vector<char32_t> runes, char32_t sep) : r_(std::move(runes)), sep_(sep) {
    if (sep_ != 0) {
      std::string lit;
      AppendLiteral(lit, sep_);
      not_sep_ = "[^" + lit + "]";
    }
  }

  Result<std::string> Run() {
    std::string out;
    ZELTRA_TRY(Sequence(out, 0));
    return out;
  }

 private:
  // Translates up to the end of the pattern, or (inside alternatives) up
  // to the "," or "}" that ends the current alternative.
  Error Sequence(std::string& out, int depth) {
    while (i_ < r_.size()) {
      char32_t c = r_[i_];
      if (depth > 0 && (c == ',' || c == '}')) return {};
      switch (c) {
        case '*': {
          size_t run = 0;
          while (i_ < r_.size() && r_[i_] == '*') ++i_, ++run;
          // Within one segment, unless "**" spans them.
          out += sep_ == 0 || run > 1 ? "(?s:.*)" : "(?s:" + not_sep_ + "*)";
          break;
        }
        case '?':
          out += sep_ == 0 ? "(?s:.)" : "(?s:" + not_sep_ + ")";
          ++i_;
          break;
        case '\\':
          if (i_ + 1 >= r_.size()) return Error::New("trailing backslash");
          AppendLiteral(out, r_[i_ + 1]);
          i_ += 2;
          break;
        case '[': ZELTRA_TRY(Class(out)); break;
        case '{': ZELTRA_TRY(Alternatives(out, depth + 1)); break;
        default: AppendLiteral(out, c); ++i_;
      }
    }
    return {};
  }

  Error Class(std::string& out) {
    ++i_;  // "["
    std::string cls = "[";
    if (i_ < r_.size() && r_[i_] == '!') {
      cls += '^';
      ++i_;
    }
    bool empty = true;
    for (;;) {
      if (i_ >= r_.size()) return Error::New("unclosed character class");
      if (r_[i_] == ']') {
        ++i_;
        break;
      }
      char32_t lo = 0;
      ZELTRA_TRY(ClassChar(lo));
      char32_t hi = lo;
      if (i_ + 1 < r_.size() && r_[i_] == '-' && r_[i_ + 1] != ']') {
        ++i_;
        ZELTRA_TRY(ClassChar(hi));
        if (hi < lo) {
          std::string text = "invalid character range ";
          utf8::AppendRune(text, lo);
          text += '-';
          utf8::AppendRune(text, hi);
          return Error::New(std::move(text));
        }
      }
      AppendLiteral(cls, lo);
      if (hi != lo) {
        cls += '-';
        AppendLiteral(cls, hi);
      }
      empty = false;
    }
    if (empty) return Error::New("empty character class");
    // A complemented class is one character of a segment, as `?` is.
    if (sep_ != 0 && cls.size() > 1 && cls[1] == '^') AppendLiteral(cls, sep_);
    // A complemented class also matches a line feed, as every other
    // character of the text.
    out += "(?s:" + cls + "])";
    return {};
  }

  Error ClassChar(char32_t& c) {
    if (r_[i_] == '\\') {
      if (i_ + 1 >= r_.size()) return Error::New("trailing backslash");
      ++i_;
    }
    c = r_[i_++];
    return {};
  }

  Error Alternatives(std::string& out, int depth) {
    if (depth > kMaxNesting) return Error::New("alternatives nested too deeply");
    ++i_;  // "{"
    out += "(?:";
    for (bool first = true;; first = false) {
      if (!first) out += '|';
      ZELTRA_TRY(Sequence(out, depth));
      if (i_ >= r_.size()) return Error::New("unclosed alternatives");
      if (r_[i_++] == '}') break;  // else ","
    }
    out += ')';
    return {};
  }

  std::vector<char32_t> r_;
  char32_t sep_;
  std::string not_sep_;  // one character other than the separator
  size_t i_ = 0;
};

}  // namespace

Result<Glob> Glob::Compile(std::string_view pattern) { return Compile(pattern, Options{}); }

Result<Glob> Glob::Compile(std::string_view pattern, const Options& options) {
  ZELTRA_ASSIGN_OR_RETURN(std::string expr, Translator(Runes(pattern), options.separator).Run());
  ZELTRA_ASSIGN_OR_RETURN(regex::Regex re, regex::Regex::Compile(expr));
  return Glob(std::string(pattern), std::move(re));
}

}  // namespace zeltra::glob
