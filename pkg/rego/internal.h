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
#include "pkg/membudget/membudget.h"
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
// values it holds (strings by their length, collections by their members,
// given back as they are freed: pkg/membudget), stack for walking values
// (comparing, printing, converting), which recurse once per level of
// nesting, and time. A walk over values that share their members can take
// far longer than the memory they use suggests, so walks count the members
// they visit and look at the context every so often.
struct Budget {
  explicit Budget(size_t limit) : memory(limit) {}
  membudget::Budget memory;
  const stackguard::Limit* stack = nullptr;
  const context::Context* ctx = nullptr;
  uint64_t walked = 0;     // members visited by value walks
  uint64_t next_look = 0;  // when `walked` reaches it, the context is looked at
};

// Members a walk visits between two looks at the context.
inline constexpr uint64_t kWalkLookEvery = 4096;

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
// they do not fit. For values being built: RefundMemory gives them back.
inline void ChargeMemory(size_t bytes) {
  Budget* b = CurrentBudget();
  if (!b) return;
  if (!b->memory.Fits(bytes)) throw MemoryExceeded{b->memory.limit()};
  b->memory.Add(bytes);
}

// Fails, as ChargeMemory would, when `bytes` more would spend the current
// budget, without charging them: before a value of that size is made
// (which then counts itself), or a large result built.
inline void CheckMemory(size_t bytes) {
  Budget* b = CurrentBudget();
  if (b && !b->memory.Fits(bytes)) throw MemoryExceeded{b->memory.limit()};
}

// Gives back what ChargeMemory took for a collection being built, once the
// finished value (which is charged in turn) takes its place.
inline void RefundMemory(size_t bytes) {
  if (Budget* b = CurrentBudget()) b->memory.Release(bytes);
}

// Throws the evaluation's cancellation (a Halt) when its context is done;
// otherwise sets when to look next.
void LookAtContext(Budget& b);

// For every collection a walk over values visits (comparing, printing,
// converting, testing for subsets), with the number of its members: throws
// StackExceeded when an evaluation is running and has reached its stack
// limit, and looks every kWalkLookEvery members whether
// the evaluation's deadline has passed or it was cancelled, so that a walk
// over a value far larger than its memory (one array holding another twice,
// which holds another twice, ...) ends with the evaluation's cancel error.
[[gnu::always_inline]] inline void WalkStep(size_t members) {
  Budget* b = CurrentBudget();
  if (!b) return;
  if (b->stack && b->stack->Exceeded()) throw StackExceeded{};
  b->walked += members + 1;
  if (b->walked >= b->next_look) LookAtContext(*b);
}

// Installs a budget as the current one of this thread for its lifetime,
// with its stack limit and context.
class EvalBudget {
 public:
  EvalBudget(size_t memory_limit, const stackguard::Limit* stack, const context::Context* ctx)
      : budget_(memory_limit), saved_(CurrentBudget()) {
    budget_.stack = stack;
    budget_.ctx = ctx;
    budget_.next_look = kWalkLookEvery;
    CurrentBudget() = &budget_;
  }
  ~EvalBudget() { CurrentBudget() = saved_; }
  EvalBudget(const EvalBudget&) = delete;
  EvalBudget& operator=(const EvalBudget&) = delete;

 private:
  Budget budget_;
  Budget* saved_;
};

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
