// Syntax tree, compiled form and evaluator entry points shared by the
// parser, the compiler, the evaluator and the built-ins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/rego/rego.h"
#include "pkg/rego/value.h"
#include "pkg/stackguard/stackguard.h"

namespace zeltra::rego::internal {

struct Term;
struct Expr;
using TermP = std::shared_ptr<Term>;
using Body = std::vector<Expr>;
struct RuleSet;
struct DataNode;
struct Builtin;

enum class TK { Scalar, Var, Ref, Array, Object, Set, ArrayCompr, SetCompr, ObjectCompr, Call };
enum class VarRes { Unresolved, Local, Input, Data };

struct Term {
  TK kind = TK::Scalar;
  int line = 0;
  Value value;             // Scalar
  std::string name;        // Var name; Call operator ("plus", "object.get")
  VarRes res = VarRes::Unresolved;
  int slot = -1;           // Local var
  bool wildcard = false;
  // Ref: head then path; Array/Set: elements; Object: key, value, key, ...;
  // Call: arguments; comprehensions: the head (key and value for objects).
  std::vector<TermP> items;
  std::shared_ptr<Body> body;  // comprehensions
  const Builtin* builtin = nullptr;
  RuleSet* func = nullptr;         // user function
  const DataNode* node = nullptr;  // data ref: node reached by the ground prefix
  size_t consumed = 0;             // path items used to reach `node`
  bool ground = false;             // a constant: `value` holds it
  int scope_lo = 0, scope_hi = 0;  // comprehensions: the slots they own

  Term() = default;
  Term(const Term&) = default;
  Term& operator=(const Term&) = default;
  // A chain of operators nests terms as deep as it is long; they are
  // released one at a time, not recursively.
  ~Term();
};

enum class EK { Term, Unify, Assign, SomeDecl, SomeIn, Every, Not };

struct Expr {
  EK kind = EK::Term;
  int line = 0;
  // Term: a. Unify/Assign: a = b. SomeIn/Every: a key (may be null), b value, c domain.
  TermP a, b, c;
  std::vector<TermP> decl;      // SomeDecl
  std::shared_ptr<Body> body;   // Every
  std::shared_ptr<Expr> inner;  // Not
  int scope_lo = 0, scope_hi = 0;  // Every: the slots its body owns
  int index = -1;                  // position in a query as written
};

struct Clause {
  std::vector<TermP> args;
  TermP key;
  TermP value;  // null: true
  Body body;
  int line = 0;
  int nslots = 0;
  bool value_ground = false;
  std::vector<Clause> elses;
};

struct ParsedRule {
  bool is_default = false;
  std::string name;
  bool has_args = false;
  bool contains = false;
  Clause clause;
};

struct Import {
  std::vector<std::string> path;
  std::string alias;
  int line = 0;
};

struct ParsedModule {
  std::string file;
  std::vector<std::string> package;
  int package_line = 0;
  std::vector<Import> imports;
  std::vector<ParsedRule> rules;
};

enum class RuleKind { Complete, PartialSet, PartialObject, Function };

struct RuleSet {
  std::string path;  // "data.a.b.name"
  std::string name;
  std::string file;
  int line = 0;
  RuleKind kind = RuleKind::Complete;
  int arity = 0;
  std::vector<Clause> defs;
  bool has_default = false;
  Value default_value;
  int index = 0;
};

struct DataNode {
  std::map<std::string, std::unique_ptr<DataNode>> children;
  RuleSet* rules = nullptr;
  std::string path;
};

struct Program {
  std::vector<std::unique_ptr<RuleSet>> rules;
  DataNode root;
  Body query;
  int query_slots = 0;
  std::vector<std::pair<std::string, int>> query_vars;  // named query vars and their slots
  std::vector<std::string> query_texts;                 // text of each query expression
  Options options;
};

// Parse errors are thrown inside the parser and turned into Error values at
// its boundary.
Result<ParsedModule> ParseModule(const std::string& file, std::string_view source, const Options& opts);
// A query: a body of expressions separated by ";" or new lines.
Result<Body> ParseQuery(std::string_view source, const Options& opts, std::vector<std::string>* texts);

// Compiles modules and the query into a program.
Result<std::shared_ptr<const Program>> Compile(std::vector<ParsedModule> modules, Body query,
                                               std::vector<std::string> texts, const Options& opts);

// A failure that aborts the whole evaluation (conflict, deadline, depth).
struct Halt {
  Error err;
};
// A failure of a built-in; in the default mode it makes the call undefined.
struct BuiltinError {
  std::string msg;
};

struct EvalState;
using BuiltinFn = Value (*)(EvalState& st, const std::vector<Value>& args);
struct Builtin {
  const char* name;
  int arity;  // -1 for variadic
  BuiltinFn fn;
};
const Builtin* FindBuiltin(const std::string& name);
// Names of every built-in, sorted (for documentation and tests).
std::vector<std::string> BuiltinNames();

// Room left below the deepest evaluation step for built-ins, value walks
// (comparing, printing, converting) and unwinding.
inline constexpr size_t kStackReserve = 256 << 10;

// What the evaluation running on a thread may still use: memory for the
// values it makes, counted as they are made (strings by their length,
// collections by their members) against its limit, and stack for walking
// values (comparing, printing, converting), which recurse once per level
// of nesting. Memory is counted cumulatively: what is freed during the
// evaluation is not given back, so the count bounds the peak as well.
struct Budget {
  size_t used = 0;
  size_t limit = SIZE_MAX;
  const stackguard::Limit* stack = nullptr;
};

// Thrown when the memory of the evaluation running on this thread is spent.
struct MemoryExceeded {
  size_t limit;
};
// Thrown when a value walk inside an evaluation reaches its stack limit.
struct StackExceeded {};

// The budget of the evaluation running on this thread; null outside
// evaluation, where nothing is counted or checked. Installed for the
// duration of one evaluation by the evaluator.
inline thread_local Budget* current_budget = nullptr;
inline Budget*& CurrentBudget() { return current_budget; }

// Charges bytes to the current budget, if any; throws MemoryExceeded when
// that spends it.
inline void ChargeMemory(size_t bytes) {
  Budget* b = CurrentBudget();
  if (!b) return;
  b->used = bytes > b->limit - std::min(b->used, b->limit) ? b->limit + 1 : b->used + bytes;
  if (b->used > b->limit) throw MemoryExceeded{b->limit};
}

// Fails, as ChargeMemory would, when `bytes` more would spend the current
// budget, without charging them: for built-ins to check before they build
// a large result (which is then charged as the value is made).
inline void CheckMemory(size_t bytes) {
  Budget* b = CurrentBudget();
  if (b && bytes > b->limit - std::min(b->used, b->limit)) throw MemoryExceeded{b->limit};
}

// Gives back what ChargeMemory took for a collection being built, once the
// finished value (which is charged in turn) takes its place.
inline void RefundMemory(size_t bytes) {
  if (Budget* b = CurrentBudget()) b->used -= std::min(bytes, b->used);
}

// For every level of a recursive walk over values: throws StackExceeded
// when an evaluation is running and has reached its stack limit.
[[gnu::always_inline]] inline void CheckStack() {
  Budget* b = CurrentBudget();
  if (b && b->stack && b->stack->Exceeded()) throw StackExceeded{};
}

// Values share their members, so a value can stand for a tree far larger
// than the memory it takes (an array holding one large array twice, which
// holds another twice, ...). Whoever prints or converts a result expands
// that tree: it must fit in what is left of the current budget. Throws
// MemoryExceeded if not; the walk stops as soon as it knows.
void CheckExpandedSize(const Value& v);

struct EvalState {
  const Program* prog = nullptr;
  Value input;
  bool has_input = false;
  context::Context ctx;
  uint64_t steps = 0;
  int64_t now_ns = 0;  // fixed once per evaluation
  // Where the stack budget of Options ends (or the thread's stack, less
  // kStackReserve, whichever comes first).
  stackguard::Limit stack;
};

Result<ResultSet> Run(const Program& prog, const Value* input, const context::Context& ctx);

// Arithmetic shared by the evaluator and the built-ins.
Value Arith(char op, const Value& a, const Value& b);

}  // namespace zeltra::rego::internal
