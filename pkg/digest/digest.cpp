/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL. The one-shot functions write into a stack
 * buffer of EVP_MAX_MD_SIZE and use the length OpenSSL reports, while Sha256 keeps a context
 * between calls: the constructor starts it, Update feeds it and HexDigest ends it. Hex turns the
 * raw bytes into text for both kinds of code.
 */
#include "pkg/digest/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zeltra::digest {
namespace {

std::string Hex(const unsigned char* b, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xba becomes "ba".
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

void PrepareSha256() {
  // A function-local static is initialised once even when threads race, so later calls cost only a
  // check.
  static const bool ready = !Sha256Hex("").empty();
  (void)ready;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // A null key pointer would mean "reuse the last key" to OpenSSL, and a
  // null data pointer is not taken for no data.
  static const char kNone = 0;
  const char* k = key.empty() ? &kNone : key.data();
  const char* d = data.empty() ? &kNone : data.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(d), data.size(), md,
           &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  // If the HMAC fails, the code is empty and so is the hex text.
  std::string mac = HmacSha256(key, data);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), static_cast<unsigned>(mac.size()));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  return Hex(md, len);
}

}  // namespace zeltra::digest
