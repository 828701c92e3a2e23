// ChaCha20-Poly1305 (RFC 8439) over OpenSSL's EVP, one message at a time on a
// context keyed once. Internal to the sealed channel; apart so that the
// published vectors (with their nonces and additional data) can drive it.
#pragma once

#include <cstdint>

#include "base/io.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace glint1::aead {

// A context keyed with the 32-byte key for sealing or for opening; nullptr on failure.
EVP_CIPHER_CTX* NewCtx(const uint8_t key[32], bool encrypt);
void FreeCtx(EVP_CIPHER_CTX* ctx);
// out receives pt.size() bytes of ciphertext followed by the 16-byte tag.
// out may equal pt.data().
bool Seal(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], base::ByteView aad, base::ByteView pt, uint8_t* out);
// ct is the ciphertext without its tag; out receives ct.size() bytes and may equal ct.data().
bool Open(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], base::ByteView aad, base::ByteView ct,
          const uint8_t tag[16], uint8_t* out);

}  // namespace glint1::aead
