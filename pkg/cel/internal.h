// Parts of the CEL implementation shared between parser, checker and
// evaluator; not for use outside pkg/cel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cel/cel.h"
#include "pkg/cel/value.h"
#include "pkg/membudget/membudget.h"
#include "pkg/stackguard/stackguard.h"

namespace zeltra::cel::internal {

enum class NodeKind : uint8_t {
  Const,
  Ident,
  Local,  // an iteration variable of an enclosing comprehension
  Select,
  Call,
  List,
  Map,
  Comprehension,
  And,
  Or,
  Not,
  Cond,
};

enum class Macro : uint8_t {
  None,
  All,
  Exists,
  ExistsOne,
  Map,
  MapFilter,
  Filter,
  // Two-variable forms: (index or key, element or value).
  All2,
  Exists2,
  ExistsOne2,
  TransformList,
  TransformListFilter,
  TransformMap,
  TransformMapFilter,
};

inline bool TwoVar(Macro m) { return m >= Macro::All2; }

struct EvalState;
struct Node;
using Fn = Value (*)(EvalState& st, const Node& call, Value* args, size_t n);

struct Node {
  NodeKind kind = NodeKind::Const;
  Macro macro = Macro::None;
  bool test_only = false;  // has(x.f)
  bool receiver = false;   // x.f(...)
  int height = 1;
  int32_t pos = 0;  // byte offset in the source
  int slot = -1;    // Local: frame slot; Comprehension: slot of its variable
  Value value;      // Const
  std::string name;  // Ident / Select field / Call function / iteration variable
  std::string qual;  // Select over plain names: the dotted name
  std::string name2;  // the second variable of a two-variable comprehension
  std::vector<std::unique_ptr<Node>> kids;
  Fn fn = nullptr;
  std::shared_ptr<const void> aux;  // a call's precompiled helper (a regex)
  Type type;                        // set by the checker

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Trees may be as deep as the nesting limit allows; they are released one
  // node at a time, not recursively.
  ~Node();
};
using NodePtr = std::unique_ptr<Node>;

struct Compiled {
  std::string source;
  NodePtr root;
  Type type;
  bool checked = false;
  int frame_size = 0;
  uint64_t cost_limit = 0;
  uint64_t memory_limit = 0;
};

struct Source {
  std::string_view text;
  // "ERROR: <input>:L:C: msg\n | line\n | ...^". A line longer than
  // kQuoteWidth code points is quoted around the column only, cut ends
  // marked "...": every issue quotes its line, and an expression has as many
  // issues as it has nodes, so whole quotes of one long line would make a
  // message that grows with the square of the text.
  std::string Issue(int32_t pos, std::string_view msg) const;

  static constexpr size_t kQuoteWidth = 200;

  // Built on the first issue so that each issue finds its line and column
  // without reading the text before it again.
  mutable std::vector<size_t> line_starts;
  mutable std::vector<uint32_t> runes_before;  // code points before each byte offset
};

struct ParseResult {
  NodePtr root;
  std::vector<std::string> errors;
  int frame_size = 0;
};
ParseResult Parse(const Source& src, const Options& opts);

// Names the checker and evaluator know as type values ("int", "list",
// "google.protobuf.Timestamp", ...). Sets `out` when `name` is one.
bool TypeIdent(std::string_view name, Value& out, Type& type);

// Resolves function implementations in the tree (both checked and unchecked
// programs), precompiling constant regular expressions. Returns the node
// where the stack ran out, or null when the whole tree was linked.
const Node* Link(Node& n, const stackguard::Limit& stack);

// The message of every walk that runs out of stack.
inline constexpr const char* kTooDeep = "expression nesting exceeds the stack available";

// Type-checks and annotates the tree; returns the issues found.
std::vector<std::string> Check(const Source& src, NodePtr& root,
                               const std::map<std::string, Type, std::less<>>& vars);

struct EvalState {
  const Activation* act = nullptr;
  const context::Context* ctx = nullptr;
  std::vector<Value> frame;
  uint64_t cost = 0;
  uint64_t limit = 0;
  // What the values of the evaluation hold: strings, lists and maps count
  // themselves as they are made and give back what they held when freed.
  membudget::Budget* memory = nullptr;
  stackguard::Limit stack;
  bool checked = false;
  bool stopped = false;  // cost limit or cancellation: stop everything
  Error stop_error;
};

Value Evaluate(EvalState& st, const Node& n);

// Charges `amount` to the budget; false (with the state stopped) when the
// budget is spent or the context is done.
bool Charge(EvalState& st, uint64_t amount);

// Stops the whole evaluation with `err` (the first stop's error stays).
inline void Stop(EvalState& st, Error err) {
  if (st.stopped) return;
  st.stopped = true;
  st.stop_error = std::move(err);
}

// "operation cancelled: evaluation memory exceeds the limit of N bytes",
// wrapping ErrMemoryLimit.
Error MemoryLimitError(uint64_t limit);

// False (with the state stopped) when `bytes` more would not fit in the
// memory budget: asked before a large string or list is made, which then
// counts itself.
bool CheckMemory(EvalState& st, uint64_t bytes);

// The members of a list or map being built (the vector that collects them),
// counted until the finished value, which counts itself, takes their place
// and this goes out of scope.
class Building {
 public:
  explicit Building(EvalState& st) : st_(st) {}
  ~Building() {
    if (st_.memory) st_.memory->Release(bytes_);
  }
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;
  // Counts `bytes` more; false (with the state stopped) when they do not fit.
  bool Add(uint64_t bytes);

 private:
  EvalState& st_;
  uint64_t bytes_ = 0;
};

// Equality as Equal gives it, charging the lists and maps it meets below
// the top pair to the cost budget; false, with the state stopped, when the
// budget is spent, the context done or the stack exhausted.
bool Equal(EvalState& st, const Value& a, const Value& b);

// Standard function lookup by name; nullptr when unknown.
Fn LookupFunction(std::string_view name);

size_t CodePoints(std::string_view s);

// Error texts shared by the evaluator and the functions.
Value NoSuchOverload(std::string_view fn, const Value* args, size_t n);

}  // namespace zeltra::cel::internal
