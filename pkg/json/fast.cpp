// Decoding with simdjson underneath: its parser validates the text and
// lays it out at over a gigabyte a second, and the value is built from
// that layout. Anything simdjson refuses (every syntax error, and a few
// texts it reads differently: a byte-order mark, invalid UTF-8 that the
// suite replaces, lone surrogates, numbers out of range) is left to the
// suite's own reader, which gives the value or the exact error text the
// callers know. Errors are the rare path.
#include <simdjson.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"

namespace zeltra::json::detail {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using value::Value;

// A parser's buffers (about 15 bytes per byte of text, of which only what
// a text uses is ever touched) are costly to set up afresh: for a large
// text the first touch of each page costs about as much as the parse. So
// parsers are kept: each thread keeps one for texts up to this size ...
constexpr size_t kThreadParserUpTo = size_t(4) << 20;
// ... and the process keeps one spare for texts up to this size, whose
// pages are handed back to the kernel after each use as free to take
// (MADV_FREE): memory the system may reclaim at any time, which costs no
// page faults when it has not.
constexpr size_t kSpareParserUpTo = size_t(256) << 20;

// Whether a well-formed JSON text holds the number -0 written as an
// integer (no fraction, no exponent), outside any string.
bool HasNegativeZero(std::string_view t) {
  // Such a number is "-0" followed by what may end a number. Texts rarely
  // have that even inside strings: a quick search settles most of them.
  bool maybe = false;
  for (size_t i = t.find("-0"); i != std::string_view::npos && !maybe; i = t.find("-0", i + 2)) {
    const char next = i + 2 < t.size() ? t[i + 2] : ' ';
    maybe = next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' || next == ']' ||
            next == '}';
  }
  if (!maybe) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '0') {
      char next = i + 2 < t.size() ? t[i + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  return false;
}

class Builder {
 public:
  Builder(std::string_view text, const DecodeOptions& opts) : text_(text), opts_(opts) {}

  // False when the suite's reader must decide.
  bool Run(element root, Result<Value>* out) {
    Value v;
    if (!Fill(root, false, &v) || !Drain()) return false;
    if (b64_err_) {
      *out = b64_err_;
    } else {
      *out = std::move(v);
    }
    return true;
  }

 private:
  // An open list or map: where its members go and which are left. The
  // list or map sits in its box, which stays put while its parent grows.
  struct Frame {
    simdjson::dom::object::iterator oit, oend;
    simdjson::dom::array::iterator ait, aend;
    value::Map* map = nullptr;  // null for a list
    value::List* list = nullptr;
  };

  // Walks the open containers with an explicit stack: nesting costs heap,
  // not call stack. A container member is put in place empty first and
  // filled in when its frame comes up, so nothing is moved or copied after.
  bool Drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.map != nullptr) {
        if (f.oit == f.oend) {
          stack_.pop_back();
          continue;
        }
        auto kv = *f.oit;
        ++f.oit;
        const bool b64 = !opts_.base64_keys.empty() && IsBase64Key(kv.key);
        if (IsContainer(kv.value)) {
          // `f` may move when Fill opens a frame; the slot does not.
          if (!Fill(kv.value, b64, Slot(*f.map, kv.key))) return false;
          continue;
        }
        Value v;
        if (!Fill(kv.value, b64, &v)) return false;
        Insert(*f.map, kv.key, std::move(v));
      } else {
        if (f.ait == f.aend) {
          stack_.pop_back();
          continue;
        }
        element child = *f.ait;
        ++f.ait;
        value::List& list = *f.list;
        if (!Fill(child, false, &list.emplace_back())) return false;
      }
    }
    return true;
  }

  static bool IsContainer(element e) {
    element_type t = e.type();
    return t == element_type::OBJECT || t == element_type::ARRAY;
  }

  // Byte order, inline: keys are short and mostly differ early.
  static bool Before(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  // A repeated key keeps its last value. Keys written in byte order (as
  // the suite's encoder and most others write them) go to the end of the
  // map without a search.
  static void Insert(value::Map& map, std::string_view key, Value v) {
    if (map.empty() || Before(map.rbegin()->first, key)) {
      map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::move(v)));
    } else {
      map.insert_or_assign(std::string(key), std::move(v));
    }
  }

  // The place of the member `key` (a repeated key: its earlier value's).
  static Value* Slot(value::Map& map, std::string_view key) {
    if (map.empty() || Before(map.rbegin()->first, key)) {
      return &map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple())
                  ->second;
    }
    return &map.try_emplace(std::string(key)).first->second;
  }

  bool IsBase64Key(std::string_view key) const {
    for (const std::string& k : opts_.base64_keys)
      if (k == key) return true;
    return false;
  }

  // Sets *out to e's value: a scalar, or an empty list or map with a frame
  // opened for its members.
  bool Fill(element e, bool b64, Value* out) {
    switch (e.type()) {
      case element_type::ARRAY: {
        simdjson::dom::array a = e.get_array().value_unsafe();
        *out = Value::MakeList();
        Frame& f = stack_.emplace_back();
        f.ait = a.begin();
        f.aend = a.end();
        f.list = &out->mutable_list();
        // The count saturates for very long arrays; then the list grows.
        f.list->reserve(a.size());
        return true;
      }
      case element_type::OBJECT: {
        simdjson::dom::object o = e.get_object().value_unsafe();
        *out = Value::MakeMap();
        Frame& f = stack_.emplace_back();
        f.oit = o.begin();
        f.oend = o.end();
        f.map = &out->mutable_map();
        return true;
      }
      case element_type::INT64: {
        int64_t i = e.get_int64().value_unsafe();
        if (!opts_.numbers_as_float) {
          *out = Value(static_cast<long long>(i));
          return true;
        }
        // simdjson reads "-0" as the integer 0; as a float its sign
        // matters, so a text that has such a number goes to the exact
        // reader.
        if (i == 0) {
          if (!neg_zero_checked_) {
            has_neg_zero_ = HasNegativeZero(text_);
            neg_zero_checked_ = true;
          }
          if (has_neg_zero_) return false;
        }
        *out = Value(static_cast<double>(i));
        return true;
      }
      case element_type::UINT64: {
        uint64_t u = e.get_uint64().value_unsafe();
        *out = opts_.numbers_as_float ? Value(static_cast<double>(u)) : Value::MakeUint(u);
        return true;
      }
      case element_type::DOUBLE:
        *out = Value(e.get_double().value_unsafe());
        return true;
      case element_type::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        if (b64) {
          // Straight from the parsed text into the bytes: the base64 text
          // itself is never copied.
          std::string bytes;
          size_t at = 0;
          if (!base64::DecodeAppend(s, &bytes, &at) && !b64_err_)
            b64_err_ = Error::New("json: illegal base64 data at input byte " + std::to_string(at));
          *out = Value(std::move(bytes));
          return true;
        }
        *out = Value(s);
        return true;
      }
      case element_type::BOOL:
        *out = Value(e.get_bool().value_unsafe());
        return true;
      case element_type::NULL_VALUE:
        *out = Value();
        return true;
    }
    return false;
  }

  std::string_view text_;
  const DecodeOptions& opts_;
  std::vector<Frame> stack_;
  Error b64_err_;
  bool neg_zero_checked_ = false;
  bool has_neg_zero_ = false;
};

// A parser and the padded copy of the text it reads (simdjson reads a
// little past the end of a text).
class Reader {
 public:
  bool Decode(std::string_view text, const DecodeOptions& opts, Result<Value>* out) {
    if (parser_.max_depth() != static_cast<size_t>(kMaxDepth) || parser_.capacity() < text.size()) {
      size_t capacity = std::max({text.size(), parser_.capacity(), size_t(4096)});
      if (parser_.allocate(capacity, kMaxDepth) != simdjson::SUCCESS) return false;
    }
    if (!padded_ || padded_size_ < text.size()) {
      padded_.reset(new (std::nothrow) char[parser_.capacity() + simdjson::SIMDJSON_PADDING]);
      padded_size_ = padded_ ? parser_.capacity() : 0;
      if (!padded_) return false;
    }
    std::memcpy(padded_.get(), text.data(), text.size());
    std::memset(padded_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    auto root = parser_.parse(padded_.get(), text.size(), false);
    if (root.error() != simdjson::SUCCESS) return false;
    value::BulkAllocation bulk;
    Builder b(text, opts);
    return b.Run(root.value_unsafe(), out);
  }

  // Hands the pages of the buffers back to the kernel as free to reclaim;
  // false where this simdjson's buffers are not the ones known here.
  bool LetGo() {
    if constexpr (simdjson::SIMDJSON_VERSION_MAJOR != 3 || simdjson::SIMDJSON_VERSION_MINOR != 0) {
      return false;
    } else {
      // Lower bounds of what simdjson 3.0 allocates for this capacity.
      const size_t cap = parser_.capacity();
      LetGo(parser_.doc.tape.get(), cap * sizeof(uint64_t));
      LetGo(parser_.doc.string_buf.get(), cap);
      LetGo(parser_.implementation->structural_indexes.get(), cap * sizeof(uint32_t));
      LetGo(padded_.get(), padded_size_);
      return true;
    }
  }

  size_t capacity() const { return parser_.capacity(); }

 private:
  // The whole pages inside [p, p+n): the partial pages at either end may
  // hold the allocator's own bookkeeping.
  static void LetGo(const void* p, size_t n) {
    if (p == nullptr) return;
    const uintptr_t page = 4096;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_FREE);
  }

  simdjson::dom::parser parser_;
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
