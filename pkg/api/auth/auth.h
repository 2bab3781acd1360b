// The caller identity a request carries: who (a principal) and with what
// role.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::api::auth {

enum class Role : int { None = 0, ReadOnly = 1, Operator = 2, Admin = 3 };

// "readonly", "operator", "admin"; "none" for any other value.
std::string RoleString(Role r);

// "" gives Role::None; "admin", "operator", "readonly" (exact, case
// sensitive) their roles; anything else fails with "auth: unknown role %q".
Result<Role> ParseRole(std::string_view text);

// How a principal proved who it is. The peers define the values; nothing
// here sets one, so only the zero value has a name of its own.
enum class AuthMethod : int { Unspecified = 0 };

// "unspecified" for the zero value, the number otherwise.
std::string AuthMethodString(AuthMethod m);

struct Principal {
  std::string ID;
  std::string Name;
  auth::Role Role = auth::Role::None;
  auth::AuthMethod AuthMethod = auth::AuthMethod::Unspecified;
  std::map<std::string, std::string> Metadata;
  timeutil::Time AuthenticatedAt;
};

}  // namespace zeltra::api::auth
