// Storage on the file system: the object with key K is the file root/K.
//
// Keys are checked before any path is built: the empty key, a key that
// begins with "/" or holds a NUL byte, and a key that leaves the root once
// cleaned ("a/../../x", "..", ".") fail with ErrInvalidObjectKey; "a/./b//c"
// names root/a/b/c. Objects are written to a temporary file ".put-<random>"
// (mode 0600) in the object's directory (made 0750), flushed, and renamed
// over the object, so readers never see half an object; List hides those
// temporary files. The context is accepted and not consulted.
//
// A Filesystem holds no lock: every operation goes straight to the file
// system and may run beside any other. Puts of one key race to the last
// rename; a caller that needs a check and a write to go together arranges
// that itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/registry/storage/storage.h"

namespace zeltra::registry::storage {

class Filesystem final : public Storage {
 public:
  // Errors are those of NewFilesystem.
  explicit Filesystem(std::string root) : root_(std::move(root)) {}

  // The absolute root directory.
  const std::string& Root() const { return root_; }

  // Errors: the key's, "storage: delete: <reason>".
  Error Delete(const context::Context& ctx, std::string_view key) override;
  // A directory at the key is false. Errors: the key's, the file system's.
  Result<bool> Exists(const context::Context& ctx, std::string_view key) override;
  // Errors: the key's, "storage: object does not exist: <key>", the file
  // system's.
  Result<std::unique_ptr<byteio::Reader>> Get(const context::Context& ctx, std::string_view key) override;
  // The root must be a directory that accepts a write: "storage: health:
  // <reason>", "storage: health: root <path> is not a directory",
  // "storage: health: not writable: <reason>".
  Error Health(const context::Context& ctx) override;
  // The regular files below root/prefix (a non-empty prefix is checked like
  // a key); a prefix that does not exist lists nothing. Errors: the key's,
  // "storage: list: <reason>".
  Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view prefix) override;
  // Errors: the key's, "storage: mkdir: ", "storage: temp: ", "storage:
  // write: ", "storage: sync: ", "storage: close: ", "storage: commit: "
  // with the reason. A failed put removes its temporary file and leaves the
  // previous object as it was.
  Error Put(const context::Context& ctx, std::string_view key, byteio::Reader& src) override;
  // Errors: the key's, "storage: object does not exist: <key>", the file
  // system's.
  Result<Info> Stat(const context::Context& ctx, std::string_view key) override;

 private:
  // root/<cleaned key>, or why the key is refused.
  Result<std::string> Resolve(std::string_view key) const;

  std::string root_;
};

// A Filesystem over `root`, made absolute and created (with its parents,
// mode 0750) when missing. Errors: "storage: invalid key: empty root",
// "storage: resolve root: <reason>", "storage: create root: <reason>".
Result<std::unique_ptr<Filesystem>> NewFilesystem(std::string_view root);

}  // namespace zeltra::registry::storage
