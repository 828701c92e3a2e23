// The sealed channel: ChaCha20-Poly1305 over the payload of every non-empty
// data frame, with one message counter per direction as the nonce.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/io.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace glint1 {

inline constexpr size_t NonceSize = 12;
inline constexpr size_t Overhead = 16;

// The one error that opening reports: "aead: decryption failed".
const base::Error& ErrDecrypt();

// Shared by the tunnel's tasks: any task may seal or open.
class Session {
 public:
  // Keys the cipher; both counters start at 0. A key that is not 32 bytes
  // fails with "chacha20poly1305: bad key length".
  static base::Result<std::unique_ptr<Session>> NewSession(base::ByteView key);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Seals plaintext with the next send nonce. When dst's capacity is at least
  // plaintext.size() + Overhead the result is built in dst's storage (its old
  // contents disregarded, no allocation); otherwise in a new buffer.
  // plaintext may lie inside dst's storage (sealing in place).
  base::Result<base::Bytes> SealTo(base::Bytes dst, base::ByteView plaintext);
  // Opens ciphertext with the next receive nonce, into dst's storage when its
  // capacity is at least ciphertext.size() - Overhead. ciphertext may lie in
  // dst's storage (opening in place). A failure leaves the counter as it was.
  base::Result<base::Bytes> OpenTo(base::Bytes dst, base::ByteView ciphertext);
  // Opens the sealed bytes in buf where they lie; the plaintext (its length
  // returned) starts at buf's start. Same counter rule as OpenTo.
  base::Result<size_t> OpenInPlace(std::span<uint8_t> buf);
  base::Result<base::Bytes> Seal(base::ByteView plaintext) { return SealTo({}, plaintext); }
  base::Result<base::Bytes> Open(base::ByteView ciphertext) { return OpenTo({}, ciphertext); }

  uint64_t encryptSeq() const;
  uint64_t decryptSeq() const;

 private:
  Session() = default;
  EVP_CIPHER_CTX* takeSealCtx();
  void giveSealCtx(EVP_CIPHER_CTX* ctx);

  uint8_t key_[32] = {};
  // Sealing runs outside mu_, so each concurrent sealer needs a cipher context
  // of its own: the idle one is parked here, a second sealer makes another.
  std::atomic<EVP_CIPHER_CTX*> idleSealCtx_{nullptr};
  // Taking a send nonce never waits for an open: the counter is atomic, and
  // the caller's write lock keeps the sealing order equal to the wire order.
  std::atomic<uint64_t> encryptSeq_{0};
  mutable std::mutex mu_;
  uint64_t decryptSeq_ = 0;          // guarded by mu_
  EVP_CIPHER_CTX* openCtx_ = nullptr;  // guarded by mu_ (opens are serialized whole)
};

}  // namespace glint1
