// SHA-256 digests and HMAC-SHA256 codes as the lower-case hex text the
// modules compare and record. OpenSSL stays out of this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zeltra::digest {

// Of data held in memory.
std::string Sha256Hex(std::string_view data);

// OpenSSL sets itself up on the first digest a process computes (reads its
// configuration, loads its providers, finds the implementation): a
// millisecond or more, against microseconds for a short text later. This
// does it now, once per process, so that it does not land in a span being
// timed that happens to hash first. Safe from any thread.
void PrepareSha256();

// HMAC-SHA256 (RFC 2104) of `data` keyed with `key`: the 32 bytes of the
// code. Any key length is taken, the empty key included, and so is empty
// data. Empty only when OpenSSL cannot compute it (out of memory).
std::string HmacSha256(std::string_view key, std::string_view data);

// The same as 64 hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Of data fed in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zeltra::digest
