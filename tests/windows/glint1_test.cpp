// The client library's Windows build against the Linux reference server on
// loopback, from a Wine process: certificate trust through the system's
// chain engine and its ROOT store, TLS 1.2 and 1.3, the GLINT/1 handshake
// with the server's key, and a voucher accepted and refused. run.sh starts
// the servers and names them in the environment ("endpoint pubkey"). (A
// root added while a client runs is not seen by Wine's chain engine, which
// reads the ROOT store once per process: that is checked on Windows.)
//
//   wine_glint1_test.exe --add-root FILE   adds a DER certificate to the ROOT store
//   wine_glint1_test.exe --gtest_filter=Untrusted.*   before that
//   wine_glint1_test.exe --gtest_filter=Trusted.*     after it
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "glint1/client_session.h"
#include "glint1/handshake.h"
#include "glint1/tls_conn.h"

namespace {

using namespace std::chrono_literals;
using base::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes FromBase64(const std::string& s) {
  Bytes out(s.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  if (s.ends_with("==")) out.resize(out.size() - 2);
  else if (s.ends_with("=")) out.resize(out.size() - 1);
  return out;
}

struct Server {
  std::string endpoint;
  Bytes pubkey;
};

Server FromEnv(const char* name) {
  const char* v = std::getenv(name);
  std::istringstream in(v != nullptr ? v : "");
  std::string endpoint, key;
  in >> endpoint >> key;
  return {endpoint, FromBase64(key)};
}

struct Client {
  std::unique_ptr<glint1::TlsConn> conn;
  std::unique_ptr<glint1::ClientSession> session;
};

base::Result<Client> Dial(const Server& s, std::string_view serverName = "127.0.0.1") {
  auto fd = glint1::DialTcp(s.endpoint);
  if (!fd) return base::Fail(fd.error());
  auto conn = glint1::TlsConn::Client(*fd, serverName, glint1::Clock::now() + 15s);
  if (!conn) return base::Fail(base::Error::Wrap("TLS handshake", conn.error()));
  glint1::ConnectOptions opts{s.pubkey};
  auto session = glint1::ConnectWithOptions(**conn, &opts);
  if (!session) return base::Fail(base::Error::Wrap("GLINT/1 handshake", session.error()));
  return Client{std::move(*conn), std::move(*session)};
}

TEST(Untrusted, ServerCertificateIsRefused) {
  const Server s = FromEnv("VANTEL_TEST_TLS13");
  ASSERT_FALSE(s.endpoint.empty());
  auto c = Dial(s);
  ASSERT_FALSE(c) << "a certificate from a CA outside the ROOT store was accepted";
  EXPECT_TRUE(c.error().message().starts_with("TLS handshake: tls: failed to verify certificate"))
      << c.error().message();
}

// The name or address dialled must be the certificate's (DNS:localhost,
// IP:127.0.0.1), checked with the chain.
TEST(Trusted, TheServerNameMustMatchTheCertificate) {
  const Server s = FromEnv("VANTEL_TEST_TLS13");
  ASSERT_FALSE(s.endpoint.empty());
  struct Case {
    const char* name;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"localhost", ""},
      {"localhost.", ""},
      {"127.0.0.1", ""},
      {"vpn.example.com", "TLS handshake: tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.2", "TLS handshake: tls: failed to verify certificate: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Dial(s, c.name);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Trusted, HandshakeAndVoucherOverBothTlsVersions) {
  struct Case {
    const char* env;
    const char* version;
    const char* voucher;
    uint8_t reply;
    std::string payload;  // empty: a session identifier
  };
  const Case cases[] = {
      {"VANTEL_TEST_TLS12", "TLSv1.2", "good", glint1::TypeVoucherAck, ""},
      {"VANTEL_TEST_TLS12", "TLSv1.2", "bad", glint1::TypeError, "voucher refused"},
      {"VANTEL_TEST_TLS13", "TLSv1.3", "good", glint1::TypeVoucherAck, ""},
      {"VANTEL_TEST_TLS13", "TLSv1.3", "bad", glint1::TypeError, "voucher refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + tc.voucher);
    const Server s = FromEnv(tc.env);
    ASSERT_FALSE(s.endpoint.empty()) << tc.env;
    auto c = Dial(s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->conn->version(), tc.version);
    ASSERT_TRUE(c->session->WriteFrame(*c->conn, glint1::TypeVoucher, glint1::ControlStreamID,
                                       B(std::string("windows/1.0.0\n") + tc.voucher)));
    c->conn->SetReadDeadline(glint1::Clock::now() + 10s);
    auto reply = c->session->ReadFrame(*c->conn);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->type, tc.reply);
    const std::string payload(reply->payload.begin(), reply->payload.end());
    if (tc.payload.empty()) {
      EXPECT_EQ(payload.size(), 32u) << payload;  // the 16-byte session identifier in hex
    } else {
      EXPECT_EQ(payload, tc.payload);
    }
  }
}

TEST(Trusted, WrongServerKeyFailsTheHandshake) {
  Server s = FromEnv("VANTEL_TEST_TLS13");
  s.pubkey = Bytes(32, 0x42);
  auto c = Dial(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "GLINT/1 handshake: handshake: auth verification failed");
}

int AddRoot(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty() || !CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(der.data()),
                                                                static_cast<DWORD>(der.size()))) {
    std::fprintf(stderr, "add-root %s failed (%lu)\n", file, GetLastError());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--add-root") return AddRoot(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
