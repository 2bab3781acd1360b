/*
 * Converts roles to and from text and renders authentication methods. The role conversions are not
 * symmetric: None prints as "none", which ParseRole rejects, because only empty text parses to
 * None.
 */
#include "pkg/api/auth/auth.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::api::auth {

std::string RoleString(Role r) {
  switch (r) {
    case Role::ReadOnly: return "readonly";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
    default: return "none";
  }
}

Result<Role> ParseRole(std::string_view text) {
  if (text.empty()) return Role::None;
  if (text == "admin") return Role::Admin;
  if (text == "operator") return Role::Operator;
  if (text == "readonly") return Role::ReadOnly;
  return Errorf("auth: unknown role %q", text);
}

std::string AuthMethodString(AuthMethod m) {
  if (m == AuthMethod::Unspecified) return "unspecified";
  return std::to_string(static_cast<int>(m));
}

}  // namespace zeltra::api::auth
