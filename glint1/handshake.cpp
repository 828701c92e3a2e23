/*
 * Runs the client's side of the handshake over a TLS connection and turns it into a ClientSession,
 * with OpenSSL doing the cryptography. Connect calls ClientTLS, which fills a G1State in a fixed
 * order: keys from the TLS exporter, then the client hello authenticated with one of them, then
 * the server's hello with session ID and policy. Connect then derives the AEAD key from KMux and
 * hands the sealed channel and the policy to the session. Key material is wiped as soon as its
 * last use is over.
 */
#include "glint1/handshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace glint1 {

// A function-local static is built on first use, so the reference stays valid and does not depend
// on the order in which source files are initialized.
const base::Error& errExporter() {
  static const base::Error e = base::Error::New("handshake: TLS exporter failed");
  return e;
}
const base::Error& ErrServerHello() {
  static const base::Error e = base::Error::New("handshake: invalid SERVER_HELLO_G1");
  return e;
}
const base::Error& ErrAuth() {
  static const base::Error e = base::Error::New("handshake: auth verification failed");
  return e;
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // OpenSSL keeps a per-thread error queue that SSL_get_error also consults. An entry left here
    // could make a later TLS call on this thread look failed, so the helpers below clear it as
    // well.
    ERR_clear_error();
    return base::Fail("crypto/rand: random source failed");
  }
  return {};
}

std::array<uint8_t, 32> HMACSHA256(base::ByteView key, base::ByteView data) {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// Extract and expand in one call. The params only point at the inputs and at digest, so all of
// them must live until EVP_KDF_derive returns. SHA-256 limits length to 255 * 32 = 8160 bytes;
// beyond that the derivation fails.
base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return base::Fail("hkdf: unavailable");
  char digest[] = "SHA256";
  // Room for digest, key, info, the optional salt and the end marker; a further parameter needs a
  // larger array.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  // Without a salt, HKDF uses a block of zeros as long as the hash, so leaving the parameter out
  // is well defined. Connect takes this path.
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  base::Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    ERR_clear_error();
    return base::Fail("hkdf: derivation failed");
  }
  return out;
}

// A wrong size, an unusable key and a signature that does not match all give false; the caller
// cannot tell them apart.
bool Ed25519Verify(base::ByteView publicKey, base::ByteView msg, base::ByteView sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the message goes in with one
  // call. EVP_DigestVerify can also return negative values, hence the comparison with 1.
  const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

// seed is the raw 32-byte private key; OpenSSL refuses any other length, which gives "bad private
// key".
base::Result<std::array<uint8_t, 64>> Ed25519Sign(base::ByteView seed, base::ByteView msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail("ed25519: bad private key");
  }
  std::array<uint8_t, 64> sig{};
  // In and out: the room in sig going in, the bytes written coming back.
  size_t len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) == 1 && len == sig.size();
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return base::Fail("ed25519: signing failed");
  return sig;
}

base::Result<std::array<uint8_t, 32>> Ed25519PublicKey(base::ByteView seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return base::Fail("ed25519: bad private key");
  return pub;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is about to
// die.
G1State::~G1State() {
  OPENSSL_cleanse(KCtrl.data(), KCtrl.size());
  OPENSSL_cleanse(KMux.data(), KMux.size());
  OPENSSL_cleanse(KRekey.data(), KRekey.size());
  OPENSSL_cleanse(KAuth.data(), KAuth.size());
  if (!ResumeToken.empty()) OPENSSL_cleanse(ResumeToken.data(), ResumeToken.size());
}

// Splits one exporter output into four keys at offsets 0, 16, 32 and 48. The offsets are literals,
// so a change to a key length has to change them too. Any exporter failure is reported as
// errExporter, without its cause.
base::Status ExportKeys(Conn& conn, G1State& state) {
  auto km = conn.ExportKeyingMaterial(ExporterLabel, ExporterContext, ExporterKeyLen);
  if (!km || km->size() != ExporterKeyLen) return base::Fail(errExporter());
  const uint8_t* p = km->data();
  std::memcpy(state.KCtrl.data(), p, KeyCtrlLen);
  std::memcpy(state.KMux.data(), p + 16, KeyMuxLen);
  std::memcpy(state.KRekey.data(), p + 32, KeyRekeyLen);
  std::memcpy(state.KAuth.data(), p + 48, KeyAuthLen);
  OPENSSL_cleanse(km->data(), km->size());
  return {};
}

// Needs state.KAuth, so ExportKeys must have run. A clientPub under 32 bytes is padded with zeros,
// a longer one cut.
base::Status WriteClientHelloG1(base::Writer& w, const G1State& state, base::ByteView clientPub) {
  std::array<uint8_t, ClientHelloLen> hello{};
  hello[0] = WireVersionByte;
  std::memcpy(hello.data() + 1, clientPub.data(), std::min<size_t>(clientPub.size(), 32));
  // Bytes 33..40: the timestamp, always zero from this client.
  if (auto st = RandomBytes(std::span(hello).subspan(41, 8)); !st) return st;
  // The MAC covers all that stands before it, so it is computed after the random bytes are in
  // place.
  const auto mac = HMACSHA256(state.KAuth, std::span(hello).first(AuthInputLen));
  std::memcpy(hello.data() + AuthInputLen, mac.data(), mac.size());
  return w.Write(hello);
}

base::Result<ServerHelloG1> ReadServerHelloG1(base::Reader& r, G1State& state, base::ByteView serverPubKey) {
  ServerHelloG1 sh;
  // The signed message: session ID, length bytes, policy, as received.
  uint8_t head[SessionIDLen + 2];
  if (auto st = base::ReadFull(r, std::span(head).first(SessionIDLen)); !st) return base::Fail(st.error());
  if (auto st = base::ReadFull(r, std::span(head).subspan(SessionIDLen, 2)); !st) return base::Fail(st.error());
  // Big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300. The limit is checked before the buffer is
  // sized, so at most MaxPolicyLen bytes are allocated on the server's word.
  const size_t policyLen = size_t{head[16]} << 8 | head[17];
  if (policyLen > MaxPolicyLen) return base::Fail(ErrServerHello());
  std::memcpy(sh.SessionID.data(), head, SessionIDLen);
  if (policyLen > 0) {
    sh.Policy.resize(policyLen);
    if (auto st = base::ReadFull(r, sh.Policy); !st) return base::Fail(st.error());
  }
  if (auto st = base::ReadFull(r, sh.Auth2); !st) return base::Fail(st.error());

  if (serverPubKey.size() == 32) {
    base::Bytes msg(head, head + sizeof head);
    msg.insert(msg.end(), sh.Policy.begin(), sh.Policy.end());
    if (!Ed25519Verify(serverPubKey, msg, sh.Auth2)) return base::Fail(ErrAuth());
  }
  // The state is touched only after all reads and checks have passed; on an error it keeps its
  // earlier session ID and policy.
  state.SessionID = sh.SessionID;
  if (!sh.Policy.empty()) state.Policy = sh.Policy;
  return sh;
}

base::Result<G1State> ClientTLS(Conn& conn, base::ByteView serverPubKey) {
  G1State state;
  if (auto st = ExportKeys(conn, state); !st) return base::Fail(st.error());
  // Filled with random bytes; no private key belongs to it here, and the session's keys come from
  // the TLS exporter alone.
  std::array<uint8_t, 32> clientPub{};
  if (auto st = RandomBytes(clientPub); !st) return base::Fail(st.error());
  if (auto st = WriteClientHelloG1(conn, state, clientPub); !st) return base::Fail(st.error());
  if (auto sh = ReadServerHelloG1(conn, state, serverPubKey); !sh) return base::Fail(sh.error());
  return state;
}

base::Result<std::unique_ptr<ClientSession>> Connect(Conn& conn, const ConnectOptions* opts) {
  const base::ByteView key = opts != nullptr ? base::ByteView(opts->ServerPubKey) : base::ByteView();
  auto state = ClientTLS(conn, key);
  if (!state) return base::Fail(state.error());
  const auto* info = reinterpret_cast<const uint8_t*>(AEADKeyInfo.data());
  auto aeadKey = HKDFSHA256(state->KMux, {}, base::ByteView(info, AEADKeyInfo.size()), AEADKeySize);
  // The hello's MAC was the last use of KAuth. The wipe comes before the check of aeadKey so that
  // it happens on failure too.
  OPENSSL_cleanse(state->KAuth.data(), state->KAuth.size());
  if (!aeadKey) return base::Fail(aeadKey.error());
  auto seal = Session::NewSession(*aeadKey);
  OPENSSL_cleanse(aeadKey->data(), aeadKey->size());
  if (!seal) return base::Fail(seal.error());
  return std::make_unique<ClientSession>(std::move(*seal), std::move(state->Policy));
}

}  // namespace glint1
