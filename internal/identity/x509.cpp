/*
 * Decodes DER certificates and PKCS #8 keys with OpenSSL and renders what they hold as plain
 * strings and times. A parse function hands the decoded object to a shared_ptr with the matching
 * OpenSSL free function, so copies of a handle share one object and the last one releases it. The
 * accessors borrow from that object and copy results out, and they answer for an empty handle with
 * "", "<nil>", a default time, false or an error. OpenSSL keeps its errors in a per-thread queue,
 * which is cleared after failures so that a later OpenSSL call is not blamed for them.
 */
#include "internal/identity/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "pkg/strutil/strutil.h"

namespace zeltra::identity {

namespace {

// One deleter type for the three OpenSSL types held in unique_ptr below; overload resolution on
// the pointer type picks the right free function.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A null or unreadable time gives the default Time. timegm reads the fields as UTC, as
// ASN1_TIME_to_tm delivers them; mktime would shift them by the local zone.
timeutil::Time TimeOfASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return timeutil::Time();
  return timeutil::Time::FromUnix(timegm(&tm), 0).UTC();
}

}  // namespace

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  // d2i_X509 takes its length as a long, so a larger size must be refused before the cast.
  if (der.size() > LONG_MAX) return Error::New("x509: malformed certificate");
  const unsigned char* p = U(der);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (x == nullptr) return Error::New("x509: malformed certificate");
  Certificate c;
  // Ownership is taken before the trailing-data check so that the early return there frees the
  // certificate too.
  c.cert_ = std::shared_ptr<X509>(x, X509_free);
  // d2i_X509 moves p past the bytes it consumed. With a 500-byte certificate and one extra byte, p
  // stops at 500 while the end is at 501.
  if (p != U(der) + der.size()) return Error::New("x509: trailing data");
  return c;
}

std::string Certificate::DER() const {
  if (!cert_) return "";
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  int n = i2d_X509(cert_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Certificate::SubjectRFC2253() const {
  if (!cert_) return "";
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // RFC 2253 order and escaping, with UTF-8 text left as it is rather than
  // escaped byte by byte.
  const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0, flags) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the text is copied out before bio goes
  // out of scope.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::string Certificate::SerialHex() const {
  const ASN1_INTEGER* serial = cert_ ? X509_get0_serialNumber(cert_.get()) : nullptr;
  if (serial == nullptr) return "<nil>";
  std::unique_ptr<BIGNUM, Free> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) {
    ERR_clear_error();
    return "<nil>";
  }
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return "<nil>";
  std::string text = strutil::ToLower(hex);
  OPENSSL_free(hex);
  // The sign is taken off first, because the search for a non-zero digit would otherwise stop at
  // it. "-05" becomes "05", then "5", then "-5"; a serial that is all zeros keeps a single "0".
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return negative ? "-" + digits : digits;
}

timeutil::Time Certificate::NotBefore() const {
  return cert_ ? TimeOfASN1(X509_get0_notBefore(cert_.get())) : timeutil::Time();
}

timeutil::Time Certificate::NotAfter() const {
  return cert_ ? TimeOfASN1(X509_get0_notAfter(cert_.get())) : timeutil::Time();
}

std::string Certificate::KeyType() const {
  // A borrowed pointer that belongs to the certificate and must not be freed here. It is null when
  // the key cannot be decoded.
  EVP_PKEY* pub = cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
  if (pub == nullptr) {
    ERR_clear_error();
    return "<nil>";
  }
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_EC: {
      char group[80] = {0};
      size_t len = 0;
      std::string curve;
      if (EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &len) == 1) {
        int nid = OBJ_sn2nid(group);
        // OpenSSL's own curve name is mapped to the NIST one where there is one: prime256v1 gives
        // "P-256", while secp256k1 has none and keeps its name.
        const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid);
        curve = nist ? nist : group;
      }
      ERR_clear_error();
      return "ECDSA-" + curve;
    }
    case EVP_PKEY_RSA: return "RSA-" + std::to_string(EVP_PKEY_get_bits(pub));
    case EVP_PKEY_ED25519: return "ed25519.PublicKey";
    default: {
      const char* name = EVP_PKEY_get0_type_name(pub);
      return std::string(name ? name : "unknown") + ".PublicKey";
    }
  }
}

// Decodes in two stages, first the PKCS #8 envelope and then the key inside it. Trailing bytes are
// checked in between, so they are reported even when the key itself could not be used.
Result<PrivateKey> PrivateKey::ParsePKCS8(std::string_view der) {
  if (der.size() > LONG_MAX) return Error::New("x509: malformed PKCS #8 private key");
  const unsigned char* p = U(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return Error::New("x509: malformed PKCS #8 private key");
  }
  if (p != U(der) + der.size()) return Error::New("x509: trailing data");
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  ERR_clear_error();
  if (key == nullptr) return Error::New("x509: malformed PKCS #8 private key");
  PrivateKey k;
  k.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return k;
}

bool PrivateKey::CanSign() const {
  if (!key_) return false;
  int id = EVP_PKEY_get_base_id(key_.get());
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// A failed conversion leaves info null and n at 0, so both it and a failed encoding end in the
// same error.
Result<std::string> PrivateKey::MarshalPKCS8() const {
  if (!key_) return Error::New("x509: no private key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free> info(EVP_PKEY2PKCS8(key_.get()));
  unsigned char* der = nullptr;
  int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  ERR_clear_error();
  if (n <= 0) return Error::New("x509: cannot encode the key as PKCS #8");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // The buffer holds the private key in the clear, so it is wiped as it is released.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

}  // namespace zeltra::identity
