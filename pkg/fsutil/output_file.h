// A file a user names for a command's output (--output-file and the like).
//
// A regular file, or a name not taken yet, is written as an AtomicFile: the
// output goes to a temporary sibling that replaces the file only at Commit,
// so a run that fails leaves what was there. A symbolic link is followed:
// the link stays and the file it names is replaced. Anything else already
// at the path (a terminal, a pipe, /dev/null, /dev/stdout) cannot be
// replaced without harm, and a rename over it would swap a device node or
// a system link for a plain file; the output is written into it as it is,
// as it is into anything reached through /proc (/dev/stdout, /dev/fd/N).
// Where the output goes is decided by ResolveOutputTarget.
//
//   ZELTRA_ASSIGN_OR_RETURN(auto out, fsutil::OutputFile::Create(path, 0600));
//   ZELTRA_TRY(out->Write(data));
//   ZELTRA_TRY(out->Commit());   // without it, a regular file keeps what it had
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/fsutil/atomic_file.h"

namespace zeltra::fsutil {

class OutputFile {
 public:
  // Errors: "open <path>: is a directory"; "stat <path>: reason" for a
  // link that names nothing (nothing is created behind it); "open <path>:
  // reason" when a file that is written in place cannot be opened; and
  // those of AtomicFile::Create, whose `mode` and `opts` apply to the
  // replacement of a regular file.
  static Result<std::unique_ptr<OutputFile>> Create(std::string_view path, mode_t mode, const AtomicOptions& opts = {});
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends `data`; "write <path>: reason" on failure.
  Error Write(std::string_view data);
  // Puts the output in place: the rename of the temporary sibling, or the
  // close of a file written in place.
  Error Commit();

  // Whether the output goes straight into what stands at the path (no
  // temporary sibling, no rename).
  bool in_place() const { return fd_ >= 0 || closed_; }

 private:
  OutputFile() = default;

  std::string path_;
  std::unique_ptr<AtomicFile> atomic_;
  int fd_ = -1;
  bool closed_ = false;
};

// The whole of `data` as one output file: Create, Write, Commit.
Error WriteOutputFile(std::string_view path, std::string_view data, mode_t mode, const AtomicOptions& opts = {});

}  // namespace zeltra::fsutil
