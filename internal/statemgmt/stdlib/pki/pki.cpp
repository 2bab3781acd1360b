/*
 * Keeps a private key and an X.509 certificate on disk in step with a declaration, or removes both
 * files. Check and Apply start at parsed, which reads the parameters and applies their rules, and
 * keep nothing between calls. checkState compares the files with the declaration and returns the
 * first difference as an Inspection, whose flags tell regenerate whether to make a new key or only
 * a new certificate. regenerate writes the key before the certificate and signs with that key or
 * the declared CA's. OpenSSL objects sit in owning handles that free them on early returns.
 */
#include "internal/statemgmt/stdlib/pki/pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <set>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pem/pem.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::pki {
namespace {

namespace kit = statemgmt::kit;

constexpr int64_t kMinRSABits = 2048;
// Generating a larger key can take hours; a declaration must not stall the run.
constexpr int64_t kMaxRSABits = 16384;

// Built on the first call and shared afterwards.
const kit::AllowList& Allowed() {
  static const kit::AllowList a({"key_path", "common_name", "subject_alt_names", "organization", "days", "renew_days",
                                 "key_type", "rsa_bits", "ecdsa_curve", "is_ca", "ca_cert", "ca_key"},
                                kit::AllowList::Message::Bare);
  return a;
}

// ---- OpenSSL handles ------------------------------------------------------

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// The queued OpenSSL errors as one text (the queue is emptied).
Error SslError(std::string_view what) {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text = "unknown error";
  return Error::New(std::string(what) + ": " + text);
}

// ---- parameters -----------------------------------------------------------

struct params {
  std::string CertPath, State, KeyPath, CommonName;
  std::vector<std::string> SANs;
  std::string Organization;
  int64_t Days = 365, RenewDays = 30;
  std::string KeyType = "rsa";
  int64_t RSABits = 2048;
  std::string ECDSACurve = "p256";
  bool IsCA = false;
  std::string CACertPath, CAKeyPath;
  std::set<std::string> seen;
};

// Accepts one string or a list of strings. Blank entries are refused with their zero-based index,
// and accepted text is kept as written, surrounding spaces included.
Result<std::vector<std::string>> parseSANs(const value::Value& v) {
  if (v.is_string()) {
    if (kit::TrimSpace(v.as_string()).empty()) return Error::New("empty SAN");
    return std::vector<std::string>{v.as_string()};
  }
  if (!v.is_list()) return Errorf("expected a string or a list of strings, got %s", textfmt::TypeName(v));
  std::vector<std::string> out;
  const auto& l = v.as_list();
  for (size_t i = 0; i < l.size(); ++i) {
    if (!l[i].is_string()) return Errorf("element %d: expected string, got %s", i, textfmt::TypeName(l[i]));
    if (kit::TrimSpace(l[i].as_string()).empty()) return Errorf("element %d: empty", i);
    out.push_back(l[i].as_string());
  }
  return out;
}

// Reads types and shapes only; rules that depend on the state or on several parameters together
// are left to validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.CertPath = d->name;
  p.State = d->state;
  for (const auto& [k, _] : d->params) p.seen.insert(k);
  ZELTRA_TRY(kit::ReadString(d->params, "key_path", &p.KeyPath));
  ZELTRA_TRY(kit::ReadString(d->params, "common_name", &p.CommonName));
  ZELTRA_TRY(kit::ReadString(d->params, "organization", &p.Organization));
  ZELTRA_TRY(kit::ReadString(d->params, "ca_cert", &p.CACertPath));
  ZELTRA_TRY(kit::ReadString(d->params, "ca_key", &p.CAKeyPath));
  // Read into temporaries so that an empty value leaves the default in place. Lower-casing makes
  // "RSA" and "P256" match the names that validate and generateKey compare with.
  std::string kt, curve;
  ZELTRA_TRY(kit::ReadString(d->params, "key_type", &kt));
  if (!kt.empty()) p.KeyType = kit::ToLower(kt);
  ZELTRA_TRY(kit::ReadString(d->params, "ecdsa_curve", &curve));
  if (!curve.empty()) p.ECDSACurve = kit::ToLower(curve);
  if (auto it = d->params.find("subject_alt_names"); it != d->params.end()) {
    auto s = parseSANs(it->second);
    if (!s.ok()) return Errorf("subject_alt_names: %w", s.error());
    p.SANs = std::move(*s);
  }
  ZELTRA_TRY(kit::ReadInt(d->params, "days", kit::IntForm::TrimmedText, &p.Days));
  ZELTRA_TRY(kit::ReadInt(d->params, "renew_days", kit::IntForm::TrimmedText, &p.RenewDays));
  ZELTRA_TRY(kit::ReadInt(d->params, "rsa_bits", kit::IntForm::TrimmedText, &p.RSABits));
  ZELTRA_TRY(kit::ReadBool(d->params, "is_ca", &p.IsCA));
  return p;
}

// The order matters: the path rules hold for both states, then "absent" returns early, so the
// certificate rules further down apply to "present" alone.
Error validate(const params& p) {
  if (kit::TrimSpace(p.CertPath).empty()) return Error::New("certificate path (the declaration name) is required");
  // Needed for "absent" as well, since both files are removed.
  if (kit::TrimSpace(p.KeyPath).empty()) return Error::New("key_path is required");
  // Compared as text. With one path for both, the certificate written last would replace the key.
  if (p.KeyPath == p.CertPath) {
    return Error::New("key_path must differ from the certificate path (combined cert+key PEM is not supported in v1.0)");
  }
  if (p.State == "absent") {
    std::string bad;
    // The set is sorted, so the message is stable: days and common_name give "[common_name days]".
    for (const auto& k : p.seen) {
      if (k == "key_path" || k == "severity") continue;
      if (!bad.empty()) bad += " ";
      bad += k;
    }
    if (!bad.empty()) return Errorf("state=absent cannot carry certificate params: [%s]", bad);
    return {};
  }
  if (p.State != "present") return Errorf("invalid state %q", p.State);
  if (p.CommonName.empty() && p.SANs.empty()) return Error::New("state=present requires common_name or subject_alt_names");
  if (p.KeyType == "rsa") {
    if (p.RSABits < kMinRSABits) return Errorf("rsa_bits: must be >= %d, got %d", kMinRSABits, p.RSABits);
    if (p.RSABits > kMaxRSABits) return Errorf("rsa_bits: must be <= %d, got %d", kMaxRSABits, p.RSABits);
  } else if (p.KeyType == "ecdsa") {
    if (p.ECDSACurve != "p256" && p.ECDSACurve != "p384" && p.ECDSACurve != "p521") {
      return Errorf("ecdsa_curve: must be %s, %s or %s, got %q", "p256", "p384", "p521", p.ECDSACurve);
    }
  } else if (p.KeyType != "ed25519") {
    return Errorf("key_type: must be %s, %s or %s, got %q", "rsa", "ecdsa", "ed25519", p.KeyType);
  }
  if (p.Days < 1) return Errorf("days: must be >= 1, got %d", p.Days);
  if (p.RenewDays < 0) return Errorf("renew_days: must be >= 0, got %d", p.RenewDays);
  // True when exactly one of the two is set: the CA certificate supplies the issuer name and its
  // key the signature, so neither is enough alone.
  if (p.CACertPath.empty() != p.CAKeyPath.empty()) {
    return Error::New("ca_cert and ca_key must be set together (or both omitted for a self-signed certificate)");
  }
  return {};
}

// The common entry for Validate, Check and Apply, so the three accept and refuse the same
// declarations.
Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

// ---- keys and certificates -------------------------------------------------

Result<Key> generateKey(const params& p) {
  EVP_PKEY* k = nullptr;
  if (p.KeyType == "rsa") {
    // The size travels through C varargs, where OpenSSL reads a size_t; without the cast an
    // argument of another width could be misread.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(p.RSABits));
  } else if (p.KeyType == "ecdsa") {
    // Maps the declared spelling to the group name OpenSSL is given, such as p384 to "P-384".
    const char* group = p.ECDSACurve == "p256" ? "P-256" : p.ECDSACurve == "p384" ? "P-384"
                        : p.ECDSACurve == "p521" ? "P-521" : nullptr;
    if (!group) return Errorf("unknown ecdsa curve %q", p.ECDSACurve);
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
  } else if (p.KeyType == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    return Errorf("unknown key type %q", p.KeyType);
  }
  if (!k) return SslError("key generation");
  return Key(k);
}

// Copies the bytes out, because the buffer belongs to the BIO and goes away with it.
Result<std::string> BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  if (n < 0) return Error::New("read memory buffer");
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> marshalKeyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // PKCS #8, unencrypted: the "PRIVATE KEY" block whatever the algorithm.
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("marshal private key: %w", SslError("PEM_write_bio_PrivateKey"));
  }
  return BioText(b.get());
}

// A file read; a missing file stays recognisable through IsMissing.
struct Loaded {
  Error err;
  bool missing = false;
};

// Keys made by generateKey pass, and other types are refused: an X25519 key, for one, can be
// parsed but cannot sign a certificate.
bool CanSign(EVP_PKEY* k) {
  int id = EVP_PKEY_get_base_id(k);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// PEM blocks of a text in order (stops at the first unreadable one).
std::vector<pem::Block> PemBlocks(std::string_view text, size_t max = SIZE_MAX) {
  std::vector<pem::Block> out;
  while (out.size() < max) {
    auto block = pem::Decode(text, &text);
    if (!block) break;
    out.push_back(std::move(*block));
  }
  return out;
}

// Tries PKCS #8 first, whatever the block's label says, then the older EC and RSA forms chosen by
// label. `missing` is set only when the file cannot be read, so the caller can tell an absent key
// from a bad one.
Result<Key> loadPrivateKey(const std::string& path, bool* missing = nullptr) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) {
    if (missing) *missing = fsutil::IsNotExist(text.error());
    return text.error();
  }
  // Only the first block is considered; whatever follows it in the file is ignored.
  auto blocks = PemBlocks(*text, 1);
  if (blocks.empty()) return Errorf("%s: no PEM block found", path);
  const pem::Block& blk = blocks[0];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blk.bytes.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(blk.bytes.size())));
  if (info) {
    Key k(EVP_PKCS82PKEY(info.get()));
    if (k) {
      if (!CanSign(k.get())) return Errorf("%s: unsupported private key type %s", path, std::string(EVP_PKEY_get0_type_name(k.get())));
      return k;
    }
  }
  // Drops the errors of the PKCS #8 attempt, so a failure below reports its own cause only.
  ERR_clear_error();
  int type = blk.type == "EC PRIVATE KEY" ? EVP_PKEY_EC : blk.type == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : 0;
  if (type == 0) return Errorf("%s: unrecognised private key format", path);
  // Parsing moves the pointer forward when it succeeds, so it is set back to the start for the
  // second attempt.
  p = reinterpret_cast<const unsigned char*>(blk.bytes.data());
  Key k(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(blk.bytes.size())));
  if (!k) return SslError(type == EVP_PKEY_EC ? "parse EC private key" : "parse RSA private key");
  return k;
}

// Takes the first CERTIFICATE block and skips blocks of other types before it. In a file holding a
// chain that is the first certificate, and if it does not parse the later ones are not tried.
Result<Cert> loadCertificate(const std::string& path, bool* missing = nullptr) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) {
    if (missing) *missing = fsutil::IsNotExist(text.error());
    return text.error();
  }
  for (const auto& blk : PemBlocks(*text)) {
    if (blk.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(blk.bytes.data());
    Cert c(d2i_X509(nullptr, &p, static_cast<long>(blk.bytes.size())));
    if (!c) return SslError("parse certificate");
    return c;
  }
  return Errorf("%s: no CERTIFICATE PEM block found", path);
}

// The canonical text of an address, or nothing when `s` is no address.
std::optional<std::string> CanonicalIP(const std::string& s, std::string* raw = nullptr) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (raw) raw->assign(reinterpret_cast<char*>(buf), 4);
    return std::string(inet_ntop(AF_INET, buf, text, sizeof text));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (raw) raw->assign(reinterpret_cast<char*>(buf), 16);
    return std::string(inet_ntop(AF_INET6, buf, text, sizeof text));
  }
  return std::nullopt;
}

// Whatever does not parse as an address counts as a DNS name; buildAndSign decides by the same
// function, so both sides agree on the kind.
void splitSANs(const std::vector<std::string>& names, std::vector<std::string>* dns, std::vector<std::string>* ips) {
  for (const auto& n : names) {
    if (auto ip = CanonicalIP(n)) {
      ips->push_back(*ip);
    } else {
      dns->push_back(n);
    }
  }
}

// Addresses are printed with inet_ntop, as CanonicalIP does, so the texts can be compared
// directly. Names of other kinds are passed over and so play no part in the comparison.
void certSANs(X509* c, std::vector<std::string>* dns, std::vector<std::string>* ips) {
  std::unique_ptr<GENERAL_NAMES, Free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      dns->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      int len = ASN1_STRING_length(gn->d.iPAddress);
      const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN];
      if (len == 4) ips->push_back(inet_ntop(AF_INET, b, text, sizeof text));
      if (len == 16) ips->push_back(inet_ntop(AF_INET6, b, text, sizeof text));
    }
  }
}

// Order does not matter but repeats do: {b, a} equals a certificate with a and b, while {a, a}
// does not equal one with a single a. DNS names are compared with case.
bool sanSetEqual(X509* c, const std::vector<std::string>& declared) {
  std::vector<std::string> wd, wi, hd, hi;
  splitSANs(declared, &wd, &wi);
  certSANs(c, &hd, &hi);
  for (auto* v : {&wd, &wi, &hd, &hi}) std::sort(v->begin(), v->end());
  return wd == hd && wi == hi;
}

std::string CommonNameOf(X509* c) {
  X509_NAME* n = X509_get_subject_name(c);
  // -1 starts the search before the first entry, so the first CN is found if there are several.
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// A certificate without the basic constraints extension counts as no CA.
bool IsCA(X509* c) {
  std::unique_ptr<BASIC_CONSTRAINTS, Free> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_basic_constraints, nullptr, nullptr)));
  return bc && bc->ca;
}

// The encoded bytes of a name, so that two names can be compared exactly, attribute order and
// string types included.
std::string NameDER(X509_NAME* n) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(n, &der);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Needs both the signature and the issuer name to fit. A CA re-issued with the same key under a
// new subject still verifies the signature, but the name no longer leads to it. Dates and the CA
// flag are not examined here.
bool SignedBy(X509* c, X509_NAME* issuer_subject, EVP_PKEY* pub) {
  bool ok = X509_verify(c, pub) == 1 && NameDER(X509_get_issuer_name(c)) == NameDER(issuer_subject);
  // A signature that does not verify is an ordinary answer here, so the errors it queued are
  // dropped.
  ERR_clear_error();
  return ok;
}

// What checkState found. The defaults mean "nothing to do"; otherwise `reason` becomes the diff of
// Check and of Apply.
struct Inspection {
  bool matches = true;
  bool regenKey = false;
  bool regenCert = false;
  std::string reason;
};

// The certificate is renewed for each drift, since a new key makes the old certificate useless;
// `key` says whether the key is replaced too.
Inspection Drift(bool key, std::string reason) { return {false, key, true, std::move(reason)}; }

// Stops at the first difference, so one reason is reported even when several hold. The key comes
// first because only a missing or unreadable one leads to a new key; after that the key is kept.
// Days is not compared, so changing it alone does not cause a renewal.
Result<Inspection> checkState(const params& p, time_t now) {
  bool missing = false;
  auto key = loadPrivateKey(p.KeyPath, &missing);
  if (!key.ok()) {
    if (missing) return Drift(true, "private key missing → generate key + certificate");
    return Drift(true, Sprintf("private key invalid (%s) → regenerate key + certificate", key.error().Message()));
  }
  missing = false;
  auto cert = loadCertificate(p.CertPath, &missing);
  if (!cert.ok()) {
    if (missing) return Drift(false, "certificate missing → generate certificate");
    return Drift(false, Sprintf("certificate invalid (%s) → regenerate certificate", cert.error().Message()));
  }
  X509* c = cert->get();
  // Tested against 1 because the call returns 0 for different keys and a negative number when the
  // types differ or cannot be compared.
  if (EVP_PKEY_eq(key->get(), X509_get0_pubkey(c)) != 1) {
    ERR_clear_error();
    return Drift(false, "certificate does not match the private key → regenerate certificate");
  }
  std::string cn = CommonNameOf(c);
  // The CN is compared only when declared; with SANs alone, an existing CN is left as it is.
  if (!p.CommonName.empty() && cn != p.CommonName) {
    return Drift(false, Sprintf("certificate CN %q → %q → regenerate certificate", cn, p.CommonName));
  }
  if (!sanSetEqual(c, p.SANs)) return Drift(false, "certificate subject-alt-names differ from the declaration → regenerate certificate");
  if (IsCA(c) != p.IsCA) {
    return Drift(false, Sprintf("certificate IsCA=%v, want %v → regenerate certificate", IsCA(c), p.IsCA));
  }
  if (X509_cmp_time(X509_get0_notBefore(c), &now) > 0 || X509_cmp_time(X509_get0_notAfter(c), &now) < 0) {
    return Drift(false, "certificate is not currently valid (NotBefore/NotAfter) → regenerate certificate");
  }
  if (p.RenewDays > 0) {
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_set(nullptr, now), &ASN1_TIME_free);
    int days = 0, secs = 0;
    if (t && ASN1_TIME_diff(&days, &secs, t.get(), X509_get0_notAfter(c)) == 1) {
      // Whole days and leftover seconds are joined so that part of a day counts. With 29 days and
      // 23 hours left this is 2588400, below 30 * 86400 = 2592000, so the certificate is renewed
      // and the message shows 29d.
      int64_t left = static_cast<int64_t>(days) * 86400 + secs;
      if (left < p.RenewDays * 86400) {
        return Drift(false, Sprintf("certificate expires in %dd (< renew_days=%d) → regenerate certificate",
                                    left / 3600 / 24, p.RenewDays));
      }
    }
  }
  if (!p.CACertPath.empty()) {
    auto ca = loadCertificate(p.CACertPath);
    // An unreadable CA certificate is an error and not drift, since a new certificate could not be
    // issued without it.
    if (!ca.ok()) return Errorf("read ca_cert %s: %w", p.CACertPath, ca.error());
    if (!SignedBy(c, X509_get_subject_name(ca->get()), X509_get0_pubkey(ca->get()))) {
      return Drift(false, "certificate is not signed by the declared ca_cert → regenerate certificate");
    }
  } else if (!SignedBy(c, X509_get_subject_name(c), X509_get0_pubkey(c))) {
    return Drift(false, "certificate is not self-signed (a CA was used) → regenerate certificate");
  }
  return Inspection{};
}

// A serial drawn uniformly from [1, 2^128).
Result<std::unique_ptr<BIGNUM, Free>> RandomSerial() {
  unsigned char buf[16];
  // Zero is thrown away and drawn again, which keeps the other values equally likely; the limit
  // ends the loop if the source keeps returning zero.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (RAND_bytes(buf, sizeof buf) != 1) return SslError("random");
    std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(buf, sizeof buf, nullptr));
    if (!bn) return SslError("bignum");
    if (!BN_is_zero(bn.get())) return bn;
  }
  return Error::New("random source returned zero repeatedly");
}

// The value is encoded into the certificate, so the caller still owns it and frees it. The default
// flag refuses a second extension of the same kind.
Error AddExt(X509* x, int nid, void* value, int crit) {
  if (X509_add1_ext_i2d(x, nid, value, crit, X509V3_ADD_DEFAULT) != 1) return SslError("add extension");
  return {};
}

// The certificate for `key`, signed by `signer` (itself when self-signed).
Result<std::string> buildAndSign(const params& p, time_t now, EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
  Cert x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return SslError("new certificate");
  auto serial = RandomSerial();
  if (!serial.ok()) return Errorf("serial number: %w", serial.error());
  if (!BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(x.get()))) return Errorf("serial number: %w", SslError("set"));
  // Starting a minute back keeps the certificate valid for a peer whose clock is up to a minute
  // slow. The end is counted from now: 365 days is 31536000 seconds later.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 60) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), now + static_cast<time_t>(p.Days) * 86400)) {
    return SslError("validity");
  }
  // Points into the certificate, so the entries added below change it directly and there is
  // nothing to free.
  X509_NAME* subject = X509_get_subject_name(x.get());
  auto add = [&](int nid, const std::string& v) {
    return X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!p.Organization.empty() && !add(NID_organizationName, p.Organization)) return SslError("subject O");
  if (!p.CommonName.empty() && !add(NID_commonName, p.CommonName)) return SslError("subject CN");
  // Has to follow the subject entries: a self-signed certificate copies its finished subject as
  // issuer.
  if (X509_set_issuer_name(x.get(), ca ? X509_get_subject_name(ca) : subject) != 1) return SslError("issuer");
  if (X509_set_pubkey(x.get(), key) != 1) return SslError("public key");

  if (!p.SANs.empty()) {
    std::unique_ptr<GENERAL_NAMES, Free> names(GENERAL_NAMES_new());
    for (const auto& n : p.SANs) {
      GENERAL_NAME* gn = GENERAL_NAME_new();
      ASN1_STRING* s;
      std::string raw;
      int type;
      if (CanonicalIP(n, &raw)) {
        s = ASN1_OCTET_STRING_new();
        type = GEN_IPADD;
      } else {
        s = ASN1_IA5STRING_new();
        raw = n;
        type = GEN_DNS;
      }
      ASN1_STRING_set(s, raw.data(), static_cast<int>(raw.size()));
      // Ownership moves twice: the string into the name here, then the name into the list, which
      // frees both.
      GENERAL_NAME_set0_value(gn, type, s);
      sk_GENERAL_NAME_push(names.get(), gn);
    }
    // Critical when the subject is empty, as the profile requires.
    ZELTRA_TRY(AddExt(x.get(), NID_subject_alt_name, names.get(), X509_NAME_entry_count(subject) == 0));
  }
  // Written for leaves too, so the extension is always there and says outright whether this is a
  // CA.
  std::unique_ptr<BASIC_CONSTRAINTS, Free> bc(BASIC_CONSTRAINTS_new());
  bc->ca = p.IsCA ? 0xFF : 0;
  ZELTRA_TRY(AddExt(x.get(), NID_basic_constraints, bc.get(), 1));
  std::unique_ptr<ASN1_BIT_STRING, Free> ku(ASN1_BIT_STRING_new());
  // Bit numbers of the X.509 key usage field: 0 is digital signature, 2 key encipherment, 5
  // certificate signing and 6 CRL signing. A CA gets 0, 5 and 6, a leaf 0 and 2.
  std::vector<int> bits = p.IsCA ? std::vector<int>{0, 5, 6} : std::vector<int>{0, 2};
  for (int b : bits) ASN1_BIT_STRING_set_bit(ku.get(), b, 1);
  ZELTRA_TRY(AddExt(x.get(), NID_key_usage, ku.get(), 1));
  // A leaf is limited to TLS server and client use; a CA gets no such limit.
  if (!p.IsCA) {
    std::unique_ptr<EXTENDED_KEY_USAGE, Free> eku(sk_ASN1_OBJECT_new_null());
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth));
    Error e = AddExt(x.get(), NID_ext_key_usage, eku.get(), 0);
    // Done before the error is looked at, so the handle frees an empty stack on both paths.
    sk_ASN1_OBJECT_zero(eku.get());  // the objects are static
    if (e) return e;
  }

  // The digest follows the signing key, not the certificate's own: an RSA leaf issued by a P-384
  // CA is signed with SHA-384.
  EVP_PKEY* signer = ca_key ? ca_key : key;
  const EVP_MD* md = nullptr;
  switch (EVP_PKEY_get_base_id(signer)) {
    case EVP_PKEY_RSA: md = EVP_sha256(); break;
    case EVP_PKEY_EC: {
      int bitsz = EVP_PKEY_get_bits(signer);
      // Matches the digest to the curve size: 256 bits give SHA-256, 384 give SHA-384 and 521 give
      // SHA-512.
      md = bitsz > 384 ? EVP_sha512() : bitsz > 256 ? EVP_sha384() : EVP_sha256();
      break;
    }
    default: md = nullptr;  // Ed25519 signs the message itself
  }
  if (X509_sign(x.get(), signer, md) <= 0) return Errorf("create certificate: %w", SslError("sign"));
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x.get()) != 1) return SslError("encode certificate");
  return BioText(b.get());
}

// Atomic replacement through "<target>.<random>.zeltrane.tmp". A rewritten
// certificate keeps its permission bits; a rewritten key keeps the owner's
// and the group's read bit only, so a key regenerated into a loose file
// does not stay readable or writable by others.
Error writeFileAtomic(const std::string& path, const std::string& data, mode_t mode, bool private_key) {
  struct stat st {};
  // For a key, an existing 0644 becomes 0644 & 0740 = 0640, and 0600 stays 0600. `mode` as passed
  // in is used only when stat fails, as for a new file.
  if (::stat(path.c_str(), &st) == 0) mode = private_key ? (st.st_mode & 0740) : (st.st_mode & 0777);
  fsutil::AtomicOptions o;
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string base = path.substr(path.rfind('/') + 1);
  o.temp_name = base + ".*" + std::string(kit::kTempSuffix);
  o.fsync = true;
  Error err = fsutil::WriteFileAtomic(path, data, mode, o);
  if (!err) return {};
  // Tells apart the steps that have their own message; the rest is reported as a failed write of
  // the temporary file.
  if (const auto* f = err.As<fsutil::AtomicWriteError>()) {
    if (f->step == fsutil::AtomicStep::Chmod) return Errorf("chmod tmp: %w", err);
    if (f->step == fsutil::AtomicStep::Rename) return Errorf("rename %s → %s: %w", f->temp_path, path, err);
  }
  return Errorf("write tmp: %w", err);
}

// A failure after the key is written leaves a new key beside the old certificate. The next
// checkState sees that they do not match and asks for the certificate only, so a later run can
// finish the work.
Error regenerate(const params& p, bool regenKey, bool regenCert) {
  if (regenKey) {
    auto k = generateKey(p);
    if (!k.ok()) return Errorf("generate private key: %w", k.error());
    ZELTRA_ASSIGN_OR_RETURN(std::string pem, marshalKeyPEM(k->get()));
    if (Error e = writeFileAtomic(p.KeyPath, pem, 0600, true)) return Errorf("write key %s: %w", p.KeyPath, e);
  }
  if (!regenCert) return {};
  // Read back from disk even if just generated, so the certificate is built for the key that is
  // really in the file, on the same path as a kept key.
  auto key = loadPrivateKey(p.KeyPath);
  if (!key.ok()) return Errorf("load private key %s: %w", p.KeyPath, key.error());
  // Taken after key generation, which can be slow, so the validity starts from the time of
  // signing.
  time_t now = ::time(nullptr);
  Cert ca;
  Key ca_key;
  if (!p.CACertPath.empty()) {
    auto c = loadCertificate(p.CACertPath);
    if (!c.ok()) return Errorf("load ca_cert %s: %w", p.CACertPath, c.error());
    ca = std::move(*c);
    auto k = loadPrivateKey(p.CAKeyPath);
    if (!k.ok()) return Errorf("load ca_key %s: %w", p.CAKeyPath, k.error());
    ca_key = std::move(*k);
  }
  // With no CA declared both pointers are null, which buildAndSign takes as self-signed.
  ZELTRA_ASSIGN_OR_RETURN(std::string pem, buildAndSign(p, now, key->get(), ca.get(), ca_key.get()));
  return writeFileAtomic(p.CertPath, pem, 0644, false);
}

// lstat does not follow links, so a dangling link still counts as present. That fits Apply, whose
// unlink removes the link itself.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Other failures, such as a directory that may not be searched, are reported and not taken for
  // absence.
  if (errno == ENOENT) return false;
  return Errorf("stat %s: %w", path, Error::New(fsutil::ErrnoText(errno)));
}

// Holds no data: each call parses the declaration and looks at the files afresh.
class Module final : public kit::BuiltinModule {
 public:
  std::string Name() const override { return "x509"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Read-only. A refused declaration or a failed look at the files gives an error without a
  // result; drift gives a result with one reason.
  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    if (p->State == "absent") {
      for (const auto& path : {p->CertPath, p->KeyPath}) {
        auto e = Exists(path);
        if (!e.ok()) return {std::nullopt, e.error()};
        if (*e) return {kit::CheckFromReasons({"certificate and/or key present; want absent"}), {}};
      }
      return {kit::CheckFromReasons({}), {}};
    }
    auto in = checkState(*p, ::time(nullptr));
    if (!in.ok()) return {std::nullopt, in.error()};
    if (in->matches) return {kit::CheckFromReasons({}), {}};
    return {kit::CheckFromReasons({in->reason}), {}};
  }

  // Runs the inspection again and does not rely on an earlier Check, so it acts on the files as
  // they are now.
  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    if (p->State == "absent") {
      bool removed = false;
      for (const auto& path : {p->CertPath, p->KeyPath}) {
        // A file that is already gone is fine, so "absent" can be repeated. If the second removal
        // fails, the first file stays deleted and the step is reported as failed.
        if (::unlink(path.c_str()) == 0) {
          removed = true;
        } else if (errno != ENOENT) {
          return {kit::FailedStep(sw), Errorf("remove %s: %w", path, Error::New(fsutil::ErrnoText(errno)))};
        }
      }
      if (!removed) return {kit::Converged(sw), {}};
      return {kit::Applied(sw, "removed certificate and key"), {}};
    }
    auto in = checkState(*p, ::time(nullptr));
    if (!in.ok()) return {std::nullopt, in.error()};
    if (in->matches) return {kit::Converged(sw), {}};
    // From here on files may have changed, so a failure comes with a failed result, unlike the
    // errors above.
    if (Error e = regenerate(*p, in->regenKey, in->regenCert)) return {kit::FailedStep(sw), e};
    return {kit::Applied(sw, in->reason), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "Certificates";
    doc.summary =
        "Manages a TLS certificate and its private key on disk; the declaration name is the certificate path. "
        "Material is generated in-process without external tools; matching material reports no change, stale or "
        "expiring material is regenerated.";
    doc.states = {
        {"present", "A key and a matching certificate exist, currently valid with at least renew_days left, "
                    "self-signed or signed by the declared ca_cert; stale or expiring material is regenerated."},
        {"absent", "Both files are removed."},
    };
    // The defaults and the RSA limits are repeated here as text and have to be changed together
    // with `params`, kMinRSABits and kMaxRSABits.
    doc.params = {
        {"key_path", "string", true, "", "Private-key path, different from the certificate path."},
        {"common_name", "string", false, "", "Subject CN; present needs it or subject_alt_names."},
        {"subject_alt_names", "list", false, "", "A string or a list of strings; IP or DNS detected."},
        {"organization", "string", false, "", "Subject O."},
        {"days", "int", false, "365", "Validity of a newly generated certificate."},
        {"renew_days", "int", false, "30", "Regenerate below this many days left; 0 disables."},
        {"key_type", "string", false, "rsa", "rsa, ecdsa or ed25519."},
        {"rsa_bits", "int", false, "2048", "RSA size, 2048 to 16384, for rsa."},
        {"ecdsa_curve", "string", false, "p256", "p256, p384 or p521, for ecdsa."},
        {"is_ca", "bool", false, "false", "Sets the CA flag of the basic constraints."},
        {"ca_cert", "string", false, "", "Signing CA certificate path, with ca_key."},
        {"ca_key", "string", false, "", "Signing CA key path, with ca_cert."},
    };
    doc.examples = {
        {"Self-signed leaf", "",
         "/etc/ssl/app.crt:\n  x509.present:\n    - key_path: /etc/ssl/private/app.key\n    - common_name: app.example.com\n"
         "    - subject_alt_names: [app.example.com, 10.0.0.5]\n"},
        {"A CA and a leaf signed by it", "The leaf requires the CA declaration.",
         "/etc/pki/ca.crt:\n  x509.present:\n    - key_path: /etc/pki/ca.key\n    - common_name: Example CA\n"
         "    - is_ca: true\n    - days: 3650\n"
         "/etc/pki/web.crt:\n  x509.present:\n    - key_path: /etc/pki/web.key\n    - common_name: web.example.com\n"
         "    - ca_cert: /etc/pki/ca.crt\n    - ca_key: /etc/pki/ca.key\n    - key_type: ecdsa\n"
         "    - require:\n      - x509: /etc/pki/ca.crt\n"},
        {"Remove a certificate and its key", "",
         "/etc/ssl/old.crt:\n  x509.absent:\n    - key_path: /etc/ssl/private/old.key\n"},
    };
    doc.notes = {
        "Keys and certificates are made in-process from a cryptographic random source.",
        "ca_cert and ca_key go together.",
        "days affects only new certificates; a still-valid key is reused when only the certificate is renewed.",
        "New keys are written 0600 and new certificates 0644; rewrites keep the existing mode (a key's bits for "
        "others are cleared).",
        "Out of scope: a combined certificate and key file, passphrase-protected keys, prefixed SAN syntax, e-mail "
        "or URI names, further subject fields, mode and owner parameters, CRL, OCSP, PKCS #12, automated issuance.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }
};

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewBuiltin() { return std::make_unique<Module>(); }
// The same object as NewBuiltin gives, handed over through the general module interface.
std::unique_ptr<statemgmt::Module> New() { return NewBuiltin(); }

}  // namespace zeltra::statemgmt::stdlib::pki
