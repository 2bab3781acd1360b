/*
 * Turns expression text into a program and runs it. An Env collects declared variables; compiling
 * parses the text, checks it against them unless the unchecked form is used, links the tree and
 * stores the limits beside it in a compiled object that the Program points to. Eval builds its
 * state anew for each call, so the frame, cost and memory budget of one run do not carry into the
 * next. The Type functions describe the types used by declarations and checking.
 */
#include "pkg/cel/cel.h"

#include "pkg/cel/internal.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::cel {

const Error ErrCostLimit = Error::New("cel: evaluation cost limit exceeded");
const Error ErrMemoryLimit = Error::New("cel: evaluation memory limit exceeded");

namespace {
const std::vector<Type> kNoParams;
}

// Parameters sit behind a pointer to a const vector, so copies of a type share them and nesting
// needs no deep copy.
Type Type::List(Type elem) {
  Type t(Kind::List);
  t.params_ = std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(elem)});
  return t;
}
Type Type::Map(Type key, Type value) {
  Type t(Kind::Map);
  t.params_ = std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(key), std::move(value)});
  return t;
}
Type Type::TypeOf(Type of) {
  Type t(Kind::TypeOf);
  t.params_ = std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(of)});
  return t;
}
Type Type::Param(std::string name) {
  Type t(Kind::Param);
  t.name_ = std::move(name);
  return t;
}

// Types made without parameters hold no vector; they share one empty list, so callers can loop
// without a null check.
const std::vector<Type>& Type::params() const { return params_ ? *params_ : kNoParams; }

// Builds nested names by recursion, as in "map(string, list(int))". Indexing params() relies on
// List and TypeOf having one entry and Map two, as their factory functions set them.
std::string Type::Name() const {
  switch (kind_) {
    case Kind::Dyn:
      return "dyn";
    case Kind::Null:
      return "null_type";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "bytes";
    case Kind::Timestamp:
      return "google.protobuf.Timestamp";
    case Kind::Duration:
      return "google.protobuf.Duration";
    case Kind::Error:
      return "*error*";
    case Kind::Param:
      return name_;
    case Kind::List:
      return "list(" + params()[0].Name() + ")";
    case Kind::Map:
      return "map(" + params()[0].Name() + ", " + params()[1].Name() + ")";
    case Kind::TypeOf:
      return "type(" + params()[0].Name() + ")";
  }
  return "dyn";
}

// Compares by structure, not by shared pointer: two separately built list(int) are equal. Type
// parameters are equal when their names are.
bool operator==(const Type& a, const Type& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Type::Kind::Param) return a.name_ == b.name_;
  const auto& x = a.params();
  const auto& y = b.params();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

const Type& Program::output_type() const { return impl_->type; }
bool Program::checked() const { return impl_->checked; }

Result<Value> Program::Eval(const Activation& activation, const context::Context& ctx) const {
  uint64_t cost = 0;
  return Eval(activation, ctx, cost);
}

Result<Value> Program::Eval(const Activation& activation, const context::Context& ctx, uint64_t& cost) const {
  internal::EvalState st;
  st.act = &activation;
  st.ctx = &ctx;
  st.limit = impl_->cost_limit;
  st.checked = impl_->checked;
  st.frame.resize(static_cast<size_t>(impl_->frame_size));
  // A context already done returns before anything runs and leaves the caller's cost untouched.
  if (ctx.Done()) return Error::WithCauses("operation interrupted: " + ctx.Err().Message(), {ctx.Err()});
  // Values made from here on count what they hold until they are freed.
  membudget::Budget memory(impl_->memory_limit);
  st.memory = &memory;
  Value v = internal::Evaluate(st, *impl_->root);
  // The budget is declared after st and so destroyed before it; clearing the frame here frees its
  // values while the budget still exists.
  st.frame.clear();
  // Set before the checks below, so the caller learns the cost of a failed run too.
  cost = st.cost;
  // A stop comes first, then the memory limit, and only then an error value, which becomes a
  // failed Result so that callers never receive one as a value.
  if (st.stopped) return st.stop_error;
  if (memory.Exceeded()) return internal::MemoryLimitError(memory.limit());
  if (v.is_error()) return Error::New(v.str());
  return v;
}

Env::Env(Options options) : options_(options) {}

Error Env::Declare(std::string name, Type type) {
  // Checked first because emplace would silently keep the earlier type.
  if (vars_.count(name)) return Error::New("cel: variable " + name + " declared twice");
  vars_.emplace(std::move(name), std::move(type));
  return {};
}

namespace {

// Parses `source` and, given declarations, checks it against them.
Result<std::shared_ptr<internal::Compiled>> Build(std::string_view source, const Options& options,
                                                  const std::map<std::string, Type, std::less<>>* vars) {
  auto c = std::make_shared<internal::Compiled>();
  c->source = std::string(source);
  internal::Source src{c->source};
  auto parsed = internal::Parse(src, options);
  if (!parsed.errors.empty()) return Error::New(strutil::Join(parsed.errors, "\n"));
  c->root = std::move(parsed.root);
  c->frame_size = parsed.frame_size;
  // Without declarations the result type is dyn, and checked stays false, which Eval passes on to
  // the evaluator.
  if (vars != nullptr) {
    auto issues = internal::Check(src, c->root, *vars);
    if (!issues.empty()) return Error::New(strutil::Join(issues, "\n"));
    c->type = c->root->type;
    c->checked = true;
  } else {
    c->type = Type::Dyn();
    c->checked = false;
  }
  c->cost_limit = options.cost_limit;
  c->memory_limit = options.max_memory_bytes;
  // Link returns the node at which the tree is too deep, or null; its position goes into the
  // error, and no program is made.
  if (const internal::Node* at = internal::Link(*c->root, stackguard::Limit()))
    return Error::New(src.Issue(at->pos, internal::kTooDeep));
  return c;
}

}  // namespace

Result<Program> Env::Compile(std::string_view source) const {
  ZELTRA_ASSIGN_OR_RETURN(auto c, Build(source, options_, &vars_));
  Program p;
  p.impl_ = std::move(c);
  return p;
}

Result<Program> Env::CompileUnchecked(std::string_view source) const {
  ZELTRA_ASSIGN_OR_RETURN(auto c, Build(source, options_, nullptr));
  Program p;
  p.impl_ = std::move(c);
  return p;
}

}  // namespace zeltra::cel
