// The real client library against the real reference server over TLS on
// loopback.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"
#include "glint1/client_session.h"
#include "glint1/handshake.h"
#include "glint1/tls_conn.h"
#include "tests/support/child.h"

namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testsupport::Child;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes FromBase64(const std::string& s) {
  Bytes out(s.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  if (s.ends_with("==")) out.resize(out.size() - 2);
  else if (s.ends_with("=")) out.resize(out.size() - 1);
  return out;
}

// One CA and server certificate for the whole binary; the client trusts the
// CA through SSL_CERT_FILE, read when its TLS context is first made.
class Loopback : public ::testing::Test {
 protected:
  // In SetUp rather than SetUpTestSuite: a failure there fails the test
  // instead of quietly skipping it.
  void SetUp() override {
    if (dir_ != nullptr) return;
    dir_ = new testsupport::TempDir();
    ASSERT_TRUE(testsupport::Run({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", dir_->path()}));
    setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  struct Server {
    std::unique_ptr<Child> child;
    std::string endpoint;
    Bytes pubkey;
  };

  Server Start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/glint1-server", "--listen", "127.0.0.1:0",
                                     "--cert", dir_->path() + "/server.pem", "--key", dir_->path() + "/server.key",
                                     "--sign-key", dir_->path() + "/sign.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Server s;
    s.child = std::make_unique<Child>(argv, dir_->path() + "/server.log");
    auto line = s.child->ReadLine(10s);
    EXPECT_TRUE(line.has_value()) << "server did not start";
    if (line) {
      s.endpoint = testsupport::JsonField(*line, "listen");
      s.pubkey = FromBase64(testsupport::JsonField(*line, "pubkey"));
    }
    return s;
  }

  struct Client {
    std::unique_ptr<glint1::TlsConn> conn;
    std::unique_ptr<glint1::ClientSession> session;
  };

  // TCP, TLS (checking the certificate for serverName) and the GLINT/1 handshake.
  static base::Result<Client> Dial(const Server& s, const Bytes& key, std::string serverName = "127.0.0.1") {
    auto fd = glint1::DialTcp(s.endpoint);
    if (!fd) return base::Fail(fd.error());
    auto conn = glint1::TlsConn::Client(*fd, serverName, glint1::Clock::now() + 15s);
    if (!conn) return base::Fail(base::Error::Wrap("TLS handshake", conn.error()));
    glint1::ConnectOptions opts{key};
    auto session = glint1::ConnectWithOptions(**conn, &opts);
    if (!session) return base::Fail(base::Error::Wrap("GLINT/1 handshake", session.error()));
    return Client{std::move(*conn), std::move(*session)};
  }

  static base::Result<glint1::Frame> PresentVoucher(Client& c, std::string_view token) {
    if (auto st = c.session->WriteFrame(*c.conn, glint1::TypeVoucher, glint1::ControlStreamID,
                                        B("windows/1.0.0\n" + std::string(token)));
        !st) {
      return base::Fail(st.error());
    }
    c.conn->SetReadDeadline(glint1::Clock::now() + 10s);
    auto f = c.session->ReadFrame(*c.conn);
    c.conn->SetReadDeadline(glint1::NoDeadline);
    return f;
  }

  static testsupport::TempDir* dir_;
};
testsupport::TempDir* Loopback::dir_ = nullptr;

TEST_F(Loopback, TlsVersions) {
  struct Case {
    const char* tls;
    bool ok;
    const char* version;
  } cases[] = {{"1.3", true, "TLSv1.3"}, {"1.2", true, "TLSv1.2"}, {"1.2-no-ems", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    auto srv = Start({"--tls", c.tls});
    auto client = Dial(srv, srv.pubkey);
    ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().message());
    if (!c.ok) {
      EXPECT_EQ(client.error().message(), "GLINT/1 handshake: handshake: TLS exporter failed");
      EXPECT_TRUE(client.error().Is(glint1::errExporter()));
      continue;
    }
    EXPECT_EQ(client->conn->version(), c.version);
    auto ack = PresentVoucher(*client, "any-token");
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->type, glint1::TypeVoucherAck);
    EXPECT_EQ(ack->payload.size(), 32u);  // the 16-byte session identifier in hex
  }
}

TEST_F(Loopback, ServerKeyChecks) {
  auto srv = Start({});
  EXPECT_TRUE(Dial(srv, {}));            // no key: signature not checked
  EXPECT_TRUE(Dial(srv, srv.pubkey));    // the right key
  auto wrong = Dial(srv, Bytes(32, 0x42));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "GLINT/1 handshake: handshake: auth verification failed");
}

TEST_F(Loopback, CertificateNameIsChecked) {
  auto srv = Start({});
  EXPECT_TRUE(Dial(srv, {}, "localhost"));
  // The fully qualified form with the root's dot names the same host.
  auto dotted = Dial(srv, {}, "localhost.");
  EXPECT_TRUE(dotted) << dotted.error().message();
  auto other = Dial(srv, {}, "other.example");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("TLS handshake: ")) << other.error().message();
  EXPECT_NE(other.error().message().find("certificate"), std::string::npos) << other.error().message();
}

// A TLS 1.2 server written with OpenSSL directly, for what the reference
// server does not do: its own exporter outputs, and a renegotiation.
class RawServer {
 public:
  RawServer(const std::string& dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 1) == 0 &&
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
  }
  ~RawServer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  const std::string& endpoint() const { return endpoint_; }
  // Accepts one client and runs the server handshake (blocking).
  bool Accept() {
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    // A test that goes wrong must not leave the server waiting for ever.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int lfd_ = -1, fd_ = -1;
  std::string endpoint_;
};

// The client and the server side derive the same exporter output, with the
// context present (zero bytes long); the same export without a context is
// different, so a change between the two forms cannot pass unnoticed.
TEST_F(Loopback, Tls12ExporterWithContextMatchesTheServerSide) {
  RawServer srv(dir_->path());
  ASSERT_FALSE(srv.endpoint().empty());
  std::thread accept([&] { EXPECT_TRUE(srv.Accept()); });
  auto fd = glint1::DialTcp(srv.endpoint());
  ASSERT_TRUE(fd) << fd.error().message();
  auto conn = glint1::TlsConn::Client(*fd, "127.0.0.1", glint1::Clock::now() + 15s);
  accept.join();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ((*conn)->version(), "TLSv1.2");
  ASSERT_TRUE((*conn)->extendedMasterSecret());

  auto client = (*conn)->ExportKeyingMaterial(glint1::ExporterLabel, glint1::ExporterContext, glint1::ExporterKeyLen);
  ASSERT_TRUE(client) << client.error().message();
  const std::string label(glint1::ExporterLabel);
  Bytes withContext(glint1::ExporterKeyLen), withoutContext(glint1::ExporterKeyLen);
  static const uint8_t none = 0;
  ASSERT_EQ(SSL_export_keying_material(srv.ssl(), withContext.data(), withContext.size(), label.c_str(), label.size(),
                                       &none, 0, 1),
            1);
  ASSERT_EQ(SSL_export_keying_material(srv.ssl(), withoutContext.data(), withoutContext.size(), label.c_str(),
                                       label.size(), nullptr, 0, 0),
            1);
  EXPECT_EQ(*client, withContext);
  EXPECT_NE(*client, withoutContext);
  EXPECT_NE(withContext, withoutContext);
}

// A server that asks to renegotiate mid-session is refused: the client
// never runs a second handshake inside the tunnel's connection.
TEST_F(Loopback, RenegotiationIsRefused) {
  RawServer srv(dir_->path());
  std::thread accept([&] { EXPECT_TRUE(srv.Accept()); });
  auto fd = glint1::DialTcp(srv.endpoint());
  ASSERT_TRUE(fd) << fd.error().message();
  auto conn = glint1::TlsConn::Client(*fd, "127.0.0.1", glint1::Clock::now() + 15s);
  accept.join();
  ASSERT_TRUE(conn) << conn.error().message();

  ASSERT_EQ(SSL_renegotiate(srv.ssl()), 1);
  ASSERT_EQ(SSL_write(srv.ssl(), "x", 1), 1);  // the hello request goes out first
  std::thread client([&] {
    std::array<uint8_t, 16> buf{};
    (*conn)->SetReadDeadline(glint1::Clock::now() + 5s);
    auto n = (*conn)->Read(buf);
    if (n) (void)(*conn)->Write(B("ping"));
  });
  // The server reads until the client's "ping", or until the refusal ends
  // its side; a client that renegotiated would complete the new handshake.
  char got[16];
  int r = 0;
  for (int i = 0; i < 50 && r <= 0; ++i) {
    r = SSL_read(srv.ssl(), got, sizeof got);
    if (r <= 0 && SSL_get_error(srv.ssl(), r) != SSL_ERROR_WANT_READ) break;
  }
  client.join();
  EXPECT_FALSE(r > 0 && SSL_renegotiate_pending(srv.ssl()) == 0) << "the client renegotiated";
}

// What waited at the last read is what the system reported with that read:
// with more queued than one read takes, it is exactly what the socket still
// holds, and nothing once everything was read.
TEST_F(Loopback, WaitingAtLastReadIsWhatTheSocketStillHolds) {
  RawServer srv(dir_->path());
  ASSERT_FALSE(srv.endpoint().empty());
  std::thread accept([&] { EXPECT_TRUE(srv.Accept()); });
  auto fd = glint1::DialTcp(srv.endpoint());
  ASSERT_TRUE(fd) << fd.error().message();
  // Room for everything the server sends, unread.
  const int room = 4 << 20;
  ASSERT_EQ(setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  auto conn = glint1::TlsConn::Client(*fd, "127.0.0.1", glint1::Clock::now() + 15s);
  accept.join();
  ASSERT_TRUE(conn) << conn.error().message();
  glint1::TlsConn& c = **conn;

  const Bytes sent(256 * 1024, 0x5a);
  ASSERT_EQ(SSL_write(srv.ssl(), sent.data(), static_cast<int>(sent.size())), static_cast<int>(sent.size()));
  // Until all of it has arrived: no more than the records' overhead on top.
  size_t queued = 0;
  for (int i = 0; i < 500 && (queued = c.Waiting()) < sent.size(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(queued, sent.size());

  Bytes got(sent.size());
  size_t have = 0;
  auto n = c.Read(std::span(got).first(100));
  ASSERT_TRUE(n) << n.error().message();
  have += *n;
  const size_t left = c.WaitingAtLastRead();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, queued);
  EXPECT_EQ(left, c.Waiting());
  // It is the figure of that read, not asked anew: more arriving since does
  // not change it.
  const Bytes more(16 * 1024, 0xa5);
  ASSERT_EQ(SSL_write(srv.ssl(), more.data(), static_cast<int>(more.size())), static_cast<int>(more.size()));
  for (int i = 0; i < 500 && c.Waiting() < left + more.size(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(c.Waiting(), left + more.size());
  EXPECT_EQ(c.WaitingAtLastRead(), left);

  got.resize(sent.size() + more.size());
  while (have < got.size()) {
    n = c.Read(std::span(got).subspan(have));
    ASSERT_TRUE(n) << n.error().message();
    have += *n;
  }
  Bytes want = sent;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.WaitingAtLastRead(), 0u);
  EXPECT_EQ(c.Waiting(), 0u);
}

TEST_F(Loopback, ServerModesAsTheClientSeesThem) {
  struct Case {
    std::vector<std::string> args;
    bool useKey;
    std::string handshakeError;  // empty: the handshake succeeds
    uint8_t replyType;
    std::string replyPayload;
  } cases[] = {
      {{"--mode", "reject:8"}, true, "", glint1::TypeError, "voucher refused"},
      {{"--mode", "reject:3"}, true, "", glint1::TypeClose, "voucher refused"},
      {{"--voucher", "good", "--session-id", "S-1"}, true, "", glint1::TypeVoucherAck, "S-1"},
      {{"--voucher", "other"}, true, "", glint1::TypeError, "voucher refused"},
      {{"--mode", "close:maintenance", "--session-id", "S-2"}, true, "", glint1::TypeVoucherAck, "S-2"},
      {{"--mode", "bad-signature"}, true, "GLINT/1 handshake: handshake: auth verification failed", 0, ""},
      {{"--mode", "bad-signature", "--session-id", "S-3"}, false, "", glint1::TypeVoucherAck, "S-3"},
      {{"--mode", "oversize-policy"}, false, "GLINT/1 handshake: handshake: invalid SERVER_HELLO_G1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto srv = Start(c.args);
    auto client = Dial(srv, c.useKey ? srv.pubkey : Bytes{});
    if (!c.handshakeError.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.handshakeError);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    auto reply = PresentVoucher(*client, "good");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->type, c.replyType);
    EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), c.replyPayload);
    if (c.args[1] == "close:maintenance") {
      auto close = client->session->ReadFrame(*client->conn);
      ASSERT_TRUE(close);
      EXPECT_EQ(close->type, glint1::TypeClose);
      EXPECT_EQ(std::string(close->payload.begin(), close->payload.end()), "maintenance");
    }
  }
}

TEST_F(Loopback, PolicyTravelsInTheSignedHello) {
  const std::string path = dir_->path() + "/policy.txt";
  std::ofstream(path) << "VPN_IP=10.9.0.7\nGATEWAY=10.9.0.1\nROUTES_SET=1\nROUTE=10.0.0.0/8\n";
  auto srv = Start({"--policy-file", path});
  auto client = Dial(srv, srv.pubkey);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->session->Policy(), B("VPN_IP=10.9.0.7\nGATEWAY=10.9.0.1\nROUTES_SET=1\nROUTE=10.0.0.0/8\n"));
}

TEST_F(Loopback, SilentServerHitsTheReadDeadline) {
  auto srv = Start({"--mode", "silent"});
  auto client = Dial(srv, srv.pubkey);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->session->WriteFrame(*client->conn, glint1::TypeVoucher, 0, B("windows/1.0.0\nx")));
  client->conn->SetReadDeadline(glint1::Clock::now() + 300ms);
  auto f = client->session->ReadFrame(*client->conn);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(base::ErrTimeout())) << f.error().message();
}

TEST_F(Loopback, CloseFromAnotherThreadWakesABlockedRead) {
  auto srv = Start({"--mode", "silent"});
  auto client = Dial(srv, srv.pubkey);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->session->WriteFrame(*client->conn, glint1::TypeVoucher, 0, B("windows/1.0.0\nx")));
  std::atomic<bool> done{false};
  base::Result<glint1::Frame> got = base::Fail("not read");
  std::thread reader([&] {
    got = client->session->ReadFrame(*client->conn);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  client->conn->Close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrClosed())) << got.error().message();
  client->conn->Close();  // a second close does nothing
}

// Two writers share the session under one write lock; the server opens every
// frame strictly in counter order (a frame out of order would not open and
// would end the connection), and echoes each back.
TEST_F(Loopback, ConcurrentWritersUnderOneLockKeepNonceOrder) {
  auto srv = Start({});
  auto client = Dial(srv, srv.pubkey);
  ASSERT_TRUE(client);
  auto ack = PresentVoucher(*client, "v");
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->type, glint1::TypeVoucherAck);

  constexpr int kPerWriter = 300;
  std::mutex writeMu;
  auto writer = [&](uint8_t tag) {
    Bytes buf;
    for (int i = 0; i < kPerWriter; ++i) {
      Bytes pkt(200 + i, tag);
      std::lock_guard lock(writeMu);
      ASSERT_TRUE(client->session->WriteFrameSealTo(*client->conn, glint1::TypeData, 1, pkt, &buf));
    }
  };
  std::thread a(writer, 0xAA), b(writer, 0xBB);
  int seenA = 0, seenB = 0;
  client->conn->SetReadDeadline(glint1::Clock::now() + 20s);
  for (int i = 0; i < 2 * kPerWriter; ++i) {
    auto f = client->session->ReadFrame(*client->conn);
    ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
    ASSERT_FALSE(f->payload.empty());
    (f->payload[0] == 0xAA ? seenA : seenB)++;
  }
  a.join();
  b.join();
  EXPECT_EQ(seenA, kPerWriter);
  EXPECT_EQ(seenB, kPerWriter);
}

TEST_F(Loopback, ServerSurvivesGarbageClients) {
  auto srv = Start({});
  // Not TLS at all, then a TLS client that sends a bad hello.
  {
    auto fd = glint1::DialTcp(srv.endpoint);
    ASSERT_TRUE(fd);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(::write(*fd, junk, sizeof junk), 0);
    ::close(*fd);
  }
  {
    auto fd = glint1::DialTcp(srv.endpoint);
    ASSERT_TRUE(fd);
    auto conn = glint1::TlsConn::Client(*fd, "127.0.0.1", glint1::Clock::now() + 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(Bytes(81, 0x01)));  // wrong HMAC
    (*conn)->SetReadDeadline(glint1::Clock::now() + 5s);
    Bytes one(1);
    auto r = (*conn)->Read(one);
    ASSERT_FALSE(r);  // the server closed on us
    EXPECT_FALSE(r.error().Is(base::ErrTimeout()));
  }
  EXPECT_TRUE(Dial(srv, srv.pubkey));  // and still serves the next one
}

}  // namespace
