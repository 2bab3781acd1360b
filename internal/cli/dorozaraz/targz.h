// A gzip-compressed tar stream written to a file descriptor: plain ustar
// headers, with a pax extended header only for a value that does not fit
// (a long name or link target, a long owner name, a large size or id).
// Entry names are written exactly as given (directories get no trailing
// slash added).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::cli::dorozaraz {

struct TarHeader {
  std::string name;
  char type = '0';  // '0' regular file, '2' symbolic link, '5' directory
  uint32_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  std::string linkname;
};

class TarGzWriter {
 public:
  // Writes to `fd`, which the caller keeps and closes.
  explicit TarGzWriter(int fd);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  Error WriteHeader(const TarHeader& h);
  // Content of the last regular-file header; exactly its size in total.
  Error Write(std::string_view data);
  // Pads the last entry, writes the end-of-archive blocks and ends the
  // gzip stream.
  Error Close();

 private:
  struct Impl;
  Error Emit(std::string_view data);
  Error FinishEntry();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::cli::dorozaraz
