/*
 * Answers get, put, list and delete requests that arrive on one subscription, keeping each file as
 * two entries under objects: its bytes and a .json of metadata. onRequest records, checks and
 * dispatches. A get runs on a worker thread; a put opens a subscription of its own, and the
 * message that completes it also checks and stores the file. mu_ guards the request log, the get
 * counter, the workers and the list of puts, while store_mu_ guards the stored files. Put::mu may
 * be held when store_mu_ is taken, so never take them the other way round.
 */
#include "tests/filesvc/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <span>

#include "internal/files/codec.h"
#include "internal/files/transport/client.h"
#include "internal/files/transport/response.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/pipeline/pipeline.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::testfilesvc {

using files::FileChunk;
using files::FileMetadata;
using files::FileRequest;
using files::transport::FileResponse;

// A put in progress: its chunks go, each at its place, into a file of its
// own beside the store, which becomes the stored file once all are in.
struct Service::Put {
  std::string id;
  FileMetadata metadata;
  // Chunks to wait for, with ready_total_delta already added, so it can differ from what the
  // metadata's size calls for.
  int64_t total = 0;
  // Guards the chunk bookkeeping below, which the message handler and the hasher thread share.
  std::mutex mu;
  std::condition_variable cv;
  // Empty means there is nothing to unlink: either the open failed or the file has been renamed
  // into the store.
  std::string incoming;  // the file the chunks go into
  int fd = -1;
  std::vector<char> received;  // per index
  std::vector<int64_t> sizes;  // of each chunk's data
  int64_t count = 0;
  bool done = false;
  // The file's hash, taken on a thread of its own in index order as the
  // chunks come, each read back from the file; whether it stands for the
  // file's bytes (every chunk before the last full, every one read back).
  digest::Sha256 sha;
  // Also counts chunks that could not be read back, because onPutChunk waits for this to reach
  // total.
  int64_t hashed = 0;  // chunks in it
  bool inOrder = true;
  bool stopping = false;
  std::thread hasher;
  std::unique_ptr<natsconn::Subscription> sub;

  // Takes the chunks strictly by index, however they arrive: if 0 and 2 are in, it hashes 0 and
  // then sleeps until 1 comes. It ends when every chunk is counted or the destructor sets
  // stopping.
  void hashChunks() {
    std::string block;
    std::unique_lock<std::mutex> lock(mu);
    while (hashed < total) {
      cv.wait(lock, [&] { return stopping || received[static_cast<size_t>(hashed)]; });
      if (stopping) return;
      block.resize(static_cast<size_t>(sizes[static_cast<size_t>(hashed)]));
      // The place depends on the index alone, so chunk 2 starts at twice ChunkSize even if chunk 1
      // was short.
      const int64_t at = hashed * files::ChunkSize;
      // Reading and hashing run unlocked so that the handler can keep writing later chunks. A
      // received index is not written again, and the handler reads sha only after the last chunk
      // is counted.
      lock.unlock();
      auto n = fsutil::ReadFullAt(fd, std::span<char>(block), at, incoming);
      if (n.ok() && *n == block.size()) sha.Update(block);
      lock.lock();
      if (!n.ok() || *n != block.size()) inOrder = false;
      // Advances on a failed read too; otherwise onPutChunk would wait forever for the count.
      ++hashed;
      cv.notify_all();
    }
  }

  ~Put() {
    {
      // Set under the lock, so the hasher cannot test its condition and then fall asleep having
      // missed the change.
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // The hasher reads through fd and uses this object's members, so it has to end before the
    // descriptor is closed.
    if (hasher.joinable()) hasher.join();
    if (fd >= 0) ::close(fd);
    if (!incoming.empty()) ::unlink(incoming.c_str());
  }
};

Service::Service(natsconn::Conn* conn, std::string cluster, std::string dir, Behaviour behaviour)
    : conn_(conn), cluster_(std::move(cluster)), dir_(std::move(dir)), b_(std::move(behaviour)) {}

Service::~Service() { Stop(); }

// subjects_ and the directories must exist before the subscription, since a request may be handled
// as soon as Subscribe returns, and reply needs subjects_.
Error Service::Start() {
  auto builder = nats::SubjectBuilder::New(cluster_);
  if (!builder.ok()) return builder.error();
  subjects_ = std::make_unique<files::SchemeSubjects>(*builder);
  ZELTRA_TRY(fsutil::MkdirAll(dir_ + "/objects", 0755));
  ZELTRA_TRY(fsutil::MkdirAll(dir_ + "/incoming", 0755));
  auto sub = conn_->Subscribe(subjects_->FilesRequestPattern(), [this](const natsconn::Message& m) { onRequest(m); });
  if (!sub.ok()) return sub.error();
  requests_ = std::move(*sub);
  return conn_->Flush(std::chrono::seconds(5));
}

void Service::Stop() {
  // Set first: onRequest then ignores new messages, and running gets give up at their next chunk,
  // which keeps the joins below short.
  stopping_ = true;
  if (requests_) requests_->Unsubscribe();
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<Put>> puts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both lists are taken out under the lock and worked on without it, so joining does not block
    // Requests(). A second call, such as the destructor's after an explicit Stop, finds them
    // empty.
    workers.swap(workers_);
    puts.swap(puts_);
  }
  for (auto& t : workers) t.join();
  // The subscription's handler holds its put: let go of the subscription
  // so that neither keeps the other alive.
  for (auto& p : puts) p->sub.reset();
}

std::vector<Service::Seen> Service::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void Service::reply(const std::string& id, const std::string& json) {
  (void)conn_->Publish(subjects_->FilesResponse(id), json);
}

// The file name is a hash of the path, so directories in the path are not recreated on disk. The
// path itself can only be had from the metadata, which is why listAll reads every .json.
std::string Service::objectPath(const std::string& path) const { return dir_ + "/objects/" + files::HashOf(path); }

// Callers hold store_mu_. Any failure to read the .json is reported as a missing file; a decoding
// failure keeps its own message.
Result<FileMetadata> Service::load(const std::string& path) const {
  auto text = fsutil::ReadFile(objectPath(path) + ".json");
  if (!text.ok()) return Error::New("file not found: " + path);
  auto v = json::Decode(*text);
  if (!v.ok()) return v.error();
  return files::MetadataFromValue(*v);
}

// The caller holds store_mu_. Entries that cannot be read or decoded are left out, and an
// unreadable directory gives an empty list.
Result<std::vector<FileMetadata>> Service::listAll() const {
  std::vector<FileMetadata> out;
  auto entries = fsutil::ReadDir(dir_ + "/objects");
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    // The length test keeps size() - 5 from wrapping on short names. The files with the bytes have
    // no suffix and are skipped here.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    auto text = fsutil::ReadFile(dir_ + "/objects/" + name);
    if (!text.ok()) continue;
    auto v = json::Decode(*text);
    if (!v.ok()) continue;
    auto md = files::MetadataFromValue(*v);
    if (md.ok()) out.push_back(std::move(*md));
  }
  // Directory order follows hashed names, so sorting by path gives callers a stable order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

void Service::onRequest(const natsconn::Message& m) {
  if (stopping_) return;
  const std::string* id = m.Header(files::transport::kHeaderRequestID);
  auto req = files::DecodeRequest(m.data);
  if (id == nullptr || !req.ok()) return;  // nothing to answer to
  int attempt = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any check below, so requests that end up refused appear in Requests() too.
    seen_.push_back(Seen{std::string(m.subject), *m.headers, *req});
    // Gets are numbered from 1 in order of arrival, including those that are then answered with an
    // error; other operations keep 0.
    if (req->Operation == files::kOpGet) attempt = ++gets_;
  }
  // Comes before validation, so a configured error also answers requests that Validate would
  // refuse.
  if (!b_.error_text.empty() && (b_.error_operation.empty() || b_.error_operation == req->Operation)) {
    FileResponse r{.Status = "error", .Error = b_.error_text};
    reply(*id, files::transport::EncodeResponse(r));
    return;
  }
  if (Error err = req->Validate()) {
    reply(*id, files::transport::EncodeResponse(FileResponse{.Status = "error", .Error = err.Message()}));
    return;
  }
  const std::string& op = req->Operation;
  if (op == files::kOpGet) {
    // Chunks go out from a thread of their own so that a slow transfer
    // does not hold up other requests.
    std::lock_guard<std::mutex> lock(mu_);
    // The thread gets copies of the id and the request, as both originals end with this call.
    workers_.emplace_back([this, rid = *id, r = *req, attempt] { serveGet(rid, r, attempt); });
    return;
  }
  if (op == files::kOpPut) {
    startPut(*id, *req);
    return;
  }
  if (op == files::kOpList) {
    std::lock_guard<std::mutex> lock(store_mu_);
    auto all = listAll();
    FileResponse r{.Status = "ok"};
    if (!all.ok()) {
      r.Error = all.error().Message();
    } else {
      std::vector<FileMetadata> under;
      for (auto& md : *all) {
        // A plain text prefix, not a directory match: "a/b" also lists "a/bc", and an empty path
        // lists everything.
        if (md.Path.compare(0, req->Path.size(), req->Path) == 0) under.push_back(std::move(md));
      }
      r.List = std::move(under);
    }
    reply(*id, files::transport::EncodeResponse(r));
    return;
  }
  // delete
  std::lock_guard<std::mutex> lock(store_mu_);
  FileResponse r{.Status = "deleted"};
  // Loaded before the removal, because the answer carries the metadata of the file that is going
  // away.
  auto md = load(req->Path);
  if (!md.ok()) {
    r.Status = "error";
    r.Error = md.error().Message();
  } else {
    (void)fsutil::RemoveTree(objectPath(req->Path));
    (void)fsutil::RemoveTree(objectPath(req->Path) + ".json");
    if (!b_.omit_metadata) r.Metadata = *md;
  }
  reply(*id, files::transport::EncodeResponse(r));
}

// Sends the answer first and then the chunks, all read through one descriptor. attempt is this
// get's number from onRequest.
void Service::serveGet(std::string id, FileRequest req, int attempt) {
  Result<FileMetadata> md = Error::New("");
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(store_mu_);
    md = load(req.Path);
    // Open under the lock, so a put that replaces the file meanwhile
    // leaves this get its whole earlier content.
    if (md.ok()) fd = ::open(objectPath(req.Path).c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The chunk layout comes from the opened file's real size, not from the size in its metadata.
  struct stat st {};
  if (!md.ok() || fd < 0 || ::fstat(fd, &st) != 0) {
    // Built before the close below, which could overwrite errno.
    const std::string err = md.ok() ? fsutil::NewPathError("open", req.Path, errno).Message() : md.error().Message();
    if (fd >= 0) ::close(fd);
    reply(id, files::transport::EncodeResponse(FileResponse{.Status = "error", .Error = err}));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int64_t size = st.st_size;
  const int64_t real = files::ChunkCount(size);
  // With 3 real chunks and total_delta 1, the answer announces 4 while only chunks 0 to 2 are
  // sent.
  const int64_t announced = real + b_.total_delta;
  FileResponse r{.Status = "ok", .Total = announced, .ChunkSize = files::ChunkSize};
  if (!b_.omit_metadata) {
    r.Metadata = *md;
    if (b_.bad_file_hash) r.Metadata->Hash = files::HashOf("something else");
  }
  // The answer precedes every chunk, and the marker is written only after it.
  reply(id, files::transport::EncodeResponse(r));
  if (!b_.sending_marker.empty()) (void)fsutil::WriteFileAtomic(b_.sending_marker, "", 0644);

  // Indices to send, in sending order. With 5 real chunks and FromChunk 2 this is 2, 3, 4;
  // dropping the last leaves 2, 3, and reversing gives 3, 2. Dropping comes first so that the
  // highest index is the one lost. A FromChunk at or past the end sends nothing.
  std::vector<int64_t> order;
  for (int64_t i = req.FromChunk; i < real; ++i) order.push_back(i);
  if (attempt <= b_.drop_last_chunk_gets && !order.empty()) order.pop_back();
  if (b_.reverse_order) std::reverse(order.begin(), order.end());
  const std::string subject = subjects_->FilesChunk(id);
  const std::string fileID = b_.chunk_file_id.empty() ? md->Path : b_.chunk_file_id;
  struct outgoing {
    std::string data, message;
  };
  // Chunks are read, hashed and encoded ahead on other threads; they go out
  // from this one, in the order chosen, each after its pause and hook.
  (void)pipeline::InOrder<outgoing>(
      static_cast<int64_t>(order.size()), {.workers = 2, .window = 4},
      [&](int64_t k, outgoing& o) -> Error {
        // k is the position in the sending order, i the chunk's index in the file; they differ on
        // a resumed or reversed get.
        const int64_t i = order[static_cast<size_t>(k)];
        const int64_t start = std::min(i * files::ChunkSize, size);
        // Full size except at the end: in a file of two and a half chunks, chunk 2 gets the
        // remaining half.
        o.data.resize(static_cast<size_t>(std::min(files::ChunkSize, size - start)));
        ZELTRA_ASSIGN_OR_RETURN(size_t n, fsutil::ReadFullAt(fd, std::span<char>(o.data), start, req.Path));
        // Trims the buffer if the file gave fewer bytes than asked, so the hash covers only what
        // was read.
        o.data.resize(n);
        const std::string hash = b_.bad_chunk_hash && i == 0 ? files::HashOf("not this chunk") : files::HashOf(o.data);
        files::EncodeChunkTo(files::ChunkView{.ID = id,
                                              .FileID = fileID,
                                              .Index = i,
                                              .Total = announced + b_.chunk_total_delta,
                                              .Data = std::string_view(o.data),
                                              .Hash = hash},
                             o.message);
        return {};
      },
      [&](int64_t k, outgoing& o) -> Error {
        const int64_t i = order[static_cast<size_t>(k)];
        // The transfer just breaks off: InOrder's result is dropped, and no message tells the
        // client.
        if (stopping_) return Error::New("stopping");
        if (b_.chunk_delay.count() > 0) std::this_thread::sleep_for(b_.chunk_delay);
        if (b_.before_chunk) b_.before_chunk(i);
        (void)conn_->Publish(subject, o.message);
        // The second copy's hash matches its own data, so checking a chunk against its hash does
        // not expose it; only the repeated index does.
        if (b_.duplicate_chunks) {
          const std::string other = "a different copy";
          (void)conn_->Publish(subject, files::EncodeChunk(FileChunk{.ID = id,
                                                                     .FileID = fileID,
                                                                     .Index = i,
                                                                     .Total = announced + b_.chunk_total_delta,
                                                                     .Data = other,
                                                                     .Hash = files::HashOf(other)}));
        }
        return {};
      });
}

// Prepares the file, the hasher and the chunk subscription, and only then answers. The client may
// send as soon as it has the answer, so the flush must come before the reply or early chunks could
// be lost.
void Service::startPut(const std::string& id, const FileRequest& req) {
  if (!req.Metadata) {
    reply(id, files::transport::EncodeResponse(FileResponse{.Status = "error", .Error = "put: metadata required"}));
    return;
  }
  auto put = std::make_shared<Put>();
  put->id = id;
  put->metadata = *req.Metadata;
  put->total = files::ChunkCount(put->metadata.Size) + b_.ready_total_delta;
  // A negative delta can push total below zero; clamping avoids a huge unsigned size.
  put->received.assign(static_cast<size_t>(std::max<int64_t>(put->total, 0)), 0);
  put->sizes.assign(put->received.size(), 0);
  put->incoming = dir_ + "/incoming/" + files::HashOf(id);
  // O_EXCL makes a second put with the same id fail while the first one's file is still there.
  put->fd = ::open(put->incoming.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (put->fd < 0) {
    const std::string err = fsutil::NewPathError("open", put->incoming, errno).Message();
    // Cleared so that the destructor does not unlink a file this put did not create, perhaps that
    // of another put with the same id.
    put->incoming.clear();
    reply(id, files::transport::EncodeResponse(FileResponse{.Status = "error", .Error = err}));
    return;
  }
  // A plain pointer is enough because ~Put joins the thread. A shared one would let the waiting
  // hasher keep its own put alive.
  put->hasher = std::thread([p = put.get()] { p->hashChunks(); });
  // Room for a whole burst of chunks while the handler checks them.
  natsconn::SubscribeOptions opts{.pending_msgs = 65536, .pending_bytes = int64_t{1} << 30};
  auto sub = conn_->Subscribe(
      subjects_->FilesChunk(id), [this, put](const natsconn::Message& m) { onPutChunk(put, m); }, opts);
  if (!sub.ok()) {
    // The put is not in puts_ yet, so once its last reference goes, the destructor ends the hasher
    // and removes the file.
    reply(id, files::transport::EncodeResponse(FileResponse{.Status = "error", .Error = sub.error().Message()}));
    return;
  }
  // A chunk may already be in the handler at this point, so onPutChunk must not rely on sub.
  put->sub = std::move(*sub);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Finished puts stay listed as well, with their subscriptions, until Stop.
    puts_.push_back(put);
  }
  (void)conn_->Flush(std::chrono::seconds(5));
  reply(id, files::transport::EncodeResponse(
                FileResponse{.Status = b_.ready_status, .Total = put->total, .ChunkSize = files::ChunkSize}));
}

// Stores one chunk, and on the last one finishes the whole put. put->mu is held throughout except
// while waiting for the hasher.
void Service::onPutChunk(const std::shared_ptr<Put>& put, const natsconn::Message& m) {
  auto c = files::DecodeChunk(m.data);
  if (!c.ok() || c->Validate()) return;
  std::unique_lock<std::mutex> lock(put->mu);
  // The total is compared before received is indexed, since that vector has one entry per expected
  // chunk. For a repeated index the first copy wins.
  if (put->done || c->Total != put->total || put->received[static_cast<size_t>(c->Index)]) return;
  // A chunk that could not be written stays unmarked, so another copy of it is still accepted.
  if (fsutil::WriteAllAt(put->fd, *c->Data, c->Index * files::ChunkSize, put->incoming)) return;
  put->received[static_cast<size_t>(c->Index)] = 1;
  put->sizes[static_cast<size_t>(c->Index)] = static_cast<int64_t>(c->Data->size());
  // Only the last chunk may be short. A short chunk 1 of 3 leaves a gap that the file reads as
  // zeros but the running hash never saw, so the hash has to be taken again.
  if (c->Index + 1 < put->total && static_cast<int64_t>(c->Data->size()) != files::ChunkSize) put->inOrder = false;
  put->cv.notify_all();
  if (++put->count < put->total) return;
  put->done = true;
  // The wait releases put->mu, which the hasher needs to finish. done is already set, so chunks
  // arriving meanwhile are dropped.
  put->cv.wait(lock, [&] { return put->hashed == put->total; });
  struct stat st {};
  const int64_t size = ::fstat(put->fd, &st) == 0 ? st.st_size : -1;
  std::string hash = put->sha.HexDigest();
  if (!put->inOrder) {
    // The chunks' lengths made the file, holes and all: its bytes in order
    // make the hash.
    digest::Sha256 sha;
    std::string block(static_cast<size_t>(files::ChunkSize), '\0');
    for (int64_t at = 0;;) {
      auto n = fsutil::ReadFullAt(put->fd, std::span<char>(block), at, put->incoming);
      // A read error also ends the loop, leaving the hash of only the part read, which then fails
      // the comparison below.
      if (!n.ok() || *n == 0) break;
      sha.Update(std::string_view(block.data(), *n));
      at += static_cast<int64_t>(*n);
    }
    hash = sha.HexDigest();
  }
  FileResponse r{.Status = "stored"};
  if (size != put->metadata.Size || hash != put->metadata.Hash) {
    r.Status = "error";
    r.Error = "put: hash mismatch";
  } else {
    std::lock_guard<std::mutex> store(store_mu_);
    FileMetadata md = put->metadata;
    auto old = load(md.Path);
    // A new path starts at 1; replacing version 4 gives 5. store_mu_ is held from here through the
    // writes, so two puts of one path cannot pick the same number.
    md.Version = old.ok() ? old->Version + 1 : 1;
    md.CreatedAt = timeutil::Time::Now().In(std::chrono::hours(2));
    json::Writer w;
    files::WriteMetadata(w, md);
    // A stand-in's files need not survive a crash: no fsync.
    Error err;
    // Both directories lie below dir_, so a rename is enough. It swaps the directory entry, and a
    // get that already opened the old file keeps reading it.
    if (::rename(put->incoming.c_str(), objectPath(md.Path).c_str()) != 0) {
      err = fsutil::NewLinkError("rename", put->incoming, objectPath(md.Path), errno);
    } else {
      // The file belongs to the store now, so the cleanup below must not unlink it.
      put->incoming.clear();
      err = fsutil::WriteFileAtomic(objectPath(md.Path) + ".json", w.Finish(), 0644, {.fsync = false});
    }
    if (err) {
      r.Status = "error";
      r.Error = err.Message();
    } else if (!b_.omit_metadata) {
      r.Metadata = md;
      // Changes the answer only; the .json written above keeps the hash that was verified.
      if (!b_.stored_hash.empty()) r.Metadata->Hash = b_.stored_hash;
    }
  }
  ::close(std::exchange(put->fd, -1));
  // Removes the bytes of a refused put or a failed rename, and leaves the name empty so the
  // destructor does not try again.
  if (!put->incoming.empty()) ::unlink(std::exchange(put->incoming, "").c_str());
  // Counted before the answer goes out, so whoever has the answer already sees this put in
  // CompletedPuts().
  ++completed_puts_;
  reply(put->id, files::transport::EncodeResponse(r));
}

}  // namespace zeltra::testfilesvc
