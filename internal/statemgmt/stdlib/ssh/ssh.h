// The `ssh` resource module: one entry of a user's authorized_keys file,
// identified by its key material, with the declared options and comment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::ssh {

struct UserInfo {
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};
// User name -> home directory and numeric ids.
using LookupUser = std::function<Result<UserInfo>(const std::string& name)>;

std::unique_ptr<statemgmt::Module> New();
// A null lookup uses the system user database.
std::unique_ptr<kit::BuiltinModule> NewWith(LookupUser lookup);

}  // namespace zeltra::statemgmt::stdlib::ssh
