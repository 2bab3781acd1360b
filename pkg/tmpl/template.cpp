// Template sets: functions, options, parsing into named trees, execution.
#include <exception>

#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/internal.h"
#include "pkg/tmpl/tmpl.h"

namespace zeltra::tmpl {

// The member defaults stay in force, variadic with a rest type of Any, so a bare callable places
// no restriction on its arguments.
Function::Function(Callable fn) : fn_(std::move(fn)) {}

Function::Function(std::vector<Type> params, Callable fn)
    : fn_(std::move(fn)), params_(std::move(params)), variadic_(false) {}

Function Function::Variadic(std::vector<Type> fixed, Type rest, Callable fn) {
  Function f(std::move(fixed), std::move(fn));
  // The constructor used above turned variadic_ off, so it has to be set again, or calls would be
  // held to exactly the fixed parameters.
  f.variadic_ = true;
  f.rest_ = rest;
  return f;
}

Template::Template(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type. A moved-from Template has no Impl left and must be assigned to before it is
// used again.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::string& Template::Name() const { return impl_->name; }

Template& Template::Funcs(FuncMap funcs) {
  return Funcs(std::make_shared<const FuncMap>(std::move(funcs)));
}

Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  // A null map is dropped, so the list holds no null entries.
  if (funcs) impl_->funcs.push_back(std::move(funcs));
  return *this;
}

Error Template::Option(std::string_view option) {
  if (option == "missingkey=default" || option == "missingkey=invalid") {
    impl_->missing = MissingKey::Invalid;
  } else if (option == "missingkey=zero") {
    impl_->missing = MissingKey::Zero;
  } else if (option == "missingkey=error") {
    impl_->missing = MissingKey::Error;
  } else {
    return Error::New("unrecognized option: " + std::string(option));
  }
  return {};
}

Template& Template::SetMissingKey(MissingKey mode) {
  impl_->missing = mode;
  return *this;
}

Template& Template::SetLimits(const Limits& limits) {
  impl_->limits = limits;
  return *this;
}

// Builds the trees in a new arena and merges them only when the whole text has parsed. On an error
// the arena goes away with the unfinished trees and the set stays as it was. The parse limits are
// read here, so SetLimits has to come first.
Error Template::Parse(std::string_view text) {
  auto arena = std::make_unique<internal::Arena>();
  arena->limit = impl_->limits.max_parse_memory;
  internal::ParseOutput out;
  const Impl& impl = *impl_;
  std::function<bool(std::string_view)> has_function = [&impl](std::string_view name) {
    return impl.FindFunc(name) != nullptr || internal::IsBuiltin(name);
  };
  Error err;
  try {
    err = internal::ParseText(impl_->name, text, has_function, impl_->limits.max_parse_depth,
                              arena.get(), &out);
  } catch (const std::bad_alloc&) {
    err = Error::New("template: " + impl_->name + ": out of memory");
  }
  if (err) return err;
  for (const auto& [name, tree] : out.trees) {
    // A template that exists is not replaced by an empty one.
    auto it = impl_->trees.find(name);
    if (it != impl_->trees.end() && internal::IsEmptyTree(tree->root)) continue;
    impl_->trees.insert_or_assign(name, tree);
  }
  // The merged trees were built in this arena, so it must live as long as the set. Redefining a
  // template later does not release it.
  impl_->arenas.push_back(std::move(arena));
  return {};
}

Result<std::string> Template::Execute(const value::Value& data) const {
  // Before the first successful Parse nothing is stored under this name, and execution fails
  // instead of giving an empty text.
  auto it = impl_->trees.find(impl_->name);
  if (it == impl_->trees.end()) {
    return Error::New("template: " + impl_->name + ": " + textfmt::Quote(impl_->name) +
                      " is an incomplete or empty template");
  }
  return internal::Run(*impl_, it->second, data);
}

Result<std::string> Template::ExecuteTemplate(std::string_view name,
                                              const value::Value& data) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return Error::New("template: no template " + textfmt::Quote(name) +
                      " associated with template " + textfmt::Quote(impl_->name));
  }
  return internal::Run(*impl_, it->second, data);
}

bool Template::Defined(std::string_view name) const { return impl_->trees.count(name) > 0; }

}  // namespace zeltra::tmpl
