// What travels between a file-transfer client and the file service over
// NATS: requests, chunks and file metadata, their limits and validity
// rules, and the subjects a transfer needs. The exchanges themselves are
// the transport client's (internal/files/transport).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/nats/subjects.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::files {

// The operation a request asks for: "put", "get", "list" or "delete".
using FileOperation = std::string;
inline constexpr std::string_view kOpPut = "put";
inline constexpr std::string_view kOpGet = "get";
inline constexpr std::string_view kOpList = "list";
inline constexpr std::string_view kOpDelete = "delete";

// Whether `op` is one of the four operations (exact match).
bool ValidOperation(std::string_view op);

// The largest data of one chunk: 1 MiB.
inline constexpr int64_t ChunkSize = 1048576;

// SHA-256 of `data` as 64 lower-case hexadecimal digits, no prefix: the
// form of every hash in these messages.
std::string HashOf(std::string_view data);
// Whether `hash` has that form (^[0-9a-f]{64}$).
bool WellFormedHash(std::string_view hash);

// The number of chunks a file of `size` bytes travels in: at least one,
// so that an empty file is one chunk with empty data.
int64_t ChunkCount(int64_t size);

struct FileMetadata {
  std::string Path;
  int64_t Size = 0;
  // HashOf the whole file, or empty when not known.
  std::string Hash;
  std::string ContentType;
  // As the service sent it, its offset included.
  timeutil::Time CreatedAt;
  int64_t Version = 0;
  std::map<std::string, std::string> Tags;

  // In order: "metadata.path: %w" (the path rule), "metadata.size: must not
  // be negative, got %d", "metadata.hash: must be lowercase hex SHA-256 (64
  // chars), got %q" (a non-empty hash of another form), "metadata.version:
  // must not be negative, got %d".
  Error Validate() const;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

struct FileRequest {
  FileOperation Operation;
  // The file's path; for "list" the prefix (empty for all files).
  std::string Path;
  std::optional<FileMetadata> Metadata;
  // Inline content; never sent by the transport client.
  std::optional<std::string> Body;
  // Index of the first chunk wanted by a "get".
  int64_t FromChunk = 0;

  // In order: "request.operation: invalid %q (want put|get|list|delete)";
  // "request.from_chunk: must not be negative, got %d"; "request.from_chunk:
  // only valid on get, got %q"; for get, put and delete "request.path: %w"
  // (the path rule), for list "request.path: %w" (the prefix rule, when
  // not empty), "request.metadata: must be nil for list operation",
  // "request.body: must be nil for list operation"; then "request." and
  // the metadata's own failure.
  Error Validate() const;
};

struct FileChunk {
  // The transfer identifier (the request identifier of the transfer).
  std::string ID;
  // The file's path.
  std::string FileID;
  int64_t Index = 0;
  int64_t Total = 0;
  // Bytes [Index × ChunkSize, min(size, (Index + 1) × ChunkSize)) of the
  // file. Absent (null in JSON) differs from empty ("").
  std::optional<std::string> Data;
  // HashOf(Data).
  std::string Hash;

  // In order: "chunk.id: must not be empty"; "chunk.file_id: %w" (the path
  // rule); "chunk.total: must be > 0, got %d"; "chunk.index: %d out of
  // range [0,%d)"; "chunk.data: must not be nil"; "chunk.data: %d bytes
  // exceeds ChunkSize %d"; "chunk.hash: must be lowercase hex SHA-256 (64
  // chars), got %q"; "chunk.hash: does not match SHA-256(data)".
  Error Validate() const;
  // The same checks with HashOf(Data) already computed (by a thread that
  // received the chunk); `data_hash` must be that value.
  Error ValidateWithDataHash(std::string_view data_hash) const;
};

// The path rule, as plain texts that callers prefix with the field's name:
// "must not be empty", "must not start with \"/\"", "must not end with
// \"/\"", "must not contain empty segments", then per segment in order
// "must not contain '..' segments", "must not contain empty segments",
// "must not contain whitespace in segment %q", "must not contain NATS
// wildcards in segment %q". A segment "." is accepted.
Error ValidateFilePath(std::string_view path);
// The prefix rule of a list: empty is accepted; "must not start with
// \"/\""; one trailing "/" is dropped and each segment checked for "..",
// white space and wildcards (empty segments are accepted).
Error ValidateFilePrefix(std::string_view prefix);

// The subjects a transfer client needs of the subject scheme.
class Subjects {
 public:
  virtual ~Subjects() = default;
  virtual std::string FilesChunk(std::string_view transfer_id) const = 0;
  virtual std::string FilesMetadata() const = 0;
  virtual std::string FilesRequest(std::string_view operation) const = 0;
  virtual std::string FilesRequestPattern() const = 0;
  virtual std::string FilesResponse(std::string_view request_id) const = 0;
};

// The cluster's subject scheme as the Subjects of a transfer.
class SchemeSubjects final : public Subjects {
 public:
  explicit SchemeSubjects(nats::SubjectBuilder builder) : b_(std::move(builder)) {}
  std::string FilesChunk(std::string_view id) const override { return b_.FilesChunk(id); }
  std::string FilesMetadata() const override { return b_.FilesMetadata(); }
  std::string FilesRequest(std::string_view op) const override { return b_.FilesRequest(op); }
  std::string FilesRequestPattern() const override { return b_.FilesRequestPattern(); }
  std::string FilesResponse(std::string_view id) const override { return b_.FilesResponse(id); }
  const nats::SubjectBuilder& builder() const { return b_; }

 private:
  nats::SubjectBuilder b_;
};

}  // namespace zeltra::files
