// Lexer items, parse trees and shared helpers of the template engine.
// Private to pkg/tmpl.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/stackguard/stackguard.h"
#include "pkg/tmpl/tmpl.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::tmpl::internal {

// ---- text helpers ----

using utf8::kRuneError;
inline constexpr char32_t kEof = 0xFFFFFFFF;

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// "U+0041 'A'" (the quoted character only when printable).
std::string FormatRuneSharp(char32_t r);
// Go-style %q of at most the first n characters of s.
std::string QuotePrefix(std::string_view s, size_t n);

// Numeric literal parsing with the language's rules (base prefixes 0x 0o
// 0b and a leading 0 for octal, '_' digit separators).
bool ParseUint(std::string_view s, uint64_t* out);
bool ParseInt(std::string_view s, int64_t* out);
bool ParseFloat(std::string_view s, double* out);
// Interprets escapes of a quoted literal; false on bad syntax.
bool Unquote(std::string_view quoted, std::string* out);
// One (possibly escaped) character at the start of s, as in a character
// literal delimited by `quote`.
bool UnquoteChar(std::string_view s, char quote, char32_t* r, std::string_view* tail);

// ---- lexer ----

enum class ItemType : uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Comment,
  Complex,
  Assign,
  Declare,
  Eof,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  Keyword,  // marker: keywords follow
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type = ItemType::Eof;
  size_t pos = 0;
  std::string_view val;
  int line = 0;
};

// How the item reads in parse errors: EOF, the error text, <keyword>, or
// the quoted value (cut after ten characters).
std::string ItemString(const Item& item);

// Tokenises a text on demand: each Next() runs the scanner until it has
// the next item, so the items of a large text are never all held at once.
// Lexing stops at the first error, which is followed by Eof; after Eof,
// Next() keeps returning Eof. `break_ok`/`continue_ok` make those words
// keywords (they are plain identifiers when a function has that name).
// The text must outlive the lexer, and the lexer its items.
class Lexer {
 public:
  Lexer(std::string_view text, bool break_ok, bool continue_ok);
  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;
  Item Next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- parse trees ----

enum class NodeType : uint8_t {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Comment,
  Break,
  Continue,
  End,
  Else,
};

// The text a set of trees was parsed from, for error locations.
struct Source {
  std::string parse_name;
  std::string text;
};

// A growable array whose storage comes from an arena's pool (see
// Arena::Push); copying it copies the view, not the elements.
template <class T>
struct PoolVec {
  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() const { return data_; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  T& operator[](size_t i) const { return data_[i]; }
  T& back() const { return data_[size_ - 1]; }
};

struct Node {
  uint32_t pos = 0;
  NodeType type;
  bool is_assign = false;  // Pipe
  bool truth = false;      // Bool
  bool is_int = false, is_uint = false, is_float = false;  // Number
  const Source* src = nullptr;
  // Text: the text. Number: the literal. String: the quoted literal.
  // Identifier: the name. Template: the template name. Views into the
  // source text or into the arena.
  std::string_view text;
  // String: the unquoted value.
  std::string_view str;
  // Field: the names after the dots. Variable: "$x" then field names.
  // Chain: the field names.
  PoolVec<std::string_view> ident;
  // List: the nodes. Command: the arguments. Pipe: the commands.
  PoolVec<Node*> nodes;
  // Pipe: declared variables (Variable nodes).
  PoolVec<Node*> decl;
  // Action, If, Range, With, Template: the pipeline (may be null for
  // Template). Chain: the term.
  Node* pipe = nullptr;
  Node* list = nullptr;       // If, Range, With
  Node* else_list = nullptr;  // If, Range, With
  // Number
  int64_t int_val = 0;
  uint64_t uint_val = 0;
  double float_val = 0;

  explicit Node(NodeType t) : type(t) {}
  std::string String() const;
  void WriteTo(std::string* sb) const;
};

struct Tree {
  std::string name;
  Node* root = nullptr;  // a List node
  const Source* src = nullptr;
};

// Thrown by an arena asked for more than its limit.
struct ArenaFull {
  size_t limit;
};

// Owns the nodes, trees and source of one Parse call. Nodes and their
// lists live in one monotonic pool released at once: a large template is
// not thousands of separate allocations to make and free. Positions are
// 32-bit, so texts are limited to 4 GiB. What the pool hands out is
// counted against `limit`.
struct Arena {
  Source source;
  std::pmr::monotonic_buffer_resource pool{2048};
  std::deque<Tree> trees;
  size_t used = 0;
  size_t limit = SIZE_MAX;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Counts `bytes` against the limit; throws ArenaFull beyond it.
  void Charge(size_t bytes) {
    if (bytes > limit - std::min(used, limit)) throw ArenaFull{limit};
    used += bytes;
  }
  void* Allocate(size_t bytes, size_t align) {
    Charge(bytes);
    return pool.allocate(bytes, align);
  }

  // Nodes hold nothing but pool memory, so they are never destroyed one by
  // one; the pool goes away with the arena.
  Node* New(NodeType t, size_t pos) {
    void* mem = Allocate(sizeof(Node), alignof(Node));
    Node* n = new (mem) Node(t);
    n->pos = static_cast<uint32_t>(pos);
    n->src = &source;
    return n;
  }
  template <class T>
  void Push(PoolVec<T>* v, T x) {
    if (v->size_ == v->cap_) {
      uint32_t cap = v->cap_ ? v->cap_ * 2 : 2;
      T* mem = static_cast<T*>(Allocate(sizeof(T) * cap, alignof(T)));
      if (v->size_) std::memcpy(static_cast<void*>(mem), v->data_, sizeof(T) * v->size_);
      v->data_ = mem;
      v->cap_ = cap;
    }
    v->data_[v->size_++] = x;
  }
  std::string_view Store(std::string_view s) {
    if (s.empty()) return {};
    char* mem = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(mem, s.data(), s.size());
    return {mem, s.size()};
  }
};

bool IsEmptyTree(const Node* n);

// Parses text into trees named by {{define}}/{{block}} and the top tree
// `name`. `has_function` tells whether an identifier names a function.
// Returns the trees by name (including `name`).
struct ParseOutput {
  std::map<std::string, Tree*, std::less<>> trees;
};
// The arena's limit bounds what the trees take.
Error ParseText(const std::string& name, std::string_view text,
                const std::function<bool(std::string_view)>& has_function, int max_depth,
                Arena* arena, ParseOutput* out);

// The message of every walk that runs out of stack.
inline constexpr const char* kTooDeep = "nesting exceeds the stack available";

// ---- execution ----

// Parameter kinds of the engine's functions: the public Types plus Raw
// (receives the value untouched, including "no value") and Untyped (no
// conversion at all, for the term of a field chain).
enum class PType : uint8_t { Any, String, Int, Float, Bool, List, Map, Raw, Untyped };

}  // namespace zeltra::tmpl::internal

namespace zeltra::tmpl {

struct Template::Impl {
  std::string name;
  // Function maps in the order given; later ones shadow earlier ones.
  std::vector<std::shared_ptr<const FuncMap>> funcs;
  const Function* FindFunc(std::string_view name) const {
    for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) {
      auto f = (*it)->find(name);
      if (f != (*it)->end()) return &f->second;
    }
    return nullptr;
  }
  MissingKey missing = MissingKey::Invalid;
  Limits limits;
  std::vector<std::unique_ptr<internal::Arena>> arenas;
  std::map<std::string, const internal::Tree*, std::less<>> trees;
};

namespace internal {
Result<std::string> Run(const Template::Impl& t, const Tree* tree, const value::Value& data);
bool IsBuiltin(std::string_view name);
}  // namespace internal

}  // namespace zeltra::tmpl
