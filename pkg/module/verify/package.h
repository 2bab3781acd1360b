// What a module package must be besides signed: an archive whose entries
// are each a file of its own inside it, so that what was verified is what
// any reader of the archive unpacks.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::module::verify {

// No error for such an archive. Errors: "verify: open zip: <reason>"
// (wrapping zip::ErrFormat), "verify: zip: unsafe entry: <entry>: <why>"
// (wrapping zip::ErrUnsafeEntry; see zip::Reader::CheckEntries).
Error CheckPackage(std::string_view zip);

}  // namespace zeltra::module::verify
