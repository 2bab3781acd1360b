// String methods and the % operator on strings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/starlark/builtins.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

namespace {

// ---------------- string methods ----------------

#define STRM(name) Value S_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

// Implements the string methods and the % operator, working on strings as bytes except where UTF-8
// is decoded for code points. Methods share one native signature and are published through a name
// table; families such as find, split and strip are thin wrappers that pass direction flags to one
// common routine. Arguments are bound by Unpack, optional ranges are resolved by Bounds, and
// results are built as new strings or gathered in a TextBuf or ValueVec. The % operator runs
// separately: two entry points prepare the operands for one scanner, which hands integers and very
// large floats to digit writers.
STRM(upper) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  return MakeString(strutil::ToUpper(RecvStr(recv)));
}
STRM(lower) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  return MakeString(strutil::ToLower(RecvStr(recv)));
}
STRM(capitalize) {
  (void)th;
  Unpack(a, fn, {}, {});
  // The footprint is checked from the receiver's size before the copy is made, so that an
  // oversized result is refused ahead of the allocation.
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  std::string s = RecvStr(recv);
  // The first byte is raised and the rest lowered, so "hELLO" becomes "Hello". The casts to
  // unsigned char matter because toupper and tolower are undefined for negative values.
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>(i == 0 ? toupper(static_cast<unsigned char>(s[i])) : tolower(static_cast<unsigned char>(s[i])));
  return MakeString(std::move(s));
}
STRM(title) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  std::string s = RecvStr(recv);
  bool prev_letter = false;
  for (auto& c : s) {
    bool letter = isalpha(static_cast<unsigned char>(c));
    // A letter is raised when the byte before it is not a letter, so a digit or apostrophe starts
    // a new word: "it's a1b" becomes "It'S A1B".
    if (letter) c = static_cast<char>(prev_letter ? tolower(static_cast<unsigned char>(c)) : toupper(static_cast<unsigned char>(c)));
    prev_letter = letter;
  }
  return MakeString(std::move(s));
}

// Shared by the simple character-class tests: true when p accepts every byte. The empty string is
// answered with False up front, as the loop alone would yield True for it.
template <class P>
Value Pred(const Value& recv, const Args& a, const char* fn, P p, bool need_cased = false) {
  (void)fn;
  Unpack(a, fn, {}, {});
  const std::string& s = RecvStr(recv);
  if (s.empty()) return Bool(false);
  (void)need_cased;
  for (unsigned char c : s)
    if (!p(c)) return Bool(false);
  return Bool(true);
}
STRM(isalnum) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isalnum(c) != 0; }); }
STRM(isalpha) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isalpha(c) != 0; }); }
STRM(isdigit) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isdigit(c) != 0; }); }
STRM(isspace) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return strutil::IsSpace(static_cast<char>(c)); }); }
STRM(islower) {
  (void)th;
  Unpack(a, fn, {}, {});
  // One uppercase byte settles the answer as False, but the absence of uppercase is not enough:
  // "a1" is True while "12", with no lowercase letter, is False. isupper mirrors this.
  bool cased = false;
  for (unsigned char c : RecvStr(recv)) {
    if (isupper(c)) return Bool(false);
    if (islower(c)) cased = true;
  }
  return Bool(cased);
}
STRM(isupper) {
  (void)th;
  Unpack(a, fn, {}, {});
  bool cased = false;
  for (unsigned char c : RecvStr(recv)) {
    if (islower(c)) return Bool(false);
    if (isupper(c)) cased = true;
  }
  return Bool(cased);
}
STRM(istitle) {
  (void)th;
  Unpack(a, fn, {}, {});
  // An uppercase letter may not follow a cased one, and a lowercase letter must. "Hello World"
  // passes, "HEllo" fails at the E, and "It's" fails at the s because the apostrophe resets
  // prev_cased. Text without cased letters gives False.
  bool prev_cased = false, any = false;
  for (unsigned char c : RecvStr(recv)) {
    if (isupper(c)) {
      if (prev_cased) return Bool(false);
      prev_cased = true;
      any = true;
    } else if (islower(c)) {
      if (!prev_cased) return Bool(false);
      prev_cased = true;
      any = true;
    } else {
      prev_cased = false;
    }
  }
  return Bool(any);
}

// Common body of find, rfind, index and rindex: last selects the search direction, and must turns
// a miss into an error instead of -1.
Value FindImpl(const Value& recv, const Args& a, const char* fn, bool last, bool must) {
  Value sub, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"sub", "start?", "end?"}, {&sub, &start, &end});
  const std::string& s = RecvStr(recv);
  const std::string& t = Str(sub, fn, "sub");
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  int64_t r = -1;
  // A start beyond end leaves lo greater than hi, so that case is ruled out before the unsigned
  // subtraction can wrap.
  if (lo <= hi && hi - lo >= t.size()) {
    std::string_view w(s.data() + lo, hi - lo);
    size_t p = last ? w.rfind(t) : w.find(t);
    // The match is relative to the window, so lo is added back. For "banana".find("an", 2) the
    // window is "nana", p is 1 and the result is 3.
    if (p != std::string_view::npos) r = static_cast<int64_t>(p + lo);
  }
  if (r < 0 && must) Throw(std::string(fn) + ": substring not found");
  return Value::Int(r);
}
STRM(find) { (void)th; return FindImpl(recv, a, fn, false, false); }
STRM(rfind) { (void)th; return FindImpl(recv, a, fn, true, false); }
STRM(index) { (void)th; return FindImpl(recv, a, fn, false, true); }
STRM(rindex) { (void)th; return FindImpl(recv, a, fn, true, true); }

STRM(count) {
  (void)th;
  Value sub, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"sub", "start?", "end?"}, {&sub, &start, &end});
  const std::string& s = RecvStr(recv);
  const std::string& t = Str(sub, fn, "sub");
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  // A reversed range holds nothing, not even an empty match, and hi - lo would wrap below.
  if (lo > hi) return Value::Int(0);
  std::string_view w(s.data() + lo, hi - lo);
  // The empty string matches before each byte and at the end, so "abc" gives 4. It must be handled
  // here because the loop below would not advance for it.
  if (t.empty()) return Value::Int(static_cast<int64_t>(w.size() + 1));
  int64_t n = 0;
  // The search resumes after the whole match, so overlaps are not counted: "aaa" holds "aa" once.
  for (size_t p = w.find(t); p != std::string_view::npos; p = w.find(t, p + t.size())) ++n;
  return Value::Int(n);
}

// Common body of startswith and endswith. The range is applied first, and the affix is then tested
// against that window alone.
Value Affix(const Value& recv, const Args& a, const char* fn, bool ends) {
  Value x, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"x", "start?", "end?"}, {&x, &start, &end});
  const std::string& s = RecvStr(recv);
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  // A reversed range becomes an empty window, which only an empty affix matches.
  std::string_view w = lo <= hi ? std::string_view(s.data() + lo, hi - lo) : std::string_view();
  auto test = [&](const Value& v) {
    const std::string& t = Str(v, fn, "x");
    // The size test for a suffix must come first, or the subtraction would wrap. The prefix case
    // needs none, since substr shortens to what is there and a shorter piece compares unequal.
    return ends ? (w.size() >= t.size() && w.substr(w.size() - t.size()) == t) : w.substr(0, t.size()) == t;
  };
  if (x.IsTuple()) {
    // Candidates are tried in order up to the first match, so a later item of the wrong type goes
    // unnoticed then. An empty tuple gives False.
    for (auto& e : x.as<TupleObj>()->items())
      if (test(e)) return Bool(true);
    return Bool(false);
  }
  if (!x.IsString())
    Throw(std::string(fn) + ": got " + std::string(TypeNameOf(x)) + ", want string or tuple of strings");
  return Bool(test(x));
}
STRM(startswith) { (void)th; return Affix(recv, a, fn, false); }
STRM(endswith) { (void)th; return Affix(recv, a, fn, true); }

// The cutset is a collection of single bytes, not a prefix or suffix: "xyabcyx".strip("xy") gives
// "abc". When it is absent, None or empty, whitespace is stripped instead.
Value StripImpl(const Value& recv, const Args& a, const char* fn, bool left, bool right) {
  Value chars;
  Unpack(a, fn, {"cutset?"}, {&chars});
  const std::string& s = RecvStr(recv);
  size_t lo = 0, hi = s.size();
  auto strip = [&](char c) {
    if (chars.IsNone() || Str(chars, fn, "cutset").empty()) return strutil::IsSpace(c);
    return Str(chars, fn, "cutset").find(c) != std::string::npos;
  };
  if (left)
    while (lo < hi && strip(s[lo])) ++lo;
  // Starts from the lo left by the first loop, and the hi > lo test keeps the ends from crossing
  // when everything is stripped.
  if (right)
    while (hi > lo && strip(s[hi - 1])) --hi;
  return NewString(std::string_view(s).substr(lo, hi - lo));
}
STRM(strip) { (void)th; return StripImpl(recv, a, fn, true, true); }
STRM(lstrip) { (void)th; return StripImpl(recv, a, fn, true, false); }
STRM(rstrip) { (void)th; return StripImpl(recv, a, fn, false, true); }

STRM(join) {
  (void)th;
  Value it;
  Unpack(a, fn, {"iterable"}, {&it});
  const std::string& sep = RecvStr(recv);
  TextBuf out;
  // A flag is used rather than testing whether out is empty, because the first item may itself be
  // empty: joining "" and "a" with "," must give ",a".
  bool first = true;
  for (auto& e : ToVector(it, fn)) {
    if (!first) out += sep;
    first = false;
    if (!e.IsString()) Throw(std::string(fn) + ": in list, want string, got " + std::string(TypeNameOf(e)));
    out += e.as<StringObj>()->str;
  }
  return out.TakeString();
}

STRM(replace) {
  (void)th;
  Value oldv, newv, countv = Value::Int(-1);
  Unpack(a, fn, {"old", "new", "count?"}, {&oldv, &newv, &countv});
  const std::string& s = RecvStr(recv);
  const std::string& o = Str(oldv, fn, "old");
  const std::string& n = Str(newv, fn, "new");
  int64_t count = IntArg(countv, fn, "count");
  // A negative count, including the default -1, means no limit.
  if (count < 0) count = INT64_MAX;
  const std::string_view text = s;
  TextBuf out;
  size_t i = 0;
  int64_t done = 0;
  // The general loop would find an empty pattern at the same position again and again, so it gets
  // its own path. "ab".replace("", "-") gives "-a-b-", and with a count of 1 it gives "-ab".
  if (o.empty()) {
    // Insert before every byte and at the end.
    for (; i <= s.size() && done < count; ++i, ++done) {
      out += n;
      if (i < s.size()) out += s[i];
    }
    // When the loop ran through the final position, i is one past the size and substr would throw,
    // hence the test.
    if (i < s.size()) out += text.substr(i);
    return out.TakeString();
  }
  while (done < count) {
    size_t p = s.find(o, i);
    if (p == std::string::npos) break;
    out += text.substr(i, p - i);
    out += n;
    // Continues after the matched text, so the inserted text is not searched and matches do not
    // overlap: replacing "aa" by "b" in "aaa" gives "ba".
    i = p + o.size();
    ++done;
  }
  out += text.substr(i);
  return out.TakeString();
}

// Four paths: whitespace or explicit separator, each from the left or the right. The whitespace
// paths drop empty fields and yield an empty list for blank text; the separator paths keep empty
// fields and yield at least one piece.
Value SplitImpl(const Value& recv, const Args& a, const char* fn, bool right) {
  Value sepv, maxv = Value::Int(-1);
  Unpack(a, fn, {"sep?", "maxsplit?"}, {&sepv, &maxv});
  const std::string_view s = RecvStr(recv);
  int64_t maxsplit = IntArg(maxv, fn, "maxsplit");
  if (maxsplit < 0) maxsplit = INT64_MAX;
  // Each piece becomes a value as it is found: the pieces are charged one by
  // one, never held as texts of their own first. From the right they are
  // found last first.
  ValueVec parts;
  auto piece = [&](std::string_view p) { parts.push_back(NewString(p)); };
  if (sepv.IsNone()) {
    // Runs of whitespace separate fields; leading/trailing ignored.
    if (!right) {
      size_t i = 0;
      int64_t n = 0;
      while (true) {
        while (i < s.size() && strutil::IsSpace(s[i])) ++i;
        if (i >= s.size()) break;
        // With the splits used up, the rest goes out as one piece, its inner and trailing
        // whitespace kept: " a b  c " with maxsplit 1 gives "a" and "b  c ".
        if (n == maxsplit) {
          piece(s.substr(i));
          break;
        }
        size_t j = i;
        while (j < s.size() && !strutil::IsSpace(s[j])) ++j;
        piece(s.substr(i, j - i));
        ++n;
        i = j;
      }
    } else {
      int64_t i = static_cast<int64_t>(s.size());
      int64_t n = 0;
      while (true) {
        while (i > 0 && strutil::IsSpace(s[i - 1])) --i;
        if (i <= 0) break;
        // Mirror of the left-hand case: the rest keeps its leading whitespace, so " a b c " with
        // maxsplit 1 gives " a b" and "c".
        if (n == maxsplit) {
          piece(s.substr(0, i));
          break;
        }
        int64_t j = i;
        while (j > 0 && !strutil::IsSpace(s[j - 1])) --j;
        piece(s.substr(j, i - j));
        ++n;
        i = j;
      }
      // Pieces were collected from the end of the text, so they are put back in reading order.
      std::reverse(parts.begin(), parts.end());
    }
  } else {
    const std::string& sep = Str(sepv, fn, "sep");
    // An empty separator would match without moving the position forward.
    if (sep.empty()) Throw(std::string(fn) + ": empty separator");
    if (!right) {
      size_t i = 0;
      int64_t n = 0;
      while (n < maxsplit) {
        size_t p = s.find(sep, i);
        if (p == std::string::npos) break;
        piece(s.substr(i, p - i));
        i = p + sep.size();
        ++n;
      }
      // Added even when empty, so "a," gives "a" and "", and a text without the separator comes
      // back whole.
      piece(s.substr(i));
    } else {
      size_t end = s.size();
      int64_t n = 0;
      // The size test also keeps end - sep.size() from wrapping below.
      while (n < maxsplit && end >= sep.size()) {
        // The position given to rfind is the last allowed start, which makes the match finish no
        // later than end. In "a,b,c" the first search starts at 4 and finds 3, giving "c"; the
        // next starts at 2 and finds 1, giving "b".
        size_t p = s.rfind(sep, end - sep.size());
        if (p == std::string::npos) break;
        piece(s.substr(p + sep.size(), end - p - sep.size()));
        end = p;
        ++n;
      }
      piece(s.substr(0, end));
      std::reverse(parts.begin(), parts.end());
    }
  }
  return parts.TakeList();
}
STRM(split) { (void)th; return SplitImpl(recv, a, fn, false); }
STRM(rsplit) { (void)th; return SplitImpl(recv, a, fn, true); }

STRM(splitlines) {
  (void)th;
  Value keep = Value::Bool(false);
  Unpack(a, fn, {"keepends?"}, {&keep});
  if (!keep.IsBool()) Throw(std::string(fn) + ": for parameter keepends: got " + std::string(TypeNameOf(keep)) + ", want bool");
  const std::string_view s = RecvStr(recv);
  bool k = TruthOf(keep);
  ValueVec out;
  size_t i = 0;
  // Stops at the end of the text, so a final line break adds no empty line: "a" plus a newline
  // gives one item, and an empty string gives none.
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    // Marks the line's end without its terminator, while j moves past the terminator; keepends
    // picks between the two.
    size_t e = j;
    if (j < s.size()) {
      // CR followed by LF counts as one break, so the LF must be skipped here or it would produce
      // an extra empty line.
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      ++j;
    }
    out.push_back(NewString(s.substr(i, (k ? j : e) - i)));
    i = j;
  }
  return out.TakeList();
}

// The result has three parts: the text before the separator, the separator, and the text after it.
// partition cuts at the first match and rpartition at the last, so "a.b.c" splits into "a" and
// "b.c" or "a.b" and "c".
Value PartitionImpl(const Value& recv, const Args& a, const char* fn, bool right) {
  Value sepv;
  Unpack(a, fn, {"sep"}, {&sepv});
  const std::string& s = RecvStr(recv);
  const std::string& sep = Str(sepv, fn, "sep");
  if (sep.empty()) Throw(std::string(fn) + ": empty separator");
  size_t p = right ? s.rfind(sep) : s.find(sep);
  if (p == std::string::npos) {
    // Without a match the whole text goes to the side where the search ended: last for rpartition,
    // first for partition.
    if (right) return MakeTuple({Intern(""), Intern(""), recv});
    return MakeTuple({recv, Intern(""), Intern("")});
  }
  const Value parts[] = {NewString(std::string_view(s).substr(0, p)), sepv,
                         NewString(std::string_view(s).substr(p + sep.size()))};
  return TupleOf(parts);
}
STRM(partition) { (void)th; return PartitionImpl(recv, a, fn, false); }
STRM(rpartition) { (void)th; return PartitionImpl(recv, a, fn, true); }

STRM(removeprefix) {
  (void)th;
  Value x;
  Unpack(a, fn, {"prefix"}, {&x});
  const std::string& s = RecvStr(recv);
  const std::string& p = Str(x, fn, "prefix");
  // Removes the prefix once, so "aab" without "a" is "ab". Without a match the receiver itself is
  // returned and no string is built.
  if (s.compare(0, p.size(), p) == 0 && s.size() >= p.size()) return NewString(std::string_view(s).substr(p.size()));
  return recv;
}
STRM(removesuffix) {
  (void)th;
  Value x;
  Unpack(a, fn, {"suffix"}, {&x});
  const std::string& s = RecvStr(recv);
  const std::string& p = Str(x, fn, "suffix");
  // The size must be tested first: with a longer suffix the subtraction would wrap, and compare
  // would throw for a start beyond the text.
  if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0)
    return NewString(std::string_view(s).substr(0, s.size() - p.size()));
  return recv;
}

STRM(elems) {
  (void)th;
  Unpack(a, fn, {}, {});
  ValueVec out;
  out.reserve(RecvStr(recv).size());
  // Splits by byte, not by character, so a two-byte UTF-8 character yields two strings.
  for (char c : RecvStr(recv)) out.push_back(Intern(std::string_view(&c, 1)));
  return out.TakeList();
}
STRM(elem_ords) {
  (void)th;
  Unpack(a, fn, {}, {});
  ValueVec out;
  out.reserve(RecvStr(recv).size());
  // Reading bytes as unsigned keeps the upper half positive: 0xC3 gives 195, not -61.
  for (unsigned char c : RecvStr(recv)) out.push_back(Value::Int(c));
  return out.TakeList();
}
STRM(codepoints) {
  (void)th;
  Unpack(a, fn, {}, {});
  const std::string_view s = RecvStr(recv);
  ValueVec out;
  for (size_t i = 0; i < s.size();) {
    // Each step advances by the decoded width, so the loop depends on that width being at least 1
    // for non-empty input.
    size_t n = utf8::DecodeRune(s.substr(i)).width;
    out.push_back(NewString(s.substr(i, n)));
    i += n;
  }
  return out.TakeList();
}
STRM(codepoint_ords) {
  (void)th;
  Unpack(a, fn, {}, {});
  const std::string& s = RecvStr(recv);
  ValueVec out;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(std::string_view(s).substr(i));
    i += d.width;
    out.push_back(Value::Int(d.rune));
  }
  return out.TakeList();
}

}  // namespace

// str.format: {} {0} {name} with !r/!s conversions; no format specs beyond "".
STRM(format) {
  (void)th;
  (void)fn;
  const std::string& f = RecvStr(recv);
  TextBuf out;
  size_t auto_idx = 0;
  // Remember which numbering style has been seen, since "{}" and "{0}" may not be mixed in one
  // format. Named fields set neither flag.
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // Reached just for braces in literal text, because a field's closing brace is skipped along
    // with the field.
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      Throw("format: single '}' in format");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    size_t j = f.find('}', i);
    if (j == std::string::npos) Throw("format: unmatched '{' in format");
    std::string field = f.substr(i + 1, j - i - 1);
    // The search stopped at the nearest closing brace, so an opening brace inside the field means
    // nesting or a missing close.
    if (field.find('{') != std::string::npos) Throw("format: unmatched '{' in format");
    // Moves to the closing brace; the loop's own increment then steps past it.
    i = j;
    std::string conv;
    size_t colon = field.find(':');
    // The format spec is cut off before the conversion is looked for, since it comes last: "0!r:"
    // becomes "0!r" here and then "0" with conversion "r". A bare colon is accepted, anything
    // after it is not.
    if (colon != std::string::npos) {
      if (colon + 1 < field.size())
        Throw("format: format spec features not supported in replacement fields: " + UserText(field.substr(colon)));
      field = field.substr(0, colon);
    }
    size_t bang = field.find('!');
    if (bang != std::string::npos) {
      conv = field.substr(bang + 1);
      field = field.substr(0, bang);
      if (conv != "r" && conv != "s") {
        if (conv.empty()) Throw("format: missing conversion after '!'");
        Throw("format: unknown conversion !" + UserText(conv));
      }
    }
    Value arg;
    // Tested after the conversion is removed, so "{!r}" also takes the next positional argument.
    if (field.empty()) {
      if (used_manual) Throw("format: cannot switch from manual field numbering to automatic field numbering");
      used_auto = true;
      if (auto_idx >= a.npos) Throw("format: tuple index out of range");
      arg = a.pos[auto_idx++];
    } else if (std::all_of(field.begin(), field.end(), [](char ch) { return isdigit(static_cast<unsigned char>(ch)); })) {
      if (used_auto) Throw("format: cannot switch from automatic field numbering to manual field numbering");
      used_manual = true;
      size_t k = 0;
      auto parsed = std::from_chars(field.data(), field.data() + field.size(), k);
      // A number too large for size_t makes from_chars report an error, which is treated like an
      // index past the arguments.
      if (parsed.ec != std::errc() || k >= a.npos) Throw("format: tuple index out of range");
      arg = a.pos[k];
    } else {
      if (field.find_first_of(".[") != std::string::npos || field[0] == '+' || field[0] == '-')
        Throw("format: attribute syntax x.y is not supported in replacement fields: " + UserText(field));
      bool found = false;
      for (size_t k = 0; k < a.nkw; ++k)
        if (a.kw[k].first.StringView() == field) {
          arg = a.kw[k].second;
          found = true;
        }
      if (!found) Throw("format: keyword " + UserText(field) + " not found");
    }
    // An explicit "s" and no conversion at all both take the StrTo path.
    if (conv == "r") ReprTo(out, arg);
    else StrTo(out, arg);
  }
  return out.TakeString();
}

namespace {
// Kept in ascending byte order of name, which puts codepoint_ords before codepoints because the
// underscore sorts below the letter s.
const MethodEntry kStringMethods[] = {
    {"capitalize", S_capitalize}, {"codepoint_ords", S_codepoint_ords}, {"codepoints", S_codepoints},
    {"count", S_count}, {"elem_ords", S_elem_ords}, {"elems", S_elems}, {"endswith", S_endswith},
    {"find", S_find}, {"format", S_format}, {"index", S_index}, {"isalnum", S_isalnum},
    {"isalpha", S_isalpha}, {"isdigit", S_isdigit}, {"islower", S_islower}, {"isspace", S_isspace},
    {"istitle", S_istitle}, {"isupper", S_isupper}, {"join", S_join}, {"lower", S_lower},
    {"lstrip", S_lstrip}, {"partition", S_partition}, {"removeprefix", S_removeprefix},
    {"removesuffix", S_removesuffix}, {"replace", S_replace}, {"rfind", S_rfind}, {"rindex", S_rindex},
    {"rpartition", S_rpartition}, {"rsplit", S_rsplit}, {"rstrip", S_rstrip}, {"split", S_split},
    {"splitlines", S_splitlines}, {"startswith", S_startswith}, {"strip", S_strip}, {"title", S_title},
    {"upper", S_upper},
};
}  // namespace

std::span<const MethodEntry> StringMethods() { return kStringMethods; }

// ---------------- % formatting ----------------

namespace {

// 2^63: the whole floats from here up lie beyond the ints.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Appends the octal ('o') or hexadecimal ('x', 'X') digits of t, a whole
// float of magnitude 2^63 or more. Such a float is m * 2^k with m a 53-bit
// integer and k >= 11: its bits are m's followed by k zeros.
void AppendWholeFloatDigits(TextBuf& out, double t, char conv) {
  // frexp splits the magnitude into fr * 2^e, and scaling fr by 2^53 gives m exactly, with its top
  // bit set. For 2^63, fr is 0.5 and e is 64, so m is 2^52, k is 11 and total is 64.
  int e = 0;
  const double fr = std::frexp(std::fabs(t), &e);  // in [0.5, 1)
  const uint64_t m = static_cast<uint64_t>(std::ldexp(fr, 53));
  const int k = e - 53;
  const int total = k + 53;
  const int per = conv == 'o' ? 3 : 4;
  const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Positions outside m's 53 bits read as 0. That supplies the k low zeros and pads the top digit,
  // and it keeps the shift count within range.
  auto bit = [&](int i) -> unsigned { return i >= k && i - k < 53 ? static_cast<unsigned>(m >> (i - k)) & 1 : 0; };
  if (t < 0) out += '-';
  // The digit count is rounded up to cover the highest bit, which is set, so no leading zero
  // appears. For 2^63 in hexadecimal this gives 16 digits: an 8 followed by 15 zeros.
  for (int d = (total + per - 1) / per - 1; d >= 0; --d) {
    unsigned v = 0;
    for (int j = per - 1; j >= 0; --j) v = v << 1 | bit(d * per + j);
    out += digits[v];
  }
}

// Appends the digits of v in the base of the conversion (d, i, o, x, X).
void AppendInt(TextBuf& out, int64_t v, char conv) {
  char buf[72];
  char* p = buf;
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t would
  // overflow; here it becomes 2^63.
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) *p++ = '-';
  const int base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
  const auto r = std::to_chars(p, buf + sizeof buf, u, base);
  // to_chars writes lowercase digits, so they are raised in place, starting after the sign: -255
  // gives "-FF".
  if (conv == 'X')
    for (char* q = p; q < r.ptr; ++q)
      if (*q >= 'a') *q = static_cast<char>(*q - 'a' + 'A');
  out += std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// The % operator: list holds the operands; args, the right operand, serves
// the conversions that name a key.
Value Format(std::string_view fmt, Elems list, const Value& args) {
  size_t ai = 0;
  bool used_mapping = false;
  TextBuf out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      // The text up to the next conversion, at once.
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out += fmt.substr(i, j - i);
      // Stops one short because the loop's increment then lands on the percent sign or the end.
      i = j - 1;
      continue;
    }
    if (++i >= fmt.size()) Throw("incomplete format");
    Value keyed;
    // Points at the looked-up value for a keyed conversion and is redirected to the next list
    // operand for a positional one.
    const Value* argp = &keyed;
    if (fmt[i] == '(') {
      size_t j = fmt.find(')', i);
      if (j == std::string::npos) Throw("incomplete format key");
      std::string key(fmt.substr(i + 1, j - i - 1));
      // Steps over the closing parenthesis to the conversion letter. In "%(a)d" the parentheses
      // are at 1 and 3, so i becomes 4, the d.
      i = j + 1;
      if (i >= fmt.size()) Throw("incomplete format");
      if (!args.IsDict()) Throw("format requires a mapping");
      bool found;
      keyed = DictGet(args, MakeString(key), &found);
      if (!found) Throw("key " + QuoteString(key) + " not found");
      used_mapping = true;
    }
    char conv = fmt[i];
    // A literal percent sign is handled before an operand is fetched, so "%%" uses none up.
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!used_mapping) {
      if (ai >= list.size()) Throw("not enough arguments for format string");
      argp = &list[ai++];
    }
    const Value& arg = *argp;
    switch (conv) {
      case 's': StrTo(out, arg); break;
      case 'r': ReprTo(out, arg); break;
      case 'd': case 'i': case 'o': case 'x': case 'X': {
        int64_t v;
        if (arg.IsInt()) {
          v = arg.i();
        } else if (arg.IsFloat()) {
          // NaN and infinity have no integer value, and converting them to int64_t would be
          // undefined, so they are refused before the truncation.
          if (std::isnan(arg.f())) Throw("cannot convert float NaN to integer");
          if (std::isinf(arg.f())) Throw("cannot convert float infinity to integer");
          // Drops the fraction toward zero, so -2.7 prints as -2.
          double t = std::trunc(arg.f());
          // Values of this size must not reach the cast below, which is undefined outside the
          // int64_t range.
          if (std::fabs(t) >= kTwoTo63) {
            // Beyond the ints: the digits of the integer the float holds.
            if (conv == 'd' || conv == 'i') {
              // Large enough for the biggest double, which has 309 digits before the point, plus a
              // sign and the terminator.
              char buf[400];
              std::snprintf(buf, sizeof buf, "%.0f", t);
              out += buf;
            } else {
              AppendWholeFloatDigits(out, t, conv);
            }
            // Leaves the switch, since v has no value on this path and AppendInt must be skipped.
            break;
          }
          v = static_cast<int64_t>(t);
        } else {
          Throw("%" + std::string(1, conv) + " format requires integer: " + std::string(TypeNameOf(arg)));
        }
        AppendInt(out, v, conv);
        break;
      }
      case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': {
        double d;
        // Ints are accepted too and converted to double, so magnitudes above 2^53 may be rounded.
        if (arg.IsFloat()) d = arg.f();
        else if (arg.IsInt()) d = static_cast<double>(arg.i());
        else Throw("%" + std::string(1, conv) + " format requires float, not " + std::string(TypeNameOf(arg)));
        // The g forms use the default float text, while the others ask for six digits.
        if (conv == 'g' || conv == 'G') {
          std::string s = FormatFloat(d);
          if (conv == 'G') s = strutil::ToUpper(s);
          out += s;
        } else {
          out += FormatFloat(d, conv, 6);
        }
        break;
      }
      case 'c': {
        if (arg.IsInt()) {
          if (arg.i() < 0 || arg.i() > 0x10FFFF) Throw("%c format requires a valid Unicode code point, got " + std::to_string(arg.i()));
          std::string rune;
          utf8::AppendRune(rune, static_cast<char32_t>(arg.i()));
          out += rune;
        } else if (arg.IsString()) {
          auto& s = arg.as<StringObj>()->str;
          // The first decoded character must span the whole string, so "ab" is rejected with width
          // 1 against size 2, while one multi-byte character passes. The empty test precedes
          // decoding.
          if (s.empty() || utf8::DecodeRune(s).width != s.size())
            Throw("%c format requires a single-character string");
          out += s;
        } else {
          Throw("%c format requires int or single-character string, not " + std::string(TypeNameOf(arg)));
        }
        break;
      }
      // Flags, widths and precisions end up here as well: in "%5d" the 5 is taken as the
      // conversion letter.
      default: Throw("unknown conversion %" + std::string(1, conv));
    }
  }
  // Skipped for keyed formats, where the dict itself sits in the list as one operand that was not
  // consumed by position.
  if (!used_mapping && ai < list.size()) Throw("too many arguments for format string");
  return out.TakeString();
}

}  // namespace

// A tuple on the right supplies the operands one by one; another value is wrapped as a one-element
// view without copying. To print a tuple itself, the caller must nest it in another tuple.
Value StringFormat(const std::string& fmt, const Value& args) {
  return Format(fmt, args.IsTuple() ? args.as<TupleObj>()->items() : Elems(&args, 1), args);
}

// Takes the operands directly and passes a default Value as the mapping, so a keyed conversion
// throws.
Value StringFormatTuple(std::string_view fmt, Elems items) { return Format(fmt, items, Value()); }

}  // namespace zeltra::starlark
