// Storage on the file system: the object with key K is the file root/K.
//
// Keys are checked before any path is built: the empty key, a key that
// begins with "/" or holds a NUL byte, and a key that leaves the root once
// cleaned ("a/../../x", "..", ".") fail with ErrInvalidObjectKey; "a/./b//c"
// names root/a/b/c. Objects are written to a temporary file ".put-<random>"
// (mode 0600) in the object's directory (made 0750), flushed, and renamed
// over the object, so readers never see half an object. PutAll writes its
// objects into a temporary directory ".put-<random>" beside the prefix's
// directory, flushes them and it, and renames it over the prefix's
// directory (exchanging the two when that one holds anything), so that all
// the objects appear in one step; then it flushes the directories whose
// entries changed. List and ListLevels hide those temporary files and
// directories. The context is accepted and not consulted.
//
// A level's stamp is its directory's device, inode, modification and
// change times. A file's times come from a clock that advances in steps (a
// few milliseconds on Linux, up to seconds on other file systems), so two
// changes within one step leave the same times: a directory modified less
// than two seconds ago gets no stamp.
//
// A Filesystem holds no lock: every operation goes straight to the file
// system and may run beside any other. Puts of one key race to the last
// rename; a caller that needs a check and a write to go together arranges
// that itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/registry/storage/storage.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::registry::storage {

struct FilesystemOptions {
  // The time a stamp is judged by; the system clock when unset.
  std::function<timeutil::Time()> Now;
  // Called by PutAll after each of its steps: "staged" (the objects written
  // into the temporary directory), "synced" (they and it flushed) and
  // "committed" (renamed into place, before the directories above are
  // flushed). An error it returns fails the PutAll there, as that step
  // failing would. For tests that look at, or break, the storage between
  // the steps.
  std::function<Error(std::string_view step)> AfterStep;
};

class Filesystem final : public Storage {
 public:
  // Errors are those of NewFilesystem.
  explicit Filesystem(std::string root, FilesystemOptions opts = {}) : root_(std::move(root)), opts_(std::move(opts)) {}

  // The absolute root directory.
  const std::string& Root() const { return root_; }

  // Errors: the key's, "storage: delete: <reason>".
  Error Delete(const context::Context& ctx, std::string_view key) override;
  // A directory at the key is false. Errors: the key's, the file system's.
  Result<bool> Exists(const context::Context& ctx, std::string_view key) override;
  // Errors: the key's, "storage: object does not exist: <key>", the file
  // system's.
  // The object has its size and its descriptor when it is a regular file.
  Result<std::unique_ptr<Object>> Get(const context::Context& ctx, std::string_view key) override;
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
  // A name that is empty, ".", "..", begins with ".put-", holds "/" or a
  // NUL byte, or comes twice fails with ErrInvalidObjectKey. Errors: the
  // key's, "storage: mkdir: ", "storage: temp: ", "storage: write: ",
  // "storage: sync: ", "storage: close: ", "storage: commit: " with the
  // reason; a failure before the commit removes the temporary directory.
  // What stood at the prefix, when it is no directory, is not replaced
  // ("storage: commit: "). A failure to flush the directories above once
  // the objects are in place ("storage: sync: ") leaves them there.
  Error PutAll(const context::Context& ctx, std::string_view prefix, std::span<const NamedObject> objects) override;
  // The directories (not links to them) directly below root/prefix (the
  // root for ""); a prefix that is no directory has none and no stamp.
  // Errors: the key's, "storage: list: <reason>".
  Result<Levels> ListLevels(const context::Context& ctx, std::string_view prefix) override;
  // "" for a prefix that is no directory. Errors: the key's, "storage:
  // stamp: <reason>".
  Result<std::string> Stamp(const context::Context& ctx, std::string_view prefix) override;
  // Errors: the key's, "storage: object does not exist: <key>", the file
  // system's.
  Result<Info> Stat(const context::Context& ctx, std::string_view key) override;

 private:
  // root/<cleaned key>, or why the key is refused.
  Result<std::string> Resolve(std::string_view key) const;

  // The stamp of the directory at `path` (lstat'ed), "" when it is none
  // or changed too recently. Errors: the file system's.
  Result<std::string> stampOf(const std::string& path) const;

  std::string root_;
  FilesystemOptions opts_;
};

// A Filesystem over `root`, made absolute and created (with its parents,
// mode 0750) when missing. Errors: "storage: invalid key: empty root",
// "storage: resolve root: <reason>", "storage: create root: <reason>".
Result<std::unique_ptr<Filesystem>> NewFilesystem(std::string_view root);

}  // namespace zeltra::registry::storage
