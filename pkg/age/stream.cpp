// The payload: STREAM over ChaCha20-Poly1305 in 64 KiB chunks. Each chunk's
// nonce is an 11-byte big-endian counter and a last-chunk flag, so chunks
// are independent of each other and a batch of them is sealed or opened on
// several threads at once; bytes still leave in order.
#include <algorithm>
#include <condition_variable>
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

class EncryptWriter final : public byteio::WriteCloser {
 public:
  EncryptWriter(byteio::Writer& dst, std::span<const uint8_t, 32> key, int workers)
      : dst_(dst), pool_(workers), ciphers_(MakeCiphers(key, workers)) {
    batch_ = kChunksPerWorker * static_cast<size_t>(workers);
    plain_.resize(batch_ * kChunk);
    sealed_.resize(batch_ * kSealedChunk);
  }

  ~EncryptWriter() override { mlkem::Wipe(plain_.data(), plain_.size()); }

  Error Write(std::string_view data) override {
    if (closed_) return Error::New("age: write after close");
    if (failed_) return failed_;
    while (!data.empty()) {
      // A full buffer is sealed only once more data shows that none of its
      // chunks is the last one.
      if (used_ == plain_.size()) {
        if (Error e = Flush(false)) return failed_ = e;
      }
      size_t n = std::min(plain_.size() - used_, data.size());
      std::memcpy(plain_.data() + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
    }
    return {};
  }

  Error Close() override {
    if (closed_) return Error::New("age: writer closed twice");
    closed_ = true;
    if (failed_) return failed_;
    // Flush marks the last chunk; with nothing written that is one empty
    // chunk, which an empty payload needs.
    return failed_ = Flush(true);
  }

 private:
  Error Flush(bool last) {
    size_t chunks = std::max<size_t>(1, (used_ + kChunk - 1) / kChunk);
    std::vector<Error> errs(static_cast<size_t>(pool_.participants()));
    pool_.Run(chunks, [&](int p, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        size_t off = i * kChunk;
        size_t len = std::min(kChunk, used_ - off);
        auto nonce = ChunkNonce(counter_ + i, last && i == chunks - 1);
        Error e = ciphers_[p]->Seal(nonce, {}, Bytes(plain_.data() + off, len), sealed_.data() + i * kSealedChunk);
        if (e && !errs[p]) errs[p] = e;
      }
    });
    for (auto& e : errs)
      if (e) return Error::WithCauses("age: encrypt chunk: " + e.Message(), {e});
    size_t out = (chunks - 1) * kSealedChunk + (used_ - (chunks - 1) * kChunk) + crypto::kTagSize;
    if (used_ == 0) out = crypto::kTagSize;
    counter_ += chunks;
    used_ = 0;
    return dst_.Write(std::string_view(reinterpret_cast<const char*>(sealed_.data()), out));
  }

  byteio::Writer& dst_;
  WorkerPool pool_;
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> ciphers_;
  size_t batch_ = 0;
  std::vector<uint8_t> plain_, sealed_;
  size_t used_ = 0;
  uint64_t counter_ = 0;
  bool closed_ = false;
  Error failed_;
};

class DecryptReader final : public byteio::Reader {
 public:
  DecryptReader(std::unique_ptr<format::BufferedSource> in, std::span<const uint8_t, 32> key, int workers)
      : in_(std::move(in)), pool_(workers), ciphers_(MakeCiphers(key, workers)) {
    batch_ = kChunksPerWorker * static_cast<size_t>(workers);
    sealed_.resize(batch_ * kSealedChunk);
    plain_.resize(batch_ * kChunk);
  }

  ~DecryptReader() override { mlkem::Wipe(plain_.data(), plain_.size()); }

  Result<size_t> Read(std::span<char> buf) override {
    while (pos_ == avail_) {
      if (pending_) return pending_;
      if (done_) return size_t{0};
      NextBatch();
    }
    size_t n = std::min(buf.size(), avail_ - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Opens the next batch of chunks. Plaintext of the chunks that verified
  // is released before any error, which is kept for the read after it.
  void NextBatch() {
    pos_ = avail_ = 0;
    auto got = in_->ReadFull(std::span<char>(reinterpret_cast<char*>(sealed_.data()), sealed_.size()));
    if (!got.ok()) {
      pending_ = got.error();
      return;
    }
    size_t size = *got;
    bool eof = size < sealed_.size();
    if (size == 0) {
      pending_ = counter_ == 0 ? PayloadError("no chunks") : PayloadError("truncated: the final chunk is missing");
      return;
    }
    size_t segments = (size + kSealedChunk - 1) / kSealedChunk;
    size_t full = size / kSealedChunk;  // segments of full length

    // Full-length chunks are tried as non-final first, side by side.
    std::vector<uint8_t> ok(full, 0);
    pool_.Run(full, [&](int p, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        auto nonce = ChunkNonce(counter_ + i, false);
        ok[i] = ciphers_[p]->Open(nonce, {}, Bytes(sealed_.data() + i * kSealedChunk, kSealedChunk),
                                  plain_.data() + i * kChunk);
      }
    });

    for (size_t i = 0; i < segments; ++i) {
      uint64_t index = counter_ + i;
      if (i < full && ok[i]) {
        avail_ += kChunk;
        continue;
      }
      // Not a non-final chunk: it must be the final one.
      size_t len = std::min(kSealedChunk, size - i * kSealedChunk);
      counter_ += i;
      if (len < crypto::kTagSize) {
        pending_ = PayloadError("truncated chunk " + std::to_string(index));
        return;
      }
      auto nonce = ChunkNonce(index, true);
      if (!ciphers_[0]->Open(nonce, {}, Bytes(sealed_.data() + i * kSealedChunk, len), plain_.data() + avail_)) {
        pending_ = PayloadError("chunk " + std::to_string(index) + " failed authentication");
        return;
      }
      if (len == crypto::kTagSize && index > 0) {
        pending_ = PayloadError("the final chunk is empty, which only an empty payload may have");
        return;
      }
      avail_ += len - crypto::kTagSize;
      done_ = true;
      if (i + 1 < segments || (!eof && HasMore())) pending_ = PayloadError("trailing data after the final chunk");
      return;
    }
    counter_ += segments;
    if (eof) pending_ = PayloadError("truncated: the final chunk is missing");
  }

  bool HasMore() {
    char c;
    auto n = in_->ReadFull(std::span<char>(&c, 1));
    return !n.ok() || *n > 0;
  }

  std::unique_ptr<format::BufferedSource> in_;
  WorkerPool pool_;
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> ciphers_;
  size_t batch_ = 0;
  std::vector<uint8_t> sealed_, plain_;
  size_t pos_ = 0, avail_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  Error pending_;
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
