// Syntax tree, compiled form and evaluator entry points shared by the
// parser, the compiler, the evaluator and the built-ins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/rego/rego.h"
#include "pkg/rego/value.h"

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

struct EvalState {
  const Program* prog = nullptr;
  Value input;
  bool has_input = false;
  context::Context ctx;
  uint64_t steps = 0;
  int64_t now_ns = 0;  // fixed once per evaluation
  const char* stack_base = nullptr;
  size_t stack_limit = 0;
};

Result<ResultSet> Run(const Program& prog, const Value* input, const context::Context& ctx);

// Arithmetic shared by the evaluator and the built-ins.
Value Arith(char op, const Value& a, const Value& b);

}  // namespace zeltra::rego::internal
