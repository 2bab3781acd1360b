// The `git` resource module: a working tree cloned from a URL, optionally
// kept at the commit a revision names on the remote, by running the host's
// git program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::git {

std::unique_ptr<statemgmt::Module> New();
// With the git program at `git_path` ("" for none), run through `runner`
// (the real one when null).
std::unique_ptr<kit::BuiltinModule> NewWithGit(std::string git_path, process::Runner* runner = nullptr);

// The commit `ls-remote` output names for `rev`; "" when none.
std::string ParseLsRemote(std::string_view output, std::string_view rev);

// A URL with the password of its user information replaced by a mask.
std::string RedactURL(std::string_view url);

}  // namespace zeltra::statemgmt::stdlib::git
