/*
 * Reads PEM blocks with OpenSSL's parser over an in-memory buffer and writes them by hand from
 * base64, so that Decode can be called again on `rest` to walk a chain.
 */
#include "pkg/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

#include "pkg/base64/base64.h"

namespace zeltra::pem {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::optional<Block> Decode(std::string_view text, std::string_view* rest) {
  // Set first so that every early return leaves the whole text in `rest`.
  if (rest) *rest = text;
  // The buffer's length is an int.
  if (text.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A failed read leaves entries in the thread's error queue, where a later OpenSSL call's check
    // could find them.
    ERR_clear_error();
    return std::nullopt;
  }
  Block block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The memory buffer is read line by line, so what it still holds is the
  // text after the END line.
  if (rest) *rest = text.substr(text.size() - BIO_ctrl_pending(bio.get()));
  return block;
}

std::string Encode(std::string_view type, std::string_view bytes) {
  std::string b64 = base64::Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // append stops at the end of b64, so the last line may be shorter; empty input writes no line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace zeltra::pem
