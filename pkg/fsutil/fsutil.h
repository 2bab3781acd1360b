// Small file-system layer: system error texts in the suite's wording,
// path errors that callers can inspect, an atomic file writer and a few
// metadata helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::fsutil {

// The text of a system error number in lower case, as the suite prints
// it: "no such file or directory", "permission denied".
std::string ErrnoText(int err);

// A failed operation on a path. `path2` is set for two-path operations
// (rename), whose text is "op path path2: reason".
struct PathError {
  std::string op;
  std::string path;
  std::string path2;
  int err = 0;
};

// "op path: reason" carrying a PathError payload.
Error NewPathError(std::string_view op, std::string_view path, int err);
// "op old new: reason" carrying a PathError payload.
Error NewLinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err);

// The system error number of the first PathError in the chain, 0 if none.
int ErrnoOf(const Error& err);
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

struct Owner {
  uid_t uid;
  gid_t gid;
};

struct AtomicOptions {
  // Name of the temporary sibling, in the target's directory. Empty: "."
  // + target base name + "." + 16 random hexadecimal digits + temp_suffix.
  // Otherwise the last "*" in it is replaced by 16 random hexadecimal
  // digits; a name without "*" is used as it is (a fixed name).
  std::string temp_name;
  std::string temp_suffix;
  // Flush the file's data before the rename.
  bool fsync = true;
  // Flush the directory after the rename, so the new name survives a crash.
  bool fsync_dir = false;
  // Owner given to the file before any byte is written.
  std::optional<Owner> owner;
  // When the target exists, its permission bits replace `mode`.
  bool keep_existing_mode = false;
  // When the target exists and `owner` is not set, the new file gets the
  // target's owner and group (a change of owner needs the privilege to
  // make it; nothing is changed when they already match).
  bool keep_existing_owner = false;
};

// The step of WriteFileAtomic that failed, for callers that word their own
// messages ("write tmp: %w").
enum class AtomicStep { Create, Chown, Chmod, Write, Sync, Close, Rename, SyncDir };

// Payload of every WriteFileAtomic error; `cause` is the PathError.
struct AtomicWriteError {
  AtomicStep step;
  std::string temp_path;
  Error cause;
};

// Replaces `path` with `data` so that readers see the old content or the
// new, never a mix. The temporary sibling is created exclusively without
// following links, gets its owner and `mode` (exactly, whatever the
// umask) before the first byte, and is removed on every failure. A fixed
// temporary name left over by an interrupted write (a regular file) is
// replaced; anything else at that name (a link, a directory) is refused.
// The error text is the failing operation's ("write /d/.x.1f..: no space
// left on device"); its AtomicWriteError payload names the step.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode, const AtomicOptions& opts = {});

// All of `data` to `fd`, whatever the size of each write(2) and through
// interruptions; a failure reads "write <name>: reason".
Error WriteAll(int fd, std::string_view data, std::string_view name);

// All of `data` to `fd` from `offset` on (pwrite(2)), through short writes
// and interruptions; a failure reads "write <name>: reason".
Error WriteAllAt(int fd, std::string_view data, int64_t offset, std::string_view name);

// Fills `buf` from `fd` at `offset` (pread(2)), through short reads and
// interruptions, and returns how many bytes it read: fewer than asked only
// where the file ends. A failure reads "read <name>: reason".
Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view name);

// The whole file; a file longer than max_bytes fails with "read <path>:
// file too large".
Result<std::string> ReadFile(std::string_view path, size_t max_bytes = size_t(64) << 20);

// "not a regular file": what OpenRegular and ReadRegularFile refuse.
extern const Error ErrNotRegular;

// Opens a file for reading only when it is a regular file (a link to one
// counts), without blocking: a FIFO, a terminal, a device or a socket is
// refused with "open <path>: not a regular file" (wrapping ErrNotRegular)
// before a byte is read, since reading one could wait forever for a
// writer or never end. Devices are not even opened (opening some has
// effects), unless swapped in between the look and the open. The caller
// closes the descriptor.
Result<int> OpenRegular(std::string_view path);

// The whole content of a descriptor, read to its end; more than max_bytes
// fails with "read <name>: file too large".
Result<std::string> ReadAll(int fd, std::string_view name, size_t max_bytes);

// The whole of a regular file: OpenRegular, then ReadAll. For files a
// program finds rather than a user names: the entries of a directory walk
// (runbook listings, module folders, snapshot listings) and the files kept
// in a storage directory, where a FIFO or a device is refused, never
// waited on. A file named on the command line goes through ReadNamedInput.
Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes = size_t(64) << 20);

// A new file without a name in `dir` ($TMPDIR, else /tmp, when empty),
// open for reading and writing, close-on-exec and for this user only: room
// for data a program sets aside while it runs (a copy of a pipe, chunks
// that came early). It goes with its last descriptor, also when the
// program is killed; the caller closes it. Where the file system cannot
// make a file without a name, one is made under a random name and
// unlinked at once. Errors: "open <dir>: reason".
Result<int> CreateUnnamedFile(std::string_view dir = "");

// "not a regular file or pipe": what OpenNamedInput and ReadNamedInput
// refuse.
extern const Error ErrNotFileOrPipe;

// Opens a file that a user names as an input (on the command line or in a
// configuration): a regular file (a link to one counts), a FIFO or pipe
// (`<(...)`, `/dev/stdin` or `/dev/fd/N` when that descriptor is a pipe),
// or the terminal that is the program's standard input (`/dev/stdin`
// typed at, read up to end-of-file as other tools do). Anything else (a
// directory, a socket, a block device, any other character device such as
// /dev/null or /dev/zero) is refused with "open <path>: not a regular file
// or pipe" (wrapping ErrNotFileOrPipe) without being opened, unless
// swapped in between the look and the open (then it is refused after).
//
// The open itself never blocks. A pipe is waited on, as every program
// waits on one, until a writer has come (and written or gone); from just
// before the pipe is opened until the wait is over, SIGINT and SIGTERM end
// the process the system's default way even where the program catches
// them to cancel a context, since a context cannot reach a thread blocked
// on a pipe. Signals that are ignored stay ignored; the program's own
// handling is back afterwards. A signal caught before that has already
// done its work (cancelled the context) and the next one ends the process.
//
// The descriptor (close-on-exec, blocking) is the caller's to close; a
// caller that keeps reading a pipe after this may block while its writer
// is silent. Errors: "open <path>: reason" as well.
Result<int> OpenNamedInput(std::string_view path);

// The whole of a file a user names as an input: OpenNamedInput, then every
// byte to the end (at most max_bytes, else "read <path>: file too large"),
// with SIGINT and SIGTERM ending the process while a pipe keeps it
// waiting, as OpenNamedInput says.
Result<std::string> ReadNamedInput(std::string_view path, size_t max_bytes = size_t(64) << 20);

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  nlink_t nlink = 0;
  timespec mtime{};

  mode_t Perm() const { return mode & 0777; }
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

// The absolute path with every symbolic link, "." and ".." resolved by the
// system; a path that does not exist (a dangling link included) fails with
// "stat <path>: reason".
Result<std::string> RealPath(std::string_view path);

// "stat <path>: reason" / "lstat <path>: reason" on failure.
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// Creates a directory and any missing parents with `mode` (less the
// umask). An existing directory, or a link to one, is success; anything
// else in the way fails with "mkdir <that path>: not a directory". Other
// failures name the directory that could not be made: "mkdir <path>:
// reason".
Error MkdirAll(const std::string& path, mode_t mode);

// One entry of a directory. `mode` holds the entry's own file type (a
// symbolic link is a link, whatever it points to).
struct DirEntry {
  std::string name;
  mode_t mode = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

// The entries of a directory but "." and "..", sorted by name in byte
// order; with a `name_prefix`, only those whose names begin with it,
// picked before anything is kept of the others (a scan of /usr/bin for a
// few names stays cheap). An error from readdir(3) is an error, never a
// short listing. Errors: "open <path>: reason", "readdir <path>: reason".
Result<std::vector<DirEntry>> ReadDir(const std::string& path, std::string_view name_prefix = {});

// Opens an absolute path without following a symbolic link at any of its
// components, so that a link swapped in after the path was checked is
// refused rather than followed: each directory is entered from "/" without
// following links, and the last component is opened with `flags |
// O_NOFOLLOW` (and `mode` when it creates the file). The path must be
// absolute and clean (no empty, "." or ".." components), as RealPath gives
// it. Returns the descriptor (close-on-exec), which the caller closes.
// Errors: "open <path>: too many levels of symbolic links" for a link met
// anywhere on the way, "open <path>: not a directory", "open <path>:
// invalid argument" for a path that is not absolute and clean, "open
// <path>: <reason>" otherwise.
Result<int> OpenNoFollow(std::string_view path, int flags, mode_t mode = 0);

// OpenNoFollow for a regular file only: a FIFO, a device or a socket at
// the path is refused with "open <path>: not a regular file" (wrapping
// ErrNotRegular) instead of blocking or never ending. Devices are not even
// opened, unless swapped in between the look and the open; what was opened
// is checked again. The descriptor is left blocking; the caller closes it.
// Errors: OpenNoFollow's and the refusal.
Result<int> OpenRegularNoFollow(std::string_view path, int flags, mode_t mode = 0);

// Where to write an output file that a user names (a download, an
// artifact). Renaming a new file over the path is right for a regular file
// or a new name, but would destroy a device, a FIFO or the link /dev/stdout
// instead of writing to it. So links are followed hop by hop as opening the
// path would: when the named file exists and is neither a regular file nor
// a directory, or the way to it passes through /proc (/dev/stdout,
// /dev/fd/N, which name this process's open descriptors), `in_place` is set
// and the path is to be opened and written as it is. Otherwise `path` is
// the file the links lead to (the named path when it is no link), where a
// temporary sibling may be renamed. Never fails: what cannot be resolved
// is left to the write to report.
struct OutputTarget {
  std::string path;
  bool in_place = false;
};
OutputTarget ResolveOutputTarget(std::string_view path);

// Removes path and, for a directory, everything below it without following
// any symbolic link (a link is removed, never what it points to). A missing
// path is success. Errors: "remove <path>: <op> <path>: reason".
Error RemoveTree(const std::string& path);

}  // namespace zeltra::fsutil
