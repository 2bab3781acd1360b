// Reading a text straight into a value, without building the node tree
// first: half the allocations and one pass instead of two, for the
// documents that need nothing more (nearly all of them).
//
// The reading follows the tree decoder rule for rule, including the alias
// budget, whose count it replays in the tree decoder's order (merge sources
// after their mapping's written pairs). Whenever a text holds something the
// direct reading cannot settle exactly the same way (any error or problem,
// a collection as a key, an alias to an anchor that is not complete) it
// gives up, and DecodeValue takes the tree path, which then produces the
// same value or the exact error text. Errors are the rare path.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/yaml/decode_state.h"
#include "pkg/yaml/events.h"
#include "pkg/yaml/resolve.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

namespace {

constexpr size_t kNoAnchor = SIZE_MAX;

// A scalar as written: enough to decode it as a value or read it as a key.
// The text is the parser's (valid until its next event) or an anchor's.
struct ScalarText {
  std::string_view text;
  ShortText tag;  // explicit tag, empty when none
  bool explicit_tag = false;
  Style style = Style::Plain;

  bool IsMergeKey() const { return explicit_tag ? tag == kMergeTag : (style == Style::Plain && text == "<<"); }
};

// Anchor names are looked up by the parser's text, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The value of a scalar, as the tree decoder gives it. False when the tag
// cannot hold the text.
bool ScalarValue(const ScalarText& s, TextCache& texts, value::Value* out) {
  if (!s.explicit_tag) {
    if (s.style != Style::Plain) {
      *out = texts.Text(s.text);
      return true;
    }
    Resolution r;
    ResolveTyped("", s.text, &r);
    *out = (r.tag == kStrTag || r.tag == kTimestampTag) ? texts.Text(s.text) : std::move(r.value);
    return true;
  }
  if (s.tag == kStrTag) {
    *out = texts.Text(s.text);
    return true;
  }
  if (s.tag == kBinaryTag) {
    std::string bytes;
    if (!DecodeBase64(s.text, &bytes)) return false;
    *out = value::Value(std::move(bytes));
    return true;
  }
  Resolution r;
  if (!Resolve(s.tag, s.text, &r)) return false;
  *out = (r.tag == kTimestampTag || r.tag == kMergeTag) ? value::Value(s.text) : std::move(r.value);
  return true;
}

// Counts of decoded nodes, in runs: plain nodes, or nodes decoded inside an
// alias's target.
struct CountRun {
  bool aliased;
  int64_t n;
};

struct Anchor {
  bool done = false;
  NodeKind kind = NodeKind::Scalar;
  // Nodes the tree decoder counts when it decodes this node once.
  int64_t count = 1;
  value::Value value;
  bool have_value = false;
  // Scalars: as written, the text kept here.
  std::string text;
  ScalarText scalar;
};

// A few items in place, more on the heap: most mappings merge one source
// or none, so their bookkeeping needs no allocation.
template <class T, size_t N>
class SmallList {
 public:
  void push_back(T v) {
    if (size_ < N) {
      inline_[size_] = std::move(v);
    } else {
      more_.push_back(std::move(v));
    }
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return i < N ? inline_[i] : more_[i - N]; }
  T& back() { return (*this)[size_ - 1]; }

 private:
  T inline_[N]{};
  std::vector<T> more_;
  size_t size_ = 0;
};

struct Frame {
  bool mapping = false;
  value::Value result;  // mappings; a sequence's value is made at its end
  value::Map* map = nullptr;
  size_t items = 0;  // sequences: where its items start in the item stack
  size_t anchor = kNoAnchor;
  // Nodes counted before the first child.
  int64_t start = 0;
  // Mappings: what the next scalar or alias is, and where its value goes.
  bool want_key = true;
  bool merge_value = false;
  std::string key;
  value::Map::iterator slot;
  SmallList<value::Value, 1> merges;
  SmallList<CountRun, 2> deferred;
  // Sequences: the value of a merge key, whose items are merge sources.
  bool merge_items = false;
};

class DirectDecoder {
 public:
  DirectDecoder(EventReader& reader, TextCache& texts) : reader_(reader), texts_(texts) {}

  bool Run(value::Value* out) {
    // The document node itself.
    if (!Count(false, 1)) return false;
    while (const yaml_event_t* e = reader_.Next()) {
      if (!Event(*e)) return false;
      if (done_) break;
    }
    if (reader_.error() || !frames_.empty()) return false;
    // Nothing after the content node may fail either: the tree reader
    // would report a later syntax error.
    while (reader_.Next()) {
    }
    if (reader_.error()) return false;
    *out = std::move(root_);
    return true;
  }

  // The node that starts with `first` (the reader's current event), read
  // to its end and counted as decoding that node alone counts.
  bool RunFrom(const yaml_event_t& first, value::Value* out) {
    if (!Event(first)) return false;
    while (!done_) {
      const yaml_event_t* e = reader_.Next();
      if (!e || !Event(*e)) return false;
    }
    *out = std::move(root_);
    return true;
  }

 private:
  bool Event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        ScalarText s;
        s.text = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        s.style = ScalarStyle(e.data.scalar.style);
        s.explicit_tag = ExplicitTag(e.data.scalar.tag, &s.tag);
        return Scalar(s, e.data.scalar.anchor);
      }
      case YAML_ALIAS_EVENT:
        return Alias(CStr(e.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return Start(false, e.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return Start(true, e.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return End();
      default:
        return true;
    }
  }

  Frame* Top() { return frames_.empty() ? nullptr : &frames_.back(); }
  bool KeyDue() {
    Frame* f = Top();
    return f && f->mapping && f->want_key;
  }
  // The node about to be read is a merge source: the value of a merge key,
  // or an item of a sequence that is one.
  bool MergeValue() {
    Frame* f = Top();
    return f && f->mapping && f->merge_value;
  }
  bool MergeItem() {
    Frame* f = Top();
    return f && !f->mapping && f->merge_items;
  }

  bool Scalar(const ScalarText& s, const yaml_char_t* anchor_name) {
    if (KeyDue()) {
      Frame& f = frames_.back();
      if (anchor_name) DefineScalar(anchor_name, s, nullptr);
      if (s.IsMergeKey()) {
        f.want_key = false;
        f.merge_value = true;
        sinks_.push_back(frames_.size() - 1);
        return true;
      }
      return Key(s);
    }
    // A scalar cannot be merged.
    if (MergeValue() || MergeItem()) return false;
    if (!Count(false, 1)) return false;
    value::Value v;
    if (!ScalarValue(s, texts_, &v)) return false;
    if (anchor_name) DefineScalar(anchor_name, s, &v);
    return Deliver(std::move(v));
  }

  bool Key(const ScalarText& s) {
    Frame& f = frames_.back();
    if (!Count(false, 1)) return false;
    std::string text(s.text);
    if (s.explicit_tag && s.tag == kBinaryTag && !DecodeBase64(s.text, &text)) return false;
    // A key written twice is a problem the tree decoder words. Where the
    // key goes is kept for its value: nothing else touches this map
    // before then.
    f.slot = f.map->lower_bound(text);
    if (f.slot != f.map->end() && f.slot->first == text) return false;
    f.key = std::move(text);
    f.want_key = false;
    return true;
  }

  bool Alias(std::string_view name) {
    auto found = names_.find(name);
    if (found == names_.end()) return false;
    Anchor& a = anchors_[found->second];
    if (!a.done) return false;
    if (KeyDue()) {
      if (a.kind != NodeKind::Scalar) return false;
      return Key(a.scalar);
    }
    if ((MergeValue() || MergeItem()) && a.kind != NodeKind::Mapping) return false;
    // The alias node, then its target decoded once more inside the alias.
    if (!Count(false, 1) || !Count(true, a.count)) return false;
    if (!a.have_value) {
      if (!ScalarValue(a.scalar, texts_, &a.value)) return false;
      a.have_value = true;
    }
    return Deliver(a.value);
  }

  bool Start(bool mapping, const yaml_char_t* anchor_name) {
    if (KeyDue()) return false;  // a collection as a key
    bool merge_items = false;
    if (MergeItem() && !mapping) return false;
    if (MergeValue() && !mapping) {
      // The tree decoder takes the items of such a sequence one by one and
      // never counts the sequence itself.
      merge_items = true;
    } else if (!Count(false, 1)) {
      return false;
    }
    Frame& f = frames_.emplace_back();
    f.mapping = mapping;
    f.merge_items = merge_items;
    if (mapping) {
      f.result = value::Value::MakeMap();
      f.map = &f.result.mutable_map();
    } else {
      f.items = items_.size();
    }
    f.start = total_;
    if (anchor_name) {
      f.anchor = Define(anchor_name);
      anchors_[f.anchor].kind = mapping ? NodeKind::Mapping : NodeKind::Sequence;
    }
    return true;
  }

  bool End() {
    if (frames_.empty()) return false;
    Frame& f = frames_.back();
    if (!f.mapping) {
      // Items wait on one shared stack and move into a list of exactly
      // their number: no list grows by copying or keeps spare room.
      value::List list;
      list.reserve(items_.size() - f.items);
      for (size_t i = f.items; i < items_.size(); ++i) list.push_back(std::move(items_[i]));
      items_.resize(f.items);
      f.result = value::Value(std::move(list));
    } else {
      if (!f.want_key) return false;
      // Written keys win over merged ones, earlier sources over later.
      for (size_t i = 0; i < f.merges.size(); ++i)
        for (const auto& [k, v] : f.merges[i].as_map()) f.map->emplace(k, v);
    }
    if (f.anchor != kNoAnchor) {
      Anchor& a = anchors_[f.anchor];
      a.count = 1 + (total_ - f.start);
      a.value = f.result;
      a.have_value = true;
      a.done = true;
    }
    value::Value result = std::move(f.result);
    SmallList<CountRun, 2> deferred = std::move(f.deferred);
    frames_.pop_back();
    // The merge sources are counted now, after the written pairs.
    for (size_t i = 0; i < deferred.size(); ++i)
      if (!Replay(deferred[i])) return false;
    return Deliver(std::move(result));
  }

  bool Deliver(value::Value v) {
    Frame* f = Top();
    if (!f) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    if (!f->mapping) {
      items_.push_back(std::move(v));
      return true;
    }
    if (f->merge_value) {
      if (v.is_map()) {
        f->merges.push_back(std::move(v));
      } else {
        for (const value::Value& item : v.as_list()) f->merges.push_back(item);
      }
      f->merge_value = false;
      sinks_.pop_back();
    } else {
      f->map->emplace_hint(f->slot, std::move(f->key), std::move(v));
    }
    f->want_key = true;
    return true;
  }

  size_t Define(const yaml_char_t* name) {
    size_t number = anchors_.size();
    anchors_.emplace_back();
    names_[std::string(CStr(name))] = number;
    return number;
  }

  void DefineScalar(const yaml_char_t* name, const ScalarText& s, const value::Value* v) {
    Anchor& a = anchors_[Define(name)];
    a.kind = NodeKind::Scalar;
    a.count = 1;
    a.text = s.text;
    a.scalar = s;
    a.scalar.text = a.text;
    if (v) {
      a.value = *v;
      a.have_value = true;
    }
    a.done = true;
  }

  // Counts `n` decoded nodes where they happen: in the alias budget, or
  // held back with a mapping's merge sources.
  bool Count(bool aliased, int64_t n) {
    total_ += n;
    if (sinks_.empty() && !aliased && n == 1) return CountPlain();
    if (!sinks_.empty()) {
      SmallList<CountRun, 2>& runs = frames_[sinks_.back()].deferred;
      if (!runs.empty() && runs.back().aliased == aliased) {
        runs.back().n += n;
      } else {
        runs.push_back({aliased, n});
      }
      return true;
    }
    return Replay({aliased, n});
  }

  bool Replay(const CountRun& r) {
    if (!sinks_.empty()) {
      SmallList<CountRun, 2>& runs = frames_[sinks_.back()].deferred;
      if (!runs.empty() && runs.back().aliased == r.aliased) {
        runs.back().n += r.n;
      } else {
        runs.push_back(r);
      }
      return true;
    }
    if (r.aliased) return st_.CountAliased(r.n);
    for (int64_t i = 0; i < r.n; ++i)
      if (!CountPlain()) return false;
    return true;
  }

  // One node decoded outside any alias. Past the budget's minimum node
  // count and while its allowed share stays flat (up to 400,000 nodes),
  // such a node only lowers the aliased share and cannot tip a budget that
  // held before it: no need to check.
  bool CountPlain() {
    ++st_.decode_count;
    if (st_.decode_count > 1001 && st_.decode_count <= 400000) return true;
    return st_.CheckAliasing();
  }

  EventReader& reader_;
  DecodeState st_;
  TextCache& texts_;
  std::vector<Frame> frames_;
  std::vector<value::Value> items_;
  // A deque: an anchor's scalar view points into the anchor itself.
  std::deque<Anchor> anchors_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> names_;
  // The frames whose merge sources are being read, innermost last: their
  // counts are held back until the frame's mapping ends.
  std::vector<size_t> sinks_;
  int64_t total_ = 0;
  value::Value root_;
  bool done_ = false;
};

}  // namespace

bool DecodeDirect(std::string_view text, value::Value* out) {
  EventReader reader(text, ParseOptions{});
  TextCache texts;
  DirectDecoder d(reader, texts);
  return d.Run(out);
}

bool DecodeDirectFrom(EventReader& reader, const yaml_event_t& first, TextCache& texts, value::Value* out) {
  DirectDecoder d(reader, texts);
  return d.RunFrom(first, out);
}

}  // namespace zeltra::yaml::detail
