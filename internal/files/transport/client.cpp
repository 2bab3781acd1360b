#include "internal/files/transport/client.h"

#include <algorithm>
#include <atomic>

#include "internal/files/codec.h"
#include "internal/files/transport/queue.h"
#include "pkg/digest/digest.h"
#include "pkg/duration/duration.h"
#include "pkg/ids/ids.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::files::transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kReserveCap = int64_t{256} << 20;

// A chunk as the delivery thread hands it over: decoded, and the hash of
// its data already computed there so the caller's thread only compares.
struct ReceivedChunk {
  FileChunk chunk;
  std::string data_hash;
};

Error responseTimeout(std::chrono::nanoseconds limit) {
  return Error::WithPayload(Sprintf("response timeout after %s", duration::Format(limit)),
                            TimeoutError{TimeoutError::Kind::Response});
}

// Subscribes `subject`, decoding each message as a response; one that
// cannot be decoded becomes a response carrying only the decoding error.
Result<std::unique_ptr<natsconn::Subscription>> subscribeResponse(natsconn::Conn& conn, const std::string& subject,
                                                                  BoundedQueue<FileResponse>& queue) {
  return conn.Subscribe(subject, [&queue](const natsconn::Message& m) {
    auto r = DecodeResponse(m.data);
    if (r.ok()) {
      queue.TryPush(std::move(*r));
    } else {
      FileResponse bad;
      bad.Error = "unmarshal response: " + r.error().Message();
      queue.TryPush(std::move(bad));
    }
  });
}

Result<std::unique_ptr<natsconn::Subscription>> subscribeChunks(natsconn::Conn& conn, const std::string& subject,
                                                                BoundedQueue<ReceivedChunk>& queue) {
  // Let the client hold as many undelivered chunks as the queue does, so
  // a burst the size of the queue is not lost before decoding.
  natsconn::SubscribeOptions opts{.pending_msgs = static_cast<int>(kChunkQueue),
                                  .pending_bytes = static_cast<int64_t>(kChunkQueue) * conn.MaxPayload()};
  return conn.Subscribe(
      subject,
      [&queue](const natsconn::Message& m) {
        auto c = DecodeChunk(m.data);
        if (!c.ok()) return;  // an undecodable chunk is lost; the get times out
        ReceivedChunk rc{.chunk = std::move(*c)};
        if (rc.chunk.Data) rc.data_hash = HashOf(*rc.chunk.Data);
        queue.TryPush(std::move(rc));
      },
      opts);
}

Result<FileResponse> waitForResponse(const context::Context& ctx, BoundedQueue<FileResponse>& queue,
                                     std::chrono::nanoseconds limit) {
  FileResponse r;
  switch (queue.Pop(ctx, Clock::now() + limit, r)) {
    case BoundedQueue<FileResponse>::Wait::Item: return r;
    case BoundedQueue<FileResponse>::Wait::Deadline: return responseTimeout(limit);
    case BoundedQueue<FileResponse>::Wait::Done: break;
  }
  return ctx.Err();
}

// Checks the chunks of a get as they arrive and joins them in index order.
// Chunks that arrive in order go straight into the result (and the
// whole-file hash); early ones wait in their slot.
Result<std::string> collectGetChunks(const context::Context& ctx, BoundedQueue<ReceivedChunk>& queue, int64_t total,
                                     int64_t from, const FileMetadata& md, std::chrono::nanoseconds limit) {
  const int64_t expected = total - from;
  std::vector<std::string> parked(static_cast<size_t>(expected));
  std::vector<char> filled(static_cast<size_t>(expected), 0);
  std::string joined;
  // The announcement is only a claim until the chunks arrive: reserve at
  // most what a modest file needs and let a larger one grow as it comes.
  joined.reserve(
      static_cast<size_t>(std::clamp<int64_t>(md.Size, 0, std::min<int64_t>(expected * ChunkSize, kReserveCap))));
  digest::Sha256 whole;
  int64_t next = 0;      // first slot not yet joined
  int64_t accepted = 0;  // distinct chunks accepted
  const auto deadline = Clock::now() + limit;
  while (accepted < expected) {
    ReceivedChunk rc;
    switch (queue.Pop(ctx, deadline, rc)) {
      case BoundedQueue<ReceivedChunk>::Wait::Item: break;
      case BoundedQueue<ReceivedChunk>::Wait::Deadline:
        return Error::WithPayload(
            Sprintf("chunk timeout after %s (got %d of %d expected)", duration::Format(limit), accepted, expected),
            TimeoutError{TimeoutError::Kind::Chunks});
      case BoundedQueue<ReceivedChunk>::Wait::Done: return ctx.Err();
    }
    const FileChunk& c = rc.chunk;
    if (c.FileID != md.Path) return Errorf("chunk file_id mismatch: want %q, got %q", md.Path, c.FileID);
    if (c.Total != total) return Errorf("chunk total mismatch: want %d, got %d", total, c.Total);
    if (c.Index < from || c.Index >= total) return Errorf("chunk index %d outside [%d,%d)", c.Index, from, total);
    const auto slot = static_cast<size_t>(c.Index - from);
    if (filled[slot]) continue;  // a duplicate is ignored unchecked
    if (Error err = c.ValidateWithDataHash(rc.data_hash)) return Errorf("chunk %d invalid: %w", c.Index, err);
    filled[slot] = 1;
    parked[slot] = std::move(*rc.chunk.Data);
    ++accepted;
    while (next < expected && filled[static_cast<size_t>(next)]) {
      std::string& part = parked[static_cast<size_t>(next)];
      if (from == 0) whole.Update(part);
      joined += part;
      std::string().swap(part);
      ++next;
    }
  }
  if (from == 0) {
    std::string got = whole.HexDigest();
    if (got != md.Hash) return Errorf("assembled body hash mismatch: want %s, got %s", md.Hash, got);
  }
  return joined;
}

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

Result<Download> Client::Get(const context::Context& ctx, std::string_view path, int64_t from_chunk) const {
  if (from_chunk < 0) return Errorf("get: from_chunk must be >= 0, got %d", from_chunk);
  const std::string id = ids::NewUUID();
  BoundedQueue<FileResponse> responses(1);
  BoundedQueue<ReceivedChunk> chunks(kChunkQueue);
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
  ZELTRA_ASSIGN_OR_RETURN(std::string data,
                          collectGetChunks(ctx, chunks, resp.Total, from_chunk, md, EffectiveTimeout()));
  return Download{.Data = std::move(data), .Metadata = md};
}

namespace {

Error publishChunks(natsconn::Conn& conn, const std::string& path, const std::string& transfer_id,
                    const std::string& subject, int64_t total, std::string_view data) {
  if (total <= 0) return Errorf("publishChunks: total must be > 0, got %d", total);
  for (int64_t i = 0; i < total; ++i) {
    // The caller's data stays unchanged while the put runs, so each
    // chunk's bytes are encoded straight from it.
    const auto start = std::min<size_t>(static_cast<size_t>(i * ChunkSize), data.size());
    const std::string_view part = data.substr(start, static_cast<size_t>(ChunkSize));
    const std::string hash = HashOf(part);
    std::string msg = EncodeChunk(
        ChunkView{.ID = transfer_id, .FileID = path, .Index = i, .Total = total, .Data = part, .Hash = hash});
    if (Error err = conn.Publish(subject, msg)) return Errorf("publish chunk %d: %w", i, err);
  }
  return conn.Flush(std::chrono::seconds(10));
}

}  // namespace

Result<FileMetadata> Client::Put(const context::Context& ctx, std::string_view data, FileMetadata metadata) const {
  ZELTRA_TRY(metadata.Validate());
  metadata.Size = static_cast<int64_t>(data.size());
  metadata.Hash = HashOf(data);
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
  ZELTRA_TRY(publishChunks(*conn_, metadata.Path, id, subjects_->FilesChunk(id), ready.Total, data));
  ZELTRA_ASSIGN_OR_RETURN(FileResponse stored, waitForResponse(ctx, responses, EffectiveTimeout()));
  if (!stored.Error.empty()) return Error::New(stored.Error);
  if (!stored.Metadata) return Error::New("put: final response missing metadata");
  if (stored.Metadata->Size != metadata.Size || stored.Metadata->Hash != metadata.Hash) {
    return Errorf("put: stored file differs from the upload: size %d hash %s, sent size %d hash %s",
                  stored.Metadata->Size, stored.Metadata->Hash, metadata.Size, metadata.Hash);
  }
  return std::move(*stored.Metadata);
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
