// Printf-style formatting with the verbs and value forms the suite's messages
// are written in: %v %+v %s %q %d %x %X %o %#o %#x %f %g %e %t %T %c %U %%,
// flags (# + - space 0), width and precision (counted in characters, "*"
// taking an int argument), and %w in Errorf, which wraps its error argument.
//
// Missing or extra arguments and wrong kinds print the way the suite's
// reference texts do: "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::textfmt {

// One formatting argument. Cheap to build; it refers to the caller's data,
// so an Arg must not outlive the call it is passed to.
class Arg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Value, Error, StringList };

  Arg(std::nullptr_t) : kind_(Kind::Nil) {}
  Arg(bool v) : kind_(Kind::Bool) { b_ = v; }
  Arg(int v) : kind_(Kind::Int) { i_ = v; }
  Arg(long v) : kind_(Kind::Int) { i_ = v; }
  Arg(long long v) : kind_(Kind::Int) { i_ = v; }
  Arg(unsigned v) : kind_(Kind::Uint) { u_ = v; }
  Arg(unsigned long v) : kind_(Kind::Uint) { u_ = v; }
  Arg(unsigned long long v) : kind_(Kind::Uint) { u_ = v; }
  Arg(double v) : kind_(Kind::Float) { f_ = v; }
  Arg(float v) : kind_(Kind::Float) {
    f_ = v;
    f32_ = true;
  }
  Arg(const char* v) : kind_(Kind::String), s_(v) {}
  // Any other pointer would silently become a bool; refuse it instead
  // (u8"..." literals included: spell texts as plain literals).
  template <class T>
  Arg(const T*) = delete;
  Arg(const std::string& v) : kind_(Kind::String), s_(v) {}
  Arg(std::string_view v) : kind_(Kind::String), s_(v) {}
  Arg(const value::Value& v) : kind_(Kind::Value), v_(&v) {}
  Arg(const errors::Error& e) : kind_(Kind::Error), e_(&e) {}
  Arg(const std::vector<std::string>& l) : kind_(Kind::StringList), l_(&l) {}

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  // True when the float came from a float (printed with 32-bit shortest form).
  bool f32() const { return f32_; }
  std::string_view s() const { return s_; }
  const value::Value& v() const { return *v_; }
  const errors::Error& e() const { return *e_; }
  const std::vector<std::string>& list() const { return *l_; }

 private:
  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  std::string_view s_;
  const value::Value* v_ = nullptr;
  const errors::Error* e_ = nullptr;
  const std::vector<std::string>* l_ = nullptr;
};

std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, {Arg(args)...});
}

// Like Sprintf; every argument printed by %w (an Error) becomes a wrapped
// cause of the result, so Is/As see through it. (Format and Sprintf print
// %w like %v.) %w of anything but a non-empty Error prints "%!w(...)".
errors::Error FormatError(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return FormatError(format, {Arg(args)...});
}

// %q of a text: double-quoted, with Go escapes (\a \b \f \n \r \t \v \\ \"),
// \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable runes;
// printable Unicode is kept as is.
std::string Quote(std::string_view s);
// %+q: like Quote but every non-ASCII rune is escaped.
std::string QuoteASCII(std::string_view s);

// %v of a dynamic value: "<nil>", "true", "42", shortest float ("0.6",
// "1e+06", "2.5e-05"), text as is, lists "[a b]", maps "map[k:v]" sorted.
std::string FormatValue(const value::Value& v);

// %T of a dynamic value as the suite's decoders name types: "<nil>", "bool",
// "int", "uint64", "float64", "string", "[]interface {}",
// "map[string]interface {}".
std::string TypeName(const value::Value& v);

// Float forms of strconv: fmt is 'g', 'e', 'f' or 'G'/'E'; prec -1 means the
// shortest text that reads back to the same value; bits is 64 or 32.
std::string FormatFloat(double f, char fmt, int prec, int bits = 64);

// Number of characters (UTF-8 code points; invalid bytes count one each).
size_t RuneCount(std::string_view s);

// Whether a code point prints as itself in Quote: letters, marks, numbers,
// punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

// A text from outside (a message or name from a document, a file name) as
// a message or listing shows it: unchanged when every character prints
// (IsPrint), otherwise as Quote gives it, so that control characters,
// direction overrides and broken UTF-8 cannot drive the terminal it is
// shown on. Quoted output prints, so applying it twice changes nothing.
std::string Printable(std::string_view s);

}  // namespace zeltra::textfmt

namespace zeltra {
using textfmt::Errorf;
using textfmt::Sprintf;
}  // namespace zeltra
