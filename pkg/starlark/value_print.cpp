// Value model: repr and str of values, float formatting.
#include <cmath>
#include <cstdio>

#include "pkg/starlark/internal.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

// ---------------- printing ----------------

std::string FormatFloat(double d, char conv, int prec) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  // The longest default-precision result is a negative %f value near the double limit: a sign, 309
  // digits, the point and 6 decimals, 317 characters in all.
  char buf[512];
  // 'g' with a negative precision is the one conversion tested here that falls through to the
  // shortest form below.
  if (conv == 'e' || conv == 'f' || conv == 'E' || conv == 'F' || (conv == 'g' && prec >= 0) || conv == 'G') {
    // The remaining elements are zero, which terminates the format; for 'e' it reads "%.*e", and
    // the star takes the precision from the argument list.
    char fmt[8] = {'%', '.', '*', conv, 0};
    std::snprintf(buf, sizeof buf, fmt, prec < 0 ? 6 : prec, d);
    return buf;
  }
  // Shortest representation that reads back exactly, in the %g style; a
  // whole number keeps a ".0" so that it still reads as a float.
  std::string out = textfmt::FormatFloat(d, 'g', -1);
  // "3" becomes "3.0", while text with an exponent already reads as a float. NaN and infinities
  // returned earlier, so they never gain the suffix.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Appends s in double quotes. ASCII is handled byte by byte; higher bytes are decoded as UTF-8 for
// strings but always escaped singly for bytes, so a two-byte C3 A9 becomes \xc3\xa9 there.
static void QuoteTo(TextBuf& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the
    // control-character test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep printable characters; escape the others (C1 controls, format
    // characters such as direction overrides) and stray bytes.
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!utf8::IsInvalid(d) && !bytes) {
      if (textfmt::IsPrint(d.rune)) {
        out += s.substr(i, d.width);
      } else {
        char b[16];
        std::snprintf(b, sizeof b, d.rune < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(d.rune));
        out += b;
      }
      // The loop's own ++i steps over the last byte, so a three-byte character adds 2 here.
      i += d.width - 1;
    } else {
      // Only this one byte is consumed, so decoding resumes at the very next byte after a
      // malformed one.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  out += '"';
}

std::string UserText(std::string_view s) { return textfmt::Printable(s); }

std::string QuoteString(std::string_view s) {
  TextBuf out;
  QuoteTo(out, s, false);
  return out.Release();
}

namespace {

// The containers being printed, innermost first.
struct ReprPath {
  // Compared by address, so an equal but distinct container is not taken for a cycle.
  const Object* o;
  // Points into the calling ReprAt frame, or is null at the outermost value; nothing here is
  // owned.
  const ReprPath* up;
};

// Recurses through containers, passing down the nesting depth and the chain of enclosing objects.
// The chain holds ancestors only, so a list that appears twice side by side prints in full both
// times.
void ReprAt(TextBuf& out, const Value& v, int depth, const ReprPath* path) {
  switch (v.kind()) {
    case Kind::kNone: out += "None"; return;
    case Kind::kBool: out += v.b() ? "True" : "False"; return;
    case Kind::kInt: out += std::to_string(v.i()); return;
    case Kind::kFloat: out += FormatFloat(v.f()); return;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  if (o->type == ObjType::kList || o->type == ObjType::kDict || o->type == ObjType::kTuple ||
      o->type == ObjType::kSet) {
    // A value that contains itself prints as "..." where it recurs.
    for (const ReprPath* p = path; p; p = p->up)
      if (p->o == o) {
        // A list holding 1 and then itself prints as [1, [...]].
        out += o->type == ObjType::kList ? "[...]" : o->type == ObjType::kDict ? "{...}" : "...";
        return;
      }
    // Too deep to print (by count, or for the stack left): elided.
    if (depth > kMaxDepth || StackExhausted()) {
      out += "...";
      return;
    }
  }
  // Lives on this frame, which outlasts the recursive calls that receive its address.
  const ReprPath here{o, path};
  switch (o->type) {
    case ObjType::kString: QuoteTo(out, static_cast<StringObj*>(o)->str, false); return;
    case ObjType::kBytes: QuoteTo(out, static_cast<BytesObj*>(o)->str, true); return;
    case ObjType::kList: {
      out += '[';
      bool first = true;
      for (auto& e : static_cast<ListObj*>(o)->items) {
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e, depth + 1, &here);
      }
      out += ']';
      return;
    }
    case ObjType::kTuple: {
      Elems items = static_cast<TupleObj*>(o)->items();
      out += '(';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        ReprAt(out, items[i], depth + 1, &here);
      }
      // The trailing comma tells a one-element tuple, (1,), from a parenthesized value; an empty
      // tuple stays ().
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case ObjType::kDict: {
      out += '{';
      bool first = true;
      for (auto& e : static_cast<DictObj*>(o)->table.entries()) {
        // Dead entries are skipped, so separators depend on the flag; going by position would
        // print a leading comma when the first entry is dead.
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e.key, depth + 1, &here);
        out += ": ";
        ReprAt(out, e.value, depth + 1, &here);
      }
      out += '}';
      return;
    }
    case ObjType::kSet: {
      out += "set([";
      bool first = true;
      for (auto& e : static_cast<SetObj*>(o)->table.entries()) {
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e.key, depth + 1, &here);
      }
      out += "])";
      return;
    }
    case ObjType::kFunction: out += "<function " + static_cast<FunctionObj*>(o)->def->name + ">"; return;
    case ObjType::kBuiltin: {
      auto* b = static_cast<BuiltinObj*>(o);
      if (b->recv.IsNone() && !b->recv.IsObj())
        out += "<built-in function " + b->name + ">";
      else
        out += "<built-in method " + b->name + " of " + TypeNameOf(b->recv) + " value>";
      return;
    }
    case ObjType::kRange: {
      auto* r = static_cast<RangeObj*>(o);
      out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
      // A step of 1 is left out: range(0, 5), but range(0, 5, 2).
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ")";
      return;
    }
    case ObjType::kCell: out += "<cell>"; return;
    // String() receives neither depth nor path, so the checks above do not carry into it.
    case ObjType::kHost: out += static_cast<HostValue*>(o)->String(); return;
  }
}

}  // namespace

void ReprTo(TextBuf& out, const Value& v) { ReprAt(out, v, 0, nullptr); }

std::string ReprOf(const Value& v) {
  TextBuf s;
  ReprTo(s, v);
  return s.Release();
}

// Only a top-level string is written raw; inside a container it goes through ReprAt and is quoted,
// so a list holding a prints as ["a"].
void StrTo(TextBuf& out, const Value& v) {
  if (v.IsString()) {
    out += v.as<StringObj>()->str;
    return;
  }
  ReprTo(out, v);
}

std::string StrOf(const Value& v) {
  if (v.IsString()) return v.as<StringObj>()->str;
  return ReprOf(v);
}

}  // namespace zeltra::starlark
