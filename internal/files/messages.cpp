/*
 * Applies the validity rules of requests, chunks and metadata, and computes the hashes and chunk
 * counts they rely on. Each check returns at the first failure, so the order of the statements
 * decides which message a caller sees. Record validators call the path or prefix rule, which walks
 * the text segment by segment, and wrap its error with the field's name.
 */
#include "internal/files/messages.h"

#include "pkg/digest/digest.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::files {

bool ValidOperation(std::string_view op) { return op == kOpPut || op == kOpGet || op == kOpList || op == kOpDelete; }

std::string HashOf(std::string_view data) { return digest::Sha256Hex(data); }

// Upper-case digits are refused because chunk hashes are later compared as plain strings against
// lower-case output.
bool WellFormedHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t ChunkCount(int64_t size) {
  if (size <= 0) return 1;
  // Rounds up without adding to size, which could overflow near the type's maximum. For 1048577
  // bytes this is 1048576 / 1048576 + 1 = 2; for 1048576 it is 0 + 1 = 1.
  return (size - 1) / ChunkSize + 1;
}

namespace {

// The per-segment checks shared by the path and prefix rules; empty
// segments are the caller's concern.
Error checkSegment(std::string_view seg) {
  // Only a segment that is exactly ".." is refused; "a..b" passes.
  if (seg == "..") return Error::New("must not contain '..' segments");
  if (seg.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Errorf("must not contain whitespace in segment %q", seg);
  }
  if (seg.find_first_of("*>") != std::string_view::npos) {
    return Errorf("must not contain NATS wildcards in segment %q", seg);
  }
  return {};
}

// Calls fn on each piece between slashes and stops at its first error. Empty pieces count: "a//b"
// gives "a", "" and "b", and an empty string gives one empty piece.
template <class Fn>
Error forEachSegment(std::string_view s, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string_view seg = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (Error err = fn(seg)) return err;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace

Error ValidateFilePath(std::string_view path) {
  // Must come first: front() and back() are undefined on an empty view.
  if (path.empty()) return Error::New("must not be empty");
  if (path.front() == '/') return Errorf("must not start with %q", "/");
  if (path.back() == '/') return Errorf("must not end with %q", "/");
  // Looks at the whole path before any segment, so "a b//c" reports the empty segment, not the
  // white space.
  if (path.find("//") != std::string_view::npos) return Error::New("must not contain empty segments");
  return forEachSegment(path, [](std::string_view seg) -> Error {
    if (seg == "..") return Error::New("must not contain '..' segments");
    if (seg.empty()) return Error::New("must not contain empty segments");
    return checkSegment(seg);
  });
}

Error ValidateFilePrefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  if (prefix.front() == '/') return Errorf("must not start with %q", "/");
  // Shortens the local view only. It cannot become empty, since "/" alone was refused above.
  if (prefix.back() == '/') prefix.remove_suffix(1);
  return forEachSegment(prefix, [](std::string_view seg) -> Error { return checkSegment(seg); });
}

Error FileMetadata::Validate() const {
  if (Error err = ValidateFilePath(Path)) return Errorf("metadata.path: %w", err);
  if (Size < 0) return Errorf("metadata.size: must not be negative, got %d", Size);
  if (!Hash.empty() && !WellFormedHash(Hash)) {
    return Errorf("metadata.hash: must be lowercase hex SHA-256 (64 chars), got %q", Hash);
  }
  if (Version < 0) return Errorf("metadata.version: must not be negative, got %d", Version);
  return {};
}

Error FileRequest::Validate() const {
  if (!ValidOperation(Operation)) return Errorf("request.operation: invalid %q (want put|get|list|delete)", Operation);
  if (FromChunk < 0) return Errorf("request.from_chunk: must not be negative, got %d", FromChunk);
  if (FromChunk > 0 && Operation != kOpGet) return Errorf("request.from_chunk: only valid on get, got %q", Operation);
  if (Operation == kOpList) {
    if (!Path.empty()) {
      if (Error err = ValidateFilePrefix(Path)) return Errorf("request.path: %w", err);
    }
    if (Metadata) return Error::New("request.metadata: must be nil for list operation");
    if (Body) return Error::New("request.body: must be nil for list operation");
  } else if (Error err = ValidateFilePath(Path)) {
    return Errorf("request.path: %w", err);
  }
  if (Metadata) {
    // The metadata's messages already begin with "metadata.", so the result reads
    // "request.metadata.size: ...".
    if (Error err = Metadata->Validate()) return Errorf("request.%w", err);
  }
  return {};
}

// Absent data passes an empty hash, which is never compared because the nil check returns first.
Error FileChunk::Validate() const { return ValidateWithDataHash(Data ? HashOf(*Data) : std::string()); }

Error FileChunk::ValidateWithDataHash(std::string_view data_hash) const {
  if (ID.empty()) return Error::New("chunk.id: must not be empty");
  if (Error err = ValidateFilePath(FileID)) return Errorf("chunk.file_id: %w", err);
  if (Total <= 0) return Errorf("chunk.total: must be > 0, got %d", Total);
  // Needs the check on Total above: with Total 3, indexes 0 to 2 pass.
  if (Index < 0 || Index >= Total) return Errorf("chunk.index: %d out of range [0,%d)", Index, Total);
  if (!Data) return Error::New("chunk.data: must not be nil");
  if (static_cast<int64_t>(Data->size()) > ChunkSize) {
    return Errorf("chunk.data: %d bytes exceeds ChunkSize %d", Data->size(), ChunkSize);
  }
  if (!WellFormedHash(Hash)) return Errorf("chunk.hash: must be lowercase hex SHA-256 (64 chars), got %q", Hash);
  if (Hash != data_hash) return Error::New("chunk.hash: does not match SHA-256(data)");
  return {};
}

}  // namespace zeltra::files
