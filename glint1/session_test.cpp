/*
 * Checks the sealed channel from the cipher upward. The raw aead calls are first held to a
 * published vector, and SealedWithNonce then uses them as the reference that pins down a Session's
 * nonce layout. The other Session tests mostly pair two sessions on the same key: tx seals and rx
 * opens, so messages open only in the order they were sealed, while both counters agree. The last
 * two tests compare data pointers to tell whether a caller's buffer was reused.
 */
#include "glint1/session.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "glint1/aead.h"

namespace glint1 {
namespace {

base::Bytes H(std::string_view s) { return *base::FromHex(s); }
base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// 32 bytes, shared by the vector test and the sessions, so SealedWithNonce and Session::Seal can
// be compared byte for byte.
const base::Bytes kKey = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

// RFC 8439 section 2.8.2: the AEAD construction's published vector.
TEST(Aead, Rfc8439Vector) {
  const auto nonce = H("070000004041424344454647");
  const auto aad = H("50515253c0c1c2c3c4c5c6c7");
  const auto pt = B(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  const std::string wantCt =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116";
  const std::string wantTag = "1ae10b594f09e26a7e902ecbd0600691";

  EVP_CIPHER_CTX* enc = aead::NewCtx(kKey.data(), true);
  EVP_CIPHER_CTX* dec = aead::NewCtx(kKey.data(), false);
  // Seal writes the tag right behind the ciphertext: 114 bytes of text and 16 of tag make 130.
  base::Bytes out(pt.size() + 16);
  ASSERT_TRUE(aead::Seal(enc, nonce.data(), aad, pt, out.data()));
  EXPECT_EQ(base::ToHex(base::ByteView(out).first(pt.size())), wantCt);
  EXPECT_EQ(base::ToHex(base::ByteView(out).last(16)), wantTag);

  base::Bytes back(pt.size());
  ASSERT_TRUE(aead::Open(dec, nonce.data(), aad, base::ByteView(out).first(pt.size()), out.data() + pt.size(),
                         back.data()));
  EXPECT_EQ(back, pt);
  // One flipped ciphertext bit under an unchanged tag must fail authentication.
  out[3] ^= 1;
  EXPECT_FALSE(aead::Open(dec, nonce.data(), aad, base::ByteView(out).first(pt.size()), out.data() + pt.size(),
                          back.data()));
  aead::FreeCtx(enc);
  aead::FreeCtx(dec);
}

std::unique_ptr<Session> NewS() { return std::move(*Session::NewSession(kKey)); }

// What sealing pt with this nonce must give, by the vector-checked primitive.
base::Bytes SealedWithNonce(std::string_view nonceHex, base::ByteView pt) {
  EVP_CIPHER_CTX* enc = aead::NewCtx(kKey.data(), true);
  base::Bytes out(pt.size() + 16);
  // The associated data is empty, as it must be to match a Session. EXPECT rather than ASSERT,
  // because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(aead::Seal(enc, H(nonceHex).data(), {}, pt, out.data()));
  aead::FreeCtx(enc);
  return out;
}

TEST(Session, NonceIsBigEndianCounterThenZeros) {
  auto s = NewS();
  const auto pt = B("packet");
  EXPECT_EQ(*s->Seal(pt), SealedWithNonce("000000000000000000000000", pt));
  // The second message has counter 1: the first eight bytes end in 01 and the last four stay zero.
  EXPECT_EQ(*s->Seal(pt), SealedWithNonce("000000000000000100000000", pt));
  EXPECT_EQ(s->encryptSeq(), 2u);
}

TEST(Session, KeyLength) {
  for (size_t n : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE(n);
    auto s = Session::NewSession(base::Bytes(n, 7));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "chacha20poly1305: bad key length");
  }
  EXPECT_TRUE(Session::NewSession(base::Bytes(32, 7)));
}

TEST(Session, Sizes) {
  auto s = NewS();
  EXPECT_EQ(s->Seal(base::Bytes(1500, 1))->size(), 1516u);
  // An empty plaintext still yields the 16-byte tag.
  EXPECT_EQ(s->Seal({})->size(), 16u);
}

TEST(Session, OpenCounterRules) {
  auto tx = NewS();
  auto rx = NewS();
  const auto c0 = *tx->Seal(B("zero"));
  const auto c1 = *tx->Seal(B("one"));

  // Too short: refused before the counter is looked at.
  auto shortOpen = rx->Open(base::Bytes(15, 0));
  ASSERT_FALSE(shortOpen);
  EXPECT_TRUE(shortOpen.error().Is(ErrDecrypt()));
  EXPECT_EQ(shortOpen.error().message(), "aead: decryption failed");
  EXPECT_EQ(rx->decryptSeq(), 0u);

  // Out of order: fails and leaves the counter, so the right one still opens.
  EXPECT_FALSE(rx->Open(c1));
  EXPECT_EQ(rx->decryptSeq(), 0u);
  EXPECT_EQ(*rx->Open(c0), B("zero"));
  // Replay: the counter has moved on.
  EXPECT_FALSE(rx->Open(c0));
  EXPECT_EQ(*rx->Open(c1), B("one"));

  // An altered byte anywhere, tag included, fails.
  auto c2 = *tx->Seal(B("two"));
  // Three bytes of text and the tag make 19 altered copies. Each failure must leave the receive
  // counter at 2, or the intact c2 would not open afterwards.
  for (size_t i = 0; i < c2.size(); ++i) {
    auto bad = c2;
    bad[i] ^= 0x80;
    EXPECT_FALSE(rx->Open(bad)) << i;
  }
  EXPECT_EQ(*rx->Open(c2), B("two"));
}

TEST(Session, EmptyPlaintextOpens) {
  auto tx = NewS();
  auto rx = NewS();
  auto c = *tx->Seal({});
  auto p = rx->Open(c);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  // An empty message uses up a nonce like any other.
  EXPECT_EQ(rx->decryptSeq(), 1u);
}

TEST(Session, CallerBufferUsedOnlyWhenLargeEnough) {
  const auto pt = base::Bytes(100, 0x5a);
  // Sealing 100 bytes needs 116, so 116 just fits and 115 is one short.
  struct Case {
    size_t capacity;
    bool reused;
  } cases[] = {{116, true}, {4096, true}, {115, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto tx = NewS();
    auto rx = NewS();
    base::Bytes dst;
    dst.reserve(c.capacity);
    dst.assign(3, 0xEE);  // old contents are disregarded
    const uint8_t* storage = dst.data();
    auto sealed = tx->SealTo(std::move(dst), pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 116u);
    EXPECT_EQ(sealed->data() == storage, c.reused);

    base::Bytes pdst;
    // Opening needs 16 bytes less: 116 gives 100, which fits, and 115 gives 99, which does not.
    pdst.reserve(c.capacity > 16 ? c.capacity - 16 : 0);
    const uint8_t* pstorage = pdst.data();
    auto opened = rx->OpenTo(std::move(pdst), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
    EXPECT_EQ(opened->data() == pstorage, c.reused && c.capacity > 0);
  }
}

TEST(Session, SealAndOpenInPlace) {
  auto tx = NewS();
  auto rx = NewS();
  base::Bytes buf = B("in place please");
  // Reserved before the pointer and the view are taken, since growing later would move the bytes.
  buf.reserve(buf.size() + 16);
  const uint8_t* storage = buf.data();
  // Stays valid across the move below, which hands the same storage on to SealTo.
  base::ByteView pt(buf);
  auto sealed = tx->SealTo(std::move(buf), pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->data(), storage);
  base::ByteView ct(*sealed);
  auto opened = rx->OpenTo(std::move(*sealed), ct);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, B("in place please"));
  EXPECT_EQ(opened->data(), storage);
}

}  // namespace
}  // namespace glint1
