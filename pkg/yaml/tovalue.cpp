// Decoding of node trees into dynamic values. The walk keeps its own stack
// so that nesting depth never turns into call depth.
#include <algorithm>

#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode_state.h"
#include "pkg/yaml/resolve.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

namespace {

std::string LinePrefix(int line) { return "yaml: line " + std::to_string(line) + ": "; }

}  // namespace

void DecodeState::Excessive() { fatal = Error::New("yaml: document contains excessive aliasing"); }

void DecodeState::Problem(int line, std::string text) {
  const size_t order = problem_count++;
  if (problems.size() < kMaxReportedProblems) {
    problems.push_back({line, order, std::move(text)});
    return;
  }
  // Replaces the last kept problem when this one comes before it; a later
  // problem of the same line comes after it.
  auto last = std::max_element(problems.begin(), problems.end(), [](const Kept& a, const Kept& b) {
    return a.line < b.line || (a.line == b.line && a.order < b.order);
  });
  if (line < last->line) *last = {line, order, std::move(text)};
}

Error DecodeState::Result() const {
  if (fatal) return fatal;
  if (problems.empty()) return {};
  std::vector<const Kept*> sorted;
  sorted.reserve(problems.size());
  for (const Kept& k : problems) sorted.push_back(&k);
  std::sort(sorted.begin(), sorted.end(), [](const Kept* a, const Kept* b) {
    return a->line < b->line || (a->line == b->line && a->order < b->order);
  });
  std::string msg = "yaml: unmarshal errors:";
  for (const Kept* k : sorted) msg += "\n  line " + std::to_string(k->line) + ": " + k->text;
  if (problem_count > problems.size())
    msg += "\n  \u2026 and " + std::to_string(problem_count - problems.size()) + " more";
  return Error::New(std::move(msg));
}

std::string QuoteForTypeError(const Node& n) {
  std::string_view tag = n.tag;
  if (n.kind != NodeKind::Scalar || tag == kSeqTag || tag == kMapTag) return "";
  std::string v = n.value;
  if (v.size() > 10) {
    size_t cut = 7;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    v = v.substr(0, cut) + "...";
  }
  return " `" + v + "`";
}

namespace {

// A scalar's dynamic value. False (with st.fatal) when an explicit tag
// cannot hold the text.
bool ScalarValue(const Node& n, DecodeState& st, value::Value* out) {
  if (n.tag == kStrTag) {
    *out = value::Value(n.value);
    return true;
  }
  if (n.tag == kBinaryTag) {
    std::string bytes;
    if (!DecodeBase64(n.value, &bytes)) {
      st.fatal = Error::New(LinePrefix(n.line) + "!!binary value contains invalid base64 data");
      return false;
    }
    *out = value::Value(std::move(bytes));
    return true;
  }
  Resolution r;
  std::string_view tag = n.explicit_tag ? std::string_view(n.tag) : std::string_view();
  if (!Resolve(tag, n.value, &r)) {
    st.fatal = Error::New(LinePrefix(n.line) + "cannot decode " + std::string(r.tag) + " `" + n.value + "` as a " +
                          n.tag.str());
    return false;
  }
  if (r.tag == kTimestampTag || r.tag == kMergeTag) {
    *out = value::Value(n.value);
  } else {
    *out = std::move(r.value);
  }
  return true;
}

struct Frame {
  const Node* node = nullptr;  // the collection being decoded
  bool via_alias = false;      // entered through an alias: leaves the alias depth when done
  value::Value result;
  size_t next = 0;  // next child (sequence) or key index (mapping)
  // Mappings: the key the pending child value goes under, first lines of
  // keys for duplicate detection, merge sources and where merging stands.
  std::string pending_key;
  bool pending_merge = false;
  std::vector<const Node*> merges;
  size_t next_merge = 0;
  bool merging = false;
};

// Text of a key node as it goes into a map.
std::string KeyText(const Node& key) {
  std::string text = key.value;
  if (key.tag == kBinaryTag) DecodeBase64(key.value, &text);
  return text;
}

int FirstKeyLine(const Node& mapping, const std::string& text) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& k = mapping.children[i];
    const Node& r = k.Resolved();
    if (r.kind == NodeKind::Scalar && r.tag != kMergeTag && KeyText(r) == text) return k.line;
  }
  return 0;
}

void MergeInto(value::Value& target, const value::Value& source) {
  if (!source.is_map()) return;
  auto& m = target.mutable_map();
  for (const auto& [k, v] : source.as_map()) m.emplace(k, v);
}

class ValueDecoder {
 public:
  explicit ValueDecoder(DecodeState& st) : st_(st) {}

  bool Run(const Node& root, value::Value* out) {
    value::Value v;
    bool immediate = false;
    if (!Enter(root, &v, &immediate)) return false;
    if (immediate) {
      *out = std::move(v);
      return true;
    }
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      value::Value child;
      bool child_immediate = false;
      bool have_child = false;
      if (!Advance(f, &child, &child_immediate, &have_child)) return false;
      if (have_child) {
        if (child_immediate) Deliver(stack_.back(), std::move(child));
        continue;  // a pushed frame delivers when it completes
      }
      // Frame complete.
      Frame done = std::move(stack_.back());
      stack_.pop_back();
      if (done.via_alias) --st_.alias_depth;
      if (stack_.empty()) {
        *out = std::move(done.result);
        return true;
      }
      Deliver(stack_.back(), std::move(done.result));
    }
    return true;
  }

 private:
  // Starts decoding `n`: scalars (and aliases to scalars) finish at once
  // into *out; collections push a frame.
  bool Enter(const Node& n, value::Value* out, bool* immediate) {
    if (!st_.Count()) return false;
    const Node* target = &n;
    bool via_alias = false;
    if (n.kind == NodeKind::Alias) {
      if (!n.alias) {
        st_.fatal = Error::New(LinePrefix(n.line) + "unknown anchor '" + n.value + "' referenced");
        return false;
      }
      target = n.alias;
      via_alias = true;
      ++st_.alias_depth;
      if (!st_.Count()) return false;
      if (target->kind == NodeKind::Alias) {
        st_.fatal = Error::New(LinePrefix(n.line) + "alias '" + n.value + "' refers to another alias");
        return false;
      }
    }
    switch (target->kind) {
      case NodeKind::Scalar: {
        bool ok = ScalarValue(*target, st_, out);
        if (via_alias) --st_.alias_depth;
        *immediate = true;
        return ok;
      }
      case NodeKind::Document:
        if (target->children.empty()) {
          *out = value::Value();
          if (via_alias) --st_.alias_depth;
          *immediate = true;
          return true;
        }
        if (via_alias) --st_.alias_depth;
        return Enter(target->children.front(), out, immediate);
      case NodeKind::Sequence:
      case NodeKind::Mapping: {
        Frame f;
        f.node = target;
        f.via_alias = via_alias;
        f.result = target->kind == NodeKind::Sequence ? value::Value::MakeList() : value::Value::MakeMap();
        stack_.push_back(std::move(f));
        *immediate = false;
        return true;
      }
      case NodeKind::Alias:
        break;
    }
    return true;
  }

  void Deliver(Frame& f, value::Value v) {
    if (f.node->kind == NodeKind::Sequence) {
      f.result.push_back(std::move(v));
    } else if (f.pending_merge) {
      MergeInto(f.result, v);
    } else {
      f.result.mutable_map().insert_or_assign(std::move(f.pending_key), std::move(v));
    }
  }

  bool WantMap(const Node& at) {
    st_.fatal = Error::New(LinePrefix(at.line) + "map merge requires map or sequence of maps as the value");
    return false;
  }

  // Moves a frame one child forward. *have_child is false once the frame is
  // complete.
  bool Advance(Frame& f, value::Value* child, bool* immediate, bool* have_child) {
    const Node& n = *f.node;
    if (n.kind == NodeKind::Sequence) {
      if (f.next >= n.children.size()) return true;
      *have_child = true;
      return Enter(n.children[f.next++], child, immediate);
    }
    // Mapping: explicit pairs first, then merge sources, so that written
    // keys win over merged ones and earlier merge sources over later ones.
    while (!f.merging && f.next + 1 < n.children.size()) {
      const Node& k = n.children[f.next];
      const Node& v = n.children[f.next + 1];
      f.next += 2;
      if (k.kind == NodeKind::Scalar && k.tag == kMergeTag) {
        const Node& src = v.Resolved();
        if (src.kind == NodeKind::Mapping) {
          f.merges.push_back(&v);
        } else if (v.kind == NodeKind::Sequence) {
          for (const Node& item : v.children) {
            if (item.Resolved().kind != NodeKind::Mapping) return WantMap(item);
            f.merges.push_back(&item);
          }
        } else {
          return WantMap(v);
        }
        continue;
      }
      if (!st_.Count()) return false;
      const Node& key = k.Resolved();
      if (key.kind != NodeKind::Scalar) {
        st_.Problem(k.line, "invalid map key: " + std::string(key.kind == NodeKind::Sequence ? kSeqTag : kMapTag));
        continue;
      }
      std::string key_text = key.value;
      if (key.tag == kBinaryTag && !DecodeBase64(key.value, &key_text)) {
        st_.fatal = Error::New(LinePrefix(key.line) + "!!binary value contains invalid base64 data");
        return false;
      }
      // Only written keys are in the map at this point, so a hit is a
      // duplicate; its first occurrence is looked up for the message.
      if (f.result.find(key_text)) {
        st_.Problem(k.line, "mapping key " + textfmt::Quote(key.value) + " already defined at line " +
                                std::to_string(FirstKeyLine(n, key_text)));
        continue;
      }
      f.pending_key = std::move(key_text);
      f.pending_merge = false;
      *have_child = true;
      return Enter(v, child, immediate);
    }
    f.merging = true;
    if (f.next_merge < f.merges.size()) {
      f.pending_merge = true;
      *have_child = true;
      return Enter(*f.merges[f.next_merge++], child, immediate);
    }
    return true;
  }

  DecodeState& st_;
  std::vector<Frame> stack_;
};

}  // namespace

bool DecodeInto(const Node& n, DecodeState& st, value::Value* out) {
  ValueDecoder d(st);
  return d.Run(n, out);
}

}  // namespace zeltra::yaml::detail

namespace zeltra::yaml {

Result<value::Value> ToValue(const Node& node) {
  detail::DecodeState st;
  value::Value v;
  {
    // The document is made in one go: its boxes and map nodes in bulk.
    value::BulkAllocation bulk;
    detail::DecodeInto(node, st, &v);
  }
  if (Error err = st.Result()) return err;
  return v;
}

Result<value::Value> DecodeValue(std::string_view text) {
  value::Value v;
  {
    // The document is made in one go: its boxes and map nodes in bulk.
    value::BulkAllocation bulk;
    if (detail::DecodeDirect(text, &v)) return v;
  }
  // The node tree is made on the heap: it is freed once the value is
  // made, and memory in bulk goes back a block at a time only.
  ZELTRA_ASSIGN_OR_RETURN(Node doc, Parse(text));
  return ToValue(doc);
}

}  // namespace zeltra::yaml
