/*
 * Turns a parsed YAML node tree into C++ values. The scalar Decode overloads share one path: give
 * up if decoding has stopped, count the node, follow an alias, check the kind, write the output
 * last. Mismatches are recorded as problems in the DecodeState and decoding goes on, while a fatal
 * error there ends it. Mappings pass through CollectEntries, which flattens merge keys, before
 * DecodeMap calls back per entry or StrictMapping indexes them. StrictMapping hands out entries by
 * key and can report those nobody took.
 */
#include "pkg/yaml/decode.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode_state.h"
#include "pkg/yaml/resolve.h"

namespace zeltra::yaml {

namespace {

std::string CollectionTag(const Node& n) {
  if (!n.tag.empty()) return n.tag.str();
  return std::string(n.kind == NodeKind::Sequence ? kSeqTag : kMapTag);
}

struct MapEntry {
  std::string key;
  const Node* key_node;
  const Node* value;
};

// The key/value pairs of a mapping with merge keys applied: written keys
// first, then the keys of each merge source not seen yet, depth first.
// Duplicate written keys are problems and only the first is kept.
bool CollectEntries(Decoder& d, detail::DecodeState& st, const Node& mapping, std::vector<MapEntry>* out) {
  // seen spans the mapping and all its merge sources and settles which one supplies a key; local,
  // below, covers one source and finds duplicates written in it.
  std::unordered_map<std::string, int> seen;
  struct Source {
    const Node* node;
    bool merged;
  };
  // A stack, so the mapping itself comes off first and its keys win wherever the merge key stands.
  // With x: 1 merging a {x: 2, y: 3} and then b {y: 4, z: 5}, a is popped before b and the result
  // is x 1, y 3, z 5.
  std::vector<Source> pending{{&mapping, false}};
  while (!pending.empty()) {
    Source src = pending.back();
    pending.pop_back();
    // Keys of a merged source are counted with alias_depth one higher. It drops again before the
    // next source is popped, so nested merges don't add up.
    if (src.merged) ++st.alias_depth;
    std::vector<const Node*> merges;
    std::unordered_map<std::string, int> local;
    const Node& m = *src.node;
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const Node& k = m.children[i];
      const Node& v = m.children[i + 1];
      if (k.kind == NodeKind::Scalar && k.tag == kMergeTag) {
        // An alias may name a single mapping, but a list of sources has to be written in place: an
        // alias to a list lands in the error below. The items of the list may be aliases.
        const Node& target = v.Resolved();
        if (target.kind == NodeKind::Mapping) {
          merges.push_back(&target);
        } else if (v.kind == NodeKind::Sequence) {
          for (const Node& item : v.children) {
            if (item.Resolved().kind != NodeKind::Mapping) {
              st.fatal = Error::New("yaml: line " + std::to_string(item.line) +
                                    ": map merge requires map or sequence of maps as the value");
              return false;
            }
            merges.push_back(&item.Resolved());
          }
        } else {
          st.fatal = Error::New("yaml: line " + std::to_string(v.line) +
                                ": map merge requires map or sequence of maps as the value");
          return false;
        }
        continue;
      }
      if (!st.Count()) return false;
      const Node& key = d.Resolve(k);
      if (key.kind != NodeKind::Scalar) {
        st.Problem(k.line, "invalid map key: " + CollectionTag(key));
        continue;
      }
      auto [it, fresh] = local.emplace(key.value, k.line);
      if (!fresh) {
        st.Problem(k.line, "mapping key " + textfmt::Quote(key.value) + " already defined at line " +
                               std::to_string(it->second));
        continue;
      }
      if (!seen.emplace(key.value, k.line).second) continue;  // a written key wins over a merged one
      out->push_back({key.value, &k, &v});
    }
    if (src.merged) --st.alias_depth;
    // Depth first, earlier sources first: push in reverse.
    for (auto it = merges.rbegin(); it != merges.rend(); ++it) pending.push_back({*it, true});
  }
  return true;
}

}  // namespace

Decoder::Decoder(DecodeOptions options) : options_(options), st_(std::make_unique<detail::DecodeState>()) {}
Decoder::~Decoder() = default;

bool Decoder::Stopped() const { return static_cast<bool>(st_->fatal); }
size_t Decoder::ProblemCount() const { return st_->problem_count; }
Error Decoder::Finish() const { return st_->Result(); }

// Takes a single alias step, which costs one more count. An alias without a target comes back as
// it is and then fails the callers' kind checks.
const Node& Decoder::Resolve(const Node& node) {
  if (node.kind != NodeKind::Alias || !node.alias) return node;
  st_->Count();
  return *node.alias;
}

void Decoder::TypeError(const Node& node, std::string_view type_name) {
  std::string tag = node.kind == NodeKind::Scalar ? node.tag.str() : CollectionTag(node);
  st_->Problem(node.line, "cannot unmarshal " + tag + detail::QuoteForTypeError(node) + " into " +
                              std::string(type_name));
}

void Decoder::AddError(const Node& node, std::string text) { st_->Problem(node.line, std::move(text)); }

// The typed value of a scalar; false when it is not a scalar or decoding
// stopped.
bool Decoder::ScalarOf(const Node& n, value::Value* out) {
  if (Stopped() || n.kind != NodeKind::Scalar) return false;
  return detail::DecodeInto(n, *st_, out);
}

void Decoder::Decode(const Node& node, std::string* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  if (n.kind != NodeKind::Scalar) return TypeError(n, "string");
  if (n.IsNull()) return;
  // A scalar with an explicit tag must decode, or *out is left alone, but only binary content
  // takes the decoded text. Others keep the text as written, so 0x10 stays "0x10".
  if (n.tag == kBinaryTag || n.explicit_tag) {
    value::Value v;
    if (!ScalarOf(n, &v)) return;
    if (n.tag == kBinaryTag) {
      *out = v.as_string();
      return;
    }
  }
  *out = n.value;
}

void Decoder::Decode(const Node& node, bool* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  value::Value v;
  if (!ScalarOf(n, &v)) {
    if (!Stopped()) TypeError(n, "bool");
    return;
  }
  // Null leaves *out as it was, so a default set by the caller survives.
  if (v.is_null()) return;
  if (v.is_bool()) {
    *out = v.as_bool();
    return;
  }
  bool b;
  // Words that IsOldBool accepts arrive here as strings; they count as bool only because the
  // target is one.
  if (v.is_string() && detail::IsOldBool(v.as_string(), &b)) {
    *out = b;
    return;
  }
  TypeError(n, "bool");
}

namespace {

// An integer in [lo, hi] from an integer or a whole float.
bool WholeNumber(const value::Value& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_int()) {
    if (v.as_int() < lo || v.as_int() > hi) return false;
    *out = v.as_int();
    return true;
  }
  if (v.is_uint()) return false;  // beyond int64
  if (v.is_float()) {
    double f = v.as_float();
    if (!std::isfinite(f) || std::trunc(f) != f) return false;
    // The upper bound is exactly 2^63. INT64_MAX is not representable as a double and would round
    // up to 2^63, letting that value through to a cast whose result is undefined.
    if (f < static_cast<double>(lo) || f >= -static_cast<double>(std::numeric_limits<int64_t>::min())) return false;
    auto i = static_cast<int64_t>(f);
    // Narrower targets are settled here: for an int, 3e9 passes the test above but exceeds hi,
    // 2147483647.
    if (i < lo || i > hi) return false;
    *out = i;
    return true;
  }
  return false;
}

}  // namespace

void Decoder::Decode(const Node& node, int* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  value::Value v;
  if (!ScalarOf(n, &v)) {
    if (!Stopped()) TypeError(n, "int");
    return;
  }
  if (v.is_null()) return;
  int64_t i;
  if (!WholeNumber(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &i)) return TypeError(n, "int");
  *out = static_cast<int>(i);
}

void Decoder::Decode(const Node& node, int64_t* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  value::Value v;
  if (!ScalarOf(n, &v)) {
    if (!Stopped()) TypeError(n, "int64");
    return;
  }
  if (v.is_null()) return;
  int64_t i;
  if (!WholeNumber(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &i))
    return TypeError(n, "int64");
  *out = i;
}

void Decoder::Decode(const Node& node, double* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  value::Value v;
  if (!ScalarOf(n, &v)) {
    if (!Stopped()) TypeError(n, "float64");
    return;
  }
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(n, "float64");
  *out = v.number();
}

void Decoder::Decode(const Node& node, value::Value* out) {
  if (Stopped()) return;
  value::Value v;
  if (detail::DecodeInto(node, *st_, &v)) *out = std::move(v);
}

void Decoder::Decode(const Node& node, std::vector<std::string>* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (n.kind != NodeKind::Sequence) return TypeError(n, "[]string");
  std::vector<std::string> items(n.children.size());
  // Each item keeps its position: [a, null, [b]] gives "a", "" and "", with a problem for the
  // last.
  for (size_t i = 0; i < n.children.size(); ++i) Decode(n.children[i], &items[i]);
  *out = std::move(items);
}

void Decoder::Decode(const Node& node, std::vector<value::Value>* out) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (n.kind != NodeKind::Sequence) return TypeError(n, "[]interface {}");
  std::vector<value::Value> items(n.children.size());
  for (size_t i = 0; i < n.children.size(); ++i) Decode(n.children[i], &items[i]);
  *out = std::move(items);
}

void Decoder::Decode(const Node& node, std::map<std::string, std::string>* out) {
  // DecodeMap ignores null, so the clearing has to happen before it.
  if (node.Resolved().IsNull()) {
    out->clear();
    return;
  }
  DecodeMap(node, "map[string]string", [out](Decoder& d, const std::string& key, const Node& v) {
    std::string s;
    // Starting from the present value keeps it when the new one is null or fails. With a "1" in
    // *out, the document {a: null, b: 2} gives a "1" and b "2".
    auto it = out->find(key);
    if (it != out->end()) s = it->second;
    d.Decode(v, &s);
    (*out)[key] = std::move(s);
  });
}

void Decoder::Decode(const Node& node, std::map<std::string, value::Value>* out) {
  if (node.Resolved().IsNull()) {
    out->clear();
    return;
  }
  DecodeMap(node, "map[string]interface {}", [out](Decoder& d, const std::string& key, const Node& v) {
    // The old entry isn't carried over here: a null or failed value stores null under the key.
    value::Value x;
    d.Decode(v, &x);
    (*out)[key] = std::move(x);
  });
}

void Decoder::DecodeList(const Node& node, std::string_view type_name,
                         const std::function<void(Decoder&, const Node&, size_t)>& item) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  if (n.IsNull()) return;
  if (n.kind != NodeKind::Sequence) return TypeError(n, type_name);
  for (size_t i = 0; i < n.children.size() && !Stopped(); ++i) item(*this, n.children[i], i);
}

void Decoder::DecodeMap(const Node& node, std::string_view type_name,
                        const std::function<void(Decoder&, const std::string&, const Node&)>& entry) {
  if (Stopped() || !st_->Count()) return;
  const Node& n = Resolve(node);
  if (n.IsNull()) return;
  if (n.kind != NodeKind::Mapping) return TypeError(n, type_name);
  std::vector<MapEntry> entries;
  // All entries are gathered before the first callback, so a bad merge anywhere in the mapping
  // means that no entry is delivered.
  if (!CollectEntries(*this, *st_, n, &entries)) return;
  for (const auto& e : entries) {
    if (Stopped()) return;
    entry(*this, e.key, *e.value);
  }
}

StrictMapping::StrictMapping(const Node& node, std::string type_name, DecodeOptions options)
    : own_(std::make_unique<Decoder>(options)), decoder_(own_.get()), type_name_(std::move(type_name)) {
  Index(node);
}

StrictMapping::StrictMapping(Decoder& decoder, const Node& node, std::string type_name)
    : decoder_(&decoder), type_name_(std::move(type_name)) {
  Index(node);
}

// Reports for a mapping that was not finished by hand. A shared decoder and the node tree must
// still be alive, since the report writes to one and reads from the other.
StrictMapping::~StrictMapping() {
  if (!finished_) ReportUnknown();
}

void StrictMapping::Index(const Node& node) {
  Decoder& d = *decoder_;
  if (d.Stopped() || !d.st_->Count()) return;
  const Node* n = &d.Resolve(node);
  if (n->kind == NodeKind::Document) {
    if (n->children.empty()) return;
    n = &d.Resolve(n->children.front());
  }
  if (n->IsNull()) return;
  if (n->kind != NodeKind::Mapping) return d.TypeError(*n, type_name_);
  std::vector<MapEntry> entries;
  if (!CollectEntries(d, *d.st_, *n, &entries)) return;
  entries_.reserve(entries.size());
  for (auto& e : entries) entries_.push_back({std::move(e.key), e.key_node, e.value});
}

// Doesn't mark the entry as used: a key that is only tested here still counts as unknown.
bool StrictMapping::Has(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return true;
  return false;
}

// A key written with a null value gives its node; nullptr means the key is absent. Taking marks
// the entry as known whatever the decoding of its value brings.
const Node* StrictMapping::Take(std::string_view key) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.used = true;
      return e.value;
    }
  }
  return nullptr;
}

StrictMapping& StrictMapping::Field(std::string_view key, const std::function<void(Decoder&, const Node&)>& fn) {
  if (const Node* v = Take(key)) {
    if (!decoder_->Stopped()) fn(*decoder_, *v);
  }
  return *this;
}

void StrictMapping::ReportUnknown() {
  // Set first, and even when unknown keys are allowed, so Finish and the destructor together
  // report at most once.
  finished_ = true;
  if (!decoder_->options().known_fields) return;
  for (const auto& e : entries_) {
    if (!e.used) decoder_->AddError(*e.key_node, "field " + e.key + " not found in type " + type_name_);
  }
}

Error StrictMapping::Finish() {
  if (!finished_) ReportUnknown();
  // On a shared decoder the result is empty; the problems come out of that decoder's own Finish.
  return own_ ? own_->Finish() : Error();
}

Error Unmarshal(std::string_view text, std::string_view type_name, const std::function<void(StrictMapping&)>& fields,
                DecodeOptions options) {
  ZELTRA_ASSIGN_OR_RETURN(Node doc, Parse(text));
  const Node* content = doc.Content();
  if (!content) return ErrEndOfInput;
  // m points into doc, so doc is declared first and destroyed last. If the content is a list, say,
  // fields still runs but finds no keys, and the type problem is left to Finish.
  StrictMapping m(*content, std::string(type_name), options);
  fields(m);
  return m.Finish();
}

}  // namespace zeltra::yaml
