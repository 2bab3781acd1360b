// The module package, module.zip: the archive in which a module is stored,
// signed, published and loaded. Its entries are the module directory's
// files named by their paths relative to it ("/" separated); it holds the
// manifest as the top-level entry "manifest.yaml" and the entry script
// under the manifest's entrypoint. Its identity is its content hash
// (cas::HashBytes), so packing must be reproducible: the same tree always
// packs to the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"

namespace zeltra::module::manifest {

inline constexpr std::string_view kManifestFile = "manifest.yaml";

inline const Error ErrLinkLeavesModule = Error::New("link leaves the module directory");

// The most a reader inflates of the manifest entry and of the entry
// script, so a hostile package fails cleanly instead of filling memory.
inline constexpr uint64_t kMaxManifestBytes = uint64_t(1) << 20;
inline constexpr uint64_t kMaxEntrypointBytes = uint64_t(16) << 20;

// Packs the module directory `dir` into the archive file `output`, a file
// the user names (fsutil::OutputFile): a regular file is replaced whole once
// the archive is complete and keeps its mode (a new one gets 0666 less the
// umask), a link keeps pointing at its file, and a pipe or a device
// (/dev/stdout) is written into. The tree is walked depth-first with
// each directory's entries in byte order; directories get no entries of
// their own; files whose extension is ".sig" or ".lock" are left out, and
// so are `output` itself, the file a link there names and the archive
// being written when they lie inside `dir`. Every other file is
// packed (hidden ones too; a link to a file packs the file's content);
// anything that is not a file or a directory fails the packing, and so
// does a link, to a file or a directory, whose target lies outside `dir`
// once every link is followed. Entries are Deflate-compressed without
// times or permission bits.
// Errors: the file system's ("open <path>: permission denied"), "<path>:
// not a regular file", "<path>: link leaves the module directory"
// (wrapping ErrLinkLeavesModule), the archive writer's.
Error PackDir(const std::string& dir, const std::string& output);

// The same packing into `out`, leaving out the file whose absolute path is
// `skip` (none when empty).
Error PackDirTo(const std::string& dir, byteio::Writer& out, const std::string& skip = "");

}  // namespace zeltra::module::manifest
