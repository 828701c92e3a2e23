// The GLINT/1 handshake, run inside an established TLS connection: keys bound
// to the TLS session by the exporter, an HMAC-signed client hello, an
// Ed25519-signed server hello carrying the session policy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "glint1/client_session.h"
#include "glint1/conn.h"

namespace glint1 {

inline constexpr size_t ExporterKeyLen = 64;
inline constexpr size_t KeyCtrlLen = 16;
inline constexpr size_t KeyMuxLen = 16;
inline constexpr size_t KeyRekeyLen = 16;
inline constexpr size_t KeyAuthLen = 16;
inline constexpr size_t SessionIDLen = 16;
inline constexpr size_t Auth2Len = 64;
inline constexpr size_t AEADKeySize = 32;
inline constexpr uint8_t WireVersionByte = 1;
inline constexpr size_t ClientHelloLen = 81;
inline constexpr size_t AuthInputLen = 49;
inline constexpr std::string_view ExporterLabel = "EXPORTER-GLINT1";
// The exporter context: present, and zero bytes long.
inline constexpr base::ByteView ExporterContext{};
inline constexpr std::string_view AEADKeyInfo = "GLINT/1.0 AEAD key";

const base::Error& errExporter();     // "handshake: TLS exporter failed"
const base::Error& ErrServerHello();  // "handshake: invalid SERVER_HELLO_G1"
const base::Error& ErrAuth();         // "handshake: auth verification failed"

// The keys derived from the exporter. Every copy wipes its keys when it
// ends, so none outlives the session that used it.
struct G1State {
  G1State() = default;
  G1State(const G1State&) = default;
  G1State& operator=(const G1State&) = default;
  ~G1State();

  std::array<uint8_t, KeyCtrlLen> KCtrl{};
  std::array<uint8_t, KeyMuxLen> KMux{};
  std::array<uint8_t, KeyRekeyLen> KRekey{};
  std::array<uint8_t, KeyAuthLen> KAuth{};
  std::array<uint8_t, SessionIDLen> SessionID{};
  base::Bytes ResumeToken;
  base::Bytes Policy;
};

struct ServerHelloG1 {
  std::array<uint8_t, SessionIDLen> SessionID{};
  base::Bytes Policy;
  std::array<uint8_t, Auth2Len> Auth2{};
};

struct ConnectOptions {
  base::Bytes ServerPubKey;  // Ed25519, 32 bytes, or empty for none
};

// Runs the handshake on a connection whose TLS handshake has completed and
// returns the client session. opts may be null (no server key).
base::Result<std::unique_ptr<ClientSession>> Connect(Conn& conn, const ConnectOptions* opts);
inline base::Result<std::unique_ptr<ClientSession>> ConnectWithOptions(Conn& conn, const ConnectOptions* opts) {
  return Connect(conn, opts);
}

base::Result<G1State> ClientTLS(Conn& conn, base::ByteView serverPubKey);
base::Status ExportKeys(Conn& conn, G1State& state);
base::Status WriteClientHelloG1(base::Writer& w, const G1State& state, base::ByteView clientPub);
base::Result<ServerHelloG1> ReadServerHelloG1(base::Reader& r, G1State& state, base::ByteView serverPubKey);

// HKDF-SHA256 (RFC 5869): salt may be empty (then 32 zero bytes are used).
base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info, size_t length);
// HMAC-SHA256 (RFC 2104).
std::array<uint8_t, 32> HMACSHA256(base::ByteView key, base::ByteView data);
// Pure Ed25519 verification (RFC 8032) of sig over msg by a 32-byte key.
bool Ed25519Verify(base::ByteView publicKey, base::ByteView msg, base::ByteView sig);
// Pure Ed25519 signature of msg by the key with this 32-byte seed (the
// server's side of the hello, and tests).
base::Result<std::array<uint8_t, 64>> Ed25519Sign(base::ByteView seed, base::ByteView msg);
// The public key of a 32-byte seed.
base::Result<std::array<uint8_t, 32>> Ed25519PublicKey(base::ByteView seed);
// Bytes from the system's cryptographic random source.
base::Status RandomBytes(std::span<uint8_t> out);

}  // namespace glint1
