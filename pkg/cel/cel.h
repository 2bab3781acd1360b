// CEL expressions: parse, type-check once, evaluate many times.
//
//   cel::Env env;
//   env.Declare("resource", cel::Type::Map(cel::Type::String(), cel::Type::Dyn()));
//   auto prog = env.Compile("has(resource.kind) && resource.kind == 'job'");
//   cel::Activation act;
//   act.Bind("resource", cel::FromJSONNative(doc));
//   auto v = prog->Eval(act);
//
// Compile errors carry every issue as "ERROR: <input>:line:col: text" with
// the source line (200 code points of it around the column when longer) and
// a caret under the column. Evaluation is bounded by a
// cost budget, a memory budget and, optionally, a context, so no expression
// runs unbounded; parsing is bounded by a nesting limit and a size limit.
// Parsing, checking and evaluating measure the stack they use as well, so a
// thread with a small stack gets a "nesting exceeds the stack available"
// error for an expression too deep for it, never an overflow.
//
// A Program is immutable after Compile and may be evaluated on several
// threads at once, each with its own Activation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cel/value.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::cel {

// Evaluation ran past its cost budget.
extern const Error ErrCostLimit;

// Evaluation held more in values than its memory budget allows.
extern const Error ErrMemoryLimit;

// A static type of the checker.
class Type {
 public:
  enum class Kind : uint8_t {
    Dyn,
    Null,
    Bool,
    Int,
    Uint,
    Double,
    String,
    Bytes,
    List,
    Map,
    Timestamp,
    Duration,
    TypeOf,  // type(T): the type of type values
    Error,
    Param,   // a type parameter of an overload
  };

  Type() = default;  // dyn
  static Type Dyn() { return Type(Kind::Dyn); }
  static Type Null() { return Type(Kind::Null); }
  static Type Bool() { return Type(Kind::Bool); }
  static Type Int() { return Type(Kind::Int); }
  static Type Uint() { return Type(Kind::Uint); }
  static Type Double() { return Type(Kind::Double); }
  static Type String() { return Type(Kind::String); }
  static Type Bytes() { return Type(Kind::Bytes); }
  static Type Timestamp() { return Type(Kind::Timestamp); }
  static Type Duration() { return Type(Kind::Duration); }
  static Type Error() { return Type(Kind::Error); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  static Type TypeOf(Type t);
  static Type Param(std::string name);

  Kind kind() const { return kind_; }
  const std::vector<Type>& params() const;
  const std::string& param_name() const { return name_; }

  // As CEL writes it: "int", "dyn", "list(string)", "map(string, dyn)",
  // "type(int)", "google.protobuf.Timestamp".
  std::string Name() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Dyn;
  std::shared_ptr<const std::vector<Type>> params_;
  std::string name_;
};

struct Options {
  // Deepest nesting of the expression tree the parser accepts.
  int max_depth = 250;
  // Longest expression, in bytes.
  size_t max_source_size = 100000;
  // Evaluation steps (each node visited, each comprehension iteration, a
  // share of the length of strings, lists and maps built or compared, and
  // each list and map met inside the values an equality compares) before
  // evaluation stops with ErrCostLimit.
  uint64_t cost_limit = 10000000;
  // Bytes of strings, lists and maps one evaluation may hold (256 MiB): a
  // value counts from when it is made until it is freed, so values built
  // and dropped at every step of a macro count once at a time; beyond it
  // evaluation stops with ErrMemoryLimit ("operation cancelled: evaluation
  // memory exceeds the limit of N bytes"). Values of the activation are
  // not counted.
  uint64_t max_memory_bytes = 256 << 20;
};

class Activation {
 public:
  void Bind(std::string name, Value v) { vars_.insert_or_assign(std::move(name), std::move(v)); }
  const Value* Find(std::string_view name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Value, std::less<>> vars_;
};

namespace internal {
struct Compiled;
}

class Program {
 public:
  // The static type of the expression; dyn when compiled without checking.
  const Type& output_type() const;
  bool checked() const;

  // Evaluates against the activation. An evaluation error (a missing key,
  // no matching overload, overflow, division by zero, the cost budget, a
  // cancelled context) fails with its text.
  Result<Value> Eval(const Activation& activation, const context::Context& ctx = context::Context()) const;

  // As Eval, and reports the cost spent.
  Result<Value> Eval(const Activation& activation, const context::Context& ctx, uint64_t& cost) const;

 private:
  friend class Env;
  std::shared_ptr<const internal::Compiled> impl_;
};

class Env {
 public:
  explicit Env(Options options = {});

  // Declares a variable; a second declaration of a name fails.
  Error Declare(std::string name, Type type);

  // Parses and type-checks. Errors read "ERROR: <input>:1:5: ..." followed
  // by the source line and a caret line, one block per issue.
  Result<Program> Compile(std::string_view source) const;

  // Parses only; types are found at evaluation time, and variables are
  // taken from the activation without declaration.
  Result<Program> CompileUnchecked(std::string_view source) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::map<std::string, Type, std::less<>> vars_;
};

}  // namespace zeltra::cel
