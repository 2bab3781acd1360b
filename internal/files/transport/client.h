// The file-transfer client: moves files to and from the file service over
// an open NATS connection. Every operation is one request, one or two
// responses and, for get and put, a run of chunks, all on subjects private
// to the operation (its request identifier), subscribed before anything is
// sent. The client never retries; whole-download retries are the command
// line's, decided on IsResumable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/files/messages.h"
#include "internal/files/transport/response.h"
#include "pkg/api/auth/auth.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/natsconn/conn.h"

namespace zeltra::files::transport {

// The request headers.
inline constexpr std::string_view kHeaderRequestID = "Zeltra-Request-Id";
inline constexpr std::string_view kHeaderTransferID = "Zeltra-Transfer-Id";
inline constexpr std::string_view kHeaderPrincipalID = "Zeltra-Principal-Id";
inline constexpr std::string_view kHeaderPrincipalRole = "Zeltra-Principal-Role";

// The default limit of every wait when Timeout is zero.
inline constexpr std::chrono::seconds kDefaultTimeout{60};
// Chunk messages a get may hold before they are taken off to be decoded.
inline constexpr size_t kChunkQueue = 64;
// The largest file a transfer handles. Transfers stream, so memory does
// not depend on it; it bounds what a put reads from an input that never
// ends (/dev/zero) and what a get takes a service's word for.
inline constexpr int64_t kMaxFileChunks = 4096;
inline constexpr int64_t kMaxFileSize = kMaxFileChunks * ChunkSize;

// The size in bytes of the largest chunk message this client sends or
// accepts (a full chunk with a path of up to 1024 bytes): the server's
// max_payload must be at least this.
int64_t LargestChunkMessage();
// Fails when the connected server's max_payload is below
// LargestChunkMessage(), naming the setting.
Error CheckMaxPayload(const natsconn::Conn& conn);

// Payload of the two time-outs ("response timeout after %s", "chunk
// timeout after %s (got %d of %d expected)"): a lost message, worth
// another attempt.
struct TimeoutError {
  enum class Kind { Response, Chunks } kind;
};
// Whether `err` is one of those time-outs.
bool IsResumable(const Error& err);

struct Download {
  std::string Data;
  FileMetadata Metadata;
};

// What a put sends. The request announces the size and hash, so they are
// known before the chunks go out; the bytes are read again, chunk by
// chunk, as they are sent.
class UploadSource {
 public:
  virtual ~UploadSource() = default;
  virtual int64_t Size() const = 0;
  // HashOf the whole of it.
  virtual const std::string& Hash() const = 0;
  // Fills `buf` with the bytes from `offset` on (within Size()). Its error
  // ends the put as it is. Called from several threads at once, each for a
  // part of its own.
  virtual Error ReadAt(int64_t offset, std::span<char> buf) const = 0;
  // Asked once every chunk has been read: an error when the bytes read may
  // differ from those hashed (a file changed meanwhile).
  virtual Error CheckUnchanged() const { return {}; }
};

// Bytes the caller holds, unchanged, while the put runs.
class MemorySource final : public UploadSource {
 public:
  explicit MemorySource(std::string_view data);
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  const std::string& Hash() const override { return hash_; }
  Error ReadAt(int64_t offset, std::span<char> buf) const override;

 private:
  std::string_view data_;
  std::string hash_;
};

// The file at `path` (a pipe, /dev/stdin or a process substitution too),
// read through once for its size and hash (fsutil::RereadableInput: a
// regular file is read again where it lies, anything else from a private
// temporary copy). Errors: those of RereadableInput::Open; "file exceeds
// the %d-byte limit" for an input of more than `max_bytes`. Later reads
// fail with "read <path>: file changed while it was read" when a regular
// file changed after it was hashed.
Result<std::unique_ptr<UploadSource>> OpenUpload(std::string_view path, int64_t max_bytes = kMaxFileSize);

// Where a get's bytes go, in file order, each chunk once it has passed its
// own check. The whole file's hash is known to match only when Get
// returns: until then what was handed on is not the file. Its error ends
// the get as it is.
using ChunkSink = std::function<Error(std::string_view data)>;

class Client;
using Option = std::function<void(Client&)>;

// The principal whose identity goes out in the request headers.
Option WithPrincipal(api::auth::Principal principal);

class Client {
 public:
  // Each wait's limit; zero means kDefaultTimeout. Set before use.
  std::chrono::nanoseconds Timeout{0};
  // The limit in force: Timeout, or kDefaultTimeout when it is zero.
  std::chrono::nanoseconds EffectiveTimeout() const;

  // Hands the chunks from `from_chunk` on to `sink` in index order, and
  // returns the file's metadata; with `from_chunk` 0 the whole file, its
  // hash checked against the metadata's. Memory does not grow with the
  // file: chunks are handed on as they are checked, and those that come
  // before their turn are set aside in an unnamed temporary file
  // (fsutil::CreateUnnamedFile). Errors: "get: from_chunk must be >= 0, got
  // %d"; the service's error text; "get: response missing metadata"; "get:
  // from_chunk %d >= total %d"; "get: file of %d bytes exceeds the %d-byte
  // limit"; "get: service announced %d chunks for a file of %d bytes (at
  // most %d)"; "chunk file_id mismatch: want %q, got %q"; "chunk total
  // mismatch: want %d, got %d"; "chunk index %d outside [%d,%d)"; "chunk %d
  // invalid: %w"; "get: set aside chunk %d: %w" and "get: read back chunk
  // %d: %w"; "assembled body hash mismatch: want %s, got %s"; "out of memory
  // receiving a chunk" or "... a response"; the sink's error; the time-outs; the
  // context's error.
  Result<FileMetadata> Get(const context::Context& ctx, std::string_view path, int64_t from_chunk,
                           const ChunkSink& sink) const;
  // The same, the chunks joined in memory.
  Result<Download> Get(const context::Context& ctx, std::string_view path, int64_t from_chunk) const;

  // Uploads `source` under `metadata` (size and hash filled in from the
  // source) and returns the service's account of the stored file. Chunks
  // are read, hashed and encoded on other threads while those before them
  // are sent, a few at a time whatever the file's size. Errors: the metadata's
  // validation; the service's error text; "put: expected ready, got %q";
  // "put: service asked for %d chunks, the file has %d" (nothing sent);
  // "publishChunks: total must be > 0, got %d"; the source's errors;
  // "publish chunk %d: %w"; the flush's error; "put: final response missing
  // metadata"; "put: stored file differs from the upload: size %d hash %s,
  // sent size %d hash %s"; the time-outs; "out of memory receiving a response";
  // the context's error.
  Result<FileMetadata> Put(const context::Context& ctx, const UploadSource& source, FileMetadata metadata) const;
  // The same for bytes in memory.
  Result<FileMetadata> Put(const context::Context& ctx, std::string_view data, FileMetadata metadata) const;

  // The entries under `prefix` ("" for all), in the service's order;
  // nullopt when the service sent no list.
  Result<std::optional<std::vector<FileMetadata>>> List(const context::Context& ctx, std::string_view prefix) const;
  // The entry whose path is exactly `path`: "stat: %q not found" otherwise.
  Result<FileMetadata> Stat(const context::Context& ctx, std::string_view path) const;
  Error Delete(const context::Context& ctx, std::string_view path) const;

 private:
  friend Result<std::unique_ptr<Client>> NewClient(natsconn::Conn* conn, const Subjects* subjects,
                                                   std::vector<Option> options);
  friend Option WithPrincipal(api::auth::Principal principal);
  Client(natsconn::Conn* conn, const Subjects* subjects) : conn_(conn), subjects_(subjects) {}

  natsconn::Headers requestHeaders(const std::string& request_id, const std::string& transfer_id) const;
  Error publishRequest(const std::string& request_id, const std::string& transfer_id, const FileRequest& req) const;
  Result<FileResponse> simpleRequest(const context::Context& ctx, FileRequest req) const;

  natsconn::Conn* conn_;
  const Subjects* subjects_;
  std::optional<api::auth::Principal> principal_;
};

// A client on `conn` (owned by the caller, as are `subjects`). Errors:
// "transport: nats conn must not be nil", "transport: subjects must not be
// nil". The options are applied in order.
Result<std::unique_ptr<Client>> NewClient(natsconn::Conn* conn, const Subjects* subjects,
                                          std::vector<Option> options = {});

}  // namespace zeltra::files::transport
