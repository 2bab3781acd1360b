// Decoding with simdjson's first stage underneath: it validates the UTF-8
// of the whole text and finds where every token starts (an index of the
// structural bytes) at several gigabytes a second. The value is built by
// walking that index, straight from the text: a string without escapes is
// copied once, from the text into its value, and no intermediate layout of
// the document is written and read back. The walk checks the grammar
// itself, and anything it is not sure of (every syntax error, and a few
// texts read specially: a byte-order mark, invalid UTF-8 that the suite
// replaces, lone surrogates, -0 written as an integer, numbers out of
// range, nesting at the depth limit) is left to the suite's own reader,
// which gives the value or the exact error text the callers know. Errors
// are the rare path.
#include <simdjson.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"

namespace zeltra::json::detail {

size_t StringStopPlain(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

namespace {

inline size_t StopAt(const char* p, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A byte below 0x20 is one whose unsigned maximum with 0x1F is 0x1F.
  const __m128i control = _mm_set1_epi8(0x1F);
  for (size_t i = 0; i < n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return std::min(n, i + static_cast<size_t>(__builtin_ctz(mask)));
  }
  return n;
#else
  return StringStopPlain(p, n);
#endif
}

}  // namespace

size_t StringStop(const char* p, size_t n) { return StopAt(p, n); }

namespace {

using value::Value;

// A first stage's buffers (about 4 bytes of index per byte of text, of
// which only what a text uses is ever touched) are costly to set up afresh:
// for a large text the first touch of each page costs a good part of the
// parse. So they are kept: each thread keeps one for texts up to this
// size ...
constexpr size_t kThreadParserUpTo = size_t(4) << 20;
// ... and the process keeps one spare for texts up to this size, whose
// pages past the first kSpareKeptWarm bytes of each buffer are handed back
// to the kernel after each use as free to take (MADV_FREE): memory the
// system may reclaim at any time, which costs no page faults when it has
// not. Handing pages back costs too, so what a text of a few tens of MB
// touches stays.
constexpr size_t kSpareParserUpTo = size_t(256) << 20;
constexpr size_t kSpareKeptWarm = size_t(16) << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of each byte as a hex digit, -1 for those that are not.
constexpr std::array<int8_t, 256> kHexDigit = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// What each one-letter escape stands for; 0 for the bytes that do not
// make one ('u' included, which is read apart).
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Writes the UTF-8 form of `r` at `out`; says how many bytes.
size_t PutUtf8(char* out, uint32_t r) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Powers of ten that a double holds exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Up to 8 digits at p (at most `room` of them): how many there are before
// the first byte that is not one, and their value. Reads 8 bytes at p.
inline int EightDigits(const char* p, size_t room, uint64_t* value) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // A digit byte is 0x3_ and stays so with 6 added. A carry out of a byte
  // comes only from one above 0xF9, not a digit, and goes only into bytes
  // after it.
  const uint64_t x = (v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4);
  const uint64_t y = x ^ 0x3333333333333333;
  int n = y == 0 ? 8 : __builtin_ctzll(y) / 8;
  if (static_cast<size_t>(n) > room) n = static_cast<int>(room);
  if (n == 0) {
    *value = 0;
    return 0;
  }
  // The digits moved to the top bytes, zeros (as leading digits) below:
  // then pairs, fours and the eight are combined.
  uint64_t d = (v - 0x3030303030303030) << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  *value = d;
  return n;
}

constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// A stack whose push is a store and a count going up, its growth out of
// the way: the walk pushes every value and key it reads.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    Shrink(0);
    ::operator delete(data_);
  }

  size_t size() const { return size_; }
  T* data() { return data_; }
  T& back() { return data_[size_ - 1]; }

  template <class... A>
  __attribute__((always_inline)) T& Push(A&&... args) {
    if (size_ == cap_) Grow();
    T* at = new (data_ + size_) T(std::forward<A>(args)...);
    ++size_;
    return *at;
  }
  // Drops the entries from n on, which all hold nothing to free (moved
  // from, say).
  void Forget(size_t n) { size_ = n; }
  // Drops the entries from n on.
  void Shrink(size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      while (size_ > n) data_[--size_].~T();
    }
    size_ = n;
  }

 private:
  __attribute__((noinline)) void Grow() {
    const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    T* grown = static_cast<T*>(::operator new(cap * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    ::operator delete(data_);
    data_ = grown;
    cap_ = cap;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Builds the value by walking the structural index of a text that
// simdjson's first stage has validated as UTF-8 with its strings closed.
// Every token is checked here: the bytes between one token's end and the
// next structural byte must be white space, so nothing the index passes
// over goes unread. Members wait on a stack of values until their list or
// map closes, which then is made at its final size in one go.
class Walker {
 public:
  Walker(const char* text, size_t len, const uint32_t* index, size_t count, const DecodeOptions& opts)
      : text_(text), len_(len), index_(index), count_(count), opts_(opts) {
    frames_.reserve(16);
  }

  // False when the suite's reader must decide.
  bool Run(Result<Value>* out) {
    size_t end = 0;  // past the last token read
    for (;;) {
      // A value starts at the next structural byte.
      size_t p;
      if (!Next(end, &p)) return false;
      switch (text_[p]) {
        case '{': {
          size_t q;
          if (!Next(p + 1, &q)) return false;
          if (text_[q] == '}') {
            vals_.Push(Value::MakeMap());
            end = q + 1;
            break;
          }
          if (!Open(true)) return false;
          --next_;
          if (!Key(p + 1, &end)) return false;
          continue;
        }
        case '[': {
          size_t q;
          if (!Next(p + 1, &q)) return false;
          if (text_[q] == ']') {
            vals_.Push(Value::MakeList());
            end = q + 1;
            break;
          }
          if (!Open(false)) return false;
          --next_;
          end = p + 1;
          continue;
        }
        case '"': {
          const std::string_view s = String(p, &end);
          if (s.data() == nullptr) return false;
          if (!opts_.base64_keys.empty() && !frames_.empty() && frames_.back().map &&
              IsBase64Key({keys_.back().data, keys_.back().size})) {
            // Straight from the text into the bytes: the base64 text itself
            // is never copied (unless it holds escapes).
            std::string bytes;
            size_t bad = 0;
            if (!base64::DecodeAppend(s, &bytes, &bad) && !b64_err_)
              b64_err_ = Error::New("json: illegal base64 data at input byte " + std::to_string(bad));
            vals_.Push(std::move(bytes));
          } else {
            vals_.Push(s);
          }
          break;
        }
        case 't':
          if (!Word(p, "true", &end)) return false;
          vals_.Push(true);
          break;
        case 'f':
          if (!Word(p, "false", &end)) return false;
          vals_.Push(false);
          break;
        case 'n':
          if (!Word(p, "null", &end)) return false;
          vals_.Push();
          break;
        default:
          if (!Number(p, &end)) return false;
          break;
      }
      // A value is complete: what follows is a separator, the end of its
      // list or map (which completes that one), or the end of the text.
      for (;;) {
        if (frames_.empty()) return Finish(end, out);
        const bool map = frames_.back().map;
        size_t q;
        if (!Next(end, &q)) return false;
        const char c = text_[q];
        if (c == ',') {
          end = q + 1;
          if (map && !Key(end, &end)) return false;
          break;
        }
        if (c != (map ? '}' : ']')) return false;
        end = q + 1;
        Close();
      }
    }
  }

 private:
  struct KeyRef {
    const char* data;
    size_t size;
  };
  struct Frame {
    size_t vals;  // where its members start on vals_
    size_t keys;  // ... and their keys on keys_
    bool map;
  };

  // The position of the next structural byte, consumed, provided only
  // white space lies between `from` and it.
  __attribute__((always_inline)) bool Next(size_t from, size_t* at) {
    if (next_ >= count_) return false;
    const size_t p = index_[next_++];
    if (p < from) return false;
    for (size_t i = from; i < p; ++i)
      if (!IsSpace(text_[i])) return false;
    *at = p;
    return true;
  }

  bool Finish(size_t end, Result<Value>* out) {
    if (next_ != count_ || vals_.size() != 1) return false;
    for (size_t i = end; i < len_; ++i)
      if (!IsSpace(text_[i])) return false;
    if (b64_err_) {
      *out = b64_err_;
    } else {
      *out = std::move(vals_.back());
    }
    return true;
  }

  bool Open(bool map) {
    // At the limit the suite's reader decides.
    if (frames_.size() + 1 >= static_cast<size_t>(kMaxDepth)) return false;
    // Field by field: a frame built whole on the stack and copied into
    // place is stored in words and loaded in wider pieces, which stalls.
    Frame& f = frames_.emplace_back();
    f.vals = vals_.size();
    f.keys = keys_.size();
    f.map = map;
    return true;
  }

  // Makes the innermost open list or map of its members.
  void Close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Value* first = vals_.data() + f.vals;
    const size_t n = vals_.size() - f.vals;
    Value made;
    if (f.map) {
      const KeyRef* keys = keys_.data() + f.keys;
      // Keys in byte order (as the suite's encoder and most others write
      // them) are laid out without a sort; a repeated key keeps its last
      // value.
      value::Map m = value::Map::FromMembers(
          n, [keys](size_t i) { return std::string_view(keys[i].data, keys[i].size); },
          [first](size_t i) -> Value& { return first[i]; });
      keys_.Shrink(f.keys);
      made = Value(std::move(m));
    } else {
      value::List l;
      l.reserve(n);
      for (size_t i = 0; i < n; ++i) l.push_back(std::move(first[i]));
      made = Value(std::move(l));
    }
    // Every member was moved out, which leaves a null with nothing to free.
    vals_.Forget(f.vals);
    vals_.Push(std::move(made));
  }

  bool IsBase64Key(std::string_view key) const {
    for (const std::string& k : opts_.base64_keys)
      if (k == key) return true;
    return false;
  }

  // A member's key and the colon after it, the key starting at the next
  // structural byte after `from`; *end is past the colon.
  __attribute__((always_inline)) bool Key(size_t from, size_t* end) {
    size_t p, q;
    if (!Next(from, &p) || text_[p] != '"') return false;
    size_t after;
    const std::string_view k = String(p, &after);
    if (k.data() == nullptr || !Next(after, &q) || text_[q] != ':') return false;
    // Field by field, as frames are.
    KeyRef& ref = keys_.Push();
    if (k.data() == scratch_.data()) {
      // Unescaped into the scratch text, which the next string reuses.
      const std::string& kept = escaped_keys_.emplace_back(k);
      ref.data = kept.data();
      ref.size = kept.size();
    } else {
      ref.data = k.data();
      ref.size = k.size();
    }
    *end = q + 1;
    return true;
  }

  // The string whose opening quote is at p: a view of the text when it has
  // no escapes, else of the scratch text; *end is past the closing quote.
  // A view without data when the suite's reader must decide. (Returned in
  // registers: a view stored in two words and loaded as one stalls.)
  __attribute__((always_inline)) std::string_view String(size_t p, size_t* end) {
    const char* b = text_ + p + 1;
    const size_t room = len_ - (p + 1);
    size_t k = 0;
#if defined(__SSE2__)
    // The quote that ends a string is told from the other stops by the
    // masks, without reading it again.
    for (; k + 16 <= room; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      const auto others = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)))));
      const unsigned stops = quotes | others;
      if (stops != 0) {
        k += static_cast<size_t>(__builtin_ctz(stops));
        if ((stops & (0 - stops) & quotes) != 0) {
          *end = p + 1 + k + 1;
          return {b, k};
        }
        return Escaped(p, k, end);
      }
    }
#endif
    // The last bytes of the text.
    k += StopAt(b + k, room - k);
    if (k == room) return {};
    if (b[k] == '"') {
      *end = p + 1 + k + 1;
      return {b, k};
    }
    return Escaped(p, k, end);
  }

  // String, from its first stop that is not its end quote, at b[k]: an
  // escape (or a control character, which is left to the suite's reader).
  std::string_view Escaped(size_t p, size_t k, size_t* end) {
    const char* b = text_ + p + 1;
    const size_t room = len_ - (p + 1);
    // Unescaped into the scratch text, which always has room for what one
    // step writes (an escape at most 4 bytes, a block of plain ones 16).
    size_t w = 0;
    char* out = Room(0, k + 16);
    std::memcpy(out, b, k);
    w = k;
    for (;;) {
      if (b[k] != '\\' || k + 1 >= room) return {};  // a control character, or no end
      const char e = b[k + 1];
      k += 2;
      if (e != 'u') {
        const char c = kUnescaped[static_cast<unsigned char>(e)];
        if (c == 0) return {};
        out[w++] = c;
      } else {
        uint32_t r;
        if (!Hex4(b + k, room - k, &r)) return {};
        k += 4;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // Only a high surrogate followed by a low one is a character;
          // the suite's reader words the rest.
          uint32_t lo;
          if (r >= 0xDC00 || room - k < 6 || b[k] != '\\' || b[k + 1] != 'u' || !Hex4(b + k + 2, room - k - 2, &lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return {};
          k += 6;
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        }
        w += PutUtf8(out + w, r);
      }
      // The plain bytes up to the next stop, copied 16 at a time as they
      // are scanned (what is copied past the stop is written over next).
      for (;;) {
        out = Room(w, 32);
#if defined(__SSE2__)
        if (room - k >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
          const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
              _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)))));
          if (stops == 0) {
            w += 16;
            k += 16;
            continue;
          }
          const auto n = static_cast<size_t>(__builtin_ctz(stops));
          w += n;
          k += n;
          break;
        }
#endif
        const size_t plain = StopAt(b + k, room - k);
        if (plain == room - k) return {};
        std::memcpy(out + w, b + k, plain);
        w += plain;
        k += plain;
        break;
      }
      if (b[k] == '"') break;
    }
    *end = p + 1 + k + 1;
    return {scratch_.data(), w};
  }

  // The scratch text with room for `more` bytes past its first `used`.
  char* Room(size_t used, size_t more) {
    if (scratch_.size() < used + more) scratch_.resize(std::max(scratch_.size() * 2, used + more));
    return scratch_.data();
  }

  static bool Hex4(const char* p, size_t room, uint32_t* r) {
    if (room < 4) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const int32_t v = (int32_t{kHexDigit[u[0]]} << 12) | (int32_t{kHexDigit[u[1]]} << 8) |
                      (int32_t{kHexDigit[u[2]]} << 4) | int32_t{kHexDigit[u[3]]};
    // A -1 anywhere makes the whole negative.
    if (v < 0) return false;
    *r = static_cast<uint32_t>(v);
    return true;
  }

  bool Word(size_t p, std::string_view w, size_t* end) {
    if (len_ - p < w.size() || std::memcmp(text_ + p, w.data(), w.size()) != 0) return false;
    *end = p + w.size();
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // The run of digits at q (before e) taken into *mant while it has fewer
  // than 19 (each taken one lowering *exp10, for a fraction), all counted
  // in *digits; returns past the run.
  static const char* Digits(const char* q, const char* e, uint64_t* mant, int* digits, int* exp10) {
    for (;;) {
      uint64_t chunk;
      const int n = EightDigits(q, static_cast<size_t>(e - q), &chunk);
      if (*digits + n > 19) break;
      *mant = *mant * kTens[n] + chunk;
      *digits += n;
      if (exp10 != nullptr) *exp10 -= n;
      q += n;
      if (n < 8) return q;
    }
    // Past 19 digits (rare): one by one, the rest only counted.
    for (; q != e && Digit(*q); ++q, ++*digits) {
      if (*digits < 19) {
        *mant = *mant * 10 + static_cast<uint64_t>(*q - '0');
        if (exp10 != nullptr) --*exp10;
      }
    }
    return q;
  }

  // The number at p, onto the value stack. Integers beyond the 64-bit
  // ranges, -0, and floats a double does not hold are left to the suite's
  // reader.
  bool Number(size_t p, size_t* end) {
    const char* s = text_ + p;
    const char* e = text_ + len_;
    const char* q = s;
    const bool neg = *q == '-';
    if (neg) ++q;
    if (q == e || !Digit(*q)) return false;
    uint64_t mant = 0;
    int digits = 0;  // in mant, leading zeros included
    if (*q == '0') {
      ++q;
      digits = 1;
    } else {
      q = Digits(q, e, &mant, &digits, nullptr);
    }
    const int int_digits = digits;
    bool frac = false, exp = false;
    int exp10 = 0;
    if (q != e && *q == '.') {
      frac = true;
      ++q;
      if (q == e || !Digit(*q)) return false;
      q = Digits(q, e, &mant, &digits, &exp10);
    }
    if (q != e && (*q == 'e' || *q == 'E')) {
      exp = true;
      ++q;
      bool eneg = false;
      if (q != e && (*q == '+' || *q == '-')) eneg = *q++ == '-';
      if (q == e || !Digit(*q)) return false;
      int x = 0;
      for (; q != e && Digit(*q); ++q)
        if (x < 100000) x = x * 10 + (*q - '0');
      exp10 += eneg ? -x : x;
    }
    *end = static_cast<size_t>(q - text_);
    if (!frac && !exp) return Integer(s, q, neg, mant, int_digits);
    double d;
    if (digits <= 19 && mant <= (uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22) {
      // Both the digits and the power of ten are exact doubles, so one
      // multiplication or division rounds correctly.
      d = static_cast<double>(mant);
      d = exp10 < 0 ? d / kExactTens[-exp10] : d * kExactTens[exp10];
      if (neg) d = -d;
    } else {
      const auto r = std::from_chars(s, q, d);
      if (r.ec != std::errc() || r.ptr != q) return false;
    }
    vals_.Push(d);
    return true;
  }

  bool Integer(const char* s, const char* q, bool neg, uint64_t mant, int digits) {
    if (digits >= 19) {
      // Read again with overflow checks: 19 and 20 digits may or may not fit.
      if (digits > 20) return false;
      mant = 0;
      for (const char* c = s + (neg ? 1 : 0); c != q; ++c) {
        if (__builtin_mul_overflow(mant, uint64_t(10), &mant) ||
            __builtin_add_overflow(mant, static_cast<uint64_t>(*c - '0'), &mant))
          return false;
      }
    }
    if (neg) {
      if (mant == 0 || mant > (uint64_t(1) << 63)) return false;
      const int64_t i = static_cast<int64_t>(0 - mant);
      if (opts_.numbers_as_float) {
        vals_.Push(static_cast<double>(i));
      } else {
        vals_.Push(static_cast<long long>(i));
      }
      return true;
    }
    if (opts_.numbers_as_float) {
      vals_.Push(static_cast<double>(mant));
    } else if (mant <= static_cast<uint64_t>(INT64_MAX)) {
      vals_.Push(static_cast<long long>(mant));
    } else {
      vals_.Push(Value::MakeUint(mant));
    }
    return true;
  }

  const char* text_;
  size_t len_;
  const uint32_t* index_;
  size_t count_;
  size_t next_ = 0;  // the next entry of index_
  const DecodeOptions& opts_;
  Stack<Value> vals_;
  Stack<KeyRef> keys_;
  std::deque<std::string> escaped_keys_;
  std::vector<Frame> frames_;
  std::string scratch_;
  Error b64_err_;
};

// simdjson reads up to SIMDJSON_PADDING bytes past the end of a text, and
// what those bytes hold does not change what it finds; the walk's string
// scan reads up to 15 past it. Where they lie in the page of the text's
// last byte they can be read where they are, as the C library's own string
// functions do; only a text that ends near the end of a page is copied
// first. That saves copying the whole text (for a large one, a good part
// of the time of the parse). Not under the address sanitizer, which
// rightly counts those bytes as outside the caller's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTRA_JSON_COPY_ALWAYS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define ZELTRA_JSON_COPY_ALWAYS 1
#endif

bool PaddingReadable(std::string_view text) {
#ifdef ZELTRA_JSON_COPY_ALWAYS
  (void)text;
  return false;
#else
  constexpr uintptr_t kPage = 4096;  // the smallest page there is
  if (text.empty()) return false;
  const uintptr_t last = reinterpret_cast<uintptr_t>(text.data()) + text.size() - 1;
  return last / kPage == (last + simdjson::SIMDJSON_PADDING) / kPage;
#endif
}

// simdjson's first stage and, for texts that need it, a padded copy of the
// text it reads.
class Reader {
 public:
  bool Decode(std::string_view text, const DecodeOptions& opts, Result<Value>* out) {
    if (text.empty() || text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
    if (!stage1_ || stage1_->capacity() < text.size()) {
      const size_t capacity = std::max({text.size(), stage1_ ? stage1_->capacity() : 0, size_t(4096)});
      stage1_.reset();
      if (simdjson::get_active_implementation()->create_dom_parser_implementation(capacity, kMaxDepth, stage1_) !=
          simdjson::SUCCESS) {
        stage1_.reset();
        return false;
      }
    }
    const char* at = text.data();
    if (!PaddingReadable(text)) {
      if (!padded_ || padded_size_ < text.size()) {
        padded_.reset(new (std::nothrow) char[stage1_->capacity() + simdjson::SIMDJSON_PADDING]);
        padded_size_ = padded_ ? stage1_->capacity() : 0;
        if (!padded_) return false;
      }
      std::memcpy(padded_.get(), text.data(), text.size());
      std::memset(padded_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
      at = padded_.get();
    }
    if (stage1_->stage1(reinterpret_cast<const uint8_t*>(at), text.size(), simdjson::stage1_mode::regular) !=
        simdjson::SUCCESS)
      return false;
    value::BulkAllocation bulk;
    Walker w(at, text.size(), stage1_->structural_indexes.get(), stage1_->n_structural_indexes, opts);
    return w.Run(out);
  }

  // Hands the pages of the buffers back to the kernel as free to reclaim;
  // false where this simdjson's buffers are not the ones known here.
  bool LetGo() {
    if constexpr (simdjson::SIMDJSON_VERSION_MAJOR != 3 || simdjson::SIMDJSON_VERSION_MINOR != 0) {
      return false;
    } else {
      // A lower bound of what simdjson 3.0 allocates for this capacity
      // (none when it could not be had).
      if (stage1_) LetGo(stage1_->structural_indexes.get(), stage1_->capacity() * sizeof(uint32_t));
      LetGo(padded_.get(), padded_size_);
      return true;
    }
  }

  size_t capacity() const { return stage1_ ? stage1_->capacity() : 0; }

 private:
  // The whole pages inside [p+kSpareKeptWarm, p+n): the partial pages at
  // either end may hold the allocator's own bookkeeping.
  static void LetGo(const void* start, size_t n) {
    if (start == nullptr || n <= kSpareKeptWarm) return;
    const char* p = static_cast<const char*>(start) + kSpareKeptWarm;
    n -= kSpareKeptWarm;
    const uintptr_t page = 4096;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_FREE);
  }

  std::unique_ptr<simdjson::internal::dom_parser_implementation> stage1_;
  std::unique_ptr<char[]> padded_;
  size_t padded_size_ = 0;
};

// The process's spare reader for large texts.
class Spare {
 public:
  std::unique_ptr<Reader> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(reader_);
  }
  // Keeps the larger of the two; the other is freed outside the lock.
  void Give(std::unique_ptr<Reader> r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reader_ || reader_->capacity() < r->capacity()) reader_.swap(r);
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Reader> reader_;
};

Spare& TheSpare() {
  static Spare* spare = new Spare();  // never destroyed: threads may decode during exit
  return *spare;
}

}  // namespace

bool FastDecode(std::string_view text, const DecodeOptions& opts, Result<Value>* out) {
  // A byte-order mark is an error for the suite's reader; simdjson would
  // step over it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (text.size() <= kThreadParserUpTo) {
    thread_local Reader kept;
    return kept.Decode(text, opts, out);
  }
  std::unique_ptr<Reader> r = TheSpare().Take();
  if (!r) r = std::make_unique<Reader>();
  bool done = r->Decode(text, opts, out);
  if (r->capacity() <= kSpareParserUpTo && r->LetGo()) TheSpare().Give(std::move(r));
  return done;
}

}  // namespace zeltra::json::detail
