// The executor: walks a parsed tree over a dynamic value and writes the
// output, and the built-in functions.
//
// Values carry one bit of history the language's semantics depend on:
// whether they came out of a container (a map entry or list element, "in
// an interface") or were produced directly. A nil taken from a container is
// a nil value; a key that is not there at all is "no value". Pipelines turn
// both into plain values at each stage, as the classic engine does, which
// is why {{.x}} of a nil entry prints "<no value>" while {{print .x}}
// prints "<nil>".
#include <array>
#include <cstring>
#include <utility>

#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/internal.h"

namespace zeltra::tmpl::internal {
namespace {

using value::Kind;
using value::Value;

// A null Value alone cannot tell a missing key from a stored nil. The state does: Invalid for the
// first, Iface with a null Value for the second.
enum class VState : uint8_t { Invalid, Concrete, Iface };

// The value passed between all evaluation steps. An Invalid one is expected to hold a null Value,
// so code that looks only at v treats it as nil.
struct RV {
  Value v;
  VState st = VState::Invalid;

  static RV Of(Value v) { return RV{std::move(v), VState::Concrete}; }
  static RV InIface(Value v) { return RV{std::move(v), VState::Iface}; }
  bool valid() const { return st != VState::Invalid; }
  // False for an Invalid RV, so callers that care about both cases must also test valid().
  bool nil() const { return st != VState::Invalid && v.is_null(); }
};

// The value inside an interface; a nil interface gives no value.
RV IndirectInterface(const RV& r) {
  // Concrete and Invalid values pass through unchanged, so applying this twice does no harm.
  if (r.st != VState::Iface) return r;
  if (r.v.is_null()) return RV{};
  return RV::Of(r.v);
}

// Names used in error texts. They describe the dynamic kind of the value, whatever its state.
std::string ConcreteTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "interface {}";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "?";
}

// A value straight from a container is named by its slot, not its content: a string entry of a map
// gives "interface {}". Unwrap it first to get "string".
std::string TypeNameOf(const RV& r) {
  if (r.st == VState::Iface) return "interface {}";
  return ConcreteTypeName(r.v);
}

// Names of parameter types for the messages of ValidateType and EvalArg.
std::string PTypeName(PType t) {
  switch (t) {
    case PType::Any: return "interface {}";
    case PType::String: return "string";
    case PType::Int: return "int";
    case PType::Float: return "float64";
    case PType::Bool: return "bool";
    case PType::List: return "[]interface {}";
    case PType::Map: return "map[string]interface {}";
    case PType::Raw: return "reflect.Value";
    case PType::Untyped: return "<nil>";
  }
  return "?";
}

PType FromPublic(Type t) {
  switch (t) {
    case Type::Any: return PType::Any;
    case Type::String: return PType::String;
    case Type::Int: return PType::Int;
    case Type::Float: return PType::Float;
    case Type::Bool: return PType::Bool;
    case Type::List: return PType::List;
    case Type::Map: return PType::Map;
  }
  return PType::Any;
}

// No value counts as false, the same as nil. Emptiness of other values is left to value::Truthy.
bool Truth(const RV& r) {
  if (!r.valid()) return false;
  return value::Truthy(r.v);
}

std::string Itoa(int64_t v) { return std::to_string(v); }

// ---- built-in functions ----

using BuiltinFn = Result<RV> (*)(std::vector<RV>& args);

// Describes a callable. EvalCall uses it to check the argument count and types, so a function body
// may index its arguments without checking them again. Either builtin or user is set, except for
// "and" and "or", which EvalCall evaluates itself.
struct FuncDef {
  std::vector<PType> fixed;
  bool variadic = false;
  // Type of each argument after the fixed ones; read only when variadic is true.
  PType rest = PType::Any;
  BuiltinFn builtin = nullptr;
  // Points at the function found in the template and is not owned.
  const Function* user = nullptr;
};

Error Err(std::string msg) { return Error::New(std::move(msg)); }

Result<RV> BuiltinNot(std::vector<RV>& a) { return RV::Of(!Truth(IndirectInterface(a[0]))); }

Result<RV> BuiltinLen(std::vector<RV>& a) {
  const RV& item = a[0];
  // A nil read directly from an entry arrives as Iface and is reported here. A missing key, or a
  // nil that went through a pipeline, is Invalid and gets the message below.
  if (item.nil()) return Err("len of nil pointer");
  if (!item.valid()) return Err("reflect: call of reflect.Value.Type on zero Value");
  switch (item.v.kind()) {
    case Kind::List:
    case Kind::Map:
    case Kind::String:
      return RV::Of(static_cast<int64_t>(item.v.size()));
    default:
      return Err("len of type " + ConcreteTypeName(item.v));
  }
}

// Checks an index against an inclusive bound: x == cap passes, because a slice may end at the
// length. BuiltinIndex has to refuse that case itself.
Result<int64_t> IndexArg(const RV& index, size_t cap) {
  int64_t x;
  if (!index.valid()) return Err("cannot index slice/array with nil");
  // BuiltinIndex unwraps its indexes before calling. BuiltinSlice does not, so there an index read
  // directly from a container entry ends here.
  if (index.st == VState::Iface) return Err("cannot index slice/array with type interface {}");
  switch (index.v.kind()) {
    case Kind::Int: x = index.v.as_int(); break;
    // An unsigned value above the int64_t maximum turns negative in this cast and is then refused
    // by the x < 0 test below.
    case Kind::Uint: x = static_cast<int64_t>(index.v.as_uint()); break;
    default: return Err("cannot index slice/array with type " + TypeNameOf(index));
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Err("index out of range: " + Itoa(x));
  return x;
}

// Goes one level deeper for each index: index x 1 "a" reads element 1 of x and then its key "a".
// Without any index the item itself is returned.
Result<RV> BuiltinIndex(std::vector<RV>& a) {
  RV item = IndirectInterface(a[0]);
  if (!item.valid()) return Err("index of untyped nil");
  for (size_t i = 1; i < a.size(); i++) {
    RV index = IndirectInterface(a[i]);
    // The previous step may have left an element in the Iface state. Unwrapping it here lets the
    // kind be examined, and turns a nil element into the error below.
    item = IndirectInterface(item);
    if (!item.valid()) return Err("index of nil pointer");
    switch (item.v.kind()) {
      case Kind::List:
      case Kind::String: {
        size_t len = item.v.size();
        auto x = IndexArg(index, len);
        if (!x.ok()) return x.error();
        if (static_cast<size_t>(*x) == len) {
          return Err(item.v.is_list() ? "reflect: slice index out of range"
                                      : "reflect: string index out of range");
        }
        if (item.v.is_list()) {
          // The element is copied into the new RV before item is overwritten, so it does not
          // matter that item may have been the last holder of the list.
          item = RV::InIface(item.v.as_list()[static_cast<size_t>(*x)]);
        } else {
          // Indexing a text gives a byte as a number. The unsigned cast keeps bytes from 0x80 up
          // positive, so 0xC3 gives 195.
          item = RV::Of(static_cast<int64_t>(
              static_cast<unsigned char>(item.v.as_string_view()[static_cast<size_t>(*x)])));
        }
        break;
      }
      case Kind::Map: {
        if (!index.valid()) return Err("value is nil; should be of type string");
        if (!index.v.is_string()) {
          return Err("value has type " + TypeNameOf(index) + "; should be string");
        }
        const Value* x = item.v.find(index.v.as_string_view());
        // A missing key gives nil here whatever the missing-key setting is. That setting applies
        // to field access in EvalField.
        item = x ? RV::InIface(*x) : RV::InIface(Value());
        break;
      }
      default:
        return Err("can't index item of type " + ConcreteTypeName(item.v));
    }
  }
  return item;
}

// Takes up to three indexes: start, end and, for lists only, an upper bound that is checked but
// does not change the result.
Result<RV> BuiltinSlice(std::vector<RV>& a) {
  RV item = IndirectInterface(a[0]);
  if (!item.valid()) return Err("slice of untyped nil");
  size_t nidx = a.size() - 1;
  if (nidx > 3) return Err("too many slice indexes: " + std::to_string(nidx));
  size_t cap;
  switch (item.v.kind()) {
    case Kind::String:
      if (nidx == 3) return Err("cannot 3-index slice a string");
      cap = item.v.size();
      break;
    case Kind::List:
      cap = item.v.size();
      break;
    default:
      return Err("can't slice item of type " + ConcreteTypeName(item.v));
  }
  // Defaults for omitted indexes: start at 0 and end at the length. The third is read only if
  // given.
  int64_t idx[3] = {0, static_cast<int64_t>(item.v.size()), 0};
  for (size_t i = 0; i < nidx; i++) {
    // The bound is inclusive, so slice "abc" 3 passes and gives an empty text.
    auto x = IndexArg(a[i + 1], cap);
    if (!x.ok()) return x.error();
    idx[i] = *x;
  }
  // Both indexes can be in range and still be reversed: slice "abcd" 3 1 fails with "3 > 1".
  // Without this test hi - lo would wrap around below.
  if (idx[0] > idx[1]) return Err("invalid slice index: " + Itoa(idx[0]) + " > " + Itoa(idx[1]));
  if (nidx == 3 && idx[1] > idx[2]) {
    return Err("invalid slice index: " + Itoa(idx[1]) + " > " + Itoa(idx[2]));
  }
  auto lo = static_cast<size_t>(idx[0]), hi = static_cast<size_t>(idx[1]);
  // For slice "abcdef" 1 3 this is substr(1, 2), which gives "bc".
  if (item.v.is_string()) return RV::Of(item.v.as_string().substr(lo, hi - lo));
  const auto& l = item.v.as_list();
  // Builds a new list from copied elements; the result is not a view of the original.
  return RV::Of(value::List(l.begin() + static_cast<ptrdiff_t>(lo),
                            l.begin() + static_cast<ptrdiff_t>(hi)));
}

// The kinds that comparisons understand. Lists, maps, nil and no value all fall under Invalid, so
// Eq has to tell those apart afterwards.
enum class BKind { Invalid, Bool, Int, Uint, Float, String };

BKind BasicKind(const RV& r) {
  if (!r.valid()) return BKind::Invalid;
  switch (r.v.kind()) {
    case Kind::Bool: return BKind::Bool;
    case Kind::Int: return BKind::Int;
    case Kind::Uint: return BKind::Uint;
    case Kind::Float: return BKind::Float;
    case Kind::String: return BKind::String;
    default: return BKind::Invalid;
  }
}

const char* kBadComparisonType = "invalid type for comparison";
const char* kBadComparison = "incompatible types for comparison";
const char* kNoComparison = "missing argument for comparison";

bool IsNilValue(const RV& r) { return !r.valid() || r.v.is_null(); }

// Compares arg1 with the elements of rest starting at from, and returns true at the first match.
// Later arguments are then not examined: eq 1 1 "a" is true, while eq 1 "a" 1 fails on the text.
Result<bool> Eq(const RV& arg1_in, const std::vector<RV>& rest, size_t from) {
  RV arg1 = IndirectInterface(arg1_in);
  if (rest.size() <= from) return Err(kNoComparison);
  BKind k1 = BasicKind(arg1);
  for (size_t i = from; i < rest.size(); i++) {
    RV arg = IndirectInterface(rest[i]);
    BKind k2 = BasicKind(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BKind::Int && k2 == BKind::Uint) {
        // The sign is tested before the cast, since -1 cast to unsigned would equal
        // 18446744073709551615.
        truth = arg1.v.as_int() >= 0 && static_cast<uint64_t>(arg1.v.as_int()) == arg.v.as_uint();
      } else if (k1 == BKind::Uint && k2 == BKind::Int) {
        truth = arg.v.as_int() >= 0 && arg1.v.as_uint() == static_cast<uint64_t>(arg.v.as_int());
      } else if (arg1.valid() && arg.valid()) {
        return Err(kBadComparison);
      }
    } else {
      switch (k1) {
        case BKind::Bool: truth = arg1.v.as_bool() == arg.v.as_bool(); break;
        case BKind::Float: truth = arg1.v.as_float() == arg.v.as_float(); break;
        case BKind::Int: truth = arg1.v.as_int() == arg.v.as_int(); break;
        case BKind::String: truth = arg1.v.as_string_view() == arg.v.as_string_view(); break;
        case BKind::Uint: truth = arg1.v.as_uint() == arg.v.as_uint(); break;
        // Both sides are a list, a map, nil or no value. Nil equals nil, a list or map differs
        // from nil, and two lists or two maps cannot be compared.
        case BKind::Invalid:
          if (arg1.valid() && arg.valid() && arg1.v.kind() != arg.v.kind()) {
            return Err(textfmt::Sprintf("non-comparable types %s: %v, %s: %v", arg1.v,
                                        ConcreteTypeName(arg1.v), ConcreteTypeName(arg.v),
                                        arg.v));
          }
          if (IsNilValue(arg1) || IsNilValue(arg)) {
            truth = IsNilValue(arg1) == IsNilValue(arg);
          } else {
            return Err(textfmt::Sprintf("non-comparable type %s: %v", arg.v,
                                        ConcreteTypeName(arg.v)));
          }
          break;
      }
    }
    if (truth) return true;
  }
  return false;
}

Result<RV> BuiltinEq(std::vector<RV>& a) {
  auto r = Eq(a[0], a, 1);
  if (!r.ok()) return r.error();
  return RV::Of(*r);
}

// The function table allows exactly two arguments, so this negates a single comparison and not a
// search through several.
Result<RV> BuiltinNe(std::vector<RV>& a) {
  auto r = Eq(a[0], a, 1);
  if (!r.ok()) return r.error();
  return RV::Of(!*r);
}

// Orders two values. Unlike Eq it refuses nil and no value on either side, and checks the first
// argument before it looks at the second.
Result<bool> Lt(const RV& a1_in, const RV& a2_in) {
  RV arg1 = IndirectInterface(a1_in);
  BKind k1 = BasicKind(arg1);
  if (k1 == BKind::Invalid) return Err(kBadComparisonType);
  RV arg2 = IndirectInterface(a2_in);
  BKind k2 = BasicKind(arg2);
  if (k2 == BKind::Invalid) return Err(kBadComparisonType);
  if (k1 != k2) {
    if (k1 == BKind::Int && k2 == BKind::Uint) {
      // A negative signed number is below any unsigned one. Testing that first keeps the cast from
      // turning it into a huge number.
      return arg1.v.as_int() < 0 || static_cast<uint64_t>(arg1.v.as_int()) < arg2.v.as_uint();
    }
    if (k1 == BKind::Uint && k2 == BKind::Int) {
      return arg2.v.as_int() >= 0 && arg1.v.as_uint() < static_cast<uint64_t>(arg2.v.as_int());
    }
    return Err(kBadComparison);
  }
  switch (k1) {
    // Two booleans can be tested for equality but have no order.
    case BKind::Bool: return Err(kBadComparisonType);
    case BKind::Float: return arg1.v.as_float() < arg2.v.as_float();
    case BKind::Int: return arg1.v.as_int() < arg2.v.as_int();
    case BKind::String: return arg1.v.as_string_view() < arg2.v.as_string_view();
    case BKind::Uint: return arg1.v.as_uint() < arg2.v.as_uint();
    default: return Err(kBadComparisonType);
  }
}

// Less or equal is Lt first and Eq only if that was false. An error from Lt is returned as it is,
// so nil, lists and booleans never get as far as Eq.
Result<bool> Le(const RV& a, const RV& b) {
  auto lt = Lt(a, b);
  if (!lt.ok() || *lt) return lt;
  std::vector<RV> rest{b};
  return Eq(a, rest, 0);
}

Result<RV> BuiltinLt(std::vector<RV>& a) {
  auto r = Lt(a[0], a[1]);
  if (!r.ok()) return r.error();
  return RV::Of(*r);
}
Result<RV> BuiltinLe(std::vector<RV>& a) {
  auto r = Le(a[0], a[1]);
  if (!r.ok()) return r.error();
  return RV::Of(*r);
}
// Greater is the negation of less or equal, and BuiltinGe below is the negation of less. Errors
// are passed on before the negation.
Result<RV> BuiltinGt(std::vector<RV>& a) {
  auto r = Le(a[0], a[1]);
  if (!r.ok()) return r.error();
  return RV::Of(!*r);
}
Result<RV> BuiltinGe(std::vector<RV>& a) {
  auto r = Lt(a[0], a[1]);
  if (!r.ok()) return r.error();
  return RV::Of(!*r);
}

// Sprint: operands separated by a blank when neither side is a text.
std::string Sprint(const std::vector<std::pair<std::string, bool>>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    // The flag marks a text. For print 1 2 "a" 3 a blank is put only between 1 and 2, giving "1
    // 2a3".
    if (i > 0 && !parts[i].second && !parts[i - 1].second) out.push_back(' ');
    out += parts[i].first;
  }
  return out;
}

// Turns arguments into pairs of text and an is-text flag for Sprint, starting at from.
std::vector<std::pair<std::string, bool>> Printed(const std::vector<RV>& a, size_t from,
                                                 bool no_value_for_nil) {
  std::vector<std::pair<std::string, bool>> parts;
  parts.reserve(a.size());
  for (size_t i = from; i < a.size(); i++) {
    const Value& v = a[i].v;
    if (v.is_null() && no_value_for_nil) {
      // Flagged as a text, so Sprint puts no blank next to it.
      parts.emplace_back("<no value>", true);
    } else if (v.is_string()) {
      parts.emplace_back(v.as_string(), true);
    } else {
      parts.emplace_back(textfmt::FormatValue(v), false);
    }
  }
  return parts;
}

Result<RV> BuiltinPrint(std::vector<RV>& a) { return RV::Of(Sprint(Printed(a, 0, false))); }

// Unlike print, this puts a blank between all operands, texts included.
Result<RV> BuiltinPrintln(std::vector<RV>& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += textfmt::FormatValue(a[i].v);
  }
  out.push_back('\n');
  return RV::Of(std::move(out));
}

// textfmt takes its arguments as an initializer list; a table of
// instantiations covers calls of up to kMaxPrintfArgs arguments.
constexpr size_t kMaxPrintfArgs = 64;
using FormatFn = std::string (*)(std::string_view, const std::vector<RV>&);

// Expands one call with a fixed number of arguments. The + 1 skips a[0], which is the format
// string.
template <size_t... I>
std::string FormatN(std::string_view f, const std::vector<RV>& a) {
  return textfmt::Format(f, {textfmt::Arg(a[I + 1].v)...});
}
template <size_t... I>
std::string FormatSeq(std::string_view f, const std::vector<RV>& a, std::index_sequence<I...>) {
  return FormatN<I...>(f, a);
}
// Gives each argument count its own function with the FormatFn signature, so that a count known
// only at run time can select one from the table.
template <size_t N>
std::string FormatCount(std::string_view f, const std::vector<RV>& a) {
  return FormatSeq(f, a, std::make_index_sequence<N>{});
}
template <size_t... N>
constexpr std::array<FormatFn, sizeof...(N)> MakeFormatTable(std::index_sequence<N...>) {
  return {&FormatCount<N>...};
}
// Entry n handles n arguments. Zero is a valid count, hence kMaxPrintfArgs + 1 entries, from 0 to
// 64.
constexpr auto kFormatTable = MakeFormatTable(std::make_index_sequence<kMaxPrintfArgs + 1>{});

Result<RV> BuiltinPrintf(std::vector<RV>& a) {
  size_t n = a.size() - 1;
  // This limit keeps the table lookup below in range.
  if (n > kMaxPrintfArgs) {
    return Err("too many arguments: " + std::to_string(n) + " (at most " +
               std::to_string(kMaxPrintfArgs) + ")");
  }
  // EvalCall has already checked that a[0] exists and is a string.
  return RV::Of(kFormatTable[n](a[0].v.as_string(), a));
}

// The text of the escapers' arguments: a lone text as is, otherwise Sprint
// with nil shown as "<no value>".
std::string EvalArgs(const std::vector<RV>& a) {
  if (a.size() == 1 && a[0].v.is_string()) return a[0].v.as_string();
  return Sprint(Printed(a, 0, true));
}

// Replaces single bytes. The bytes of multi-byte UTF-8 characters are all 0x80 or above, so none
// of them can match a case, and they are copied unchanged.
Result<RV> BuiltinHTML(std::vector<RV>& a) {
  std::string s = EvalArgs(a), out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\uFFFD"; break;
      default: out.push_back(c);
    }
  }
  return RV::Of(std::move(out));
}

Result<RV> BuiltinJS(std::vector<RV>& a) {
  std::string s = EvalArgs(a), out;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes outside ASCII are decoded as a whole character. A printable one is copied with its
    // original bytes, others are written as an escape.
    if (c >= 0x80) {
      auto [r, w] = utf8::DecodeRune(std::string_view(s).substr(i));
      if (textfmt::IsPrint(r)) {
        out.append(s, i, w);
      } else {
        char buf[16];
        snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
        out += buf;
      }
      // The loop's own i++ accounts for the last byte of the character.
      i += w - 1;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < ' ') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return RV::Of(std::move(out));
}

Result<RV> BuiltinURLQuery(std::vector<RV>& a) {
  std::string s = EvalArgs(a), out;
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // A plain char may be signed; without the cast, bytes from 0x80 up would give a negative index
    // into kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte, so "a b&c" becomes "a+b%26c" and a two-byte character becomes two %
      // groups.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return RV::Of(std::move(out));
}

// `call` is settled by the executor, which knows the callee's name: data
// never holds functions, so every call is refused. This entry gives the
// signature and answers only if the executor's check is ever bypassed.
Result<RV> BuiltinCall(std::vector<RV>&) { return Err("call of nil"); }

// Created once on first use and never freed, so it stays usable while other static objects are
// destroyed at exit. The std::less<> comparator allows lookups by string_view without building a
// string.
const std::map<std::string, FuncDef, std::less<>>& Builtins() {
  static const auto* m = new std::map<std::string, FuncDef, std::less<>>{
      {"and", {{PType::Raw}, true, PType::Raw, nullptr}},
      {"or", {{PType::Raw}, true, PType::Raw, nullptr}},
      {"call", {{PType::Raw}, true, PType::Raw, BuiltinCall}},
      {"html", {{}, true, PType::Any, BuiltinHTML}},
      {"index", {{PType::Raw}, true, PType::Raw, BuiltinIndex}},
      {"slice", {{PType::Raw}, true, PType::Raw, BuiltinSlice}},
      {"js", {{}, true, PType::Any, BuiltinJS}},
      {"len", {{PType::Raw}, false, PType::Any, BuiltinLen}},
      {"not", {{PType::Raw}, false, PType::Any, BuiltinNot}},
      {"print", {{}, true, PType::Any, BuiltinPrint}},
      {"printf", {{PType::String}, true, PType::Any, BuiltinPrintf}},
      {"println", {{}, true, PType::Any, BuiltinPrintln}},
      {"urlquery", {{}, true, PType::Any, BuiltinURLQuery}},
      {"eq", {{PType::Raw}, true, PType::Raw, BuiltinEq}},
      {"ge", {{PType::Raw, PType::Raw}, false, PType::Any, BuiltinGe}},
      {"gt", {{PType::Raw, PType::Raw}, false, PType::Any, BuiltinGt}},
      {"le", {{PType::Raw, PType::Raw}, false, PType::Any, BuiltinLe}},
      {"lt", {{PType::Raw, PType::Raw}, false, PType::Any, BuiltinLt}},
      {"ne", {{PType::Raw, PType::Raw}, false, PType::Any, BuiltinNe}},
  };
  return *m;
}

// ---- the executor ----

struct ExecFailure {
  // The finished message, with its position. Errorf throws it and Run turns it into the returned
  // error.
  Error err;
};

// How a walk ended. Break and Continue travel up as return values through lists, if and with,
// until WalkRange consumes them.
enum class Flow { Normal, Break, Continue };

using Args = std::span<Node* const>;

// The state of a single execution. It refers to the template, the tree and the output without
// owning them, so they must outlive it. An error leaves by exception without restoring the
// variables or the current template, so a State must not be used again after a failure.
class State {
 public:
  State(const Template::Impl& t, const Tree* tree, std::string* out)
      : t_(t), tmpl_(tree), out_(out) {}

  void Start(const RV& dot) {
    // "$" is the first entry, so it is found unless a later variable hides it.
    vars_.emplace_back("$", dot);
    Walk(dot, tmpl_->root);
  }

 private:
  // ---- errors and guards ----

  [[noreturn]] void Errorf(const std::string& msg, const Error& cause = {}) {
    // The position comes from node_, so callers must have called At for the node to blame.
    // Evaluating an argument moves node_, which is why several callers set it again just before
    // they report.
    std::string full;
    if (!node_) {
      full = "template: " + tmpl_->name + ": " + msg;
    } else {
      const std::string& text = node_->src->text;
      // Clamped so that the view below never reaches past the end of the source text.
      size_t pos = std::min<size_t>(node_->pos, text.size());
      std::string_view before(text.data(), pos);
      size_t nl = before.rfind('\n');
      size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
      size_t line = 1;
      for (char c : before) line += c == '\n';
      full = "template: " + node_->src->parse_name + ":" + std::to_string(line) + ":" +
             std::to_string(col) + ": executing " + textfmt::Quote(tmpl_->name) + " at <" +
             node_->String() + ">: " + msg;
    }
    // With a cause given, the original error stays attached, so callers can still inspect it and
    // not only read its text.
    throw ExecFailure{cause ? Error::WithCauses(std::move(full), {cause})
                            : Error::New(std::move(full))};
  }

  void At(const Node* n) { node_ = n; }

  // Called for each node walked and each command evaluated. The count is not reset during an
  // execution, so it also bounds loops nested in loops. Exactly max_steps steps are allowed.
  void Step() {
    if (++steps_ > t_.limits.max_steps) {
      Errorf("exceeded maximum number of execution steps (" + std::to_string(t_.limits.max_steps) +
             ")");
    }
  }

  // Guards one level of C++ recursion. The destructor lowers the count on normal return and on
  // exceptions alike.
  struct Nest {
    State* s;
    explicit Nest(State* st) : s(st) {
      // Both checks come before the increment. If the constructor throws, the destructor does not
      // run, so the count must not have been raised yet.
      if (s->nest_ >= s->t_.limits.max_exec_depth) {
        s->Errorf("exceeded maximum nesting depth (" + std::to_string(s->t_.limits.max_exec_depth) +
                  ")");
      }
      // The limit counts levels; what a level costs depends on the thread.
      if (s->stack_.Exceeded()) s->Errorf(kTooDeep);
      s->nest_++;
    }
    ~Nest() { s->nest_--; }
  };

  void Write(std::string_view s) {
    // Checked before appending, so a piece that does not fit is refused whole and the output never
    // exceeds the limit.
    if (out_->size() + s.size() > t_.limits.max_output) {
      Errorf("output exceeds the limit of " + std::to_string(t_.limits.max_output) + " bytes");
    }
    out_->append(s);
  }

  // ---- variables ----

  void Push(std::string_view name, RV v) { vars_.emplace_back(name, std::move(v)); }
  // Drops everything declared since mark, which must be an earlier size of vars_.
  void Pop(size_t mark) { vars_.erase(vars_.begin() + static_cast<ptrdiff_t>(mark), vars_.end()); }
  void SetVar(std::string_view name, const RV& v) {
    // Searches from the newest entry, so an inner variable hides an outer one of the same name.
    // The value is replaced in place, and an assignment inside a block therefore outlives that
    // block.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }
  // Counts from the top of the stack: n = 1 is the variable pushed last.
  void SetTopVar(size_t n, const RV& v) { vars_[vars_.size() - n].second = v; }
  RV VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) return vars_[i].second;
    Errorf("undefined variable: " + std::string(name));
  }

  // ---- walking ----

  Flow Walk(const RV& dot, const Node* node) {
    Step();
    At(node);
    switch (node->type) {
      case NodeType::Action: {
        RV val = EvalPipeline(dot, node->pipe);
        // A pipeline that declares or assigns variables prints nothing.
        if (node->pipe->decl.empty()) PrintValue(node, val);
        return Flow::Normal;
      }
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::Comment:
        return Flow::Normal;
      case NodeType::If:
      case NodeType::With:
        return WalkIfOrWith(dot, node);
      case NodeType::List:
        for (const Node* n : node->nodes) {
          Flow f = Walk(dot, n);
          // The rest of the list is skipped, and the enclosing construct gets to see why.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range:
        return WalkRange(dot, node);
      case NodeType::Template:
        WalkTemplate(dot, node);
        return Flow::Normal;
      case NodeType::Text:
        Write(node->text);
        return Flow::Normal;
      default:
        Errorf("unknown node: " + node->String());
    }
  }

  Flow WalkIfOrWith(const RV& dot, const Node* node) {
    Nest nest(this);
    // Taken before the pipeline runs, so that variables declared in the condition are visible in
    // both branches and gone afterwards.
    size_t mark = vars_.size();
    RV val = EvalPipeline(dot, node->pipe);
    Flow f = Flow::Normal;
    if (Truth(IndirectInterface(val))) {
      // Only with changes the dot, and only in its main branch; the else branch keeps the outer
      // one.
      f = Walk(node->type == NodeType::With ? val : dot, node->list);
    } else if (node->else_list) {
      f = Walk(dot, node->else_list);
    }
    Pop(mark);
    return f;
  }

  Flow WalkRange(const RV& dot, const Node* r) {
    Nest nest(this);
    At(r);
    // Two marks are needed. mark0 lies below the loop variables and is used once at the end; mark
    // lies above them, so popping to it after each round removes just what the body declared.
    size_t mark0 = vars_.size();
    // With a declaration, the pipeline pushes the loop variables holding the whole collection. The
    // lambda below then overwrites them for each element.
    RV val = IndirectInterface(EvalPipeline(dot, r->pipe));
    size_t mark = vars_.size();
    const auto& decl = r->pipe->decl;
    auto one = [&](const RV& index, const RV& elem) {
      if (!decl.empty()) {
        // The assigning form pushed nothing, so it has to find existing variables by name. A
        // single variable receives the element; with two, the first receives the index.
        if (r->pipe->is_assign) {
          SetVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
        } else {
          // In $i, $e := range the element variable was pushed last and sits at position 1, the
          // index at position 2. A lone variable is at position 1 and gets the element.
          SetTopVar(1, elem);
        }
      }
      if (decl.size() > 1) {
        if (r->pipe->is_assign) {
          SetVar(decl[1]->ident[0], elem);
        } else {
          SetTopVar(2, index);
        }
      }
      Flow f = Walk(elem, r->list);
      // Runs after a break or continue too. Continue needs no further handling, as the callers
      // stop only on Break.
      Pop(mark);
      return f;
    };
    // Stays false for an empty list or map and for no value, which is what selects the else
    // branch. A break in the first round still counts as iterated.
    bool iterated = false;
    if (val.valid()) {
      switch (val.v.kind()) {
        case Kind::List: {
          Value list = val.v;  // keeps the elements alive while the body runs
          const auto& l = list.as_list();
          for (size_t i = 0; i < l.size(); i++) {
            iterated = true;
            if (one(RV::Of(static_cast<int64_t>(i)), RV::InIface(l[i])) == Flow::Break) break;
          }
          break;
        }
        case Kind::Map: {
          // Held for the same reason as the list above.
          Value map = val.v;
          for (const auto& [k, v] : map.as_map()) {
            iterated = true;
            if (one(RV::Of(k), RV::InIface(v)) == Flow::Break) break;
          }
          break;
        }
        default:
          Errorf("range can't iterate over " + textfmt::FormatValue(val.v));
      }
    }
    Flow f = Flow::Normal;
    // A break or continue in the else branch belongs to an enclosing loop, so its flow is
    // returned. One from the loop body has already been consumed.
    if (!iterated && r->else_list) f = Walk(dot, r->else_list);
    Pop(mark0);
    return f;
  }

  void WalkTemplate(const RV& dot, const Node* t) {
    At(t);
    auto it = t_.trees.find(t->text);
    if (it == t_.trees.end()) Errorf("template " + textfmt::Quote(t->text) + " not defined");
    // Limits templates that invoke each other or themselves, separately from the nesting count
    // that Nest keeps.
    if (depth_ >= t_.limits.max_template_depth) {
      Errorf("exceeded maximum template depth (" + std::to_string(t_.limits.max_template_depth) +
             ")");
    }
    Nest nest(this);
    // Must come before the swap below, because the argument may use the caller's variables.
    RV newdot = EvalPipeline(dot, t->pipe);
    std::vector<std::pair<std::string_view, RV>> saved;
    // The invoked template starts with an empty stack and sees only its own "$". The caller's
    // variables are set aside and swapped back at the end.
    saved.swap(vars_);
    const Tree* saved_tmpl = tmpl_;
    // Errors raised inside name the invoked template, since Errorf reads its name from here.
    tmpl_ = it->second;
    depth_++;
    vars_.emplace_back("$", newdot);
    Walk(newdot, tmpl_->root);
    depth_--;
    tmpl_ = saved_tmpl;
    vars_.swap(saved);
  }

  // ---- evaluation ----

  RV EvalPipeline(const RV& dot, const Node* pipe) {
    // A template invocation without an argument has no pipeline and passes no value as the dot.
    if (!pipe) return RV{};
    Nest nest(this);
    At(pipe);
    RV value;
    bool have = false;
    for (const Node* cmd : pipe->nodes) {
      // The result of the previous command becomes the last argument of this one. It goes into
      // next first, because the command reads value through the pointer while it runs.
      RV next = EvalCommand(dot, cmd, have ? &value : nullptr);
      value = std::move(next);
      have = true;
      // A value inside an interface is taken out at each stage.
      if (value.st == VState::Iface) value.st = value.v.is_null() ? VState::Invalid : VState::Concrete;
    }
    // Variables are set only after the whole pipeline has run, so $x := $x reads the outer $x.
    for (const Node* var : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(var->ident[0], value);
      } else {
        Push(var->ident[0], value);
      }
    }
    return value;
  }

  // args[0] is the word itself, so more than one entry, or a piped value, means that something was
  // given to a word that takes no arguments.
  void NotAFunction(Args args, const RV* final) {
    if (args.size() > 1 || final) {
      Errorf("can't give argument to non-function " + args[0]->String());
    }
  }

  RV EvalCommand(const RV& dot, const Node* cmd, const RV* final) {
    Step();
    const Node* first = cmd->nodes[0];
    Args args(cmd->nodes.data(), cmd->nodes.size());
    // The kinds handled here may take arguments or start a nested evaluation. What is left for the
    // second switch is dot and the literals, which NotAFunction refuses to combine with arguments.
    switch (first->type) {
      case NodeType::Field:
        return EvalFieldNode(dot, first, args, final);
      case NodeType::Chain:
        return EvalChainNode(dot, first, args, final);
      case NodeType::Identifier:
        return EvalFunction(dot, first, cmd, args, final);
      case NodeType::Pipe:
        NotAFunction(args, final);
        return EvalPipeline(dot, first);
      case NodeType::Variable:
        return EvalVariableNode(dot, first, args, final);
      default:
        break;
    }
    At(first);
    NotAFunction(args, final);
    switch (first->type) {
      case NodeType::Bool:
        return RV::Of(first->truth);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        Errorf("nil is not a command");
      case NodeType::Number:
        return IdealConstant(first);
      case NodeType::String:
        return RV::Of(first->str);
      default:
        Errorf("can't evaluate command " + textfmt::Quote(first->String()));
    }
  }

  // Picks the type of an untyped number from how it is written: 1000 is an int, while 1.0 and 1e3
  // are floats.
  RV IdealConstant(const Node* c) {
    At(c);
    std::string_view text = c->text;
    // In 0x1e3 the e is a digit and not an exponent, so hexadecimal numbers without a p stay
    // integers.
    bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                   text.find_first_of("pP") == std::string_view::npos;
    // A character constant such as 'e' or '.' contains one of the searched characters, but is
    // still an integer.
    bool rune_int = !text.empty() && text[0] == '\'';
    if (c->is_float && !hex_int && !rune_int &&
        text.find_first_of(".eEpP") != std::string_view::npos) {
      return RV::Of(c->float_val);
    }
    if (c->is_int) return RV::Of(c->int_val);
    // Reached when the number fits only an unsigned 64-bit integer. Literals have type int, so it
    // is refused.
    if (c->is_uint) Errorf(std::string(text) + " overflows int");
    return RV{};
  }

  RV EvalFieldNode(const RV& dot, const Node* field, Args args, const RV* final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  RV EvalChainNode(const RV& dot, const Node* chain, Args args, const RV* final) {
    At(chain);
    if (chain->pipe->type == NodeType::Nil) {
      Errorf("indirection through explicit nil in " + chain->String());
    }
    // Untyped accepts any result, including no value; how that is treated is left to the field
    // lookup.
    RV pipe = EvalArg(dot, PType::Untyped, chain->pipe);
    return EvalFieldChain(dot, pipe, chain, chain->ident, 0, args, final);
  }

  RV EvalVariableNode(const RV& dot, const Node* var, Args args, const RV* final) {
    At(var);
    RV value = VarValue(var->ident[0]);
    if (var->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    // ident[0] is the variable's name, so the fields start at 1.
    return EvalFieldChain(dot, value, var, var->ident, 1, args, final);
  }

  // Follows the names from left to right. Arguments belong to the last name only: for .a.b.c with
  // an argument, a and b are read without one and c receives it. At least one name must remain at
  // from.
  RV EvalFieldChain(const RV& dot, RV receiver, const Node* node,
                    const PoolVec<std::string_view>& ident, size_t from, Args args,
                    const RV* final) {
    size_t n = ident.size();
    for (size_t i = from; i + 1 < n; i++) {
      receiver = EvalField(dot, ident[i], node, {}, nullptr, receiver);
    }
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  RV EvalField(const RV&, std::string_view name, const Node*, Args args, const RV* final,
               const RV& receiver) {
    // No value carries on through the chain, so .a.b.c with a missing a gives no value, unless
    // missing keys are errors.
    if (!receiver.valid()) {
      if (t_.missing == MissingKey::Error) {
        Errorf("nil data; no entry for key " + textfmt::Quote(name));
      }
      return RV{};
    }
    std::string typ = TypeNameOf(receiver);
    // A stored nil is stricter than a missing key: reading a field of it fails in every
    // missing-key mode.
    if (receiver.v.is_null()) Errorf("nil pointer evaluating " + typ + "." + std::string(name));
    bool has_args = args.size() > 1 || final;
    if (receiver.v.is_map()) {
      if (has_args) Errorf(std::string(name) + " is not a method but has arguments");
      // Tagged as coming from a container even when it is not nil, so that later checks can tell
      // it from a computed value.
      if (const Value* x = receiver.v.find(name)) return RV::InIface(*x);
      switch (t_.missing) {
        case MissingKey::Invalid:
          return RV{};
        case MissingKey::Zero:
          return RV::InIface(Value());
        case MissingKey::Error:
          Errorf("map has no entry for key " + textfmt::Quote(name));
      }
    }
    Errorf("can't evaluate field " + std::string(name) + " in type " + typ);
  }

  // Built-ins are looked up in their static table; a caller's function is
  // described once per execution.
  const FuncDef* FindFunction(std::string_view name, bool* builtin) {
    // The caller's functions come first and can replace a built-in. One named "and" is then called
    // like any other function, with all its arguments evaluated.
    if (const Function* fp = t_.FindFunc(name)) {
      *builtin = false;
      auto cached = user_defs_.find(name);
      if (cached != user_defs_.end()) return &cached->second;
      const Function& f = *fp;
      FuncDef def;
      for (Type p : f.params()) def.fixed.push_back(FromPublic(p));
      def.variadic = f.variadic();
      def.rest = FromPublic(f.rest());
      def.user = &f;
      // Entries of a std::map do not move when others are added, so the returned pointer stays
      // valid for the rest of the execution. The key is a view of the name, whose text must live
      // as long.
      return &user_defs_.emplace(name, std::move(def)).first->second;
    }
    const auto& b = Builtins();
    if (auto it = b.find(name); it != b.end()) {
      *builtin = true;
      return &it->second;
    }
    return nullptr;
  }

  RV EvalFunction(const RV& dot, const Node* ident, const Node* cmd, Args args, const RV* final) {
    At(ident);
    std::string_view name = ident->text;
    bool builtin = false;
    const FuncDef* def = FindFunction(name, &builtin);
    if (!def) Errorf(textfmt::Quote(name) + " is not a defined function");
    return EvalCall(dot, *def, builtin, cmd, name, args, final);
  }

  // Checks the argument count, evaluates and converts the arguments, runs the function and charges
  // its result. A piped value counts as the last argument.
  RV EvalCall(const RV& dot, const FuncDef& def, bool builtin, const Node* node,
              std::string_view name, Args args, const RV* final) {
    // Drops the function's own name. A function used as a bare argument arrives with no args at
    // all, hence the test.
    if (!args.empty()) args = args.subspan(1);
    size_t num_in = args.size() + (final ? 1 : 0);
    size_t num_fixed = args.size();
    if (def.variadic) {
      num_fixed = def.fixed.size();
      if (num_in < num_fixed) {
        Errorf("wrong number of args for " + std::string(name) + ": want at least " +
               std::to_string(def.fixed.size()) + " got " + std::to_string(args.size()));
      }
    } else if (num_in != def.fixed.size()) {
      Errorf("wrong number of args for " + std::string(name) + ": want " + std::to_string(def.fixed.size()) +
             " got " + std::to_string(num_in));
    }

    // and/or evaluate their arguments only as far as needed.
    if (builtin && (name == "and" || name == "or")) {
      bool is_or = name == "or";
      RV v;
      for (const Node* arg : args) {
        v = EvalArg(dot, PType::Raw, arg);
        // and stops at the first false value, or at the first true one, and that value is returned
        // rather than a boolean: and 1 0 2 gives 0 and never evaluates 2. If none decides, the
        // last value is returned.
        if (Truth(IndirectInterface(v)) == is_or) return v;
      }
      if (final) v = ValidateType(*final, PType::Raw);
      return v;
    }

    std::vector<RV> argv(num_in);
    size_t i = 0;
    // The second bound matters when the piped value fills a fixed parameter: in "%d" | printf
    // there is one fixed parameter but nothing in args.
    for (; i < num_fixed && i < args.size(); i++) argv[i] = EvalArg(dot, def.fixed[i], args[i]);
    if (def.variadic) {
      for (; i < args.size(); i++) argv[i] = EvalArg(dot, def.rest, args[i]);
    }
    if (final) {
      PType t;
      if (def.variadic) {
        // The piped value has index num_in - 1. With "%d" | printf that is 0, so it is checked as
        // the fixed string; with 5 | printf "%d" it is 1 and takes the rest type.
        t = num_in - 1 < num_fixed ? def.fixed[num_in - 1] : def.rest;
      } else {
        // The counts matched above and include the piped value, so there is at least one fixed
        // parameter.
        t = def.fixed.back();
      }
      argv[i] = ValidateType(*final, t);
    }

    if (builtin && name == "call") {
      std::string callee = args.empty() ? std::string() : args[0]->String();
      RV fn = IndirectInterface(argv[0]);
      At(node);
      if (!fn.valid()) Errorf("error calling call: call of nil");
      Errorf("error calling call: non-function " + callee + " of type " + TypeNameOf(fn));
    }

    auto call = [&]() -> Result<RV> {
      if (def.builtin) return def.builtin(argv);
      if (!def.user || !def.user->callable()) return Err("call of nil");
      // The caller's functions receive plain values, so nil and no value look the same to them.
      std::vector<Value> plain;
      plain.reserve(argv.size());
      for (auto& a : argv) plain.push_back(std::move(a.v));
      auto r = def.user->callable()(std::span<const Value>(plain));
      if (!r.ok()) return r.error();
      Value v = std::move(r).value();
      // A null result is marked as a stored nil, so it is handled like a nil entry and not like a
      // concrete value.
      return v.is_null() ? RV::InIface(std::move(v)) : RV::Of(std::move(v));
    };
    Result<RV> result = call();
    if (!result.ok()) {
      // Evaluating the arguments has moved node_; the error should point at the call.
      At(node);
      Error err = result.error();
      Errorf("error calling " + std::string(name) + ": " + err.Message(), err);
    }
    ChargeMemory(node, name, result->v);
    // Texts built from texts (print $s $s in a loop) could double without
    // printing anything; hold them to the output limit as well.
    if (result->v.is_string() && result->v.as_string_view().size() > t_.limits.max_output) {
      At(node);
      Errorf("error calling " + std::string(name) + ": result of " +
             std::to_string(result->v.as_string_view().size()) + " bytes exceeds the limit of " +
             std::to_string(t_.limits.max_output) + " bytes");
    }
    return std::move(result).value();
  }

  // Values returned by functions are counted against the memory limit:
  // texts that double with every call, or many variables each holding a
  // large text, would otherwise grow without bound.
  void ChargeMemory(const Node* node, std::string_view name, const Value& v) {
    // Counts one level only: a list is charged for its slots and not for what its elements hold.
    size_t bytes = 0;
    switch (v.kind()) {
      case Kind::String:
        bytes = v.as_string_view().size();
        break;
      case Kind::List:
        bytes = v.as_list().size() * sizeof(Value);
        break;
      case Kind::Map:
        bytes = v.as_map().size() * (sizeof(Value) + 64);
        break;
      default:
        return;
    }
    size_t limit = t_.limits.max_exec_memory;
    // Compares with what is left instead of adding, so the sum cannot overflow. With a limit of
    // 100 and 90 used, 20 bytes exceed the remaining 10. The std::min keeps the subtraction from
    // going below zero.
    if (bytes > limit - std::min(memory_, limit)) {
      At(node);
      Errorf("error calling " + std::string(name) + ": memory exceeds the limit of " + std::to_string(limit) +
             " bytes");
    }
    // Nothing is ever given back, so this is the total of all results and not the amount in use.
    memory_ += bytes;
  }

  static bool CanBeNil(PType t) {
    return t == PType::Any || t == PType::Raw || t == PType::List || t == PType::Map;
  }

  // What a parameter receives for nil or a missing value: a nil for Any, an empty list or map for
  // those types, and no value for Raw.
  static RV Zero(PType t) {
    switch (t) {
      case PType::Any: return RV::InIface(Value());
      case PType::List: return RV::Of(Value::MakeList());
      case PType::Map: return RV::Of(Value::MakeMap());
      default: return RV{};
    }
  }

  // Kinds must match exactly. An int is not accepted for a float parameter, nor an unsigned number
  // for an int one.
  static bool Matches(const Value& v, PType t) {
    switch (t) {
      case PType::String: return v.is_string();
      case PType::Int: return v.is_int();
      case PType::Float: return v.is_float();
      case PType::Bool: return v.is_bool();
      case PType::List: return v.is_list();
      case PType::Map: return v.is_map();
      default: return true;
    }
  }

  // Fits a computed value to a parameter type. No value is replaced or refused first, the untyped
  // kinds accept the rest as it is, and the others must match in kind.
  RV ValidateType(const RV& value, PType typ) {
    if (!value.valid()) {
      if (typ == PType::Untyped) return RV{};
      if (CanBeNil(typ)) return Zero(typ);
      Errorf("invalid value; expected " + PTypeName(typ));
    }
    switch (typ) {
      case PType::Untyped:
      case PType::Raw:
      case PType::Any:
        // The Iface state is kept, because functions with Raw parameters look at it.
        return value;
      default:
        break;
    }
    // A stored nil is refused even for a list or map, whereas no value became an empty one above.
    if (value.nil()) {
      Errorf("wrong type for value; expected " + PTypeName(typ) + "; got " + TypeNameOf(value));
    }
    if (!Matches(value.v, typ)) {
      Errorf("wrong type for value; expected " + PTypeName(typ) + "; got " +
             ConcreteTypeName(value.v));
    }
    return RV::Of(value.v);
  }

  // Evaluates one argument for a parameter of type typ. Nodes whose value is known only at run
  // time are evaluated and then validated; literals are matched against typ directly in the second
  // switch.
  RV EvalArg(const RV& dot, PType typ, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Dot:
        return ValidateType(dot, typ);
      case NodeType::Nil:
        if (CanBeNil(typ)) return Zero(typ);
        Errorf("cannot assign nil to " + PTypeName(typ));
      case NodeType::Field: {
        // A list holding just the field itself means no arguments, since EvalField looks for more
        // than one entry. Nothing on this path writes through the pointer.
        Node* const one[1] = {const_cast<Node*>(n)};
        return ValidateType(EvalFieldNode(dot, n, Args(one, 1), nullptr), typ);
      }
      case NodeType::Variable:
        return ValidateType(EvalVariableNode(dot, n, {}, nullptr), typ);
      case NodeType::Pipe:
        return ValidateType(EvalPipeline(dot, n), typ);
      case NodeType::Identifier:
        // The node stands in for the command as well, so errors from the call point at it.
        return ValidateType(EvalFunction(dot, n, n, {}, nullptr), typ);
      case NodeType::Chain:
        return ValidateType(EvalChainNode(dot, n, {}, nullptr), typ);
      default:
        break;
    }
    switch (typ) {
      case PType::Bool:
        if (n->type == NodeType::Bool) return RV::Of(n->truth);
        Errorf("expected bool; found " + n->String());
      case PType::Float:
        // Depends on the flags set by the parser, so a literal such as 1 is accepted here if it is
        // marked as a float too.
        if (n->type == NodeType::Number && n->is_float) return RV::Of(n->float_val);
        Errorf("expected float; found " + n->String());
      case PType::Int:
        if (n->type == NodeType::Number && n->is_int) return RV::Of(n->int_val);
        Errorf("expected integer; found " + n->String());
      case PType::Any:
      case PType::Raw:
        return EvalEmptyInterface(dot, n);
      case PType::String:
        if (n->type == NodeType::String) return RV::Of(n->str);
        Errorf("expected string; found " + n->String());
      // Parameters of type list and map end here, as there is no literal for either.
      default:
        Errorf("can't handle " + n->String() + " for arg of type " + PTypeName(typ));
    }
  }

  // Evaluates a node where any type is accepted. EvalArg has already dealt with nil, fields,
  // variables and pipelines, so from there only literals arrive.
  RV EvalEmptyInterface(const RV& dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Bool:
        return RV::Of(n->truth);
      case NodeType::Dot:
        return dot;
      case NodeType::Field:
        return EvalFieldNode(dot, n, {}, nullptr);
      case NodeType::Identifier:
        return EvalFunction(dot, n, n, {}, nullptr);
      case NodeType::Nil:
        Errorf("evalEmptyInterface: nil (can't happen)");
      case NodeType::Number:
        return IdealConstant(n);
      case NodeType::String:
        return RV::Of(n->str);
      case NodeType::Variable:
        return EvalVariableNode(dot, n, {}, nullptr);
      case NodeType::Pipe:
        return EvalPipeline(dot, n);
      default:
        Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
    }
  }

  void PrintValue(const Node* n, const RV& v) {
    At(n);
    // The pipeline has turned nil into no value by now, so both print the same.
    if (!v.valid()) {
      Write("<no value>");
    } else if (v.v.is_string()) {
      Write(v.v.as_string_view());
    } else {
      Write(textfmt::FormatValue(v.v));
    }
  }

  const Template::Impl& t_;
  const Tree* tmpl_;
  std::string* out_;
  // Variables of the current template, innermost last. Names are views, so the text they point to
  // must outlive the execution.
  std::vector<std::pair<std::string_view, RV>> vars_;
  // The node last passed to At; null until the walk starts.
  const Node* node_ = nullptr;
  // Template invocations currently open.
  int depth_ = 0;
  int nest_ = 0;
  uint64_t steps_ = 0;
  // Bytes charged so far by ChargeMemory.
  size_t memory_ = 0;
  stackguard::Limit stack_;
  // Descriptions of the caller's functions, filled by FindFunction on first use.
  std::map<std::string_view, FuncDef, std::less<>> user_defs_;
};

}  // namespace

bool IsBuiltin(std::string_view name) { return Builtins().count(name) > 0; }

// Executes tree and returns the complete output or an error. Output written before a failure is
// discarded.
Result<std::string> Run(const Template::Impl& t, const Tree* tree, const value::Value& data) {
  std::string out;
  try {
    State s(t, tree, &out);
    // Null data is passed as no value, so a field of it follows the missing-key setting and does
    // not fail as a nil entry would.
    s.Start(data.is_null() ? RV{} : RV::Of(data));
  } catch (ExecFailure& f) {
    return f.err;
  } catch (const std::bad_alloc&) {
    return Error::New("template: " + tree->name + ": out of memory");
  }
  return out;
}

}  // namespace zeltra::tmpl::internal
