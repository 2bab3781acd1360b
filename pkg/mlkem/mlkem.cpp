#include "pkg/mlkem/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace zeltra::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;  // module rank of ML-KEM-768
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kPkePrivateSize = kK * kPolyBytes;

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// Zeroes a value on every path out of a scope.
template <class T>
struct WipeOnExit {
  T& v;
  ~WipeOnExit() { Wipe(&v, sizeof(T)); }
};

// ---- arithmetic modulo q, branch-free ----

// a in [0, 2q) -> [0, q).
inline uint16_t ReduceOnce(uint32_t a) {
  uint32_t r = a - kQ;
  r += kQ & static_cast<uint32_t>(-static_cast<int32_t>(r >> 31));
  return static_cast<uint16_t>(r);
}

// Any 32-bit value -> [0, q). floor(2^32 / q) underestimates the quotient
// by at most one, so one conditional subtraction finishes the job.
inline uint16_t Reduce(uint32_t a) {
  uint32_t quot = static_cast<uint32_t>((static_cast<uint64_t>(a) * 1290167u) >> 32);
  return ReduceOnce(a - quot * kQ);
}

inline uint16_t Add(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// floor(n / q) for n < 2^23 without a division instruction, whose timing
// may depend on its operands.
inline uint32_t DivQ(uint32_t n) { return static_cast<uint32_t>((static_cast<uint64_t>(n) * 2580335u) >> 33); }

// Compress_d(x) = round(2^d * x / q) mod 2^d.
inline uint16_t Compress(uint16_t x, int d) {
  uint32_t n = (uint32_t{x} << d) + kQ / 2;
  return static_cast<uint16_t>(DivQ(n) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q * y / 2^d).
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

struct Tables {
  std::array<uint16_t, 128> zetas{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> gammas{};  // 17^(2 BitRev7(i) + 1)
  Tables() {
    auto pow = [](uint32_t e) {
      uint32_t r = 1;
      for (uint32_t i = 0; i < e; ++i) r = (r * 17) % kQ;
      return static_cast<uint16_t>(r);
    };
    for (uint32_t i = 0; i < 128; ++i) {
      uint32_t rev = 0;
      for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
      zetas[i] = pow(rev);
      gammas[i] = pow(2 * rev + 1);
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

void Ntt(Poly& f) {
  const auto& z = T().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = z[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  const auto& z = T().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = z[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of degree-one products).
void MulAddNtt(Poly& acc, const Poly& f, const Poly& g) {
  const auto& gm = T().gammas;
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint32_t c0 = uint32_t{Reduce(a0 * b0)} + uint32_t{Mul(Reduce(a1 * b1), gm[i])};
    uint32_t c1 = a0 * b1 + a1 * b0;
    acc[2 * i] = Add(acc[2 * i], ReduceOnce(c0));
    acc[2 * i + 1] = Add(acc[2 * i + 1], Reduce(c1));
  }
}

// ---- encodings ----

void ByteEncode(const Poly& f, int d, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// For d = 12 the values are taken modulo q, as the standard says; the
// subtraction is branch-free because secret keys pass through here.
void ByteDecode(const uint8_t* in, int d, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  size_t p = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint64_t{in[p++]} << bits;
      bits += 8;
    }
    uint32_t v = static_cast<uint32_t>(acc) & mask;
    acc >>= d;
    bits -= d;
    f[i] = d == 12 ? ReduceOnce(v) : static_cast<uint16_t>(v);
  }
}

// ---- Keccak-based functions ----

const EVP_MD* Md(const char* name) {
  // Fetched once; the provider keeps them alive for the process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  return md;
}
const EVP_MD* Sha3_256() {
  static const EVP_MD* md = Md("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512() {
  static const EVP_MD* md = Md("SHA3-512");
  return md;
}
const EVP_MD* Shake128() {
  static const EVP_MD* md = Md("SHAKE128");
  return md;
}
const EVP_MD* Shake256() {
  static const EVP_MD* md = Md("SHAKE256");
  return md;
}

// Hashes the concatenation of `parts`; `out_len` bytes of output (the fixed
// length of a SHA3 digest, any length of a SHAKE). OpenSSL 3.0 squeezes a
// SHAKE only once, so callers ask for all they need at once.
void Keccak(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
            size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, out_len) == 1;
  } else {
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == out_len;
  }
  EVP_MD_CTX_free(ctx);
  // Only allocation failure gets here; there is no sound way to go on.
  if (!ok) std::abort();
}

// SampleNTT: rejection sampling of a uniform NTT-domain polynomial from
// SHAKE128(rho || j || i). Works on public data only.
void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  const uint8_t idx[2] = {j, i};
  // 5 blocks of 168 bytes give 280 candidates; 256 of them are accepted
  // with overwhelming probability. Otherwise squeeze a longer output: its
  // prefix is the same stream.
  size_t len = 168 * 5;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.resize(len);
    Keccak(Shake128(), {rho, std::span<const uint8_t>(idx, 2)}, buf.data(), len);
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
    len *= 2;
  }
}

// SamplePolyCBD with eta = 2 from PRF(s, b) = SHAKE256(s || b, 128).
void SampleCbd(std::span<const uint8_t, 32> s, uint8_t b, Poly& f) {
  uint8_t buf[128];
  Keccak(Shake256(), {s, std::span<const uint8_t>(&b, 1)}, buf, sizeof buf);
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t byte = buf[i];
    for (int h = 0; h < 2; ++h) {
      uint32_t nib = byte >> (4 * h);
      uint32_t x = (nib & 1) + ((nib >> 1) & 1);
      uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      f[2 * i + h] = ReduceOnce(x + kQ - y);
    }
  }
  Wipe(buf, sizeof buf);
}

void GenerateMatrix(std::span<const uint8_t, 32> rho, bool transposed, std::array<PolyVec, kK>& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      SampleNtt(rho, static_cast<uint8_t>(transposed ? i : j), static_cast<uint8_t>(transposed ? j : i), a[i][j]);
}

// ---- K-PKE ----

// ek = ByteEncode12(t_hat) || rho; dk_pke = ByteEncode12(s_hat).
void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk_pke) {
  uint8_t g[64];
  const uint8_t k = kK;
  Keccak(Sha3_512(), {d, std::span<const uint8_t>(&k, 1)}, g, 64);
  std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);

  std::array<PolyVec, kK> a;
  GenerateMatrix(rho, false, a);
  PolyVec s, e, t;
  WipeOnExit<PolyVec> ws{s}, we{e};
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, s[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, e[i]);
  for (int i = 0; i < kK; ++i) {
    Ntt(s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    t[i] = e[i];
    for (int j = 0; j < kK; ++j) MulAddNtt(t[i], a[i][j], s[j]);
  }
  for (int i = 0; i < kK; ++i) {
    ByteEncode(t[i], 12, ek + i * kPolyBytes);
    ByteEncode(s[i], 12, dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);
  Wipe(g, sizeof g);
}

void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) ByteDecode(ek + i * kPolyBytes, 12, t[i]);
  std::span<const uint8_t, 32> rho(ek + kK * kPolyBytes, 32);
  std::array<PolyVec, kK> at;
  GenerateMatrix(rho, true, at);

  PolyVec y, e1, u;
  Poly e2, mu, v;
  WipeOnExit<PolyVec> wy{y}, we1{e1}, wu{u};
  WipeOnExit<Poly> we2{e2}, wmu{mu}, wv{v};
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, y[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, e1[i]);
  SampleCbd(r, n++, e2);
  for (auto& p : y) Ntt(p);

  for (int i = 0; i < kK; ++i) {
    u[i].fill(0);
    for (int j = 0; j < kK; ++j) MulAddNtt(u[i], at[i][j], y[j]);
    InvNtt(u[i]);
    for (int x = 0; x < kN; ++x) u[i][x] = Add(u[i][x], e1[i][x]);
  }
  for (int x = 0; x < kN; ++x) {
    // Decompress_1 of each message bit: 0 or 1665, chosen by a mask.
    uint16_t bit = (m[x / 8] >> (x % 8)) & 1;
    mu[x] = static_cast<uint16_t>(-bit) & 1665;
  }
  v.fill(0);
  for (int j = 0; j < kK; ++j) MulAddNtt(v, t[j], y[j]);
  InvNtt(v);
  for (int x = 0; x < kN; ++x) v[x] = Add(Add(v[x], e2[x]), mu[x]);

  Poly tmp;
  for (int i = 0; i < kK; ++i) {
    for (int x = 0; x < kN; ++x) tmp[x] = Compress(u[i][x], kDu);
    ByteEncode(tmp, kDu, c + i * 320);
  }
  for (int x = 0; x < kN; ++x) tmp[x] = Compress(v[x], kDv);
  ByteEncode(tmp, kDv, c + kK * 320);
  Wipe(&tmp, sizeof tmp);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  PolyVec u, s;
  Poly v, w;
  WipeOnExit<PolyVec> ws{s};
  WipeOnExit<Poly> ww{w};
  for (int i = 0; i < kK; ++i) {
    ByteDecode(c + i * 320, kDu, u[i]);
    for (auto& x : u[i]) x = Decompress(x, kDu);
    Ntt(u[i]);
    ByteDecode(dk_pke + i * kPolyBytes, 12, s[i]);
  }
  ByteDecode(c + kK * 320, kDv, v);
  for (auto& x : v) x = Decompress(x, kDv);
  w.fill(0);
  for (int i = 0; i < kK; ++i) MulAddNtt(w, s[i], u[i]);
  InvNtt(w);
  std::memset(m, 0, 32);
  for (int x = 0; x < kN; ++x) {
    uint16_t bit = Compress(Sub(v[x], w[x]), 1);
    m[x / 8] |= static_cast<uint8_t>(bit << (x % 8));
  }
}

}  // namespace

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void KeyGenFromSeed(std::span<const uint8_t, kSeedSize> seed, KeyPair& out) {
  std::span<const uint8_t, 32> d = seed.subspan<0, 32>();
  std::span<const uint8_t, 32> z = seed.subspan<32, 32>();
  uint8_t* dk = out.dk.data();
  PkeKeyGen(d, out.ek.data(), dk);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPkePrivateSize, out.ek.data(), kEncapsulationKeySize);
  Keccak(Sha3_256(), {out.ek}, dk + kPkePrivateSize + kEncapsulationKeySize, 32);
  std::memcpy(dk + kPkePrivateSize + kEncapsulationKeySize + 32, z.data(), 32);
}

Result<KeyPair> GenerateKeyPair() {
  Secret<kSeedSize> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return Error::New("mlkem: random source failed");
  KeyPair kp;
  KeyGenFromSeed(seed.span(), kp);
  return kp;
}

bool ValidEncapsulationKey(std::span<const uint8_t, kEncapsulationKeySize> ek) {
  Poly f;
  uint8_t again[kPolyBytes];
  for (int i = 0; i < kK; ++i) {
    ByteDecode(ek.data() + i * kPolyBytes, 12, f);
    ByteEncode(f, 12, again);
    if (std::memcmp(again, ek.data() + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

Error EncapsulateWith(std::span<const uint8_t, kEncapsulationKeySize> ek, std::span<const uint8_t, kMessageSize> m,
                      Ciphertext& ct, SharedSecret& ss) {
  if (!ValidEncapsulationKey(ek)) return Error::New("mlkem: invalid encapsulation key");
  uint8_t h[32], kr[64];
  Keccak(Sha3_256(), {ek}, h, 32);
  Keccak(Sha3_512(), {m, std::span<const uint8_t>(h, 32)}, kr, 64);
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(kr + 32, 32), ct.data());
  std::memcpy(ss.data(), kr, 32);
  Wipe(kr, sizeof kr);
  return {};
}

Error Encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek, Ciphertext& ct, SharedSecret& ss) {
  Secret<kMessageSize> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return Error::New("mlkem: random source failed");
  return EncapsulateWith(ek, m.span(), ct, ss);
}

Error Decapsulate(std::span<const uint8_t, kDecapsulationKeySize> dk, std::span<const uint8_t, kCiphertextSize> ct,
                  SharedSecret& ss) {
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kPkePrivateSize;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;
  // The key's own consistency check: the embedded hash names the embedded
  // encapsulation key.
  uint8_t hcheck[32];
  Keccak(Sha3_256(), {std::span<const uint8_t>(ek, kEncapsulationKeySize)}, hcheck, 32);
  if (CRYPTO_memcmp(hcheck, h, 32) != 0) return Error::New("mlkem: invalid decapsulation key");

  uint8_t m[32], kr[64], reject[32];
  Ciphertext again;
  PkeDecrypt(dk_pke, ct.data(), m);
  Keccak(Sha3_512(), {std::span<const uint8_t>(m, 32), std::span<const uint8_t>(h, 32)}, kr, 64);
  Keccak(Shake256(), {std::span<const uint8_t>(z, 32), ct}, reject, 32);
  PkeEncrypt(ek, std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(kr + 32, 32), again.data());
  // Keep K' when the re-encryption matches, else the rejection secret;
  // chosen by a mask so the outcome does not show in timing.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= again[i] ^ ct[i];
  uint8_t mask = static_cast<uint8_t>((diff - 1) >> 8);  // 0xff only when diff == 0
  for (int i = 0; i < 32; ++i) ss.data()[i] = static_cast<uint8_t>((kr[i] & mask) | (reject[i] & ~mask));
  Wipe(m, sizeof m);
  Wipe(kr, sizeof kr);
  Wipe(reject, sizeof reject);
  return {};
}

}  // namespace zeltra::mlkem
