// The registry's object storage: a flat key space of "/"-separated
// relative keys, each naming one object, behind one interface so the
// registry does not care where the bytes live. The implementations live in
// internal/registry/storage (Filesystem keeps every object as a file below
// one root directory); the server depends on this interface only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::module::registry::server::storage {

// "storage: invalid key": empty, absolute, holding a NUL byte, or leaving
// the root once cleaned.
inline const Error ErrInvalidObjectKey = Error::New("storage: invalid key");
// "storage: object does not exist".
inline const Error ErrObjectNotFound = Error::New("storage: object does not exist");

// The metadata of one object.
struct Info {
  int64_t Size = 0;  // bytes
  timeutil::Time ModTime;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Removes the object; a missing one is success.
  virtual Error Delete(const context::Context& ctx, std::string_view key) = 0;
  // Whether an object is stored under the key; a missing one is false
  // without an error.
  virtual Result<bool> Exists(const context::Context& ctx, std::string_view key) = 0;
  // The object's content as a stream, closed when the stream is destroyed.
  // A missing object fails with an error wrapping ErrObjectNotFound.
  virtual Result<std::unique_ptr<byteio::Reader>> Get(const context::Context& ctx, std::string_view key) = 0;
  // Whether the storage can be read and written now.
  virtual Error Health(const context::Context& ctx) = 0;
  // The keys of every object below `prefix` (every object for ""), sorted
  // as byte strings.
  virtual Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view prefix) = 0;
  // Stores the whole of `src` under the key; readers see the old object or
  // the new one, never a part.
  virtual Error Put(const context::Context& ctx, std::string_view key, byteio::Reader& src) = 0;
  // The object's size and modification time; a missing object fails with
  // an error wrapping ErrObjectNotFound.
  virtual Result<Info> Stat(const context::Context& ctx, std::string_view key) = 0;
};

}  // namespace zeltra::module::registry::server::storage
