/*
 * Checks address splitting against a table, then dialing and the TLS client's deadline against a
 * real loopback socket. Nothing calls accept on the listener: the kernel completes TCP connections
 * into its backlog, so a dial succeeds although no one reads or answers. The dialing test closes
 * its listener midway to get a port that refuses.
 */
#include "glint1/tls_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace glint1 {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port, err;
  } cases[] = {
      {"vpn.example.com:443", true, "vpn.example.com", "443", ""},
      {"10.0.0.1:8443", true, "10.0.0.1", "8443", ""},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443", ""},
      {":443", true, "", "443", ""},
      {"vpn.example.com", false, "", "", "address vpn.example.com: missing port in address"},
      {"2001:db8::1", false, "", "", "address 2001:db8::1: too many colons in address"},
      {"[2001:db8::1]", false, "", "", "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:443", false, "", "", "address [2001:db8::1:443: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    // Ends the test on a mismatch, because the branches below read the value or the error that
    // c.ok promises.
    ASSERT_EQ(hp.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
    } else {
      EXPECT_EQ(hp.error().message(), c.err);
    }
  }
}

// A listening socket on a free loopback port, closed at the end.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname writes back
    // into a; if a step fails, port stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

TEST(DialTcp, ConnectsAndFails) {
  Listener l;
  ASSERT_NE(l.port, 0);
  auto fd = DialTcp("127.0.0.1:" + std::to_string(l.port));
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);
  // The listener is IPv4 only, so where localhost also resolves to ::1, the dial must still reach
  // 127.0.0.1.
  auto named = DialTcp("localhost:" + std::to_string(l.port));
  ASSERT_TRUE(named) << named.error().message();
  ::close(*named);

  const int freePort = l.port;
  ::close(l.fd);
  // Keeps the destructor from closing this number again, when another descriptor may already have
  // it.
  l.fd = -1;
  auto refused = DialTcp("127.0.0.1:" + std::to_string(freePort));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();

  auto noPort = DialTcp("127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "address 127.0.0.1: missing port in address");
}

TEST(TlsConn, HandshakeObeysItsDeadline) {
  // A peer that accepts TCP and never answers the TLS hello.
  Listener l;
  auto fd = DialTcp("127.0.0.1:" + std::to_string(l.port));
  ASSERT_TRUE(fd);
  const auto start = Clock::now();
  auto conn = TlsConn::Client(*fd, "127.0.0.1", start + std::chrono::milliseconds(200));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrTimeout())) << conn.error().message();
  // 25 times the deadline: a slow machine passes, a handshake that waits on the silent peer does
  // not.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace glint1
