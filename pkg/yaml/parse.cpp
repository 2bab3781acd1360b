// The node tree is built from libyaml's event stream with an explicit stack,
// so nesting depth costs heap, not call stack.
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/yaml/events.h"
#include "pkg/yaml/resolve.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {

std::string_view KindName(NodeKind k) {
  switch (k) {
    case NodeKind::Document: return "document";
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Mapping: return "mapping";
    case NodeKind::Scalar: return "scalar";
    case NodeKind::Alias: return "alias";
  }
  return "unknown";
}

namespace {

// The texts a ShortText holds without allocating, by number (1-based).
constexpr std::string_view kKnownTexts[] = {kNullTag, kBoolTag,   kIntTag,   kFloatTag, kStrTag,
                                            kTimestampTag, kBinaryTag, kMergeTag, kMapTag, kSeqTag};
constexpr uintptr_t kKnownCount = sizeof(kKnownTexts) / sizeof(kKnownTexts[0]);

}  // namespace

void ShortText::Set(std::string_view s) {
  if (s.empty()) return;
  // The tag constants themselves, as the parser assigns them.
  for (uintptr_t i = 0; i < kKnownCount; ++i) {
    if (s.data() == kKnownTexts[i].data() && s.size() == kKnownTexts[i].size()) {
      rep_ = i + 1;
      return;
    }
  }
  if (s.size() >= 5 && s[0] == '!' && s[1] == '!') {
    for (uintptr_t i = 0; i < kKnownCount; ++i) {
      if (kKnownTexts[i] == s) {
        rep_ = i + 1;
        return;
      }
    }
  }
  auto size = static_cast<uint32_t>(s.size());
  auto* block = static_cast<char*>(::operator new(sizeof(uint32_t) + s.size()));
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, s.data(), s.size());
  rep_ = reinterpret_cast<uintptr_t>(block);
}

void ShortText::Clear() {
  if (rep_ > kKnownCount) ::operator delete(reinterpret_cast<char*>(rep_));
  rep_ = 0;
}

ShortText& ShortText::operator=(std::string_view s) {
  if (rep_ <= kKnownCount) {
    rep_ = 0;
    Set(s);
    return *this;
  }
  // `s` may point into this text's own block.
  ShortText fresh(s);
  return *this = std::move(fresh);
}

std::string_view ShortText::view() const {
  if (rep_ == 0) return {};
  if (rep_ <= kKnownCount) return kKnownTexts[rep_ - 1];
  const char* block = reinterpret_cast<const char*>(rep_);
  uint32_t size;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, size};
}

std::ostream& operator<<(std::ostream& os, const ShortText& t) { return os << t.view(); }

namespace {

// How deep the releasing of trees may recurse on one thread before it
// switches to a loop. Ordinary documents stay far below it and are freed
// in one pass per child list.
constexpr int kReleaseRecursion = 128;
thread_local int release_depth = 0;

}  // namespace

Node::~Node() {
  if (children.empty()) return;
  if (release_depth < kReleaseRecursion) {
    ++release_depth;
    std::vector<Node>().swap(children);
    --release_depth;
    return;
  }
  // Hand child lists up to a loop so that every node dies with no children
  // of its own: no recursion however deep the tree.
  std::vector<std::vector<Node>> lists;
  lists.push_back(std::move(children));
  while (!lists.empty()) {
    std::vector<Node> list = std::move(lists.back());
    lists.pop_back();
    for (Node& n : list)
      if (!n.children.empty()) lists.push_back(std::move(n.children));
  }
}

bool Node::IsNull() const { return kind == NodeKind::Scalar && tag == kNullTag; }

const Node* Node::Content() const {
  if (kind != NodeKind::Document || children.empty()) return nullptr;
  return &children.front();
}

const Node* Node::Find(std::string_view key) const {
  if (kind != NodeKind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node& k = children[i].Resolved();
    if (k.kind == NodeKind::Scalar && k.value == key) return &children[i + 1];
  }
  return nullptr;
}

namespace {

// While a tree is built, anchored nodes and aliases carry in `alias` the
// number of the anchor they define or name (anchors are numbered in
// document order), tagged in the low bit so that it cannot be taken for a
// node. The final address of a node is known once its collection closes,
// and the numbers are turned into pointers when the whole tree stands.
const Node* AnchorMark(size_t number) { return reinterpret_cast<const Node*>((number << 1) | 1); }
size_t AnchorNumber(const Node* mark) { return reinterpret_cast<uintptr_t>(mark) >> 1; }

// A stack of nodes in chunks: pushing never moves what is already there,
// and chunks are handed back as the stack shrinks (one is kept spare, so
// a stack hovering at a chunk boundary does not allocate over and over).
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() {
    while (size_ > 0) Pop();
    for (Node* c : chunks_) std::allocator<Node>().deallocate(c, kChunk);
    if (spare_) std::allocator<Node>().deallocate(spare_, kChunk);
  }

  size_t size() const { return size_; }
  Node& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }

  Node& Push(NodeKind kind) {
    if (size_ == chunks_.size() * kChunk) {
      Node* c = spare_ ? spare_ : std::allocator<Node>().allocate(kChunk);
      spare_ = nullptr;
      chunks_.push_back(c);
    }
    Node* n = new (&chunks_[size_ / kChunk][size_ % kChunk]) Node(kind);
    ++size_;
    return *n;
  }

  void Pop() {
    --size_;
    (*this)[size_].~Node();
    if (size_ % kChunk == 0) {
      if (spare_) std::allocator<Node>().deallocate(spare_, kChunk);
      spare_ = chunks_.back();
      chunks_.pop_back();
    }
  }

 private:
  static constexpr size_t kChunk = 256;
  std::vector<Node*> chunks_;
  Node* spare_ = nullptr;
  size_t size_ = 0;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(Node* doc) : doc_(doc) {}

  Node& Add(NodeKind kind, const yaml_event_t& e) {
    Node& n = pending_.Push(kind);
    n.line = detail::Line(e.start_mark);
    n.column = detail::Column(e.start_mark);
    return n;
  }

  // An anchor defined on the node just added.
  void Define(Node& n, std::string_view name) {
    n.anchor = name;
    size_t number = anchors_.size();
    anchors_.push_back(Anchor{nullptr, n.kind != NodeKind::Scalar});
    names_[std::string(name)] = number;
    n.alias = AnchorMark(number);
  }

  // An alias to the latest anchor of that name. An unknown name, or an
  // anchor whose collection is still open (the alias would sit inside its
  // own target), is remembered: it is the document's error unless the
  // parser finds a syntax error further on.
  void Refer(Node& n) {
    auto found = names_.find(n.value);
    if (found == names_.end()) {
      if (!alias_err_)
        alias_err_ = Error::New("yaml: line " + std::to_string(n.line) + ": unknown anchor '" + n.value +
                                "' referenced");
      return;
    }
    if (anchors_[found->second].open) {
      if (!alias_err_)
        alias_err_ = Error::New("yaml: line " + std::to_string(n.line) + ": anchor '" + n.value +
                                "' value contains itself");
      return;
    }
    n.alias = AnchorMark(found->second);
  }

  void Open() { open_.push_back(pending_.size()); }

  void Close() {
    if (open_.empty()) return;
    size_t first = open_.back();
    open_.pop_back();
    Node& coll = pending_[first - 1];
    MoveChildren(coll, first);
    if (coll.alias) anchors_[AnchorNumber(coll.alias)].open = false;
  }

  Result<Node> Finish() {
    // A document cut short closes what it opened.
    while (!open_.empty()) Close();
    MoveChildren(*doc_, 0);
    if (alias_err_) return alias_err_;
    for (Node* a : aliases_) a->alias = anchors_[AnchorNumber(a->alias)].node;
    for (const Anchor& anchor : anchors_)
      if (anchor.node) anchor.node->alias = nullptr;
    return std::move(*doc_);
  }

 private:
  struct Anchor {
    Node* node;  // final place, once its collection closed
    bool open;         // a collection still being read
  };

  // Children wait in `pending_`, in document order, and move into a list
  // of exactly their number when their collection closes: no list holds
  // spare room, and a growing list is never copied.
  void MoveChildren(Node& parent, size_t first) {
    parent.children.reserve(pending_.size() - first);
    for (size_t i = first; i < pending_.size(); ++i) {
      Node& child = parent.children.emplace_back(std::move(pending_[i]));
      if (child.alias) {
        if (child.kind == NodeKind::Alias) {
          aliases_.push_back(&child);
        } else {
          anchors_[AnchorNumber(child.alias)].node = &child;
        }
      }
    }
    while (pending_.size() > first) pending_.Pop();
  }

  Node* doc_;
  NodeStack pending_;
  std::vector<size_t> open_;  // where each open collection's children start
  std::vector<Anchor> anchors_;
  std::unordered_map<std::string, size_t> names_;
  std::vector<Node*> aliases_;
  Error alias_err_;
};

// Adds the node an event starts (or ends) to the tree being built.
void AddEvent(TreeBuilder& tree, const yaml_event_t& e) {
  switch (e.type) {
    case YAML_ALIAS_EVENT: {
      Node& n = tree.Add(NodeKind::Alias, e);
      n.value = detail::CStr(e.data.alias.anchor);
      tree.Refer(n);
      break;
    }
    case YAML_SCALAR_EVENT: {
      Node& n = tree.Add(NodeKind::Scalar, e);
      n.value.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      n.style = detail::ScalarStyle(e.data.scalar.style);
      if (detail::ExplicitTag(e.data.scalar.tag, &n.tag)) {
        n.explicit_tag = true;
      } else if (n.style != Style::Plain) {
        n.tag = kStrTag;
      } else if (n.value == "<<") {
        n.tag = kMergeTag;
      } else {
        n.tag = detail::PlainTag(n.value);
      }
      if (e.data.scalar.anchor) tree.Define(n, detail::CStr(e.data.scalar.anchor));
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      bool seq = e.type == YAML_SEQUENCE_START_EVENT;
      Node& n = tree.Add(seq ? NodeKind::Sequence : NodeKind::Mapping, e);
      const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
      const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
      bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                      : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      n.style = flow ? Style::Flow : Style::Block;
      if (detail::ExplicitTag(tag, &n.tag))
        n.explicit_tag = true;
      else
        n.tag = seq ? kSeqTag : kMapTag;
      if (anchor) tree.Define(n, detail::CStr(anchor));
      tree.Open();
      break;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: tree.Close(); break;
    default: break;
  }
}

}  // namespace

Result<Node> Parse(std::string_view text, const ParseOptions& options) {
  detail::EventReader reader(text, options);
  Node doc(NodeKind::Document);
  TreeBuilder tree(&doc);
  while (const yaml_event_t* ev = reader.Next()) AddEvent(tree, *ev);
  if (reader.error()) return reader.error();
  doc.line = reader.document_line();
  doc.column = reader.document_column();
  return tree.Finish();
}

namespace detail {

bool BuildSubtree(EventReader& reader, const yaml_event_t& first, Node* out) {
  Node holder(NodeKind::Document);
  TreeBuilder tree(&holder);
  int open = 0;
  for (const yaml_event_t* e = &first;; e = reader.Next()) {
    if (!e || e->type == YAML_ALIAS_EVENT) return false;
    AddEvent(tree, *e);
    if (e->type == YAML_SEQUENCE_START_EVENT || e->type == YAML_MAPPING_START_EVENT) ++open;
    if (e->type == YAML_SEQUENCE_END_EVENT || e->type == YAML_MAPPING_END_EVENT) --open;
    if (open == 0) break;
  }
  auto built = tree.Finish();
  if (!built.ok() || built->children.size() != 1) return false;
  *out = std::move(built->children.front());
  return true;
}

}  // namespace detail

}  // namespace zeltra::yaml
