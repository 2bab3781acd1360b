// Where backup artifacts are written, read and listed. A location is one
// URI: a local path (any text without "://", taken as given) or a file://
// URI for a file on this host, an s3:// URI for an object in a bucket.
//
// Writing never destroys the artifact already at a location until the new
// one is complete: a local artifact is written to a temporary sibling and
// renamed over the path on Close; an S3 upload that is aborted, or whose
// writer goes without Close, makes no object. S3 uploads stream through an
// in-memory pipe to a background upload, so an artifact is never stored
// whole on local disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/s3client/client.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::backup::dest {

struct Entry {
  std::string Name;
  int64_t Size = 0;
  timeutil::Time LastModified;
};

// The write end of one artifact. Close keeps it (for S3, waits for the
// upload to finish); Abort drops it and leaves the location as it was.
// Exactly one of the two is called; the destructor aborts when neither was.
class ArtifactWriter : public byteio::WriteCloser {
 public:
  virtual void Abort(const Error& cause) = 0;
};

// The read end of one artifact; Close (or the destructor) releases it.
class ArtifactReader : public byteio::Reader {
 public:
  virtual void Close() = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual Result<std::unique_ptr<ArtifactWriter>> Open(const context::Context& ctx) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::unique_ptr<ArtifactReader>> Open(const context::Context& ctx) = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual Result<std::vector<Entry>> List(const context::Context& ctx) = 0;
};

// Writes a local file: "dest: LocalDestination.Path must not be empty",
// "dest: open %q: %w" (missing parent directories are not made). The
// file gets permission bits 0600.
struct LocalDestination final : Destination {
  std::string Path;
  Result<std::unique_ptr<ArtifactWriter>> Open(const context::Context& ctx) override;
};

// "dest: LocalSource.Path must not be empty", "dest: open %q: %w".
struct LocalSource final : Source {
  std::string Path;
  Result<std::unique_ptr<ArtifactReader>> Open(const context::Context& ctx) override;
};

// The files of a directory (not its sub-directories) whose extension is
// exactly ".tar", sorted by name: "dest: LocalLister.Dir must not be
// empty", "dest: directory %q does not exist", "dest: read dir %q: %w",
// "dest: stat %q: %w".
struct LocalLister final : Lister {
  std::string Dir;
  Result<std::vector<Entry>> List(const context::Context& ctx) override;
};

// Each Open and List makes its own client (its errors returned unchanged),
// so resolving a location needs no credentials.
struct S3Destination final : Destination {
  std::string Bucket, Key;
  s3client::Config Config;
  // Upload errors: "dest: s3 upload: %w" from Close; a failing upload also
  // fails the next Write with its error.
  Result<std::unique_ptr<ArtifactWriter>> Open(const context::Context& ctx) override;
};

// The object is fetched as it is read: a missing key shows at the first
// read. "dest: s3 GetObject %s/%s: %w" for a key that cannot be asked for.
struct S3Source final : Source {
  std::string Bucket, Key;
  s3client::Config Config;
  Result<std::unique_ptr<ArtifactReader>> Open(const context::Context& ctx) override;
};

// Every key below the prefix, at any depth, in the service's (ascending)
// order, no extension filter: "dest: s3 ListObjects %s: %w".
struct S3Lister final : Lister {
  std::string Bucket, Prefix;
  s3client::Config Config;
  Result<std::vector<Entry>> List(const context::Context& ctx) override;
};

struct URI {
  std::string Scheme;  // lower case; "file" for a bare path
  std::string Host;
  std::string Path;  // percent-decoded
};

// "dest: empty URI", "dest: parse %q: %w", "dest: s3:// bucket must not be
// empty", "dest: file:// host must be empty or localhost, got %q",
// "dest: file:// path must not be empty". Other schemes pass.
Result<URI> parseURI(std::string_view text);

// "dest: s3:// key must not be empty", "dest: unsupported scheme %q (want
// file or s3)".
Result<std::unique_ptr<Destination>> Resolve(std::string_view uri, const s3client::Config& cfg);
// "dest: s3:// source key must not be empty", "dest: unsupported source
// scheme %q (want file or s3)".
Result<std::unique_ptr<Source>> ResolveSource(std::string_view uri, const s3client::Config& cfg);
// An s3 prefix may be empty (the whole bucket). "dest: unsupported lister
// scheme %q (want file or s3)".
Result<std::unique_ptr<Lister>> ResolveLister(std::string_view uri, const s3client::Config& cfg);

}  // namespace zeltra::backup::dest
