/*
 * Seals and opens frames with ChaCha20-Poly1305 through OpenSSL, taking nonces from one counter
 * for sealing and another for opening. The counter is not part of the frame, so frames must be
 * opened in the order of their seal numbers. Seals may overlap: each takes its own number and its
 * own cipher context, and one idle context is kept for reuse. Opens share a context and a counter
 * under a mutex.
 */
#include "glint1/session.h"

#include "glint1/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace glint1 {
namespace {

// Puts the counter big-endian into bytes 0 to 7 and zeros into the last four: 258 gives 00 00 00
// 00 00 00 01 02 00 00 00 00.
void nonceFromCounter(uint64_t counter, uint8_t nonce[NonceSize]) {
  for (int i = 7; i >= 0; --i) {
    nonce[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  std::memset(nonce + 8, 0, 4);
}

// Makes sure dst can hold n bytes without reallocating when its capacity
// allows; returns false when a new buffer is needed.
bool fitInto(base::Bytes& dst, size_t n) {
  if (dst.capacity() < n) return false;
  if (dst.size() < n) dst.resize(n);  // within capacity: no allocation
  return true;
}

base::Error cipherFailure() { return base::Error::New("chacha20poly1305: cipher failure"); }

}  // namespace

namespace aead {

EVP_CIPHER_CTX* NewCtx(const uint8_t key[32], bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The key is set once here; Seal and Open later pass null for cipher and key, which keeps both
  // and changes only the nonce.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void FreeCtx(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); }

// out needs room for pt.size() + 16 bytes, as the tag goes right behind the ciphertext. It can be
// fetched only after the final step.
bool Seal(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], base::ByteView aad, base::ByteView pt, uint8_t* out) {
  int len = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
         (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (pt.empty() || EVP_CipherUpdate(ctx, out, &len, pt.data(), static_cast<int>(pt.size())) == 1) &&
         EVP_CipherFinal_ex(ctx, out + pt.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + pt.size()) == 1;
}

// The final step compares the tag, and by then out already holds decrypted bytes, so they count
// only when this returns true.
bool Open(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], base::ByteView aad, base::ByteView ct,
          const uint8_t tag[16], uint8_t* out) {
  int len = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1 &&
         (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (ct.empty() || EVP_CipherUpdate(ctx, out, &len, ct.data(), static_cast<int>(ct.size())) == 1) &&
         EVP_CipherFinal_ex(ctx, out + ct.size(), &len) == 1;
}

}  // namespace aead

const base::Error& ErrDecrypt() {
  static const base::Error e = base::Error::New("aead: decryption failed");
  return e;
}

base::Result<std::unique_ptr<Session>> Session::NewSession(base::ByteView key) {
  if (key.size() != 32) return base::Fail("chacha20poly1305: bad key length");
  std::unique_ptr<Session> s(new Session());
  std::memcpy(s->key_, key.data(), 32);
  s->openCtx_ = aead::NewCtx(s->key_, false);
  EVP_CIPHER_CTX* sealCtx = aead::NewCtx(s->key_, true);
  // The session does not own sealCtx yet, so it is freed by hand, while openCtx_ goes with s.
  // Freeing null does nothing.
  if (s->openCtx_ == nullptr || sealCtx == nullptr) {
    EVP_CIPHER_CTX_free(sealCtx);
    return base::Fail(cipherFailure());
  }
  s->idleSealCtx_.store(sealCtx);
  return s;
}

Session::~Session() {
  EVP_CIPHER_CTX_free(idleSealCtx_.load());
  EVP_CIPHER_CTX_free(openCtx_);
  OPENSSL_cleanse(key_, sizeof key_);
}

// Swapping in null makes the caller the context's only user. A seal that finds the slot empty
// builds another from key_, which is why the session keeps the key.
EVP_CIPHER_CTX* Session::takeSealCtx() {
  EVP_CIPHER_CTX* ctx = idleSealCtx_.exchange(nullptr, std::memory_order_acquire);
  return ctx != nullptr ? ctx : aead::NewCtx(key_, true);
}

// When two seals overlap, the first to finish refills the slot and the other's context is freed.
void Session::giveSealCtx(EVP_CIPHER_CTX* ctx) {
  EVP_CIPHER_CTX* expected = nullptr;
  if (!idleSealCtx_.compare_exchange_strong(expected, ctx, std::memory_order_release)) {
    EVP_CIPHER_CTX_free(ctx);
  }
}

base::Result<base::Bytes> Session::SealTo(base::Bytes dst, base::ByteView plaintext) {
  uint8_t nonce[NonceSize];
  // The number is taken before anything can fail and is not given back, so a failed seal does not
  // lead to a reused nonce.
  nonceFromCounter(encryptSeq_.fetch_add(1, std::memory_order_relaxed), nonce);
  const size_t n = plaintext.size();
  base::Bytes fresh;
  base::Bytes& out = fitInto(dst, n + Overhead) ? dst : (fresh = base::Bytes(n + Overhead));

  EVP_CIPHER_CTX* ctx = takeSealCtx();
  if (ctx == nullptr) return base::Fail(cipherFailure());
  const bool ok = aead::Seal(ctx, nonce, {}, plaintext, out.data());
  giveSealCtx(ctx);
  if (!ok) return base::Fail(cipherFailure());
  out.resize(n + Overhead);
  return std::move(out);
}

base::Result<base::Bytes> Session::OpenTo(base::Bytes dst, base::ByteView ciphertext) {
  if (ciphertext.size() < Overhead) return base::Fail(ErrDecrypt());
  const size_t n = ciphertext.size() - Overhead;
  // Copy the tag first: when opening in place, dst's storage holds it.
  uint8_t tag[Overhead];
  std::memcpy(tag, ciphertext.data() + n, Overhead);
  base::Bytes fresh;
  base::Bytes& out = fitInto(dst, n) ? dst : (fresh = base::Bytes(n));

  // The lock covers reading the counter, decrypting and counting up. A rejected frame leaves the
  // counter alone, so the next call tries the same nonce.
  std::lock_guard lock(mu_);
  uint8_t nonce[NonceSize];
  nonceFromCounter(decryptSeq_, nonce);
  const bool ok = aead::Open(openCtx_, nonce, {}, ciphertext.first(n), tag, out.data());
  if (!ok) return base::Fail(ErrDecrypt());
  ++decryptSeq_;
  out.resize(n);
  return std::move(out);
}

// Leaves the plaintext in the first n bytes and returns n. The tag lies behind them, where
// decryption does not write, so unlike in OpenTo it needs no copy.
base::Result<size_t> Session::OpenInPlace(std::span<uint8_t> buf) {
  if (buf.size() < Overhead) return base::Fail(ErrDecrypt());
  const size_t n = buf.size() - Overhead;
  std::lock_guard lock(mu_);
  uint8_t nonce[NonceSize];
  nonceFromCounter(decryptSeq_, nonce);
  if (!aead::Open(openCtx_, nonce, {}, base::ByteView(buf.data(), n), buf.data() + n, buf.data())) {
    return base::Fail(ErrDecrypt());
  }
  ++decryptSeq_;
  return n;
}

uint64_t Session::encryptSeq() const { return encryptSeq_.load(std::memory_order_relaxed); }
uint64_t Session::decryptSeq() const {
  std::lock_guard lock(mu_);
  return decryptSeq_;
}

}  // namespace glint1
