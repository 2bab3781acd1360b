// Decoding with simdjson underneath: its parser validates the text and
// lays it out at over a gigabyte a second, and the value is built from
// that layout. Anything simdjson refuses (every syntax error, and a few
// texts it reads differently: a byte-order mark, invalid UTF-8 that the
// suite replaces, lone surrogates, numbers out of range) is left to the
// suite's own reader, which gives the value or the exact error text the
// callers know. Errors are the rare path.
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/fast.h"

namespace zeltra::json::detail {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using value::Value;

// A parser keeps its buffers (about 14 bytes per byte of text) for the
// next text: one parser per thread is reused, but after a text larger than
// this its buffers are given back, so that one big document does not stay
// in memory for the life of the thread.
constexpr size_t kKeepBuffersUpTo = size_t(4) << 20;

// Whether a well-formed JSON text holds the number -0 written as an
// integer (no fraction, no exponent), outside any string.
bool HasNegativeZero(std::string_view t) {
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
    bool container = false;
    if (!Leaf(root, false, &v, &container)) return false;
    if (container) {
      Push(root);
      if (!Drain(&v)) return false;
    }
    if (b64_err_) {
      *out = b64_err_;
    } else {
      *out = std::move(v);
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    simdjson::dom::object::iterator oit, oend;
    simdjson::dom::array::iterator ait, aend;
    Value result;
    value::Map* map = nullptr;
    value::List* list = nullptr;
    std::string key;  // the member the pending child goes under
  };

  void Push(element e) {
    Frame& f = stack_.emplace_back();
    if (e.type() == element_type::OBJECT) {
      simdjson::dom::object o = e.get_object().value_unsafe();
      f.object = true;
      f.oit = o.begin();
      f.oend = o.end();
      f.result = Value::MakeMap();
      f.map = &f.result.mutable_map();
    } else {
      simdjson::dom::array a = e.get_array().value_unsafe();
      f.object = false;
      f.ait = a.begin();
      f.aend = a.end();
      f.result = Value::MakeList();
      f.list = &f.result.mutable_list();
      f.list->reserve(a.size());
    }
  }

  // Walks the open containers with an explicit stack: nesting costs heap,
  // not call stack.
  bool Drain(Value* out) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      element child;
      bool b64 = false;
      if (f.object) {
        if (f.oit == f.oend) {
          if (!Close(out)) return false;
          continue;
        }
        auto kv = *f.oit;
        ++f.oit;
        child = kv.value;
        b64 = IsBase64Key(kv.key);
        Value v;
        bool container = false;
        if (!Leaf(child, b64, &v, &container)) return false;
        if (container) {
          f.key.assign(kv.key.data(), kv.key.size());
          Push(child);
          continue;
        }
        Insert(*f.map, kv.key, std::move(v));
      } else {
        if (f.ait == f.aend) {
          if (!Close(out)) return false;
          continue;
        }
        child = *f.ait;
        ++f.ait;
        Value v;
        bool container = false;
        if (!Leaf(child, false, &v, &container)) return false;
        if (container) {
          Push(child);
          continue;
        }
        f.list->push_back(std::move(v));
      }
    }
    return true;
  }

  bool Close(Value* out) {
    Value done = std::move(stack_.back().result);
    stack_.pop_back();
    if (stack_.empty()) {
      *out = std::move(done);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.object) {
      Insert(*parent.map, parent.key, std::move(done));
    } else {
      parent.list->push_back(std::move(done));
    }
    return true;
  }

  // A repeated key keeps its last value. Keys written in byte order (as
  // the suite's encoder and most others write them) go to the end of the
  // map without a search.
  static void Insert(value::Map& map, std::string_view key, Value v) {
    if (map.empty() || std::string_view(map.rbegin()->first) < key) {
      map.emplace_hint(map.end(), std::string(key), std::move(v));
    } else {
      map.insert_or_assign(std::string(key), std::move(v));
    }
  }

  bool IsBase64Key(std::string_view key) const {
    for (const std::string& k : opts_.base64_keys)
      if (k == key) return true;
    return false;
  }

  // A scalar's value, or *container for an array or object.
  bool Leaf(element e, bool b64, Value* out, bool* container) {
    switch (e.type()) {
      case element_type::ARRAY:
      case element_type::OBJECT:
        *container = true;
        return true;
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

bool ParseWith(simdjson::dom::parser& parser, std::string_view text, const DecodeOptions& opts,
               Result<Value>* out) {
  if (parser.max_depth() != static_cast<size_t>(kMaxDepth) || parser.capacity() < text.size()) {
    size_t capacity = std::max(text.size(), parser.capacity());
    if (capacity < 4096) capacity = 4096;
    if (parser.allocate(capacity, kMaxDepth) != simdjson::SUCCESS) return false;
  }
  auto root = parser.parse(text.data(), text.size(), true);
  if (root.error() != simdjson::SUCCESS) return false;
  Builder b(text, opts);
  return b.Run(root.value_unsafe(), out);
}

}  // namespace

bool FastDecode(std::string_view text, const DecodeOptions& opts, Result<Value>* out) {
  // A byte-order mark is an error for the suite's reader; simdjson would
  // step over it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  thread_local simdjson::dom::parser kept;
  bool done = ParseWith(kept, text, opts, out);
  if (kept.capacity() > kKeepBuffersUpTo && kept.allocate(4096, kMaxDepth) != simdjson::SUCCESS) {
    kept = simdjson::dom::parser();
  }
  return done;
}

}  // namespace zeltra::json::detail
