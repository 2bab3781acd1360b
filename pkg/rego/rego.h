// Rego policies: compile modules and a query once, evaluate many times.
//
//   rego::Options opts;
//   auto q = rego::Prepare("data.zeltrane.policy", {{"p1.rego", source}}, opts);
//   auto rs = q->Eval(input, ctx);
//
// The language is Rego v1: package and imports, default, complete, partial
// set (`contains`) and partial object rules, functions, `else` chains,
// `if`, `not`, `some ... in`, `every`, `in`, `:=`, `=` unification,
// comprehensions and the standard built-ins. There are no network or
// runtime built-ins: a module that calls `http.send`, a `net.` function or
// `opa.runtime` fails to compile as calling an undefined function.
//
// Compile errors read "<file>:<line>: rego_parse_error: ...",
// "rego_unsafe_var_error", "rego_type_error: undefined function ...",
// "rego_recursion_error" or "rego_compile_error"; several come joined after
// "N errors occurred:". Evaluation errors are "eval_conflict_error",
// "eval_cancel_error" (the context was cancelled or its deadline passed),
// "eval_internal_error: evaluation nested too deeply" (the stack budget of
// Options ran out) and "eval_internal_error: evaluation exceeds the memory
// limit of N bytes" (the memory budget of Options ran out; a range beyond
// numbers.range's largest size gives "eval_internal_error: numbers.range:
// range too large", also ErrMemoryLimit). Built-in errors (a bad argument)
// make the call undefined, as usual; a limit reached inside a built-in
// never does.
//
// The context is looked at while one operation runs, too: comparing,
// ordering, printing or encoding values that share their members (an
// array holding another twice, which holds another twice, ...) can be far
// more work than their memory suggests, and ends at the deadline.
//
// Hostile modules and inputs end in errors, never in a crash, on any
// thread: parsing, compiling and evaluating measure the stack they use
// against Options::max_stack_bytes and the stack the calling thread has
// left, so a thread with a small stack gets "nested too deeply" errors
// sooner, not an overflow.
//
// json.unmarshal refuses (and json.is_valid does not accept) documents
// nested deeper than 1000 levels: the call is undefined.
//
// Not offered: the `with` keyword, rule names of several parts (`a.b := 1`),
// `print` and the built-ins outside the families listed by BuiltinNames.
//
// A PreparedQuery is immutable and may be evaluated on several threads at
// once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/rego/value.h"
#include "pkg/value/value.h"

namespace zeltra::rego {

// The evaluation was cancelled or ran past its deadline; wraps the
// context's own error.
extern const Error ErrCancelled;

// The evaluation held more in values than Options::max_memory_bytes allows.
extern const Error ErrMemoryLimit;

struct Options {
  // Deepest nesting of terms and bodies the parser accepts; package and
  // import paths may have as many parts.
  int max_depth = 250;
  // Longest module or query, in bytes.
  size_t max_source_size = 4 << 20;
  // Stack the parser, the compiler and the evaluator may each use before
  // they stop with an error instead of overflowing, in bytes; never more
  // than the calling thread has left, less a reserve of 256 KiB.
  size_t max_stack_bytes = 4 << 20;
  // Memory one evaluation may hold in values, in bytes (256 MiB): strings
  // by their length, arrays, sets and objects by their members, results by
  // their size. A value counts from when it is made until it is freed, so
  // an evaluation that makes many short-lived values in a loop holds only
  // what is live at once; reaching the limit fails the evaluation with
  // ErrMemoryLimit ("eval_internal_error: evaluation exceeds the memory
  // limit of N bytes"). Built-ins that would build a result beyond it
  // (numbers.range included) fail the same way before they build it.
  size_t max_memory_bytes = 256 << 20;
};

struct ModuleSource {
  std::string filename;
  std::string source;
};

// One solution of the query: the value of each query expression and the
// query's named variables.
struct QueryResult {
  std::vector<Value> expressions;
  std::vector<std::string> texts;  // the source text of each expression
  std::map<std::string, Value> bindings;
};
using ResultSet = std::vector<QueryResult>;

// {"expressions":[{"value":...,"text":"..."}],"bindings":{...}} per result.
std::string ResultSetJSON(const ResultSet& rs);

namespace internal {
struct Program;
}

class PreparedQuery {
 public:
  Result<ResultSet> Eval(const Value& input, const context::Context& ctx = context::Context()) const;
  Result<ResultSet> Eval(const value::Value& input, const context::Context& ctx = context::Context()) const;
  // Without an input document: `input` is undefined.
  Result<ResultSet> EvalNoInput(const context::Context& ctx = context::Context()) const;

 private:
  friend Result<PreparedQuery> Prepare(std::string_view, const std::vector<ModuleSource>&, const Options&);
  std::shared_ptr<const internal::Program> prog_;
};

// Parses and checks the modules and the query.
Result<PreparedQuery> Prepare(std::string_view query, const std::vector<ModuleSource>& modules,
                              const Options& options = Options());

// Names of the built-in functions this evaluator offers, sorted.
std::vector<std::string> BuiltinNames();

}  // namespace zeltra::rego
