#include "internal/files/transport/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "internal/files/codec.h"
#include "internal/files/transport/queue.h"
#include "pkg/digest/digest.h"
#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/rereadable_input.h"
#include "pkg/ids/ids.h"
#include "pkg/pipeline/pipeline.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::files::transport {

namespace {

using Clock = std::chrono::steady_clock;

// A chunk message as the delivery thread hands it over: as it came, so
// that the delivery thread, which a fast sender must never find busy,
// only copies it.
using ChunkMessage = std::string;

Error responseTimeout(std::chrono::nanoseconds limit) {
  return Error::WithPayload(Sprintf("response timeout after %s", duration::Format(limit)),
                            TimeoutError{TimeoutError::Kind::Response});
}

// Subscribes `subject`, decoding each message as a response; one that
// cannot be decoded becomes a response carrying only the decoding error.
// The handlers run on the connection's delivery thread: a message that
// cannot be taken for want of memory fails the caller's wait (Fail)
// instead of leaving it to run out, and nothing is thrown at that thread.
Result<std::unique_ptr<natsconn::Subscription>> subscribeResponse(natsconn::Conn& conn, const std::string& subject,
                                                                  BoundedQueue<FileResponse>& queue) {
  return conn.Subscribe(subject, [&queue](const natsconn::Message& m) {
    try {
      auto r = DecodeResponse(m.data);
      if (r.ok()) {
        queue.TryPush(std::move(*r));
      } else {
        FileResponse bad;
        bad.Error = "unmarshal response: " + r.error().Message();
        queue.TryPush(std::move(bad));
      }
    } catch (const std::bad_alloc&) {
      queue.Fail();
    }
  });
}

Result<std::unique_ptr<natsconn::Subscription>> subscribeChunks(natsconn::Conn& conn, const std::string& subject,
                                                                BoundedQueue<ChunkMessage>& queue) {
  // Let the client hold as many undelivered chunks as the queue does, so
  // a burst the size of the queue is not lost before it is taken.
  natsconn::SubscribeOptions opts{.pending_msgs = static_cast<int>(kChunkQueue),
                                  .pending_bytes = static_cast<int64_t>(kChunkQueue) * conn.MaxPayload()};
  return conn.Subscribe(
      subject,
      [&queue](const natsconn::Message& m) {
        try {
          queue.TryPush(ChunkMessage(m.data));
        } catch (const std::bad_alloc&) {
          queue.Fail();
        }
      },
      opts);
}

Result<FileResponse> waitForResponse(const context::Context& ctx, BoundedQueue<FileResponse>& queue,
                                     std::chrono::nanoseconds limit) {
  FileResponse r;
  switch (queue.Pop(ctx, Clock::now() + limit, r)) {
    case BoundedQueue<FileResponse>::Wait::Item: return r;
    case BoundedQueue<FileResponse>::Wait::Deadline: return responseTimeout(limit);
    case BoundedQueue<FileResponse>::Wait::Failed: return Error::New("out of memory receiving a response");
    case BoundedQueue<FileResponse>::Wait::Done: break;
  }
  return ctx.Err();
}

// Chunks of a get that came before their turn, each kept at its own place
// in an unnamed temporary file (made when the first one comes) until the
// chunks before it have been handed on: however the service orders them,
// memory holds none of them.
class EarlyChunks {
 public:
  explicit EarlyChunks(int64_t slots) : sizes_(static_cast<size_t>(slots), 0) {}
  ~EarlyChunks() {
    if (fd_ >= 0) ::close(fd_);
  }
  EarlyChunks(const EarlyChunks&) = delete;
  EarlyChunks& operator=(const EarlyChunks&) = delete;

  Error Keep(int64_t slot, std::string_view data) {
    if (fd_ < 0) {
      ZELTRA_ASSIGN_OR_RETURN(fd_, fsutil::CreateUnnamedFile());
    }
    ZELTRA_TRY(fsutil::WriteAllAt(fd_, data, slot * ChunkSize, kName));
    sizes_[static_cast<size_t>(slot)] = static_cast<int64_t>(data.size());
    return {};
  }

  Error Take(int64_t slot, std::string& out) {
    out.resize(static_cast<size_t>(sizes_[static_cast<size_t>(slot)]));
    ZELTRA_ASSIGN_OR_RETURN(size_t n, fsutil::ReadFullAt(fd_, std::span<char>(out), slot * ChunkSize, kName));
    if (n < out.size()) return fsutil::NewPathError("read", kName, EIO);
    return {};
  }

 private:
  static constexpr std::string_view kName = "temporary file";
  int fd_ = -1;
  std::vector<int64_t> sizes_;
};

// Threads that take the chunk messages of a get off the queue, decode
// them and hash their data while the caller's thread checks and hands on
// those taken before, and how many chunks they may hold meanwhile.
constexpr pipeline::Options kGetPipeline{.workers = 2, .window = 4};

// A chunk taken off the queue and decoded, or why there is none: the wait
// ended otherwise, or the message was no chunk (lost, as if it never
// came: the get times out).
struct TakenChunk {
  BoundedQueue<ChunkMessage>::Wait wait;
  ChunkMessage message;
  std::optional<FileChunk> chunk;
  std::string data_hash;
};

// Checks the chunks of a get as they arrive and hands them to `sink` in
// index order, hashing the whole file on the way. A chunk that arrives in
// its turn goes on at once; an early one waits in `early` until the ones
// before it have gone.
Error collectGetChunks(const context::Context& ctx, BoundedQueue<ChunkMessage>& queue, int64_t total, int64_t from,
                       const FileMetadata& md, std::chrono::nanoseconds limit, const ChunkSink& sink) {
  const int64_t expected = total - from;
  std::vector<char> filled(static_cast<size_t>(expected), 0);
  EarlyChunks early(expected);
  digest::Sha256 whole;
  auto handOn = [&](std::string_view data) {
    if (from == 0) whole.Update(data);
    return sink(data);
  };
  int64_t next = 0;      // first slot not yet handed on
  int64_t accepted = 0;  // distinct chunks accepted
  std::string back;      // an early chunk read back
  const auto deadline = Clock::now() + limit;
  // The checking threads wait on the queue under a context of their own,
  // ended as soon as the collection ends, so that none is left waiting.
  auto [takeCtx, stopTaking] = context::WithCancel(ctx);
  // They take chunks in the order of the items they make (item k the k-th
  // chunk taken), so that no item waits for a chunk a later one took.
  std::mutex turnMu;
  std::condition_variable turnCv;
  int64_t turn = 0;
  // Ends the run once every chunk is in; not an error.
  static const Error allIn = Error::New("all chunks in");
  Error err = pipeline::InOrder<TakenChunk>(
      std::numeric_limits<int64_t>::max(), kGetPipeline,
      [&](int64_t k, TakenChunk& t) -> Error {
        {
          std::unique_lock<std::mutex> lock(turnMu);
          turnCv.wait(lock, [&] { return turn == k; });
          t.wait = queue.Pop(takeCtx, deadline, t.message);
          ++turn;
        }
        turnCv.notify_all();
        t.chunk.reset();
        if (t.wait != BoundedQueue<ChunkMessage>::Wait::Item) return {};
        try {
          auto c = DecodeChunk(t.message);
          if (!c.ok()) return {};
          t.chunk = std::move(*c);
          t.data_hash = t.chunk->Data ? HashOf(*t.chunk->Data) : std::string();
        } catch (const std::bad_alloc&) {
          return Error::New("out of memory receiving a chunk");
        }
        return {};
      },
      [&](int64_t, TakenChunk& t) -> Error {
        switch (t.wait) {
          case BoundedQueue<ChunkMessage>::Wait::Item: break;
          case BoundedQueue<ChunkMessage>::Wait::Deadline:
            return Error::WithPayload(
                Sprintf("chunk timeout after %s (got %d of %d expected)", duration::Format(limit), accepted, expected),
                TimeoutError{TimeoutError::Kind::Chunks});
          case BoundedQueue<ChunkMessage>::Wait::Failed: return Error::New("out of memory receiving a chunk");
          case BoundedQueue<ChunkMessage>::Wait::Done: return ctx.Err();
        }
        if (!t.chunk) return {};  // not a chunk: lost
        const FileChunk& c = *t.chunk;
        if (c.FileID != md.Path) return Errorf("chunk file_id mismatch: want %q, got %q", md.Path, c.FileID);
        if (c.Total != total) return Errorf("chunk total mismatch: want %d, got %d", total, c.Total);
        if (c.Index < from || c.Index >= total) return Errorf("chunk index %d outside [%d,%d)", c.Index, from, total);
        const int64_t slot = c.Index - from;
        if (filled[static_cast<size_t>(slot)]) return {};  // a duplicate is ignored unchecked
        if (Error err = c.ValidateWithDataHash(t.data_hash)) return Errorf("chunk %d invalid: %w", c.Index, err);
        filled[static_cast<size_t>(slot)] = 1;
        ++accepted;
        if (slot != next) {
          if (Error err = early.Keep(slot, *c.Data)) return Errorf("get: set aside chunk %d: %w", c.Index, err);
        } else {
          ZELTRA_TRY(handOn(*c.Data));
          ++next;
          for (; next < expected && filled[static_cast<size_t>(next)]; ++next) {
            if (Error err = early.Take(next, back)) return Errorf("get: read back chunk %d: %w", from + next, err);
            ZELTRA_TRY(handOn(back));
          }
        }
        return accepted < expected ? Error() : allIn;
      },
      stopTaking);
  if (err != allIn) return err;
  if (from == 0) {
    std::string got = whole.HexDigest();
    if (got != md.Hash) return Errorf("assembled body hash mismatch: want %s, got %s", md.Hash, got);
  }
  return {};
}

// The upload of a file read through once by OpenUpload.
class FileSource final : public UploadSource {
 public:
  FileSource(std::unique_ptr<fsutil::RereadableInput> in, std::string hash)
      : in_(std::move(in)), hash_(std::move(hash)) {}
  int64_t Size() const override { return in_->size(); }
  const std::string& Hash() const override { return hash_; }
  Error ReadAt(int64_t offset, std::span<char> buf) const override { return in_->ReadAt(offset, buf); }
  Error CheckUnchanged() const override { return in_->CheckUnchanged(); }

 private:
  std::unique_ptr<fsutil::RereadableInput> in_;
  std::string hash_;
};

}  // namespace

int64_t LargestChunkMessage() {
  static const int64_t size = [] {
    FileChunk c{.ID = ids::NewUUID(),
                .FileID = std::string(1024, 'p'),
                .Index = kMaxFileChunks - 1,
                .Total = kMaxFileChunks,
                .Data = std::string(ChunkSize, '\0'),
                .Hash = std::string(64, '0')};
    return static_cast<int64_t>(EncodeChunk(c).size());
  }();
  return size;
}

Error CheckMaxPayload(const natsconn::Conn& conn) {
  const int64_t have = conn.MaxPayload();
  const int64_t need = LargestChunkMessage();
  if (have >= need) return {};
  return Errorf(
      "nats server allows messages of at most %d bytes (max_payload), file chunks need %d: raise max_payload in "
      "the nats-server configuration (for example max_payload: 2MB)",
      have, need);
}

bool IsResumable(const Error& err) { return err.As<TimeoutError>() != nullptr; }

MemorySource::MemorySource(std::string_view data) : data_(data), hash_(HashOf(data)) {}

Error MemorySource::ReadAt(int64_t offset, std::span<char> buf) const {
  std::copy_n(data_.data() + offset, buf.size(), buf.data());
  return {};
}

Result<std::unique_ptr<UploadSource>> OpenUpload(std::string_view path, int64_t max_bytes) {
  digest::Sha256 sha;
  auto in = fsutil::RereadableInput::Open(path, max_bytes, [&sha](std::string_view block) { sha.Update(block); });
  if (!in.ok()) {
    if (fsutil::ErrnoOf(in.error()) == EFBIG) return Errorf("file exceeds the %d-byte limit", max_bytes);
    return in.error();
  }
  return std::unique_ptr<UploadSource>(std::make_unique<FileSource>(std::move(*in), sha.HexDigest()));
}

Option WithPrincipal(api::auth::Principal principal) {
  return [p = std::move(principal)](Client& c) { c.principal_ = p; };
}

Result<std::unique_ptr<Client>> NewClient(natsconn::Conn* conn, const Subjects* subjects, std::vector<Option> options) {
  if (conn == nullptr) return Error::New("transport: nats conn must not be nil");
  if (subjects == nullptr) return Error::New("transport: subjects must not be nil");
  std::unique_ptr<Client> c(new Client(conn, subjects));
  for (auto& opt : options) opt(*c);
  return c;
}

std::chrono::nanoseconds Client::EffectiveTimeout() const { return Timeout.count() == 0 ? kDefaultTimeout : Timeout; }

natsconn::Headers Client::requestHeaders(const std::string& request_id, const std::string& transfer_id) const {
  natsconn::Headers h{{std::string(kHeaderRequestID), request_id}};
  if (!transfer_id.empty()) h.emplace_back(kHeaderTransferID, transfer_id);
  if (principal_) {
    if (!principal_->ID.empty()) h.emplace_back(kHeaderPrincipalID, principal_->ID);
    h.emplace_back(kHeaderPrincipalRole, api::auth::RoleString(principal_->Role));
  }
  return h;
}

Error Client::publishRequest(const std::string& request_id, const std::string& transfer_id,
                             const FileRequest& req) const {
  return conn_->Publish(subjects_->FilesRequest(req.Operation), EncodeRequest(req),
                        requestHeaders(request_id, transfer_id));
}

Result<FileMetadata> Client::Get(const context::Context& ctx, std::string_view path, int64_t from_chunk,
                                 const ChunkSink& sink) const {
  if (from_chunk < 0) return Errorf("get: from_chunk must be >= 0, got %d", from_chunk);
  const std::string id = ids::NewUUID();
  BoundedQueue<FileResponse> responses(1);
  BoundedQueue<ChunkMessage> chunks(kChunkQueue);
  // Both subscriptions stand before the request goes out, so no answer can
  // be missed; they go (before the queues) on every path.
  ZELTRA_ASSIGN_OR_RETURN(auto respSub, subscribeResponse(*conn_, subjects_->FilesResponse(id), responses));
  ZELTRA_ASSIGN_OR_RETURN(auto chunkSub, subscribeChunks(*conn_, subjects_->FilesChunk(id), chunks));
  ZELTRA_TRY(publishRequest(
      id, id, FileRequest{.Operation = std::string(kOpGet), .Path = std::string(path), .FromChunk = from_chunk}));
  ZELTRA_ASSIGN_OR_RETURN(FileResponse resp, waitForResponse(ctx, responses, EffectiveTimeout()));
  if (!resp.Error.empty()) return Error::New(resp.Error);
  if (!resp.Metadata) return Error::New("get: response missing metadata");
  const FileMetadata& md = *resp.Metadata;
  if (from_chunk >= resp.Total) return Errorf("get: from_chunk %d >= total %d", from_chunk, resp.Total);
  // Nothing is allocated for the transfer before its announcement fits the
  // file it describes.
  if (md.Size > kMaxFileSize) return Errorf("get: file of %d bytes exceeds the %d-byte limit", md.Size, kMaxFileSize);
  if (resp.Total > ChunkCount(md.Size)) {
    return Errorf("get: service announced %d chunks for a file of %d bytes (at most %d)", resp.Total, md.Size,
                  ChunkCount(md.Size));
  }
  ZELTRA_TRY(collectGetChunks(ctx, chunks, resp.Total, from_chunk, md, EffectiveTimeout(), sink));
  return md;
}

Result<Download> Client::Get(const context::Context& ctx, std::string_view path, int64_t from_chunk) const {
  std::string data;
  ZELTRA_ASSIGN_OR_RETURN(FileMetadata md, Get(ctx, path, from_chunk, [&data](std::string_view part) {
                            data.append(part);
                            return Error();
                          }));
  return Download{.Data = std::move(data), .Metadata = std::move(md)};
}

namespace {

// A chunk of a put made ready to send: its bytes and its message.
struct OutgoingChunk {
  std::string data;
  std::string message;
};

// Threads that read, hash and encode the chunks of a put while the
// caller's thread sends those before them, and how many chunks may be
// ready or in the making at once: enough to keep the connection busy, a
// few megabytes whatever the file's size.
constexpr pipeline::Options kPutPipeline{.workers = 2, .window = 4};

Error publishChunks(const context::Context& ctx, natsconn::Conn& conn, const std::string& path,
                    const std::string& transfer_id, const std::string& subject, int64_t total,
                    const UploadSource& source) {
  if (total <= 0) return Errorf("publishChunks: total must be > 0, got %d", total);
  const int64_t size = source.Size();
  ZELTRA_TRY(pipeline::InOrder<OutgoingChunk>(
      total, kPutPipeline,
      [&](int64_t i, OutgoingChunk& c) -> Error {
        const int64_t start = std::min(i * ChunkSize, size);
        c.data.resize(static_cast<size_t>(std::min(ChunkSize, size - start)));
        ZELTRA_TRY(source.ReadAt(start, std::span<char>(c.data)));
        const std::string hash = HashOf(c.data);
        EncodeChunkTo(
            ChunkView{.ID = transfer_id, .FileID = path, .Index = i, .Total = total, .Data = c.data, .Hash = hash},
            c.message);
        return {};
      },
      [&](int64_t i, OutgoingChunk& c) -> Error {
        ZELTRA_TRY(ctx.Err());
        if (Error err = conn.Publish(subject, c.message)) return Errorf("publish chunk %d: %w", i, err);
        return {};
      }));
  ZELTRA_TRY(source.CheckUnchanged());
  return conn.Flush(std::chrono::seconds(10));
}

}  // namespace

Result<FileMetadata> Client::Put(const context::Context& ctx, const UploadSource& source, FileMetadata metadata) const {
  ZELTRA_TRY(metadata.Validate());
  metadata.Size = source.Size();
  metadata.Hash = source.Hash();
  const std::string id = ids::NewUUID();
  BoundedQueue<FileResponse> responses(2);
  ZELTRA_ASSIGN_OR_RETURN(auto respSub, subscribeResponse(*conn_, subjects_->FilesResponse(id), responses));
  ZELTRA_TRY(publishRequest(
      id, id, FileRequest{.Operation = std::string(kOpPut), .Path = metadata.Path, .Metadata = metadata}));
  ZELTRA_ASSIGN_OR_RETURN(FileResponse ready, waitForResponse(ctx, responses, EffectiveTimeout()));
  if (!ready.Error.empty()) return Error::New(ready.Error);
  if (ready.Status != kStatusReady) return Errorf("put: expected ready, got %q", ready.Status);
  // The chunks are cut from the data; a count the data cannot fill (or
  // would leave bytes out) is refused before anything is sent.
  const int64_t have = ChunkCount(metadata.Size);
  if (ready.Total != have) return Errorf("put: service asked for %d chunks, the file has %d", ready.Total, have);
  ZELTRA_TRY(publishChunks(ctx, *conn_, metadata.Path, id, subjects_->FilesChunk(id), ready.Total, source));
  ZELTRA_ASSIGN_OR_RETURN(FileResponse stored, waitForResponse(ctx, responses, EffectiveTimeout()));
  if (!stored.Error.empty()) return Error::New(stored.Error);
  if (!stored.Metadata) return Error::New("put: final response missing metadata");
  if (stored.Metadata->Size != metadata.Size || stored.Metadata->Hash != metadata.Hash) {
    return Errorf("put: stored file differs from the upload: size %d hash %s, sent size %d hash %s",
                  stored.Metadata->Size, stored.Metadata->Hash, metadata.Size, metadata.Hash);
  }
  return std::move(*stored.Metadata);
}

Result<FileMetadata> Client::Put(const context::Context& ctx, std::string_view data, FileMetadata metadata) const {
  // Checked before the data is hashed, as the file-based put does.
  ZELTRA_TRY(metadata.Validate());
  return Put(ctx, MemorySource(data), std::move(metadata));
}

Result<FileResponse> Client::simpleRequest(const context::Context& ctx, FileRequest req) const {
  const std::string id = ids::NewUUID();
  BoundedQueue<FileResponse> responses(1);
  ZELTRA_ASSIGN_OR_RETURN(auto respSub, subscribeResponse(*conn_, subjects_->FilesResponse(id), responses));
  ZELTRA_TRY(publishRequest(id, "", req));
  ZELTRA_ASSIGN_OR_RETURN(FileResponse resp, waitForResponse(ctx, responses, EffectiveTimeout()));
  if (!resp.Error.empty()) return Error::New(resp.Error);
  return resp;
}

Result<std::optional<std::vector<FileMetadata>>> Client::List(const context::Context& ctx,
                                                              std::string_view prefix) const {
  ZELTRA_ASSIGN_OR_RETURN(FileResponse resp, simpleRequest(ctx, FileRequest{.Operation = std::string(kOpList),
                                                                            .Path = std::string(prefix)}));
  return std::move(resp.List);
}

Result<FileMetadata> Client::Stat(const context::Context& ctx, std::string_view path) const {
  ZELTRA_ASSIGN_OR_RETURN(auto list, List(ctx, path));
  if (list) {
    for (auto& m : *list) {
      if (m.Path == path) return std::move(m);
    }
  }
  return Errorf("stat: %q not found", path);
}

Error Client::Delete(const context::Context& ctx, std::string_view path) const {
  auto resp = simpleRequest(ctx, FileRequest{.Operation = std::string(kOpDelete), .Path = std::string(path)});
  return resp.ok() ? Error() : resp.error();
}

}  // namespace zeltra::files::transport
