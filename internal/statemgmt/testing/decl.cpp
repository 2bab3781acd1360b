/*
 * Assembles a Declaration in one member that the setters change in place. Each setter's `&&` form
 * delegates to its `&` form and passes the same object on, so chains work on temporaries and named
 * builders alike. Build and Ptr hand out copies, leaving the builder reusable.
 */
#include "internal/statemgmt/testing/decl.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace zeltra::statemgmt::testing {

Decl::Decl(std::string module, std::string name) {
  d_.module = std::move(module);
  d_.name = std::move(name);
  d_.id = d_.module + ":" + d_.name;
}

Decl& Decl::State(std::string state) & {
  d_.state = std::move(state);
  return *this;
}
// Inside the body `*this` is an lvalue, so the inner call picks the `&` overload instead of
// recursing.
Decl&& Decl::State(std::string state) && { return std::move(State(std::move(state))); }

Decl& Decl::Param(const std::string& key, value::Value v) & {
  if (key == "state") {
    if (v.is_string()) {
      d_.state = v.as_string();
    } else {
      ADD_FAILURE() << "declaration " << d_.id << ": state must be a string, got " << value::KindName(v.kind());
    }
    return *this;
  }
  d_.params.insert_or_assign(key, std::move(v));
  return *this;
}
Decl&& Decl::Param(const std::string& key, value::Value v) && { return std::move(Param(key, std::move(v))); }

Decl& Decl::Params(const value::Map& params) & {
  // Going through Param keeps the special handling of a "state" entry.
  for (const auto& [k, v] : params) Param(k, v);
  return *this;
}
Decl&& Decl::Params(const value::Map& params) && { return std::move(Params(params)); }

Declaration Decl::Build() const { return d_; }

DeclarationPtr Decl::Ptr() const { return std::make_shared<Declaration>(d_); }

value::Value List(std::initializer_list<value::Value> items) { return value::Value(value::List(items)); }

}  // namespace zeltra::statemgmt::testing
