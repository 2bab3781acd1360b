// A file written in pieces that appears at its path only when complete:
// the pieces go to a temporary sibling, which Commit renames over the path.
// Until then an earlier file at the path stays as it was, and a writer that
// fails or is abandoned leaves neither a half-written file nor its
// temporary sibling behind. For content made as a whole, WriteFileAtomic
// (fsutil.h) is the one call.
//
//   ZELTRA_ASSIGN_OR_RETURN(auto file, fsutil::AtomicFile::Create(path, 0600));
//   ZELTRA_TRY(file->Write(part1));
//   ZELTRA_TRY(file->Write(part2));
//   ZELTRA_TRY(file->Commit());   // without it, the destructor discards
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {

class AtomicFile {
 public:
  // Creates the temporary sibling exclusively, without following links,
  // with `mode` exactly (whatever the umask) and the owner of `opts`, if
  // any. Of `opts`, temp_name, temp_suffix, fsync, fsync_dir, owner and
  // keep_existing_mode are honoured as WriteFileAtomic does. Errors are
  // those of WriteFileAtomic's first steps, with an AtomicWriteError
  // payload.
  static Result<std::unique_ptr<AtomicFile>> Create(std::string_view path, mode_t mode, const AtomicOptions& opts = {});
  // Discards the temporary sibling unless Commit succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `data`; the first failure ("write <temp>: reason") discards the
  // temporary sibling and every later call fails with it.
  Error Write(std::string_view data);
  // Flushes (fsync unless turned off), closes and renames the temporary
  // sibling over the path. On failure the sibling is removed and the path
  // keeps what it had. A second Commit returns the first one's result; a
  // Commit after Discard fails.
  Error Commit();
  // Removes the temporary sibling now; the path keeps what it had.
  void Discard();

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  AtomicFile() = default;
  Error Fail(AtomicStep step, Error cause);

  std::string path_;
  std::string base_;       // the path's last element
  std::string temp_name_;  // in the same directory
  std::string temp_path_;
  AtomicOptions opts_;
  int dirfd_ = -1;
  int fd_ = -1;
  // Bytes written, and those whose writing to the disk has been started.
  int64_t written_ = 0;
  int64_t flushing_ = 0;
  static constexpr int64_t kWriteBehind = int64_t{8} << 20;
  // Flushes a long file on a thread of its own as it is written.
  class Flusher;
  std::unique_ptr<Flusher> flusher_;
  bool noFlusher_ = false;  // none could be started
  bool done_ = false;  // committed or discarded
  bool committed_ = false;
  Error err_;  // the first failure, returned from then on
};

}  // namespace zeltra::fsutil
