// The node tree is built from libyaml's event stream with an explicit stack,
// so nesting depth costs heap, not call stack.
#include <yaml.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/textfmt/textfmt.h"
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

Node::~Node() {
  if (children.empty()) return;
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

struct ParserGuard {
  yaml_parser_t parser;
  bool ok = false;
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

struct EventGuard {
  yaml_event_t event;
  bool live = false;
  void Reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
  ~EventGuard() { Reset(); }
};

Error SyntaxError(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  if (p.error == YAML_READER_ERROR || p.error == YAML_MEMORY_ERROR) return Error::New("yaml: " + problem);
  // A scanner problem is best located where the token being scanned began
  // (an unterminated quote, a key without its colon); a parser problem at
  // the token that did not fit.
  const yaml_mark_t& mark = (p.error == YAML_SCANNER_ERROR && p.context) ? p.context_mark : p.problem_mark;
  return Error::New("yaml: line " + std::to_string(mark.line + 1) + ": " + problem);
}

std::string_view CStr(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

void SetPosition(Node* n, const yaml_mark_t& m) {
  n->line = static_cast<int>(m.line) + 1;
  n->column = static_cast<int>(m.column) + 1;
}

// Explicit tag of an event; "!" (the non-specific tag) counts as none.
bool ExplicitTag(const yaml_char_t* tag, std::string* out) {
  std::string_view t = CStr(tag);
  if (t.empty() || t == "!") return false;
  *out = detail::ShortTag(t);
  return true;
}

// Points every alias at its anchor, the latest one defined before it in
// document order, and refuses aliases nested inside their own anchor.
Error LinkAliases(Node* root) {
  std::unordered_map<std::string, Node*> anchors;
  std::unordered_set<const Node*> open;
  struct Item {
    Node* node;
    bool exit;
  };
  std::vector<Item> stack{{root, false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    Node* n = it.node;
    if (it.exit) {
      open.erase(n);
      continue;
    }
    if (n->kind == NodeKind::Alias) {
      auto found = anchors.find(n->value);
      if (found == anchors.end())
        return Error::New("yaml: line " + std::to_string(n->line) + ": unknown anchor '" + n->value +
                          "' referenced");
      if (open.count(found->second))
        return Error::New("yaml: line " + std::to_string(n->line) + ": anchor '" + n->value +
                          "' value contains itself");
      n->alias = found->second;
      continue;
    }
    if (!n->anchor.empty()) {
      anchors[n->anchor] = n;
      open.insert(n);
      stack.push_back({n, true});
    }
    for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) stack.push_back({&*c, false});
  }
  return {};
}

}  // namespace

Result<Node> Parse(std::string_view text, const ParseOptions& options) {
  ParserGuard g;
  if (!g.ok) return Error::New("yaml: cannot initialize the parser");
  yaml_parser_set_input_string(&g.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  Node doc(NodeKind::Document);
  doc.line = 1;
  doc.column = 1;
  std::vector<Node*> open;  // collections being filled, innermost last
  bool started = false;
  bool done = false;
  EventGuard ev;

  auto attach = [&](Node n) -> Node* {
    Node* parent = open.empty() ? &doc : open.back();
    parent->children.push_back(std::move(n));
    return &parent->children.back();
  };

  // libyaml rechecks every open flow level for each token it reads, so a
  // text nested deep in brackets costs depth x size. That work is counted
  // and capped, keeping hostile input from pinning a CPU.
  int64_t flow_depth = 0;
  int64_t flow_work = 0;

  while (!done) {
    ev.Reset();
    if (!yaml_parser_parse(&g.parser, &ev.event)) return SyntaxError(g.parser);
    ev.live = true;
    const yaml_event_t& e = ev.event;
    flow_work += flow_depth;
    if (flow_work > options.max_flow_work)
      return Error::New("yaml: line " + std::to_string(e.start_mark.line + 1) +
                        ": document nests flow collections too deeply for its size");
    switch (e.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (started) {
          done = true;
          break;
        }
        started = true;
        SetPosition(&doc, e.start_mark);
        break;
      case YAML_DOCUMENT_END_EVENT:
        done = true;
        break;
      case YAML_ALIAS_EVENT: {
        Node n(NodeKind::Alias);
        n.value = std::string(CStr(e.data.alias.anchor));
        SetPosition(&n, e.start_mark);
        attach(std::move(n));
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n(NodeKind::Scalar);
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.anchor = std::string(CStr(e.data.scalar.anchor));
        SetPosition(&n, e.start_mark);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = Style::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = Style::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: n.style = Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: n.style = Style::Folded; break;
          default: n.style = Style::Plain; break;
        }
        if (ExplicitTag(e.data.scalar.tag, &n.tag)) {
          n.explicit_tag = true;
        } else if (n.style != Style::Plain) {
          n.tag = kStrTag;
        } else if (n.value == "<<") {
          n.tag = kMergeTag;
        } else {
          n.tag = detail::PlainTag(n.value);
        }
        attach(std::move(n));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        if (static_cast<int>(open.size()) >= options.max_depth)
          return Error::New("yaml: line " + std::to_string(e.start_mark.line + 1) + ": exceeded max depth of " +
                            std::to_string(options.max_depth));
        Node n(seq ? NodeKind::Sequence : NodeKind::Mapping);
        SetPosition(&n, e.start_mark);
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        n.anchor = std::string(CStr(anchor));
        n.style = flow ? Style::Flow : Style::Block;
        if (flow) ++flow_depth;
        if (ExplicitTag(tag, &n.tag))
          n.explicit_tag = true;
        else
          n.tag = seq ? kSeqTag : kMapTag;
        open.push_back(attach(std::move(n)));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) {
          if (open.back()->style == Style::Flow) --flow_depth;
          open.pop_back();
        }
        break;
    }
  }
  if (Error err = LinkAliases(&doc)) return err;
  return doc;
}

}  // namespace zeltra::yaml
