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
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"

namespace zeltra::json::detail {

namespace {

using value::Value;

// A parser's buffers (about 15 bytes per byte of text, of which only what
// a text uses is ever touched) are costly to set up afresh: for a large
// text the first touch of each page costs about as much as the parse. So
// parsers are kept: each thread keeps one for texts up to this size ...
constexpr size_t kThreadParserUpTo = size_t(4) << 20;
// ... and the process keeps one spare for texts up to this size, whose
// pages past the first kSpareKeptWarm bytes of each of its four buffers
// are handed back to the kernel after each use as free to take
// (MADV_FREE): memory the system may reclaim at any time, which costs no
// page faults when it has not. Handing pages back costs too (a 19 MB text
// decodes about 10% slower when all its pages go back after each use), so
// what a text of a few tens of MB touches stays, at most 64 MiB.
constexpr size_t kSpareParserUpTo = size_t(256) << 20;
constexpr size_t kSpareKeptWarm = size_t(16) << 20;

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

// Builds the value from simdjson's tape: one word per scalar (two for a
// number), a container's opening word telling where it closes and how
// many members it has, strings in a buffer of their own. Walking the tape
// directly is cheaper than going through its element objects.
class Builder {
 public:
  Builder(const simdjson::dom::document& doc, std::string_view text, const DecodeOptions& opts)
      : doc_(doc), text_(text), opts_(opts) {}

  // False when the suite's reader must decide.
  bool Run(Result<Value>* out) {
    Value v;
    // Word 0 is the root word; the value starts after it.
    if (!Fill(1, false, &v) || !Drain()) return false;
    if (b64_err_) {
      *out = b64_err_;
    } else {
      *out = std::move(v);
    }
    return true;
  }

 private:
  using tape_ref = simdjson::internal::tape_ref;
  using tape_type = simdjson::internal::tape_type;

  // An open list or map: where its members go, the word of its next member
  // and the word that closes it. The list or map sits in its box, which
  // stays put while its parent grows.
  struct Frame {
    size_t next;
    size_t end;
    value::Map* map;  // null for a list
    value::List* list;
  };

  // Walks the open containers with an explicit stack: nesting costs heap,
  // not call stack. A container member is put in place empty first and
  // filled in when its frame comes up, so nothing is moved or copied after.
  bool Drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next >= f.end) {
        stack_.pop_back();
        continue;
      }
      // `f` may move when Fill opens a frame; the slot does not.
      if (f.map != nullptr) {
        const tape_ref key(&doc_, f.next);
        const std::string_view k = key.get_string_view();
        const size_t at = f.next + 1;
        f.next = tape_ref(&doc_, at).after_element();
        const bool b64 = !opts_.base64_keys.empty() && IsBase64Key(k);
        if (!Fill(at, b64, Slot(*f.map, k))) return false;
      } else {
        const size_t at = f.next;
        f.next = tape_ref(&doc_, at).after_element();
        value::List& list = *f.list;
        if (!Fill(at, false, &list.emplace_back())) return false;
      }
    }
    return true;
  }

  // The place of the member `key`: a new one at the end of the map when
  // keys come in byte order (as the suite's encoder and most others write
  // them), found without a search; a repeated key's earlier place, so that
  // it keeps its last value.
  static Value* Slot(value::Map& map, std::string_view key) { return &map.try_emplace(key).first->second; }

  bool IsBase64Key(std::string_view key) const {
    for (const std::string& k : opts_.base64_keys)
      if (k == key) return true;
    return false;
  }

  // Field by field: a frame built whole on the stack and copied into
  // place is stored in words and loaded in wider pieces, which stalls.
  void Open(size_t next, size_t end, value::Map* map, value::List* list) {
    Frame& f = stack_.emplace_back();
    f.next = next;
    f.end = end;
    f.map = map;
    f.list = list;
  }

  // Sets *out to the value at word `at`: a scalar, or an empty list or map
  // with a frame opened for its members.
  bool Fill(size_t at, bool b64, Value* out) {
    const tape_ref t(&doc_, at);
    switch (t.tape_ref_type()) {
      case tape_type::START_ARRAY: {
        *out = Value::MakeList();
        value::List* list = &out->mutable_list();
        // The count saturates for very long arrays; then the list grows.
        list->reserve(t.scope_count());
        Open(at + 1, t.matching_brace_index() - size_t(1), nullptr, list);
        return true;
      }
      case tape_type::START_OBJECT: {
        *out = Value::MakeMap();
        value::Map* map = &out->mutable_map();
        map->reserve(t.scope_count());
        Open(at + 1, t.matching_brace_index() - size_t(1), map, nullptr);
        return true;
      }
      case tape_type::INT64: {
        const auto i = t.next_tape_value<int64_t>();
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
      case tape_type::UINT64: {
        const auto u = t.next_tape_value<uint64_t>();
        *out = opts_.numbers_as_float ? Value(static_cast<double>(u)) : Value::MakeUint(u);
        return true;
      }
      case tape_type::DOUBLE:
        *out = Value(t.next_tape_value<double>());
        return true;
      case tape_type::STRING: {
        const std::string_view s = t.get_string_view();
        if (b64) {
          // Straight from the parsed text into the bytes: the base64 text
          // itself is never copied.
          std::string bytes;
          size_t bad = 0;
          if (!base64::DecodeAppend(s, &bytes, &bad) && !b64_err_)
            b64_err_ = Error::New("json: illegal base64 data at input byte " + std::to_string(bad));
          *out = Value(std::move(bytes));
          return true;
        }
        *out = Value(s);
        return true;
      }
      case tape_type::TRUE_VALUE:
        *out = Value(true);
        return true;
      case tape_type::FALSE_VALUE:
        *out = Value(false);
        return true;
      case tape_type::NULL_VALUE:
        *out = Value();
        return true;
      default:
        return false;
    }
  }

  const simdjson::dom::document& doc_;
  std::string_view text_;
  const DecodeOptions& opts_;
  std::vector<Frame> stack_;
  Error b64_err_;
  bool neg_zero_checked_ = false;
  bool has_neg_zero_ = false;
};

// simdjson reads up to SIMDJSON_PADDING bytes past the end of a text, and
// what those bytes hold does not change what it parses. Where they lie in
// the page of the text's last byte they can be read where they are, as the
// C library's own string functions do; only a text that ends near the end
// of a page is copied first. That saves copying the whole text (for a large
// one, a good part of the time of the parse). Not under the address
// sanitizer, which rightly counts those bytes as outside the caller's.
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

// A parser and, for texts that need it, a padded copy of the text it reads.
class Reader {
 public:
  bool Decode(std::string_view text, const DecodeOptions& opts, Result<Value>* out) {
    if (parser_.max_depth() != static_cast<size_t>(kMaxDepth) || parser_.capacity() < text.size()) {
      size_t capacity = std::max({text.size(), parser_.capacity(), size_t(4096)});
      if (parser_.allocate(capacity, kMaxDepth) != simdjson::SUCCESS) return false;
    }
    const char* at = text.data();
    if (!PaddingReadable(text)) {
      if (!padded_ || padded_size_ < text.size()) {
        padded_.reset(new (std::nothrow) char[parser_.capacity() + simdjson::SIMDJSON_PADDING]);
        padded_size_ = padded_ ? parser_.capacity() : 0;
        if (!padded_) return false;
      }
      std::memcpy(padded_.get(), text.data(), text.size());
      std::memset(padded_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
      at = padded_.get();
    }
    auto root = parser_.parse(at, text.size(), false);
    if (root.error() != simdjson::SUCCESS) return false;
    value::BulkAllocation bulk;
    Builder b(parser_.doc, text, opts);
    return b.Run(out);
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
