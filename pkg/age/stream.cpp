// The payload: STREAM over ChaCha20-Poly1305 in 64 KiB chunks. Each chunk's
// nonce is an 11-byte big-endian counter and a last-chunk flag, so chunks
// are independent of each other and a batch of them is sealed or opened on
// several threads at once; bytes still leave in order.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/age/age.h"
#include "pkg/age/crypto.h"
#include "pkg/age/format.h"

namespace zeltra::age {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSealedChunk = kChunk + crypto::kTagSize;
constexpr size_t kNonceSize = 16;
constexpr size_t kChunksPerWorker = 16;

using crypto::Bytes;

Error PayloadError(std::string detail) { return Error::WithCauses("payload: " + detail, {ErrPayload}); }

std::array<uint8_t, 12> ChunkNonce(uint64_t counter, bool last) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

int PickWorkers(int requested) {
  if (requested > 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 1u, 4u));
}

// Runs one job split over a fixed set of threads; the caller's thread takes
// the first share and waits for the others.
class WorkerPool {
 public:
  explicit WorkerPool(int participants) : participants_(participants) {
    for (int p = 1; p < participants; ++p) threads_.emplace_back([this, p] { Loop(p); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int participants() const { return participants_; }

  // fn(participant, begin, end) over [0, n) in contiguous shares.
  void Run(size_t n, const std::function<void(int, size_t, size_t)>& fn) {
    if (participants_ == 1 || n < 2) {
      fn(0, 0, n);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      job_ = &fn;
      n_ = n;
      pending_ = participants_ - 1;
      ++generation_;
    }
    cv_.notify_all();
    fn(0, 0, n / participants_);
    std::unique_lock<std::mutex> l(mu_);
    done_.wait(l, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void Loop(int p) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int, size_t, size_t)>* job;
      size_t n;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        n = n_;
      }
      (*job)(p, n * p / participants_, n * (p + 1) / participants_);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (--pending_ == 0) done_.notify_one();
      }
    }
  }

  int participants_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  const std::function<void(int, size_t, size_t)>* job_ = nullptr;
  size_t n_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// One cipher context per participant: a context is not shared between
// threads.
std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> MakeCiphers(std::span<const uint8_t, 32> key, int n) {
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<crypto::ChaCha20Poly1305>(key));
  return v;
}

Error DeriveKey(const FileKey& key, Bytes salt, std::string_view info, std::span<uint8_t, 32> out) {
  return crypto::Hkdf(key.span(), salt, crypto::AsBytes(info), out);
}

// A batch of chunks in flight: plaintext and its sealed form.
struct SealBatch {
  std::vector<uint8_t> plain, sealed;
  size_t used = 0;     // plaintext bytes
  uint64_t first = 0;  // counter of the first chunk
  bool last = false;   // holds the final chunk
};

// Seals batches of chunks and writes them out in order. With more than one
// worker, batches pass through a pipeline: the caller fills one, a sealing
// thread (with the worker pool) seals the one before, and a writing thread
// writes the one before that, so reading the input, sealing and writing
// overlap.
class EncryptWriter final : public byteio::WriteCloser, public byteio::ReaderFrom {
 public:
  EncryptWriter(byteio::Writer& dst, std::span<const uint8_t, 32> key, int workers)
      : dst_(dst), pool_(workers), ciphers_(MakeCiphers(key, workers)) {
    size_t batch = kChunksPerWorker * static_cast<size_t>(workers);
    size_t slots = workers > 1 ? 4 : 1;
    slots_.resize(slots);
    for (auto& b : slots_) {
      b.plain.resize(batch * kChunk);
      b.sealed.resize(batch * kSealedChunk);
    }
    cur_ = &slots_[0];
    if (workers > 1) {
      for (size_t i = 1; i < slots; ++i) free_.push_back(&slots_[i]);
      sealer_ = std::thread([this] { SealLoop(); });
      writer_ = std::thread([this] { WriteLoop(); });
    }
  }

  ~EncryptWriter() override {
    Stop();
    for (auto& b : slots_) mlkem::Wipe(b.plain.data(), b.plain.size());
  }

  Error Write(std::string_view data) override {
    if (closed_) return Error::New("age: write after close");
    if (Error e = Failed()) return e;
    while (!data.empty()) {
      // A full batch goes out only once more data shows that none of its
      // chunks is the last one.
      if (cur_->used == cur_->plain.size()) {
        if (Error e = Submit(false)) return e;
      }
      size_t n = std::min(cur_->plain.size() - cur_->used, data.size());
      std::memcpy(cur_->plain.data() + cur_->used, data.data(), n);
      cur_->used += n;
      data.remove_prefix(n);
    }
    return {};
  }

  Error Close() override {
    if (closed_) return Error::New("age: writer closed twice");
    closed_ = true;
    if (Error e = Failed()) return e;
    // The final batch marks its last chunk; with nothing written that is
    // one empty chunk, which an empty payload needs.
    if (Error e = Submit(true)) return e;
    if (writer_.joinable()) {
      writer_.join();
      Stop();
    }
    return Failed();
  }

 private:
  static size_t Chunks(const SealBatch& b) { return std::max<size_t>(1, (b.used + kChunk - 1) / kChunk); }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (sealer_.joinable()) sealer_.join();
    if (writer_.joinable()) writer_.join();
  }

  Error Failed() {
    std::lock_guard<std::mutex> l(mu_);
    return error_;
  }

  void Fail(const Error& e) {
    std::lock_guard<std::mutex> l(mu_);
    if (!error_) error_ = e;
    cv_.notify_all();
  }

  // Hands the current batch on and takes a free one.
  Error Submit(bool last) {
    if (!sealer_.joinable()) {
      Number(*cur_, last);
      Error e = Seal(*cur_);
      if (!e) e = WriteOut(*cur_);
      cur_->used = 0;
      if (e) Fail(e);
      return e;
    }
    Push(cur_, last);
    if (last) return {};
    ZELTRA_ASSIGN_OR_RETURN(cur_, TakeFree());
    return {};
  }

  void Number(SealBatch& b, bool last) {
    b.first = counter_;
    b.last = last;
    counter_ += Chunks(b);
  }

  void Push(SealBatch* b, bool last) {
    Number(*b, last);
    Put(to_seal_, b);
  }

  Result<SealBatch*> TakeFree() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !free_.empty() || error_; });
    if (error_) return error_;
    SealBatch* b = free_.front();
    free_.pop_front();
    b->used = 0;
    return b;
  }

 public:
  // Reads straight into the batches: with the pipeline running, the
  // caller's thread then does nothing but read.
  Result<uint64_t> ReadFrom(byteio::Reader& r) override {
    if (closed_) return Error::New("age: write after close");
    if (Error e = Failed()) return e;
    uint64_t total = 0;
    if (!sealer_.joinable()) {
      std::string buf(256 * 1024, '\0');
      for (;;) {
        ZELTRA_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
        if (n == 0) return total;
        ZELTRA_TRY(Write(std::string_view(buf.data(), n)));
        total += n;
      }
    }
    for (;;) {
      // A full batch is handed on only once the source shows more data, so
      // the next read goes into a spare batch.
      bool spare = cur_->used == cur_->plain.size();
      SealBatch* into = cur_;
      if (spare) {
        ZELTRA_ASSIGN_OR_RETURN(into, TakeFree());
      }
      auto n = r.Read(std::span<char>(reinterpret_cast<char*>(into->plain.data()) + into->used,
                                       into->plain.size() - into->used));
      if (!n.ok() || *n == 0) {
        if (spare) Put(free_, into);
        if (!n.ok()) return n.error();
        return total;
      }
      if (spare) {
        Push(cur_, false);
        cur_ = into;
      }
      cur_->used += *n;
      total += *n;
    }
  }

 private:
  // Takes the next batch from `q`; nothing once stopped or failed.
  SealBatch* Take(std::deque<SealBatch*>& q) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stop_ || error_ || !q.empty(); });
    if (stop_ || error_) return nullptr;
    SealBatch* b = q.front();
    q.pop_front();
    return b;
  }

  void Put(std::deque<SealBatch*>& q, SealBatch* b) {
    std::lock_guard<std::mutex> l(mu_);
    q.push_back(b);
    cv_.notify_all();
  }

  void SealLoop() {
    while (SealBatch* b = Take(to_seal_)) {
      if (Error e = Seal(*b)) return Fail(e);
      bool last = b->last;
      Put(to_write_, b);
      if (last) return;
    }
  }

  void WriteLoop() {
    while (SealBatch* b = Take(to_write_)) {
      if (Error e = WriteOut(*b)) return Fail(e);
      bool last = b->last;
      Put(free_, b);
      if (last) return;
    }
  }

  Error Seal(SealBatch& b) {
    size_t chunks = Chunks(b);
    std::vector<Error> errs(static_cast<size_t>(pool_.participants()));
    pool_.Run(chunks, [&](int p, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        size_t off = i * kChunk;
        size_t len = std::min(kChunk, b.used - off);
        auto nonce = ChunkNonce(b.first + i, b.last && i == chunks - 1);
        Error e = ciphers_[p]->Seal(nonce, {}, Bytes(b.plain.data() + off, len), b.sealed.data() + i * kSealedChunk);
        if (e && !errs[p]) errs[p] = e;
      }
    });
    for (auto& e : errs)
      if (e) return Error::WithCauses("age: encrypt chunk: " + e.Message(), {e});
    return {};
  }

  Error WriteOut(const SealBatch& b) {
    size_t chunks = Chunks(b);
    size_t out = (chunks - 1) * kSealedChunk + (b.used - (chunks - 1) * kChunk) + crypto::kTagSize;
    return dst_.Write(std::string_view(reinterpret_cast<const char*>(b.sealed.data()), out));
  }

  byteio::Writer& dst_;
  WorkerPool pool_;
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> ciphers_;
  std::vector<SealBatch> slots_;
  SealBatch* cur_;
  uint64_t counter_ = 0;
  bool closed_ = false;

  std::thread sealer_, writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SealBatch*> to_seal_, to_write_, free_;
  bool stop_ = false;
  Error error_;
};

// A batch of chunks read and opened: ciphertext, the plaintext of the
// chunks that verified, and how the batch ended.
struct OpenBatch {
  std::vector<uint8_t> sealed, plain;
  size_t pos = 0, avail = 0;
  bool done = false;  // the final chunk is in this batch
  Error pending;      // reported once the verified plaintext is read
};

// Reads and opens batches of chunks. With more than one worker a background
// thread reads and opens the next batch while the caller takes the current
// one. Plaintext of the chunks that verified is released before any error,
// which is kept for the read after it.
class DecryptReader final : public byteio::Reader {
 public:
  DecryptReader(std::unique_ptr<format::BufferedSource> in, std::span<const uint8_t, 32> key, int workers)
      : in_(std::move(in)), pool_(workers), ciphers_(MakeCiphers(key, workers)) {
    size_t batch = kChunksPerWorker * static_cast<size_t>(workers);
    for (auto& b : slots_) {
      b.sealed.resize(batch * kSealedChunk);
      b.plain.resize(batch * kChunk);
    }
    if (workers > 1) {
      free_ = {&slots_[0], &slots_[1]};
      opener_ = std::thread([this] { OpenLoop(); });
    }
  }

  ~DecryptReader() override {
    if (opener_.joinable()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      // Waits for a read of the source already under way.
      opener_.join();
    }
    for (auto& b : slots_) mlkem::Wipe(b.plain.data(), b.plain.size());
  }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (cur_ != nullptr && cur_->pos < cur_->avail) {
        size_t n = std::min(buf.size(), cur_->avail - cur_->pos);
        std::memcpy(buf.data(), cur_->plain.data() + cur_->pos, n);
        cur_->pos += n;
        return n;
      }
      if (cur_ != nullptr && (cur_->pending || cur_->done)) {
        if (cur_->pending) return cur_->pending;
        return size_t{0};
      }
      Next();
    }
  }

 private:
  // Replaces the drained current batch with the next one.
  void Next() {
    if (!opener_.joinable()) {
      cur_ = &slots_[0];
      Fill(*cur_);
      return;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (cur_ != nullptr) {
      free_.push_back(cur_);
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return !ready_.empty(); });
    cur_ = ready_.front();
    ready_.pop_front();
  }

  void OpenLoop() {
    for (;;) {
      OpenBatch* b;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        b = free_.front();
        free_.pop_front();
      }
      Fill(*b);
      std::lock_guard<std::mutex> l(mu_);
      ready_.push_back(b);
      cv_.notify_all();
      if (b->done || b->pending) return;
    }
  }

  void Fill(OpenBatch& b) {
    b.pos = b.avail = 0;
    b.pending = {};
    b.done = false;
    if (finished_) {
      b.done = true;
      return;
    }
    auto got = in_->ReadFull(std::span<char>(reinterpret_cast<char*>(b.sealed.data()), b.sealed.size()));
    if (!got.ok()) {
      b.pending = got.error();
      return;
    }
    size_t size = *got;
    bool eof = size < b.sealed.size();
    if (size == 0) {
      b.pending = counter_ == 0 ? PayloadError("no chunks") : PayloadError("truncated: the final chunk is missing");
      return;
    }
    size_t segments = (size + kSealedChunk - 1) / kSealedChunk;
    size_t full = size / kSealedChunk;  // segments of full length

    // Full-length chunks are tried as non-final first, side by side.
    std::vector<uint8_t> ok(full, 0);
    pool_.Run(full, [&](int p, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        auto nonce = ChunkNonce(counter_ + i, false);
        ok[i] = ciphers_[p]->Open(nonce, {}, Bytes(b.sealed.data() + i * kSealedChunk, kSealedChunk),
                                  b.plain.data() + i * kChunk);
      }
    });

    for (size_t i = 0; i < segments; ++i) {
      uint64_t index = counter_ + i;
      if (i < full && ok[i]) {
        b.avail += kChunk;
        continue;
      }
      // Not a non-final chunk: it must be the final one.
      size_t len = std::min(kSealedChunk, size - i * kSealedChunk);
      counter_ += i;
      finished_ = true;
      if (len < crypto::kTagSize) {
        b.pending = PayloadError("truncated chunk " + std::to_string(index));
        return;
      }
      auto nonce = ChunkNonce(index, true);
      if (!ciphers_[0]->Open(nonce, {}, Bytes(b.sealed.data() + i * kSealedChunk, len), b.plain.data() + b.avail)) {
        b.pending = PayloadError("chunk " + std::to_string(index) + " failed authentication");
        return;
      }
      if (len == crypto::kTagSize && index > 0) {
        b.pending = PayloadError("the final chunk is empty, which only an empty payload may have");
        return;
      }
      b.avail += len - crypto::kTagSize;
      b.done = true;
      if (i + 1 < segments || (!eof && HasMore())) b.pending = PayloadError("trailing data after the final chunk");
      return;
    }
    counter_ += segments;
    if (eof) {
      finished_ = true;
      b.pending = PayloadError("truncated: the final chunk is missing");
    }
  }

  bool HasMore() {
    char c;
    auto n = in_->ReadFull(std::span<char>(&c, 1));
    return !n.ok() || *n > 0;
  }

  std::unique_ptr<format::BufferedSource> in_;
  WorkerPool pool_;
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> ciphers_;
  OpenBatch slots_[2];
  OpenBatch* cur_ = nullptr;
  uint64_t counter_ = 0;
  bool finished_ = false;  // the source is read to the final chunk or an error

  std::thread opener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OpenBatch*> free_, ready_;
  bool stop_ = false;
};

}  // namespace

Result<std::unique_ptr<byteio::WriteCloser>> Encrypt(byteio::Writer& dst, const Recipients& recipients,
                                                     StreamOptions options) {
  if (recipients.empty()) return Error::New("no recipients");
  FileKey key;
  ZELTRA_TRY(crypto::Random(key.span()));
  std::vector<Stanza> stanzas;
  for (const auto& r : recipients) {
    if (!r) return Error::New("null recipient");
    ZELTRA_ASSIGN_OR_RETURN(auto wrapped, r->Wrap(key));
    for (auto& s : wrapped) stanzas.push_back(std::move(s));
  }
  std::string header = format::EncodeHeaderUpToMac(stanzas);
  mlkem::Secret<32> mac_key;
  ZELTRA_TRY(DeriveKey(key, {}, "header", mac_key.span()));
  std::array<uint8_t, 32> mac;
  ZELTRA_TRY(crypto::HmacSha256(mac_key.span(), crypto::AsBytes(header), mac));
  header += ' ';
  header += format::EncodeBase64(mac);
  header += '\n';

  std::array<uint8_t, kNonceSize> nonce;
  ZELTRA_TRY(crypto::Random(nonce));
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  mlkem::Secret<32> payload_key;
  ZELTRA_TRY(DeriveKey(key, nonce, "payload", payload_key.span()));
  ZELTRA_TRY(dst.Write(header));
  return std::unique_ptr<byteio::WriteCloser>(
      std::make_unique<EncryptWriter>(dst, payload_key.span(), PickWorkers(options.workers)));
}

Result<std::unique_ptr<byteio::Reader>> Decrypt(byteio::Reader& src, const Identities& identities,
                                                StreamOptions options) {
  auto in = std::make_unique<format::BufferedSource>(src);
  ZELTRA_ASSIGN_OR_RETURN(format::Header header, format::ReadHeader(*in));

  std::optional<FileKey> key;
  for (const auto& id : identities) {
    if (!id) continue;
    ZELTRA_ASSIGN_OR_RETURN(key, id->Unwrap(header.stanzas));
    if (key) break;
  }
  if (!key) return ErrNoIdentityMatch;

  mlkem::Secret<32> mac_key;
  ZELTRA_TRY(DeriveKey(*key, {}, "header", mac_key.span()));
  std::array<uint8_t, 32> mac;
  ZELTRA_TRY(crypto::HmacSha256(mac_key.span(), crypto::AsBytes(header.mac_input), mac));
  if (!crypto::Equal(mac, header.mac)) return Error::WithCauses("header: MAC mismatch", {ErrHeaderMac});

  std::array<uint8_t, kNonceSize> nonce;
  ZELTRA_ASSIGN_OR_RETURN(size_t got, in->ReadFull(std::span<char>(reinterpret_cast<char*>(nonce.data()), kNonceSize)));
  if (got < kNonceSize) return format::HeaderError("the payload nonce is missing or short");
  mlkem::Secret<32> payload_key;
  ZELTRA_TRY(DeriveKey(*key, nonce, "payload", payload_key.span()));
  return std::unique_ptr<byteio::Reader>(
      std::make_unique<DecryptReader>(std::move(in), payload_key.span(), PickWorkers(options.workers)));
}

const Error ErrNoIdentityMatch = Error::New("no identity matched any of the recipients");
const Error ErrMalformedHeader = Error::New("malformed header");
const Error ErrHeaderMac = Error::New("header MAC mismatch");
const Error ErrPayload = Error::New("damaged payload");

}  // namespace zeltra::age
