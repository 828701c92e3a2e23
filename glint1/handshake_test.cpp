/*
 * Checks the handshake's primitives against published vectors, then its two messages byte by byte,
 * then whole Connect runs, and last the wiping of the derived keys. FakeConn takes the place of
 * the TLS connection: it serves a prepared server hello, records the client hello and exports
 * bytes that count upward, so a derived key shows where it was cut from. ServerHello builds and
 * signs the server's message with a fixed seed, and PubKey gives the key that verifies it.
 * Connections and states are made inside the tests, so no test depends on another having run.
 */
#include "glint1/handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "base/hex.h"

namespace glint1 {
namespace {

// Dereferences the result unchecked, so the argument must be valid hex.
base::Bytes H(std::string_view s) { return *base::FromHex(s); }
base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The 42 bytes asked for need two SHA-256 blocks, 32 bytes and then the first 10 of the second, so
// both the chaining and the cut at the end are covered.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    size_t len;
    std::string okm;
  } cases[] = {
      {"test case 1", std::string(44, 'b').replace(0, 44, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 3 (no salt, no info)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = HKDFSHA256(H(c.ikm), H(c.salt), H(c.info), c.len);
    ASSERT_TRUE(okm);
    EXPECT_EQ(base::ToHex(*okm), c.okm);
  }
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::ToHex(*Ed25519PublicKey(H(c.seed))), c.pub);
    // Ed25519 signatures are deterministic, so the output can be compared with a fixed value.
    EXPECT_EQ(base::ToHex(*Ed25519Sign(H(c.seed), H(c.msg))), c.sig);
    EXPECT_TRUE(Ed25519Verify(H(c.pub), H(c.msg), H(c.sig)));
    auto bad = H(c.sig);
    // Byte 10 lies in the first half of the signature; a single changed bit must be enough for a
    // refusal.
    bad[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(H(c.pub), H(c.msg), bad));
  }
}

// A connection whose exporter hands out fixed bytes (or fails), whose reads
// come from a prepared server side and whose writes are recorded.
class FakeConn final : public Conn {
 public:
  // r_ is built from in_, not from the moved-from parameter, so in_ must stay declared before r_.
  explicit FakeConn(base::Bytes serverSide) : in_(std::move(serverSide)), r_(in_) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  base::Status Write(base::ByteView d) override { return w_.Write(d); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void Close() override {}
  base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView ctx, size_t n) override {
    label_ = std::string(label);
    contextPresent_ = ctx.data() == nullptr ? ctx.empty() : true;
    if (!exporter_) return base::Fail("no EMS");
    // A short export lacks just its last byte: 63 bytes when 64 are asked for.
    base::Bytes out(short_ ? n - 1 : n);
    // Byte i has the value i + seed_, so with seed_ 0 the bytes from offset 48 read 30, 31, 32 and
    // so on in hex.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + seed_);
    return out;
  }
  base::Bytes in_;
  base::MemReader r_;
  base::MemWriter w_;
  bool exporter_ = true, short_ = false, contextPresent_ = false;
  uint8_t seed_ = 0;
  std::string label_;
};

const base::Bytes kSignSeed = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
base::Bytes PubKey() {
  auto p = *Ed25519PublicKey(kSignSeed);
  return base::Bytes(p.begin(), p.end());
}

// Lays out the session id, the policy length in two big-endian bytes, the policy and a 64-byte
// signature over all that precedes it. With a 16-byte id an empty policy gives 16 + 2 + 0 + 64 =
// 82 bytes. Without sign the signature is 64 zero bytes.
base::Bytes ServerHello(base::ByteView sid, std::string_view policy, bool sign = true) {
  base::Bytes m(sid.begin(), sid.end());
  m.push_back(static_cast<uint8_t>(policy.size() >> 8));
  m.push_back(static_cast<uint8_t>(policy.size()));
  m.insert(m.end(), policy.begin(), policy.end());
  std::array<uint8_t, 64> sig{};
  if (sign) sig = *Ed25519Sign(kSignSeed, m);
  m.insert(m.end(), sig.begin(), sig.end());
  return m;
}

const base::Bytes kSid = H("00112233445566778899aabbccddeeff");

// The 81 bytes are 1 for the version, 32 for the public key, 8 zeros, 8 for the nonce and 32 for
// the HMAC.
TEST(ClientHello, LayoutAndHmac) {
  FakeConn conn({});
  G1State st;
  ASSERT_TRUE(ExportKeys(conn, st));
  EXPECT_EQ(conn.label_, "EXPORTER-GLINT1");
  EXPECT_EQ(base::ToHex(st.KCtrl), "000102030405060708090a0b0c0d0e0f");
  // KAuth is cut from the last sixteen of the 64 exporter bytes, KCtrl from the first sixteen.
  EXPECT_EQ(base::ToHex(st.KAuth), "303132333435363738393a3b3c3d3e3f");
  const base::Bytes clientPub(32, 0xC1);
  ASSERT_TRUE(WriteClientHelloG1(conn.w_, st, clientPub));
  const auto& hello = conn.w_.out;
  ASSERT_EQ(hello.size(), 81u);
  // The hello must go out in one write, not field by field.
  EXPECT_EQ(conn.w_.writes, 1);
  EXPECT_EQ(hello[0], 1);
  EXPECT_TRUE(std::equal(hello.begin() + 1, hello.begin() + 33, clientPub.begin()));
  EXPECT_EQ(base::ToHex(base::ByteView(hello).subspan(33, 8)), "0000000000000000");
  // The HMAC covers the 49 bytes in front of it, the nonce included, so it has to be computed
  // after they are filled in.
  const auto mac = HMACSHA256(st.KAuth, base::ByteView(hello).first(49));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), hello.begin() + 49));
}

TEST(ClientHello, FreshRandomEveryHandshake) {
  FakeConn a(ServerHello(kSid, "")), b(ServerHello(kSid, ""));
  b.seed_ = 1;  // another TLS session, another exporter output
  // With null options there is no server key, so the handshake completes without a signature
  // check.
  ASSERT_TRUE(Connect(a, nullptr));
  ASSERT_TRUE(Connect(b, nullptr));
  const auto &ha = a.w_.out, &hb = b.w_.out;
  ASSERT_EQ(ha.size(), 81u);
  ASSERT_EQ(hb.size(), 81u);
  EXPECT_FALSE(std::equal(ha.begin() + 1, ha.begin() + 33, hb.begin() + 1));   // ClientPub
  EXPECT_FALSE(std::equal(ha.begin() + 41, ha.begin() + 49, hb.begin() + 41)); // Nonce
  EXPECT_FALSE(std::equal(ha.begin() + 49, ha.end(), hb.begin() + 49));        // AuthHMAC
}

TEST(ServerHello, Parsing) {
  const std::string p1024(1024, 'P');
  struct Case {
    const char* name;
    base::Bytes wire;
    base::Bytes key;
    bool ok;
    const base::Error* err;
    size_t policyLen;
    // The bytes the reader must still hold afterwards, which shows that parsing takes no more than
    // the message, or stops where it should.
    size_t leftUnread;
  };
  auto flip = [](base::Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  // The policy has 15 bytes, so this hello has 16 + 2 + 15 + 64 = 97. The flips below hit the id
  // at 3, the low length byte at 17, the policy at 20 and the signature at 96. Flipping the length
  // byte turns 15 into 14, so the signature is read one byte early and the last byte stays unread.
  const auto good = ServerHello(kSid, "VPN_IP=10.9.0.7");
  base::Bytes over(kSid);
  over.push_back(0x04);
  over.push_back(0x01);  // 1025
  // The whole oversized body is present, so the refusal must come from the length and not from the
  // stream running out.
  over.resize(over.size() + 1025 + 64, 'x');
  const Case cases[] = {
      {"policy 0, 82 bytes", ServerHello(kSid, ""), PubKey(), true, nullptr, 0, 0},
      {"policy 1024", ServerHello(kSid, p1024), PubKey(), true, nullptr, 1024, 0},
      {"policy 1025 refused before reading it", over, {}, false, &ErrServerHello(), 0, 1025 + 64},
      {"no key: any signature", ServerHello(kSid, "A=1", false), {}, true, nullptr, 3, 0},
      {"31-byte key: not checked", ServerHello(kSid, "A=1", false), base::Bytes(31, 1), true, nullptr, 3, 0},
      {"bad signature", ServerHello(kSid, "A=1", false), PubKey(), false, &ErrAuth(), 0, 0},
      {"session id bit flipped", flip(good, 3), PubKey(), false, &ErrAuth(), 0, 0},
      {"length byte flipped (15 to 14)", flip(good, 17), PubKey(), false, &ErrAuth(), 0, 1},
      {"policy bit flipped", flip(good, 20), PubKey(), false, &ErrAuth(), 0, 0},
      {"signature bit flipped", flip(good, good.size() - 1), PubKey(), false, &ErrAuth(), 0, 0},
      {"empty stream", {}, {}, false, &base::ErrEOF(), 0, 0},
      {"ends in session id", base::Bytes(kSid.begin(), kSid.begin() + 5), {}, false, &base::ErrUnexpectedEOF(), 0, 0},
      {"ends after session id", kSid, {}, false, &base::ErrEOF(), 0, 0},
      {"ends in signature", base::Bytes(good.begin(), good.end() - 1), {}, false, &base::ErrUnexpectedEOF(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemReader r(c.wire);
    G1State st;
    auto sh = ReadServerHelloG1(r, st, c.key);
    ASSERT_EQ(sh.has_value(), c.ok) << (sh ? "" : sh.error().message());
    if (c.ok) {
      EXPECT_EQ(sh->Policy.size(), c.policyLen);
      // A successful read fills the caller's state as well as the returned hello.
      EXPECT_EQ(st.Policy.size(), c.policyLen);
      EXPECT_EQ(base::ToHex(st.SessionID), base::ToHex(kSid));
    } else {
      // A stream that ends before the first byte of a field gives ErrEOF, and one that ends inside
      // a field gives ErrUnexpectedEOF.
      EXPECT_TRUE(sh.error().Is(*c.err)) << sh.error().message();
      // A policy that failed verification must not reach the state.
      EXPECT_TRUE(st.Policy.empty());
    }
    EXPECT_EQ(r.remaining(), c.leftUnread);
  }
}

TEST(ServerHello, ErrorTexts) {
  EXPECT_EQ(errExporter().message(), "handshake: TLS exporter failed");
  EXPECT_EQ(ErrServerHello().message(), "handshake: invalid SERVER_HELLO_G1");
  EXPECT_EQ(ErrAuth().message(), "handshake: auth verification failed");
}

TEST(Connect, ExporterFailuresStopBeforeWriting) {
  // The first round has the exporter fail outright, the second has it succeed with a byte missing.
  // Both must end in the same error, before any client hello is sent.
  for (bool shortOutput : {false, true}) {
    SCOPED_TRACE(shortOutput);
    FakeConn conn(ServerHello(kSid, ""));
    conn.exporter_ = shortOutput;
    conn.short_ = shortOutput;
    auto s = Connect(conn, nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(errExporter()));
    EXPECT_TRUE(conn.w_.out.empty());
  }
}

TEST(Connect, DerivesTheSealedChannelKeyFromKMux) {
  FakeConn conn(ServerHello(kSid, "ROUTES_SET=1\nROUTE=10.0.0.0/8"));
  ConnectOptions opts{PubKey()};
  auto s = ConnectWithOptions(conn, &opts);
  ASSERT_TRUE(s) << s.error().message();
  // The policy text arrives unchanged, line break included.
  EXPECT_EQ((*s)->Policy(), B("ROUTES_SET=1\nROUTE=10.0.0.0/8"));

  // The peer derives the same key from exporter bytes 16..31.
  base::Bytes kmux(16);
  for (size_t i = 0; i < 16; ++i) kmux[i] = static_cast<uint8_t>(16 + i);
  auto key = HKDFSHA256(kmux, {}, B("GLINT/1.0 AEAD key"), 32);
  auto peer = *Session::NewSession(*key);
  auto sealed = *peer->Seal(B("hello"));
  // Opening succeeds only if both sides hold the same key and agree on the nonce of the first
  // frame.
  EXPECT_EQ(*(*s)->seal().Open(sealed), B("hello"));
}

TEST(Connect, WrongServerKeyFails) {
  FakeConn conn(ServerHello(kSid, "A=1"));
  // The key has the full 32 bytes, so the signature is checked, but it does not belong to the seed
  // that signed the hello.
  ConnectOptions opts{base::Bytes(32, 0x42)};
  auto s = Connect(conn, &opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "handshake: auth verification failed");
}

// Every key derived from the exporter is wiped when the state that holds it
// ends, not only the auth key.
TEST(G1State, EveryDerivedKeyIsWipedAtTheEnd) {
  // Raw storage lets the test end the object's life by hand and still read the bytes it occupied.
  alignas(G1State) unsigned char storage[sizeof(G1State)];
  auto* st = new (storage) G1State();
  // The fills are nonzero, so zeros found later can only come from the destructor.
  st->KCtrl.fill(0xA1);
  st->KMux.fill(0xA2);
  st->KRekey.fill(0xA3);
  st->KAuth.fill(0xA4);
  const auto offset = [&](const void* p) { return static_cast<const unsigned char*>(p) - storage; };
  // The positions are worked out while the object is alive, because its members may not be used
  // after the destructor has run.
  const size_t at[] = {size_t(offset(st->KCtrl.data())), size_t(offset(st->KMux.data())),
                       size_t(offset(st->KRekey.data())), size_t(offset(st->KAuth.data()))};
  const size_t len[] = {KeyCtrlLen, KeyMuxLen, KeyRekeyLen, KeyAuthLen};
  st->~G1State();
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < len[k]; ++i) ASSERT_EQ(storage[at[k] + i], 0) << "key " << k << " byte " << i;
  }
}

}  // namespace
}  // namespace glint1
