// wine-tun-relay: the Linux end of the Windows build's data path under Wine
// (tests and benchmarks only). Runs in the client network namespace beside
// the Wine prefix; the test-only wintun.dll and the route/netsh/powershell
// stand-ins connect to it on loopback (tests/windows/wine_tun_wire.h).
//
//   wine-tun-relay --port-file FILE --winnet DIR
//
// An adapter connection gets a real TUN device of the adapter's interface
// name (as libwintun.so names it: "VANTEL VPN" is "vantelvpn"), up and
// without address, for as long as the connection lasts. A command connection
// runs DIR/route, DIR/netsh or DIR/powershell (no other program) with the
// given arguments, no shell between, and sends back what it wrote and its
// exit status. Prints {"listen":"127.0.0.1:PORT"} once it accepts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/wine_tun_wire.h"

namespace {

// Set in main before the first thread starts and only read afterwards, so it needs no lock.
std::string g_winnet;

// Loops because send may take only part of the data. After false an unknown part of the message
// may have gone out, so the connection cannot be used for further messages.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// An end of the connection before n bytes counts as failure, just like an error.
bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvU32(int fd, uint32_t* v) {
  uint8_t b[4];
  if (!RecvAll(fd, b, 4)) return false;
  *v = winetun::GetU32(b);
  return true;
}

// Keeps letters, lowered, and digits: "My VPN-1" becomes "myvpn1". The result can be empty, which
// ServeAdapter rejects. The cut to IFNAMSIZ - 1 leaves room for the closing zero when the name is
// copied into a zeroed ifreq.
std::string InterfaceName(const std::string& name) {
  std::string s;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') s.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s.push_back(c);
  }
  if (s.size() > IFNAMSIZ - 1) s.resize(IFNAMSIZ - 1);
  return s;
}

// A TUN device named ifname, up; its descriptor (non-blocking), or -1 with errno.
int OpenTun(const std::string& ifname) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  // IFF_NO_PI makes each read and write a bare IP packet, without the kernel's extra header in
  // front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved because close may change errno, which the caller reports.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq fl{};
  std::memcpy(fl.ifr_name, ifname.c_str(), ifname.size());
  // The current flags are read first and IFF_UP is added to them, so the others stay as they were.
  // The socket serves only as a handle for these calls.
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &fl) == 0 && (fl.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &fl) == 0);
  const int e = errno;
  if (s >= 0) ::close(s);
  if (!up) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Gives 0 on failure, which is no valid index, since Linux counts interfaces from 1.
uint32_t IndexOf(const std::string& ifname) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  const bool ok = s >= 0 && ::ioctl(s, SIOCGIFINDEX, &ifr) == 0;
  if (s >= 0) ::close(s);
  return ok ? static_cast<uint32_t>(ifr.ifr_ifindex) : 0;
}

// Device -> connection: what the device holds, many packets per send.
void DeviceToConn(int tun, int conn, int stop) {
  std::vector<uint8_t> buf(1 << 18);
  for (;;) {
    pollfd p[2] = {{tun, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the device, so a steady flow of packets cannot delay the stop.
    if (p[1].revents != 0) return;
    size_t have = 0;
    // Each packet is read 4 bytes past the end of the data and its length is then put in the gap.
    // Packets of 100 and 60 bytes give have = 104 and then 168, sent in one go. The loop needs
    // room for a packet of the largest size, or read would cut it short.
    while (buf.size() - have >= 4 + winetun::kMaxPacket) {
      const ssize_t n = ::read(tun, buf.data() + have + 4, winetun::kMaxPacket);
      // The device is non-blocking, so this is normally the point where it has been emptied.
      if (n <= 0) break;
      winetun::PutU32(&buf[have], static_cast<uint32_t>(n));
      have += 4 + static_cast<size_t>(n);
    }
    if (have > 0 && !SendAll(conn, buf.data(), have)) return;
  }
}

// The peer sends a name length of 1 to 256 and the name. The answer is 8 bytes: the interface
// index, then an errno value that is 0 when the device was opened. After that both directions
// carry packets, each behind its 4-byte length.
void ServeAdapter(int conn) {
  uint32_t len = 0;
  if (!RecvU32(conn, &len) || len == 0 || len > 256) return;
  std::string name(len, '\0');
  if (!RecvAll(conn, reinterpret_cast<uint8_t*>(name.data()), len)) return;
  const std::string ifname = InterfaceName(name);
  uint8_t answer[8] = {};
  const int tun = ifname.empty() ? (errno = EINVAL, -1) : OpenTun(ifname);
  if (tun < 0) {
    const int e = errno;
    std::fprintf(stderr, "wine-tun-relay: adapter %s: %s\n", ifname.c_str(), std::strerror(e));
    winetun::PutU32(answer + 4, static_cast<uint32_t>(e));
    SendAll(conn, answer, sizeof answer);
    return;
  }
  winetun::PutU32(answer, IndexOf(ifname));
  if (!SendAll(conn, answer, sizeof answer)) {
    ::close(tun);
    return;
  }
  std::fprintf(stderr, "wine-tun-relay: adapter %s up\n", ifname.c_str());
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(tun);
    return;
  }
  // From here on this thread only receives on conn and the other only sends, so their data cannot
  // mix.
  std::thread out(DeviceToConn, tun, conn, stop[0]);
  // Connection -> device, one write per packet.
  std::vector<uint8_t> buf(1 << 18);
  size_t have = 0;
  for (;;) {
    const ssize_t r = ::recv(conn, buf.data() + have, buf.size() - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    size_t off = 0;
    bool bad = false;
    // Writes out the complete records and keeps the rest. With have = 130 and a first packet of
    // 100 bytes, off becomes 104; if the next length is 60, the 26 bytes left are moved to the
    // front and completed by later reads.
    while (have - off >= 4) {
      const uint32_t n = winetun::GetU32(&buf[off]);
      // A length out of range means the record boundaries are lost, so the connection is given up.
      if (n == 0 || n > winetun::kMaxPacket) {
        bad = true;
        break;
      }
      if (have - off < 4 + n) break;
      for (;;) {
        // A full device queue is waited for, in steps of at most 100 ms. On another error the
        // packet is dropped and the connection goes on.
        if (::write(tun, &buf[off + 4], n) >= 0 || errno != EAGAIN) break;
        pollfd p{tun, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
      off += 4 + n;
    }
    if (bad) break;
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
  ::write(stop[1], "x", 1);
  // The join comes before the closes, because the thread still uses these descriptors and their
  // numbers could be reused.
  out.join();
  ::close(stop[0]);
  ::close(stop[1]);
  ::close(tun);  // the device goes with its last descriptor
  std::fprintf(stderr, "wine-tun-relay: adapter %s gone\n", ifname.c_str());
}

// For the status tag n is the exit code itself and no payload follows; for the output tags it is
// the payload's length.
bool SendFrame(int conn, uint8_t tag, const uint8_t* p, uint32_t n) {
  uint8_t head[5] = {tag};
  winetun::PutU32(head + 1, n);
  return SendAll(conn, head, sizeof head) && (tag == winetun::kTagStatus || SendAll(conn, p, n));
}

void ServeCommand(int conn) {
  uint32_t argc = 0;
  if (!RecvU32(conn, &argc) || argc == 0 || argc > winetun::kMaxArgs) return;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < argc; ++i) {
    uint32_t n = 0;
    if (!RecvU32(conn, &n) || n > winetun::kMaxArg) return;
    std::string a(n, '\0');
    if (!RecvAll(conn, reinterpret_cast<uint8_t*>(a.data()), n)) return;
    // execv takes C strings, so a zero byte inside would silently cut the argument.
    if (a.find('\0') != std::string::npos) return;
    args.push_back(std::move(a));
  }
  // The whole name must match, so it holds no slash and the path below stays directly inside
  // g_winnet.
  if (args[0] != "route" && args[0] != "netsh" && args[0] != "powershell") {
    const std::string msg = "wine-tun-relay: not a system program: " + args[0] + "\n";
    SendFrame(conn, winetun::kTagStderr, reinterpret_cast<const uint8_t*>(msg.data()), static_cast<uint32_t>(msg.size()));
    SendFrame(conn, winetun::kTagStatus, nullptr, 127);
    return;
  }
  const std::string path = g_winnet + "/" + args[0];
  // Built before the fork, since a child of a process with several threads should not allocate
  // memory before exec. The pointers refer to path and args, which must not change until then.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps a command started at the same time on another thread from inheriting the
  // write ends, which would hold back the end of output here. The copies that dup2 makes do not
  // have the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(path.c_str(), argv.data());
    // Skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // After a failed fork the pipes have no writer left, so the loop below sees both ends at once
  // and finishes.
  bool ok = pid > 0;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  uint8_t buf[65536];
  while (open > 0) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        p[i].fd = -1;
        --open;
        continue;
      }
      // Once a send has failed the output is still read and thrown away; otherwise the command
      // could block on a full pipe and never be reaped.
      if (ok) {
        ok = SendFrame(conn, i == 0 ? winetun::kTagStdout : winetun::kTagStderr, buf, static_cast<uint32_t>(n));
      }
    }
  }
  for (pollfd& q : p) {
    if (q.fd >= 0) ::close(q.fd);
  }
  int status = 0;
  uint32_t code = 255;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    // Death by a signal is reported the way a shell does it: signal 9 gives 137.
    code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  std::string line;
  for (const std::string& a : args) line += " " + a;
  std::fprintf(stderr, "wine-tun-relay:%s -> %u\n", line.c_str(), code);
  if (ok) SendFrame(conn, winetun::kTagStatus, nullptr, code);
}

// Runs on a thread of its own and owns conn. The first byte picks the kind of connection; an
// unknown kind is closed without an answer.
void Serve(int conn) {
  const int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t kind = 0;
  if (RecvAll(conn, &kind, 1)) {
    if (kind == winetun::kAdapter) ServeAdapter(conn);
    else if (kind == winetun::kCommand) ServeCommand(conn);
  }
  ::close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port-file") portFile = argv[i + 1];
    else if (k == "--winnet") g_winnet = argv[i + 1];
  }
  if (portFile.empty() || g_winnet.empty()) {
    std::fprintf(stderr, "usage: wine-tun-relay --port-file FILE --winnet DIR\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("wine-tun-relay: listen");
    return 1;
  }
  const unsigned port = ntohs(a.sin_port);
  const std::string tmp = portFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  // Written under another name and then renamed, so whoever waits for the port file never sees it
  // half written. fclose is checked because buffered data may fail only there.
  if (f == nullptr || std::fprintf(f, "%u\n", port) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), portFile.c_str()) != 0) {
    std::perror("wine-tun-relay: port file");
    return 1;
  }
  std::printf("{\"listen\":\"127.0.0.1:%u\"}\n", port);
  // Output to a pipe is buffered, and the loop below would leave the line unsent.
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The client gave up before it was accepted, or a signal came; neither concerns the
      // listening socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("wine-tun-relay: accept");
      return 1;
    }
    std::thread(Serve, c).detach();
  }
}
