// The module registry's storage interface belongs to the server that uses it
// (pkg/module/registry/server/storage.h); its implementations live here.
#pragma once

#include "pkg/module/registry/server/storage.h"

namespace zeltra::registry::storage {

using module::registry::server::storage::ErrInvalidObjectKey;
using module::registry::server::storage::ErrObjectNotFound;
using module::registry::server::storage::Info;
using module::registry::server::storage::Levels;
using module::registry::server::storage::NamedObject;
using module::registry::server::storage::Object;
using module::registry::server::storage::Storage;

}  // namespace zeltra::registry::storage
