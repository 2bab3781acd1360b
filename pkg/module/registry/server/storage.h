// The module registry's object storage: a flat key space of "/"-separated
// relative keys, each naming one object, behind one interface so the
// registry does not care where the bytes live. The implementations live in
// internal/registry/storage (Filesystem keeps every object as a file below
// one root directory); the server depends on this interface only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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

// An open object: its bytes as a stream, closed when it is destroyed.
class Object : public byteio::Reader {
 public:
  // The object's size in bytes when it was opened; -1 when unknown.
  virtual int64_t Size() const { return -1; }
  // A descriptor of a regular file holding exactly the object's Size()
  // bytes from offset 0, for sending them without copying them through the
  // process (reading it moves no offset of the stream); -1 when there is
  // none. It stays the object's.
  virtual int Fd() const { return -1; }
};

// One object of a PutAll: its name below the prefix, and its bytes.
struct NamedObject {
  std::string Name;
  std::string_view Data;
};

// The levels directly below a prefix (see ListLevels).
struct Levels {
  // Sorted as byte strings.
  std::vector<std::string> Names;
  // Stamp's value when the names were read; "" when it cannot be told.
  std::string Stamp;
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
  virtual Result<std::unique_ptr<Object>> Get(const context::Context& ctx, std::string_view key) = 0;
  // Whether the storage can be read and written now.
  virtual Error Health(const context::Context& ctx) = 0;
  // The keys of every object below `prefix` (every object for ""), sorted
  // as byte strings.
  virtual Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view prefix) = 0;
  // Stores the whole of `src` under the key; readers see the old object or
  // the new one, never a part.
  virtual Error Put(const context::Context& ctx, std::string_view key, byteio::Reader& src) = 0;
  // Makes `objects` (names of one element each, none twice) everything
  // stored below `prefix`, replacing what was there: readers see the old
  // objects or all the new ones, never some of each, and once it returns
  // the new ones are on stable storage. A failure leaves the old objects.
  virtual Error PutAll(const context::Context& ctx, std::string_view prefix, std::span<const NamedObject> objects) = 0;
  // The names n directly below `prefix` that lead further down (for which
  // keys prefix/n/... can exist), and a stamp of that level.
  virtual Result<Levels> ListLevels(const context::Context& ctx, std::string_view prefix) = 0;
  // A token of the level directly below `prefix` (every key is below some
  // level): when it equals an earlier non-empty stamp of the same prefix,
  // no name was added to or removed from the level since. "" when the
  // storage cannot tell (for instance, the level changed too recently).
  virtual Result<std::string> Stamp(const context::Context& ctx, std::string_view prefix) = 0;
  // The object's size and modification time; a missing object fails with
  // an error wrapping ErrObjectNotFound.
  virtual Result<Info> Stat(const context::Context& ctx, std::string_view key) = 0;
};

}  // namespace zeltra::module::registry::server::storage
