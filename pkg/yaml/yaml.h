// YAML documents as a node tree with positions, their decoding into dynamic
// values, and block-style output.
//
// Typing follows the YAML 1.2 core schema as the suite's documents are
// written against it: null is ~, null, Null, NULL or an empty plain scalar;
// booleans are true/True/TRUE and false/False/FALSE only (yes, no, on and off
// stay text); integers are decimal with an optional sign, 0x, 0o, 0b or a
// leading 0 (octal), "_" separators allowed; floats are decimal with an
// optional fraction and exponent, .inf, -.inf and .nan in their three
// spellings; anything else plain is text. Quoted and block scalars are
// always text unless an explicit tag says otherwise. Plain scalars that look
// like a date or an RFC 3339 time are tagged !!timestamp but decode as text.
//
// Errors read like "yaml: line 3: mapping values are not allowed in this
// context" for syntax problems and "yaml: unmarshal errors:\n  line 5: ..."
// for problems found while decoding, one line per problem for the first 20
// by line, then "… and N more" for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::yaml {

enum class NodeKind : uint8_t { Document, Sequence, Mapping, Scalar, Alias };

// "document", "sequence", "mapping", "scalar", "alias".
std::string_view KindName(NodeKind k);

// How a node was written. Scalars use the first five; collections Block or
// Flow; documents and aliases Plain.
enum class Style : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

// Short forms of the core tags.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kBinaryTag = "!!binary";
inline constexpr std::string_view kMergeTag = "!!merge";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";

// A short text held in one word, for node tags and anchor names: the core
// tags above cost no allocation, other texts are copied to the heap. It
// reads as a std::string_view and is assigned from any text.
class ShortText {
 public:
  ShortText() = default;
  explicit ShortText(std::string_view s) { Set(s); }
  ShortText(const ShortText& o) { Set(o.view()); }
  ShortText(ShortText&& o) noexcept : rep_(o.rep_) { o.rep_ = 0; }
  ShortText& operator=(const ShortText& o) { return *this = o.view(); }
  ShortText& operator=(ShortText&& o) noexcept {
    if (this != &o) {
      Clear();
      rep_ = o.rep_;
      o.rep_ = 0;
    }
    return *this;
  }
  ShortText& operator=(std::string_view s);
  ShortText& operator=(const char* s) { return *this = std::string_view(s); }
  ShortText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~ShortText() { Clear(); }

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return rep_ == 0; }
  size_t size() const { return view().size(); }

  friend bool operator==(const ShortText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ShortText& a, const ShortText& b) { return a.view() == b.view(); }

 private:
  void Set(std::string_view s);
  void Clear();
  // 0: empty; a small number: one of the core tags; else a heap block
  // holding the length and the bytes.
  uintptr_t rep_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ShortText& t);

// One node of a parsed document. Nodes own their children; an alias points
// at the node that carries its anchor inside the same tree, so a tree is
// moved, never copied, and a subtree must not be moved out of it. A parsed
// tree's child lists hold exactly their children, no spare room.
struct Node {
  NodeKind kind = NodeKind::Scalar;
  Style style = Style::Plain;
  // True when the tag was written in the document.
  bool explicit_tag = false;
  // 1-based position of the node's first character.
  int line = 0;
  int column = 0;
  // The resolved short tag ("!!str", "!!int", "!!map", ...) or an explicit
  // custom tag as written ("!secret"). Empty for documents and aliases.
  ShortText tag;
  // Scalar text; for an alias, the anchor name it refers to.
  std::string value;
  ShortText anchor;
  // For aliases: the anchored node. Never null in a tree returned by Parse.
  const Node* alias = nullptr;
  // Document: at most one content node. Sequence: the items. Mapping: keys
  // and values alternating, in document order, duplicates included.
  std::vector<Node> children;

  Node() = default;
  explicit Node(NodeKind k) : kind(k) {}
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Deep trees are released without recursing once per level.
  ~Node();

  bool IsScalar() const { return kind == NodeKind::Scalar; }
  bool IsMapping() const { return kind == NodeKind::Mapping; }
  bool IsSequence() const { return kind == NodeKind::Sequence; }
  bool IsAlias() const { return kind == NodeKind::Alias; }
  // A scalar that resolves to null (~, null, empty plain text, !!null).
  bool IsNull() const;
  // This node, or for an alias the node it refers to.
  const Node& Resolved() const { return kind == NodeKind::Alias && alias ? *alias : *this; }
  // Document: its content node, or nullptr when the document is empty.
  const Node* Content() const;
  // Mapping: the value of the first key whose scalar text equals `key`, or
  // nullptr. Aliases in keys are followed.
  const Node* Find(std::string_view key) const;
  // Number of key/value pairs of a mapping.
  size_t PairCount() const { return kind == NodeKind::Mapping ? children.size() / 2 : 0; }
};

// The largest YAML document the suite reads from a file: 32 MiB. Reading
// a text straight into values (DecodeValue, StreamReader) costs up to about
// 20 bytes of memory per byte of text, so the limit keeps such a document
// under a gigabyte; the node tree of Parse costs up to about 100 bytes per
// byte while it lives, which is why large documents are not read through
// it where it can be helped.
inline constexpr size_t kMaxDocumentBytes = size_t(32) << 20;

// What the refusal of a document over kMaxDocumentBytes wraps.
inline const Error ErrDocumentTooLarge = Error::New("yaml: document larger than the 32 MiB limit");

// The text of a YAML document file a user names: state files,
// configuration, runbooks, seeds come through here, read as
// fsutil::ReadNamedInput reads (a regular file or a pipe; a device or a
// directory is refused). A file over kMaxDocumentBytes is refused, unread
// when its size is known beforehand: "yaml: <path>: document larger than
// the 32 MiB limit (<size> bytes)" (without the size for a pipe), wrapping
// ErrDocumentTooLarge. Other failures are fsutil's path errors, unchanged.
Result<std::string> ReadFile(std::string_view path);

struct ParseOptions {
  // Nesting of collections deeper than this is refused.
  int max_depth = 10000;
  // Reading costs the depth of open flow collections ([...], {...}) for
  // every node; beyond this total the text is refused. Ordinary documents
  // stay orders of magnitude below it.
  int64_t max_flow_work = 100'000'000;
};

// Parses the first document of `text`; later documents are not read. The
// result is a Document node whose children hold the content node, or no
// child when the text holds no document (empty text, only comments).
// Duplicate mapping keys are kept in the tree; decoding reports them.
// Aliases to undefined anchors and aliases inside their own anchor's value
// are errors.
Result<Node> Parse(std::string_view text, const ParseOptions& options = {});

// Decodes a node into a dynamic value, expanding aliases and merge keys
// ("<<"). Mapping keys become their scalar text as written (the key 8080
// gives "8080", ~ gives "~"); a collection as a key is an error. Integers
// beyond int64 become Uint while they fit uint64, floats beyond that; a
// timestamp stays text; !!binary is base64-decoded. Duplicate keys are
// errors. Documents expanding far beyond their size through aliases are
// refused with "yaml: document contains excessive aliasing". A document
// node decodes its content (null when empty).
Result<value::Value> ToValue(const Node& node);

// Parse, then ToValue of the first document (null for an empty text).
Result<value::Value> DecodeValue(std::string_view text);

struct EmitOptions {
  // Spaces per nesting level (the suite writes files with 4 and report
  // maps with 2).
  int indent = 4;
};

// Block-style YAML text of a value, ending with a newline: maps in key
// order, strings quoted when plain text would read back as another type or
// is not valid plain YAML, multi-line strings as literal blocks, empty
// lists and maps as [] and {}. Floats are written in their shortest form,
// so a whole float (1.0) reads back as an integer. Text that is not valid
// UTF-8 is written as !!binary.
std::string Emit(const value::Value& v, const EmitOptions& options = {});

// The content node (not a document) that Emit writes for a value, for
// callers that assemble mappings whose keys keep an order of their own and
// write them with EmitNode.
Node NodeOf(const value::Value& v);

// Text of a node tree, keeping scalar and collection styles (folded text
// is written as a literal block), explicit tags, anchors and aliases. A
// style that cannot carry its text falls back to a quoted one.
std::string EmitNode(const Node& node, const EmitOptions& options = {});

}  // namespace zeltra::yaml
