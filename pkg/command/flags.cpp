/*
 * Turns command-line text into typed variables and renders the help block that describes them. A
 * definer writes the default into the target variable, wraps a pointer to it in a FlagValue and
 * hands that to Define, which records the default's text and appends a Flag to the set. Parse
 * walks the arguments and passes flags to ParseLong or ParseShort, which pick the value text and
 * store it through SetFlag and the virtual Set. The typed getters read the same variable back
 * after checking the type name. Flags must be defined before Parse runs, because a name that
 * Lookup cannot find is an error.
 */
#include "pkg/command/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <limits>

#include "pkg/duration/duration.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/csv.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::command {

// ParseLong and ParseShort return this only after their lookup has failed, so a program's own
// "help" or "h" flag takes precedence.
const errors::Error ErrHelp = errors::Error::New("help requested");

namespace {

using textfmt::Quote;

Error NumError(std::string_view fn, std::string_view text, bool range) {
  return Error::New(std::string("strconv.") + std::string(fn) + ": parsing " + Quote(text) + ": " +
                    (range ? "value out of range" : "invalid syntax"));
}

// Integer text with an optional sign and base prefix (0x, 0o, 0b, leading 0
// for octal); underscores may separate digits after a prefix.
Result<__int128> ParseInteger(std::string_view text, std::string_view fn, bool allow_sign) {
  // The original text is kept for error messages while s is consumed from the front.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return NumError(fn, text, false);
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError(fn, text, false);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII capital to lower case, so "0X1F" reads like "0x1f". A lone
    // "0" is too short to get here and stays decimal.
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x') base = 16, prefixed = true;
    else if (b == 'o') base = 8, prefixed = true;
    else if (b == 'b') base = 2, prefixed = true;
    else base = 8;
    // Only a lettered prefix is removed. For plain octal the leading 0 stays as a harmless digit:
    // "017" gives 15, while "08" fails the digit check below.
    if (prefixed) s.remove_prefix(2);
  }
  if (s.empty()) return NumError(fn, text, false);
  // 128 bits hold the whole range of both int64_t and uint64_t, so one parser serves every width
  // and the callers narrow the result. Since v is at most 2^64-1 before each step, multiplying by
  // 16 at most cannot overflow.
  __int128 v = 0;
  bool any = false, range = false;
  // Starting as '_' makes an underscore before the first digit fail just like a doubled one, so
  // "0x_1" is rejected.
  char prev = '_';
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Underscores need a base prefix or a leading 0: "0x1_0" is 16 and "0_17" is 15, but "1_000"
      // is a syntax error.
      if (!(prefixed || base == 8) || prev == '_') return NumError(fn, text, false);
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return NumError(fn, text, false);
    if (d >= base) return NumError(fn, text, false);
    // Once the value is too large the sum stops growing, but the scan goes on, so a bad character
    // further along is still reported as invalid syntax rather than as out of range.
    if (!range) {
      v = v * base + d;
      if (v > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) range = true;
    }
    any = true;
    prev = c;
  }
  // The check on prev rejects a trailing underscore such as "0x1_".
  if (!any || prev == '_') return NumError(fn, text, false);
  if (range) return NumError(fn, text, true);
  // Negating in 128 bits cannot overflow, so the lowest int64_t value, whose magnitude does not
  // fit in int64_t, still parses.
  return neg ? -v : v;
}

// Compares against the limits of T while the number is still 128 bits wide, because a cast first
// would wrap silently. For int32_t, "-2147483648" passes and "2147483648" is out of range.
template <class T>
Result<T> ParseSigned(std::string_view text) {
  auto r = ParseInteger(text, "ParseInt", true);
  if (!r.ok()) return r.error();
  if (*r < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      *r > static_cast<__int128>(std::numeric_limits<T>::max()))
    return NumError("ParseInt", text, true);
  return static_cast<T>(*r);
}

// Any sign, even "+", is a syntax error here, so the parsed number cannot be negative and only the
// upper limit needs a check.
template <class T>
Result<T> ParseUnsigned(std::string_view text) {
  auto r = ParseInteger(text, "ParseUint", false);
  if (!r.ok()) return r.error();
  if (*r > static_cast<__int128>(std::numeric_limits<T>::max())) return NumError("ParseUint", text, true);
  return static_cast<T>(*r);
}

// Leaves the conversion to strtod, but first screens out spellings that strtod accepts and flags
// must not.
Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  std::string digits;
  // strtod does not know digit separators, so underscores are dropped first: "1_000.5" is read as
  // 1000.5.
  for (char c : s) {
    if (c != '_') digits += c;
  }
  // strtod skips leading white space on its own, so " 1" has to be refused before the call.
  if (digits.empty() || std::isspace(static_cast<unsigned char>(digits[0]))) return NumError("ParseFloat", text, false);
  std::string lower = strutil::ToLower(digits);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Infinity and NaN are matched whole and in any letter case, with an optional sign.
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  // Other text containing these words is refused here, since strtod would also take forms such as
  // "nan(1)".
  if (body.find("inf") != std::string_view::npos || body.find("nan") != std::string_view::npos)
    return NumError("ParseFloat", text, false);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(digits.c_str(), &end);
  // The end pointer must reach the end of the string, which rejects trailing text such as "1.5x"
  // and input with no number at all.
  if (end != digits.c_str() + digits.size()) return NumError("ParseFloat", text, false);
  // ERANGE can also signal underflow, so only an infinite result counts as out of range: "1e400"
  // fails, while a tiny number such as "1e-400" is accepted as whatever strtod returns.
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", text, true);
  return v;
}

// Accepts exactly these twelve spellings; "yes" or "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

// Formats the fields as one CSV record without its line ending, so that the list and map values
// can put it between brackets.
std::string WriteCSV(const std::vector<std::string>& fields) {
  std::string out;
  table::AppendCSVRecord(out, fields);
  return std::string(strutil::TrimRight(out, "\r\n"));
}

// A typed value bound to a variable.
template <class T>
class Typed : public FlagValue {
 public:
  Typed(T* p, std::string type) : p_(p), type_(std::move(type)) {}
  std::string Type() const override { return type_; }
  // FlagSet::Get reads the current value through this pointer.
  T* ptr() const { return p_; }

 protected:
  // Not owned: it points at the caller's variable or at storage held by the FlagSet, and must stay
  // valid as long as this value is used.
  T* p_;
  // Tells apart flags that share a C++ type, such as "int" and "count", or "stringSlice" and
  // "stringArray".
  std::string type_;
};

class StringValue : public Typed<std::string> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    *p_ = std::string(t);
    return {};
  }
  std::string String() const override { return *p_; }
};

// Like the numeric values below, parses into a temporary first, so rejected text leaves the
// variable as it was.
class BoolValue : public Typed<bool> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    auto r = ParseBool(t);
    if (!r.ok()) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
};

template <class T>
class SignedValue : public Typed<T> {
 public:
  using Typed<T>::Typed;
  Error Set(std::string_view t) override {
    auto r = ParseSigned<T>(t);
    if (!r.ok()) return r.error();
    *this->p_ = *r;
    return {};
  }
  std::string String() const override { return std::to_string(*this->p_); }
};

template <class T>
class UnsignedValue : public Typed<T> {
 public:
  using Typed<T>::Typed;
  Error Set(std::string_view t) override {
    auto r = ParseUnsigned<T>(t);
    if (!r.ok()) return r.error();
    *this->p_ = *r;
    return {};
  }
  std::string String() const override { return std::to_string(*this->p_); }
};

class FloatValue : public Typed<double> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    auto r = ParseFloat(t);
    if (!r.ok()) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return textfmt::FormatFloat(*p_, 'g', -1); }
};

class DurationValue : public Typed<std::chrono::nanoseconds> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    auto r = duration::Parse(t);
    if (!r.ok()) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return duration::Format(*p_); }
};

// An int that can be raised step by step or set outright.
class CountValue : public Typed<int> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    // "+1" is the text CountVar registers for a bare occurrence, so "-vvv" arrives here three
    // times. Other text is an absolute number: "3" sets 3, and "+2" sets 2 rather than adding.
    if (t == "+1") {
      ++*p_;
      return {};
    }
    auto r = ParseSigned<int>(t);
    if (!r.ok()) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
};

// Serves both list types; split_ decides whether one occurrence is a CSV record or a single item.
class SliceValue : public Typed<std::vector<std::string>> {
 public:
  SliceValue(std::vector<std::string>* p, std::string type, bool split) : Typed(p, std::move(type)), split_(split) {}
  Error Set(std::string_view t) override {
    std::vector<std::string> items;
    if (split_) {
      // Empty text yields no items in split mode, so a first "--name=" clears the default list.
      // Without splitting, it adds one empty string.
      if (!t.empty()) {
        auto r = table::SplitCSVField(t);
        if (!r.ok()) return r.error();
        items = std::move(*r);
      }
    } else {
      items.emplace_back(t);
    }
    // With the default {a}, the texts "b,c" and then "d" give {b, c, d} in split mode. A CSV error
    // has already returned by now, so a failed first occurrence does not use up the replacement.
    if (!changed_) {
      *p_ = std::move(items);
      changed_ = true;
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    return {};
  }
  std::string String() const override { return "[" + WriteCSV(*p_) + "]"; }

 private:
  bool split_;
  // Belongs to the value object, so flag sets sharing this flag through AddFlag also share whether
  // the default was replaced.
  bool changed_ = false;
};

// Collects key=value pairs, building each occurrence in a separate map so that one malformed pair
// leaves the bound variable untouched.
class MapValue : public Typed<std::map<std::string, std::string>> {
 public:
  using Typed::Typed;
  Error Set(std::string_view t) override {
    std::vector<std::string> pairs;
    size_t eq = std::count(t.begin(), t.end(), '=');
    if (eq == 0) return Error::New(std::string(t) + " must be formatted as key=value");
    // With a single '=' the text is one pair and is not split, so commas belong to the value:
    // "k=a,b" maps k to "a,b". With two or more, it is split as CSV, as in "a=1,b=2".
    if (eq == 1) {
      pairs.emplace_back(strutil::Trim(t, "\""));
    } else {
      auto r = table::SplitCSVField(t);
      if (!r.ok()) return r.error();
      pairs = std::move(*r);
    }
    std::map<std::string, std::string> out;
    for (const auto& p : pairs) {
      // Cutting at the first '=' lets a value contain more of them: "k=a=b" maps k to "a=b".
      size_t at = p.find('=');
      if (at == std::string::npos) return Error::New(p + " must be formatted as key=value");
      // A key repeated within one occurrence keeps its last value.
      out[p.substr(0, at)] = p.substr(at + 1);
    }
    if (!changed_) {
      *p_ = std::move(out);
      changed_ = true;
    } else {
      // Later occurrences merge into the map and overwrite keys that are already present.
      for (auto& [k, v] : out) (*p_)[k] = v;
    }
    return {};
  }
  std::string String() const override {
    std::vector<std::string> recs;
    // std::map iterates in key order, so the text does not depend on the order in which pairs were
    // given.
    for (const auto& [k, v] : *p_) recs.push_back(k + "=" + v);
    return "[" + WriteCSV(recs) + "]";
  }

 private:
  bool changed_ = false;
};

// Decides whether Usages leaves out the "(default ...)" note. It compares the recorded text, since
// the variable itself may have changed after definition.
bool DefaultIsZero(const Flag& f) {
  const std::string t = f.value->Type();
  const std::string& d = f.def_value;
  if (t == "bool") return d == "false";
  if (t == "duration") return d == "0" || d == "0s";
  if (t == "int" || t == "int32" || t == "int64" || t == "uint" || t == "uint64" || t == "count" || t == "float64")
    return d == "0";
  if (t == "string") return d.empty();
  if (t == "stringSlice" || t == "stringArray" || t == "stringToString") return d == "[]";
  // Reached for type names not listed above, such as those of caller-supplied values.
  return d.empty() || d == "0" || d == "<nil>" || d == "false" || d == "[]";
}

// The value name shown after the flag in help: a `quoted` word of the usage
// text, else one derived from the type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  // The usage "write to `file` now" gives the name "file" and the text "write to file now". Only
  // the first pair of backquotes is handled; a single one leaves the text unchanged.
  size_t a = u.find('`');
  if (a != std::string::npos) {
    size_t b = u.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      return {name, u.substr(0, a) + name + u.substr(b + 1)};
    }
  }
  std::string name = f.value->Type();
  // An empty name makes Usages print nothing after the flag. Types not listed here, such as
  // "duration", show their own type name.
  if (name == "bool") name = "";
  else if (name == "float64") name = "float";
  else if (name == "int64") name = "int";
  else if (name == "uint64") name = "uint";
  else if (name == "stringSlice") name = "strings";
  return {name, u};
}

}  // namespace

// The set keeps the storage alive until it is destroyed, which is how long the returned pointer
// stays valid.
template <class T, class V>
T* FlagSet::Owned(std::unique_ptr<T> storage) {
  T* p = storage.get();
  // A shared_ptr<void> made from a unique_ptr<T> remembers how to delete a T, so storage of
  // different types can share one vector.
  storage_.push_back(std::shared_ptr<void>(std::move(storage)));
  return p;
}

// The common end of all definers. A shorthand already in use is dropped and the flag remains
// reachable by its long name.
void FlagSet::Define(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view shorthand,
                     std::string_view usage, std::string no_opt) {
  if (Lookup(name)) return;
  auto f = std::make_shared<Flag>();
  f->name = std::string(name);
  if (!shorthand.empty() && !ShorthandLookup(shorthand)) f->shorthand = std::string(shorthand.substr(0, 1));
  f->usage = std::string(usage);
  // Captures the default as text, so the variable must already hold it, and this must come before
  // value is moved from below.
  f->def_value = value->String();
  f->no_opt_def_value = std::move(no_opt);
  f->value = std::move(value);
  flags_.push_back(std::move(f));
}

// As in the other *Var definers, the default goes into the variable before Define is called,
// because Define reads it back through String().
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view sh, std::string def,
                        std::string_view usage) {
  *p = std::move(def);
  Define(std::make_shared<StringValue>(p, "string"), name, sh, usage);
}
void FlagSet::BoolVar(bool* p, std::string_view name, std::string_view sh, bool def, std::string_view usage) {
  *p = def;
  // The "true" lets the flag stand alone. It also means the flag does not take the next argument:
  // in "--name false", "false" becomes a positional argument.
  Define(std::make_shared<BoolValue>(p, "bool"), name, sh, usage, "true");
}
void FlagSet::IntVar(int* p, std::string_view name, std::string_view sh, int def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<SignedValue<int>>(p, "int"), name, sh, usage);
}
void FlagSet::Int32Var(int32_t* p, std::string_view name, std::string_view sh, int32_t def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<SignedValue<int32_t>>(p, "int32"), name, sh, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, std::string_view sh, int64_t def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<SignedValue<int64_t>>(p, "int64"), name, sh, usage);
}
void FlagSet::UintVar(unsigned* p, std::string_view name, std::string_view sh, unsigned def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<UnsignedValue<unsigned>>(p, "uint"), name, sh, usage);
}
void FlagSet::Uint64Var(uint64_t* p, std::string_view name, std::string_view sh, uint64_t def,
                        std::string_view usage) {
  *p = def;
  Define(std::make_shared<UnsignedValue<uint64_t>>(p, "uint64"), name, sh, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, std::string_view sh, double def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<FloatValue>(p, "float64"), name, sh, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::string_view sh,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  Define(std::make_shared<DurationValue>(p, "duration"), name, sh, usage);
}
void FlagSet::CountVar(int* p, std::string_view name, std::string_view sh, std::string_view usage) {
  *p = 0;
  // This "+1" must match the text tested in CountValue::Set and the one Usages leaves out of the
  // help.
  Define(std::make_shared<CountValue>(p, "count"), name, sh, usage, "+1");
}
void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name, std::string_view sh,
                             std::vector<std::string> def, std::string_view usage) {
  *p = std::move(def);
  Define(std::make_shared<SliceValue>(p, "stringSlice", true), name, sh, usage);
}
void FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name, std::string_view sh,
                             std::vector<std::string> def, std::string_view usage) {
  *p = std::move(def);
  Define(std::make_shared<SliceValue>(p, "stringArray", false), name, sh, usage);
}
void FlagSet::StringToStringVar(std::map<std::string, std::string>* p, std::string_view name, std::string_view sh,
                                std::map<std::string, std::string> def, std::string_view usage) {
  *p = std::move(def);
  Define(std::make_shared<MapValue>(p, "stringToString"), name, sh, usage);
}

// Expands to a whole function body, including the return. It allocates storage owned by the set,
// binds it through the matching *Var definer and returns the pointer.
#define ZELTRA_OWNED_FLAG(Method, T, ...)                                                 \
  T* p = Owned<T, void>(std::make_unique<T>());                                          \
  Method(p, __VA_ARGS__);                                                                \
  return p

std::string* FlagSet::String(std::string_view name, std::string_view sh, std::string def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(StringVar, std::string, name, sh, std::move(def), usage);
}
bool* FlagSet::Bool(std::string_view name, std::string_view sh, bool def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(BoolVar, bool, name, sh, def, usage);
}
int* FlagSet::Int(std::string_view name, std::string_view sh, int def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(IntVar, int, name, sh, def, usage);
}
int32_t* FlagSet::Int32(std::string_view name, std::string_view sh, int32_t def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(Int32Var, int32_t, name, sh, def, usage);
}
int64_t* FlagSet::Int64(std::string_view name, std::string_view sh, int64_t def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(Int64Var, int64_t, name, sh, def, usage);
}
unsigned* FlagSet::Uint(std::string_view name, std::string_view sh, unsigned def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(UintVar, unsigned, name, sh, def, usage);
}
uint64_t* FlagSet::Uint64(std::string_view name, std::string_view sh, uint64_t def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(Uint64Var, uint64_t, name, sh, def, usage);
}
double* FlagSet::Float64(std::string_view name, std::string_view sh, double def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(Float64Var, double, name, sh, def, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::string_view sh, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  ZELTRA_OWNED_FLAG(DurationVar, std::chrono::nanoseconds, name, sh, def, usage);
}
int* FlagSet::Count(std::string_view name, std::string_view sh, std::string_view usage) {
  ZELTRA_OWNED_FLAG(CountVar, int, name, sh, usage);
}
std::vector<std::string>* FlagSet::StringSlice(std::string_view name, std::string_view sh,
                                               std::vector<std::string> def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(StringSliceVar, std::vector<std::string>, name, sh, std::move(def), usage);
}
std::vector<std::string>* FlagSet::StringArray(std::string_view name, std::string_view sh,
                                               std::vector<std::string> def, std::string_view usage) {
  ZELTRA_OWNED_FLAG(StringArrayVar, std::vector<std::string>, name, sh, std::move(def), usage);
}
std::map<std::string, std::string>* FlagSet::StringToString(std::string_view name, std::string_view sh,
                                                            std::map<std::string, std::string> def,
                                                            std::string_view usage) {
  using M = std::map<std::string, std::string>;
  // The alias M is needed because the preprocessor would split the map type into two macro
  // arguments at its comma.
  ZELTRA_OWNED_FLAG(StringToStringVar, M, name, sh, std::move(def), usage);
}
#undef ZELTRA_OWNED_FLAG

// No stand-alone value is registered, so a flag defined this way needs a value on the command line
// unless its no_opt_def_value is set later.
void FlagSet::Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view sh,
                  std::string_view usage) {
  Define(std::move(value), name, sh, usage, "");
}

void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (Lookup(flag->name)) return;
  if (!flag->shorthand.empty() && ShorthandLookup(flag->shorthand)) {
    // The original belongs to another owner too, so its shorthand cannot be cleared in place. The
    // copy still points at the same FlagValue, but its changed, hidden and required marks are
    // separate from here on.
    auto copy = std::make_shared<Flag>(*flag);
    copy->shorthand.clear();
    flags_.push_back(std::move(copy));
    return;
  }
  // Here both sets hold the same Flag object, so parsing through one also marks it as changed in
  // the other.
  flags_.push_back(std::move(flag));
}

// An exact, case-sensitive match. The result points to the heap object held by flags_, so it stays
// valid when more flags are added.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(std::string_view sh) const {
  // Flags without a shorthand store an empty string, so an empty query would otherwise match the
  // first of them.
  if (sh.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == sh) return f.get();
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("no such flag -" + std::string(name));
  // The flag counts as changed only once its value has accepted the text. Unlike SetFlag, this
  // passes on the value's own error without naming the flag.
  ZELTRA_TRY(f->value->Set(value));
  f->changed = true;
  return {};
}

Error FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("no such flag -" + std::string(name));
  // Only records the mark; Parse does not check it.
  f->required = true;
  return {};
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("no such flag -" + std::string(name));
  // A hidden flag is left out of Usages and HasAvailable but still parses normally.
  f->hidden = true;
  return {};
}

template <class T>
Result<T> FlagSet::Get(std::string_view name, std::string_view type) const {
  Flag* f = Lookup(name);
  if (!f) return Error::New("flag accessed but not defined: " + std::string(name));
  // The name is compared first because the C++ type alone is not enough: "int" and "count" are
  // both Typed<int>.
  if (f->value->Type() != type)
    return Error::New("trying to get " + std::string(type) + " value of flag of type " + f->value->Type());
  // A caller's own FlagValue may report a built-in type name without being a Typed<T>, in which
  // case the cast gives null.
  auto* typed = dynamic_cast<Typed<T>*>(f->value.get());
  if (!typed) return Error::New("trying to get " + std::string(type) + " value of flag of type " + f->value->Type());
  return *typed->ptr();
}

// The type names in these getters must stay identical to those passed by the definers above.
Result<std::string> FlagSet::GetString(std::string_view n) const { return Get<std::string>(n, "string"); }
Result<bool> FlagSet::GetBool(std::string_view n) const { return Get<bool>(n, "bool"); }
Result<int> FlagSet::GetInt(std::string_view n) const { return Get<int>(n, "int"); }
Result<int32_t> FlagSet::GetInt32(std::string_view n) const { return Get<int32_t>(n, "int32"); }
Result<int64_t> FlagSet::GetInt64(std::string_view n) const { return Get<int64_t>(n, "int64"); }
Result<unsigned> FlagSet::GetUint(std::string_view n) const { return Get<unsigned>(n, "uint"); }
Result<uint64_t> FlagSet::GetUint64(std::string_view n) const { return Get<uint64_t>(n, "uint64"); }
Result<double> FlagSet::GetFloat64(std::string_view n) const { return Get<double>(n, "float64"); }
Result<std::chrono::nanoseconds> FlagSet::GetDuration(std::string_view n) const {
  return Get<std::chrono::nanoseconds>(n, "duration");
}
Result<int> FlagSet::GetCount(std::string_view n) const { return Get<int>(n, "count"); }
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view n) const {
  return Get<std::vector<std::string>>(n, "stringSlice");
}
Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view n) const {
  return Get<std::vector<std::string>>(n, "stringArray");
}
Result<std::map<std::string, std::string>> FlagSet::GetStringToString(std::string_view n) const {
  return Get<std::map<std::string, std::string>>(n, "stringToString");
}

std::vector<std::shared_ptr<Flag>> FlagSet::Sorted() const {
  // Copies the pointers, so flags_ keeps its definition order.
  auto out = flags_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasAvailable() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

std::string FlagSet::Usages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const auto& fp : Sorted()) {
    const Flag& f = *fp;
    if (f.hidden) continue;
    // Both forms put eight characters before the name, which keeps long names aligned whether or
    // not there is a shorthand.
    std::string line = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    auto [varname, usage] = UnquoteUsage(f);
    if (!varname.empty()) line += " " + varname;
    // Shows what a bare flag stands for, leaving out the usual "true" for bools and "+1" for
    // counts.
    if (!f.no_opt_def_value.empty()) {
      const std::string t = f.value->Type();
      if (t == "string") line += "[=\"" + f.no_opt_def_value + "\"]";
      else if (t == "bool") {
        if (f.no_opt_def_value != "true") line += "[=" + f.no_opt_def_value + "]";
      } else if (t == "count") {
        if (f.no_opt_def_value != "+1") line += "[=" + f.no_opt_def_value + "]";
      } else {
        line += "[=" + f.no_opt_def_value + "]";
      }
    }
    // The NUL marks where the left column ends. Padding has to wait until every line has been
    // measured, and maxlen counts this marker as well.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!DefaultIsZero(f)) {
      if (f.value->Type() == "string") line += " (default " + Quote(f.def_value) + ")";
      else line += " (default " + f.def_value + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // Left columns of 15 and 21 characters give a maxlen of 22, so they get 7 and 1 padding
    // spaces. With the two fixed spaces, both usage texts start after 24 characters.
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + line.substr(sidx + 1) + "\n";
  }
  return out;
}

// Stores a value on behalf of the parser and, on failure, names the flag in the message while
// keeping the value's error as the cause.
Error FlagSet::SetFlag(Flag& flag, std::string_view value) {
  Error err = flag.value->Set(value);
  if (err) {
    std::string name = flag.shorthand.empty() ? "--" + flag.name : "-" + flag.shorthand + ", --" + flag.name;
    return Error::WithCauses("invalid argument " + Quote(value) + " for " + Quote(name) + " flag: " + err.Message(),
                             {err});
  }
  flag.changed = true;
  return {};
}

// On entry i already points past s. Taking a separate value advances it, so Parse does not see
// that argument again.
Error FlagSet::ParseLong(const std::string& s, std::vector<std::string>& rest, size_t& i) {
  std::string name = s.substr(2);
  // Rejects forms such as "---x" and "--=x"; a bare "--" is handled by Parse.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + s);
  std::string value;
  bool has_value = false;
  // Splits at the first '=', so "--set=k=v" passes "k=v" to the flag "set". "--name=" counts as
  // having an empty value and does not take the next argument.
  size_t eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* f = Lookup(name);
  if (!f) {
    if (name == "help") return ErrHelp;
    return Error::New("unknown flag: --" + name);
  }
  if (!has_value) {
    if (!f->no_opt_def_value.empty()) {
      value = f->no_opt_def_value;
    } else if (i < rest.size()) {
      // The next argument is taken whatever it looks like, so "--n -5" passes "-5" to the flag.
      value = rest[i++];
    } else {
      return Error::New("flag needs an argument: " + s);
    }
  }
  return SetFlag(*f, value);
}

// Handles a cluster one letter at a time until a flag takes the remainder as its value. With v a
// count and n an int, "-vvn5" raises v twice and then sets n to 5.
Error FlagSet::ParseShort(const std::string& s, std::vector<std::string>& rest, size_t& i) {
  std::string shorts = s.substr(1);
  while (!shorts.empty()) {
    std::string c = shorts.substr(0, 1);
    Flag* f = ShorthandLookup(c);
    if (!f) {
      if (c == "h") return ErrHelp;
      return Error::New("unknown shorthand flag: '" + c + "' in -" + shorts);
    }
    std::string value;
    std::string next;
    // In "-n=5" the text after '=' is the value, and next stays empty, which ends the cluster.
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = shorts.substr(2);
    } else if (!f->no_opt_def_value.empty()) {
      value = f->no_opt_def_value;
      // A flag that can stand alone uses up only its own letter; the rest are read as further
      // flags.
      next = shorts.substr(1);
    } else if (shorts.size() > 1) {
      value = shorts.substr(1);
    } else if (i < rest.size()) {
      value = rest[i++];
    } else {
      return Error::New("flag needs an argument: '" + c + "' in -" + shorts);
    }
    // Values are stored as the cluster is read, so in "-vx" with x unknown, v has already taken
    // effect when the error is returned.
    ZELTRA_TRY(SetFlag(*f, value));
    shorts = next;
  }
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional results are reset. Flag values and their changed marks carry over, so
  // parsing again adds to counts and lists.
  args_.clear();
  args_len_at_dash_ = -1;
  std::vector<std::string> rest = args;
  size_t i = 0;
  while (i < rest.size()) {
    const std::string s = rest[i++];
    // An empty string and a lone "-" are positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is positional, even if it starts with a dash: {"a", "--", "-b"}
        // gives the arguments a and -b with a recorded count of 1.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.begin() + static_cast<long>(i), rest.end());
        break;
      }
      ZELTRA_TRY(ParseLong(s, rest, i));
    } else {
      ZELTRA_TRY(ParseShort(s, rest, i));
    }
  }
  return {};
}

}  // namespace zeltra::command
