// glint1-server: a reference GLINT/1 server for tests, the demo and the
// benchmarks. One thread per client; bad input from a client ends that
// client's connection, never the server.
#include <arpa/inet.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/io.h"
#include "base/thread_priority.h"
#include "glint1/client_session.h"
#include "glint1/frame.h"
#include "glint1/handshake.h"
#include "glint1/tls_conn.h"
#include "glint1/queue_guard.h"
#include "service/tun/offload.h"
#include "service/tun/queues.h"

extern char** environ;

namespace {

using base::Bytes;
using base::ByteView;

// The most a TLS record takes on the wire (16 KiB of data, header, tag and
// record type): this much unread means a read will not wait.
constexpr size_t kWholeRecord = 16384 + 5 + 16 + 1;

constexpr std::string_view kUsage =
    "usage: glint1-server --listen HOST:PORT --cert FILE --key FILE [--sign-key FILE]\n"
    "         [--policy-file FILE] [--voucher TOKEN]... [--session-id TEXT]\n"
    "         [--tls 1.2|1.2-no-ems|1.3] [--mode MODE] [--tun-name NAME]\n"
    "         [--close-after MS[:STREAM[:TEXT]]] [--stall-after MS] [--stop-reading-after MS]\n"
    "         [--reset-after N]\n"
    "modes: echo (default), reject:N, silent, close:TEXT, bad-signature, oversize-policy,\n"
    "       relay (packets to and from the TUN device --tun-name, one session at a time)\n"
    "--close-after: in echo or relay mode, send a close frame MS after the ack\n"
    "--stall-after: in echo or relay mode, stop sending and reading MS after the ack\n"
    "--stop-reading-after: in echo or relay mode, never read again MS after the ack, while\n"
    "       keepalives go on (a server whose peer's writes back up)\n"
    "--reset-after: in echo or relay mode, reset the TCP connection (RST) once N packets have come in\n";

enum class Mode { Echo, Reject, Silent, Close, BadSignature, OversizePolicy, Relay };

struct Options {
  std::string listen, cert, key, signKey, policyFile, sessionID, tls;
  std::set<std::string> vouchers;
  Mode mode = Mode::Echo;
  int rejectType = 0;
  std::string closeText;
  std::string tunName;
  // Test behaviours of an accepted session.
  int closeAfterMs = -1;
  uint32_t closeAfterStream = 0;
  std::string closeAfterText;
  int stallAfterMs = -1;
  int stopReadingAfterMs = -1;
  uint64_t resetAfterPackets = 0;
};

std::mutex logMu;
template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = "glint1-server: " + fmt::format(f, std::forward<Args>(args)...) + "\n";
  std::lock_guard lock(logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void usageError(std::string_view msg) {
  std::cerr << "glint1-server: " << msg << "\n" << kUsage;
  std::exit(2);
}

std::optional<Mode> parseMode(const std::string& m, Options& o) {
  if (m == "echo") return Mode::Echo;
  if (m == "silent") return Mode::Silent;
  if (m == "bad-signature") return Mode::BadSignature;
  if (m == "oversize-policy") return Mode::OversizePolicy;
  if (m == "relay") return Mode::Relay;
  if (m.starts_with("reject:")) {
    const std::string n = m.substr(7);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int v = std::stoi(n);
    if (v > 255) return std::nullopt;
    o.rejectType = v;
    return Mode::Reject;
  }
  if (m.starts_with("close:")) {
    o.closeText = m.substr(6);
    return Mode::Close;
  }
  return std::nullopt;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    if (a == "--listen") o.listen = value();
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--sign-key") o.signKey = value();
    else if (a == "--policy-file") o.policyFile = value();
    else if (a == "--voucher") o.vouchers.insert(value());
    else if (a == "--session-id") o.sessionID = value();
    else if (a == "--tls") {
      o.tls = value();
      if (o.tls != "1.2" && o.tls != "1.2-no-ems" && o.tls != "1.3") usageError("--tls must be 1.2, 1.2-no-ems or 1.3");
    } else if (a == "--tun-name") {
      o.tunName = value();
    } else if (a == "--close-after") {
      const std::string v = value();
      const size_t c1 = v.find(':');
      const size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
      try {
        o.closeAfterMs = std::stoi(v.substr(0, c1));
        if (c1 != std::string::npos) o.closeAfterStream = static_cast<uint32_t>(std::stoul(v.substr(c1 + 1, c2 - c1 - 1)));
      } catch (const std::exception&) {
        usageError("--close-after wants MS[:STREAM[:TEXT]]");
      }
      if (c2 != std::string::npos) o.closeAfterText = v.substr(c2 + 1);
    } else if (a == "--stall-after") {
      try {
        o.stallAfterMs = std::stoi(value());
      } catch (const std::exception&) {
        usageError("--stall-after wants MS");
      }
    } else if (a == "--stop-reading-after") {
      try {
        o.stopReadingAfterMs = std::stoi(value());
      } catch (const std::exception&) {
        usageError("--stop-reading-after wants MS");
      }
    } else if (a == "--reset-after") {
      try {
        o.resetAfterPackets = std::stoull(value());
      } catch (const std::exception&) {
        usageError("--reset-after wants a number of packets");
      }
    } else if (a == "--mode") {
      const std::string m = value();
      auto mode = parseMode(m, o);
      if (!mode) usageError(fmt::format("unknown mode {:?}", m));
      o.mode = *mode;
    } else {
      usageError(fmt::format("unknown argument {}", a));
    }
  }
  if (o.listen.empty() || o.cert.empty() || o.key.empty()) usageError("--listen, --cert and --key are required");
  if (o.mode == Mode::Relay && o.tunName.empty()) usageError("--mode relay needs --tun-name");
  return o;
}

// Everything the connections share, read-only once the server runs.
struct Server {
  Options opt;
  SSL_CTX* ctx = nullptr;
  Bytes signSeed;  // 32 bytes
  Bytes policy;
};

Bytes signSeedFrom(const std::string& path) {
  if (path.empty()) {
    Bytes seed(32);
    if (!glint1::RandomBytes(seed)) usageError("random source failed");
    return seed;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) usageError(fmt::format("--sign-key {}: {}", path, std::strerror(errno)));
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  Bytes seed(32);
  size_t len = seed.size();
  if (key == nullptr || EVP_PKEY_get_raw_private_key(key, seed.data(), &len) != 1 || len != 32) {
    EVP_PKEY_free(key);
    usageError(fmt::format("--sign-key {}: not an Ed25519 private key in PEM form", path));
  }
  EVP_PKEY_free(key);
  return seed;
}

SSL_CTX* serverContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (o.tls == "1.2" || o.tls == "1.2-no-ems") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (o.tls == "1.3") SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (o.tls == "1.2-no-ems") SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);  // fewer reads of the socket per record
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1) usageError(fmt::format("--cert {}: cannot load", o.cert));
  if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    usageError(fmt::format("--key {}: cannot load or does not match the certificate", o.key));
  }
  return ctx;
}

std::string base64(ByteView b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(n);
  return out;
}

// The relay's TUN device: opened per session, and gone (addresses and routes
// with it) when its queues are closed. With TCP offloads, as the client's
// adapter: a read may be a TCP super-packet, cut into packets by
// tun::Segment; every write carries an all-zero virtio-net header. Its
// queues are read in turn, so a quiet flow's packets pass a bulk flow's.
class TunDev {
 public:
  static std::unique_ptr<TunDev> Open(const std::string& name, const std::string& cidr, std::string& err) {
    std::string warn;
    auto q = tun::Queues::Open(name, tun::Queues::kCount, &warn);
    if (!q) {
      err = warn;
      return nullptr;
    }
    auto dev = std::unique_ptr<TunDev>(new TunDev(std::move(q)));
    if (!runIp({"ip", "addr", "add", cidr, "dev", name}) || !runIp({"ip", "link", "set", name, "up"})) {
      err = fmt::format("configuring {} with {} failed", name, cidr);
      return nullptr;
    }
    return dev;
  }
  tun::Queues& queues() { return *q_; }

 private:
  explicit TunDev(std::unique_ptr<tun::Queues> q) : q_(std::move(q)) {}
  static bool runIp(std::vector<std::string> argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, v[0], nullptr, nullptr, v.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::unique_ptr<tun::Queues> q_;
};

// The gateway address the policy gives the client ("GATEWAY=" line), which
// the relay's TUN device takes.
std::string policyGateway(const Bytes& policy) {
  std::string gw = "10.8.0.1";
  std::istringstream in(std::string(policy.begin(), policy.end()));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.starts_with("GATEWAY=")) gw = line.substr(8);
  }
  return gw;
}

// An abortive close: with a zero linger time the kernel answers with RST
// and drops what is unsent. Disconnecting the socket (rather than closing
// it) sends the RST while the other threads of the session still hold the
// descriptor; their next reads and writes fail and the session ends.
void resetConnection(int fd) {
  const linger lg{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
}

std::mutex relayMu;  // one relay session at a time owns the TUN device

// An accepted session: echo or relay data frames, keepalives every 12 s, and
// the test behaviours (close or stall after a while).
void runSession(const Server& srv, glint1::TlsConn& conn, glint1::ClientSession& session, base::BufferedWriter& out,
                const std::string& peer) {
  const Options& o = srv.opt;
  std::mutex writeMu;
  std::atomic<bool> stalled{false}, ended{false};
  std::mutex endMu;
  std::condition_variable endCv;
  auto send = [&](uint8_t typ, uint32_t stream, ByteView p, Bytes* sealBuf) {
    std::lock_guard lock(writeMu);
    if (stalled) return base::Status{};
    auto w = session.WriteFrameSealTo(out, typ, stream, p, sealBuf);
    return w ? out.Flush() : w;
  };
  auto end = [&] {
    {
      std::lock_guard lock(endMu);
      ended = true;
    }
    endCv.notify_all();
    conn.Close();
  };

  std::unique_lock<std::mutex> relayLock(relayMu, std::defer_lock);
  std::unique_ptr<TunDev> tun;
  if (o.mode == Mode::Relay) {
    relayLock.lock();
    std::string err;
    const std::string cidr = policyGateway(srv.policy) + "/24";
    tun = TunDev::Open(o.tunName, cidr, err);
    if (!tun) {
      logf("{}: relay: {}", peer, err);
      return;
    }
    logf("{}: relay through {} ({})", peer, o.tunName, cidr);
  }

  // Timers: keepalives, and the close or stall a test asked for.
  std::thread timer([&] {
    const auto start = std::chrono::steady_clock::now();
    auto nextKeepalive = start + std::chrono::seconds(12);
    const auto closeAt = start + std::chrono::milliseconds(o.closeAfterMs);
    const auto stallAt = start + std::chrono::milliseconds(o.stallAfterMs);
    bool closeDone = o.closeAfterMs < 0, stallDone = o.stallAfterMs < 0;
    std::unique_lock lock(endMu);
    while (!ended) {
      auto wake = nextKeepalive;
      if (!closeDone) wake = std::min(wake, closeAt);
      if (!stallDone) wake = std::min(wake, stallAt);
      if (endCv.wait_until(lock, wake, [&] { return ended.load(); })) break;
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      if (!stallDone && now >= stallAt) {
        stallDone = true;
        stalled = true;
        logf("{}: stalling as asked", peer);
      }
      if (!closeDone && now >= closeAt) {
        closeDone = true;
        const std::string& t = o.closeAfterText;
        (void)send(glint1::TypeClose, o.closeAfterStream, ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size()), nullptr);
        logf("{}: sent close on stream {} {:?}", peer, o.closeAfterStream, t);
      }
      if (now >= nextKeepalive) {
        nextKeepalive += std::chrono::seconds(12);
        // A server that no longer reads learns of the client's end here.
        if (!send(glint1::TypeKeepalive, glint1::ControlStreamID, {}, nullptr) && o.stopReadingAfterMs >= 0) {
          logf("{}: keepalive not sent; ending", peer);
          end();
        }
      }
      lock.lock();
    }
  });

  struct TunScratch {
    std::vector<uint8_t> buf = std::vector<uint8_t>(tun::kVnetHdrLen + 65536);
    std::vector<uint8_t> segs = std::vector<uint8_t>(tun::kScratchBytes);
    Bytes sealBuf;
  };
  // Relay: packets from the TUN device go to the client, several frames per
  // write when the device holds more. Called with writeMu held; false once
  // the connection failed.
  const auto forwardFromTun = [&](TunScratch& t) {
    tun::Queues& q = tun->queues();
    for (int batch = 0; batch < 64; ++batch) {
      const ssize_t n = q.Read(t.buf.data(), t.buf.size());
      if (n <= 0) break;
      if (stalled) continue;
      bool ok = true;
      tun::Segment(std::span<const uint8_t>(t.buf.data(), static_cast<size_t>(n)), t.segs,
                   [&](const uint8_t* pkt, size_t len) {
                     ok = ok && session.WriteFrameSealTo(out, glint1::TypeData, glint1::TunStreamID,
                                                         ByteView(pkt, len), &t.sealBuf);
                   });
      if (!ok) break;
      if (out.buffered() >= 60000) break;
    }
    return out.buffered() == 0 || out.Flush().has_value();
  };
  // The relay's two threads run ahead of ordinary ones while they are light
  // and the session carries traffic, as the client's do.
  base::ForwardingGroup forwarding;
  std::thread tunReader;
  if (tun) {
    tunReader = std::thread([&] {
      base::ForwardingPriority priority(&forwarding);
      TunScratch scratch;
      tun::Queues& q = tun->queues();
      while (!ended) {
        priority.Tick();
        pollfd p{q.waitFd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        std::lock_guard lock(writeMu);
        if (!forwardFromTun(scratch)) break;
      }
      end();
    });
  }

  std::optional<base::ForwardingPriority> priority;
  if (tun) priority.emplace(&forwarding);
  uint64_t packets = 0, keepalives = 0;
  Bytes sealBuf;
  glint1::FrameReader reader(conn);
  tun::Coalescer gro;
  std::unique_ptr<TunScratch> replyScratch;
  if (tun) replyScratch = std::make_unique<TunScratch>();
  glint1::QueueGuard guard;
  size_t inSocket = 0;  // as seen at the last read from the socket
  const auto writeTun = [&] {
    if (gro.empty()) return;
    const auto out = gro.Finish();
    (void)!::write(tun->queues().WriteFd(out.subspan(tun::kVnetHdrLen)), out.data(), out.size());
    gro.Reset();
  };
  const auto stopReadingAt = glint1::Clock::now() + std::chrono::milliseconds(o.stopReadingAfterMs);
  for (;;) {
    auto readUntil = glint1::Clock::now() + std::chrono::seconds(120);
    if (o.stopReadingAfterMs >= 0) readUntil = std::min(readUntil, stopReadingAt);
    conn.SetReadDeadline(readUntil);
    const bool refill = !reader.HasFrame();
    if (refill && priority) priority->Tick();
    // Never wait with packets held back; but while a whole record is already
    // here, the read will not wait, and its segments may join the pending ones.
    // (What waited at the last read is still there: only when that is less
    // than a record is the socket asked again.)
    if (refill && conn.WaitingAtLastRead() < kWholeRecord) {
      const size_t waiting = conn.Waiting();
      if (waiting < kWholeRecord) {
        const bool lone = gro.packets() == 1;
        writeTun();
        // A lone packet to this host (a ping) is answered before the write
        // returns: with nothing else to read, the reply goes out from here
        // rather than after waking the TUN reader, unless that reader is
        // already at work.
        if (lone && waiting == 0) {
          std::unique_lock lock(writeMu, std::try_to_lock);
          if (lock && !forwardFromTun(*replyScratch)) break;
        }
      }
    }
    auto f = session.ReadFrame(reader);
    if (f && refill) inSocket = conn.WaitingAtLastRead();
    if (f) guard.Waiting(inSocket + reader.Buffered());
    if (o.stopReadingAfterMs >= 0 && glint1::Clock::now() >= stopReadingAt) {
      // Never read again: the client's data backs up in the socket buffers
      // while keepalives still go out. The session ends when a write fails.
      logf("{}: not reading any more, as asked (after {} packets and {} keepalives)", peer, packets, keepalives);
      std::unique_lock lock(endMu);
      endCv.wait(lock, [&] { return ended.load(); });
      break;
    }
    if (!f) {
      if (f.error().Is(base::ErrEOF())) {
        logf("{}: client closed after {} packets and {} keepalives", peer, packets, keepalives);
      } else if (!ended) {
        logf("{}: read: {} (after {} packets and {} keepalives)", peer, f.error(), packets, keepalives);
      }
      break;
    }
    if (f->type == glint1::TypeKeepalive) ++keepalives;
    // A stalled server still reads, only to notice when the client goes.
    if (stalled || f->type != glint1::TypeData || f->streamID != glint1::TunStreamID || f->payload.empty()) continue;
    ++packets;
    if (packets == o.resetAfterPackets) {
      resetConnection(conn.fd());
      logf("{}: reset the connection after {} packets as asked", peer, packets);
      continue;  // the next read fails and ends the session
    }
    if (tun) {
      // As the client does: a standing queue in the socket sheds bulk packets.
      if (guard.Drop(glint1::Clock::now(), f->payload.size()) && !glint1::MarkCongestion(f->payload)) continue;
      // Segments of one flow that arrive together go to the device as one
      // write; whatever is pending goes out before the next wait.
      if (!gro.Add(f->payload)) {
        writeTun();
        (void)gro.Add(f->payload);
      }
    } else if (!send(glint1::TypeData, glint1::TunStreamID, f->payload, &sealBuf)) {
      break;
    }
  }
  end();
  timer.join();
  if (tunReader.joinable()) tunReader.join();
  if (tun) logf("{}: relay through {} ended ({} packets dropped to keep the queue short)", peer, o.tunName, guard.drops());
}

// Serves one client from TLS to the end of its connection.
void serveClient(const Server& srv, int fd, std::string peer) {
  auto tls = glint1::TlsConn::Server(fd, srv.ctx, glint1::Clock::now() + std::chrono::seconds(15));
  if (!tls) {
    logf("{}: TLS handshake failed: {}", peer, tls.error());
    return;
  }
  glint1::TlsConn& conn = **tls;
  logf("{}: TLS {} (extended master secret {})", peer, conn.version(), conn.extendedMasterSecret() ? "yes" : "no");
  // A client that stops talking during the hellos or the voucher goes away.
  conn.SetReadDeadline(glint1::Clock::now() + std::chrono::seconds(30));

  glint1::G1State st;
  if (auto km = glint1::ExportKeys(conn, st); !km) {
    logf("{}: {}", peer, km.error());
    return;
  }
  std::array<uint8_t, glint1::ClientHelloLen> hello{};
  if (auto r = base::ReadFull(conn, hello); !r) {
    logf("{}: reading client hello: {}", peer, r.error());
    return;
  }
  const auto mac = glint1::HMACSHA256(st.KAuth, ByteView(hello).first(glint1::AuthInputLen));
  if (hello[0] != glint1::WireVersionByte ||
      CRYPTO_memcmp(mac.data(), hello.data() + glint1::AuthInputLen, mac.size()) != 0) {
    logf("{}: client hello failed verification; closing", peer);
    return;
  }

  std::array<uint8_t, glint1::SessionIDLen> sid{};
  (void)glint1::RandomBytes(sid);
  Bytes sh(sid.begin(), sid.end());
  const size_t announced = srv.opt.mode == Mode::OversizePolicy ? glint1::MaxPolicyLen + 1 : srv.policy.size();
  sh.push_back(static_cast<uint8_t>(announced >> 8));
  sh.push_back(static_cast<uint8_t>(announced));
  if (srv.opt.mode == Mode::OversizePolicy) {
    sh.resize(sh.size() + announced, 'X');
  } else {
    sh.insert(sh.end(), srv.policy.begin(), srv.policy.end());
  }
  auto sig = glint1::Ed25519Sign(srv.signSeed, sh);
  if (!sig) {
    logf("{}: {}", peer, sig.error());
    return;
  }
  if (srv.opt.mode == Mode::BadSignature) (*sig)[0] ^= 0x01;
  sh.insert(sh.end(), sig->begin(), sig->end());
  if (auto w = conn.Write(sh); !w) {
    logf("{}: writing server hello: {}", peer, w.error());
    return;
  }
  if (srv.opt.mode == Mode::OversizePolicy) return;

  const Bytes info(glint1::AEADKeyInfo.begin(), glint1::AEADKeyInfo.end());
  auto key = glint1::HKDFSHA256(st.KMux, {}, info, glint1::AEADKeySize);
  auto seal = key ? glint1::Session::NewSession(*key) : base::Result<std::unique_ptr<glint1::Session>>(base::Fail(key.error()));
  if (!seal) {
    logf("{}: {}", peer, seal.error());
    return;
  }
  glint1::ClientSession session(std::move(*seal), {});

  auto voucher = session.ReadFrame(conn);
  if (!voucher) {
    logf("{}: reading voucher: {}", peer, voucher.error());
    return;
  }
  const std::string payload(voucher->payload.begin(), voucher->payload.end());
  constexpr std::string_view kClientLine = "windows/1.0.0\n";
  std::string token;
  if (voucher->type == glint1::TypeVoucher && payload.starts_with(kClientLine)) token = payload.substr(kClientLine.size());
  logf("{}: voucher frame type={} token {}", peer, voucher->type, token.empty() ? "missing" : "present");

  base::BufferedWriter out(conn);
  auto send = [&](uint8_t typ, uint32_t stream, ByteView p) {
    auto w = session.WriteFrame(out, typ, stream, p);
    return w ? out.Flush() : w;
  };
  const bool accepted =
      voucher->type == glint1::TypeVoucher && !token.empty() && (srv.opt.vouchers.empty() || srv.opt.vouchers.contains(token));
  if (srv.opt.mode == Mode::Silent) {
    logf("{}: staying silent", peer);
    conn.SetReadDeadline(glint1::NoDeadline);
    std::array<uint8_t, 512> sink{};
    while (conn.Read(sink)) {
    }
    return;
  }
  if (srv.opt.mode == Mode::Reject || !accepted) {
    const uint8_t typ = srv.opt.mode == Mode::Reject ? static_cast<uint8_t>(srv.opt.rejectType) : glint1::TypeError;
    const std::string_view why = "voucher refused";
    (void)send(typ, glint1::ControlStreamID, ByteView(reinterpret_cast<const uint8_t*>(why.data()), why.size()));
    logf("{}: voucher refused (answered type={})", peer, typ);
    return;
  }
  const std::string sessionText = srv.opt.sessionID.empty() ? base::ToHex(sid) : srv.opt.sessionID;
  if (auto w = send(glint1::TypeVoucherAck, glint1::ControlStreamID,
                    ByteView(reinterpret_cast<const uint8_t*>(sessionText.data()), sessionText.size()));
      !w) {
    logf("{}: writing ack: {}", peer, w.error());
    return;
  }
  logf("{}: voucher accepted, session {}", peer, sessionText);
  if (srv.opt.mode == Mode::Close) {
    (void)send(glint1::TypeClose, glint1::ControlStreamID,
               ByteView(reinterpret_cast<const uint8_t*>(srv.opt.closeText.data()), srv.opt.closeText.size()));
    logf("{}: sent close {:?}", peer, srv.opt.closeText);
    return;
  }

  runSession(srv, conn, session, out, peer);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Server srv;
  srv.opt = parseArgs(argc, argv);
  srv.ctx = serverContext(srv.opt);
  srv.signSeed = signSeedFrom(srv.opt.signKey);
  if (!srv.opt.policyFile.empty()) {
    std::ifstream in(srv.opt.policyFile, std::ios::binary);
    if (!in) usageError(fmt::format("--policy-file {}: cannot read", srv.opt.policyFile));
    srv.policy.assign(std::istreambuf_iterator<char>(in), {});
    if (srv.policy.size() > glint1::MaxPolicyLen) {
      usageError(fmt::format("--policy-file {}: {} bytes, more than {}", srv.opt.policyFile, srv.policy.size(), glint1::MaxPolicyLen));
    }
  }

  auto hp = glint1::SplitHostPort(srv.opt.listen);
  if (!hp) usageError(fmt::format("--listen: {}", hp.error()));
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  const std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  char* end = nullptr;
  const long port = std::strtol(hp->second.c_str(), &end, 10);
  if (hp->second.empty() || *end != '\0' || port < 0 || port > 65535) usageError("--listen: bad port");
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    sslen = sizeof *a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    sslen = sizeof *a6;
  } else {
    usageError("--listen: HOST must be an IPv4 or IPv6 address");
  }
  const int lfd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0 || ::listen(lfd, 128) != 0) {
    std::cerr << "glint1-server: listen " << srv.opt.listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sslen);
  char addr[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &a4->sin_addr, addr, sizeof addr);
    bound = fmt::format("{}:{}", addr, ntohs(a4->sin_port));
  } else {
    inet_ntop(AF_INET6, &a6->sin6_addr, addr, sizeof addr);
    bound = fmt::format("[{}]:{}", addr, ntohs(a6->sin6_port));
  }
  auto pub = glint1::Ed25519PublicKey(srv.signSeed);
  if (!pub) usageError(pub.error().message());
  std::cout << fmt::format(R"({{"listen":"{}","pubkey":"{}"}})", bound, base64(*pub)) << std::endl;
  logf("listening on {}", bound);

  for (;;) {
    sockaddr_storage peerAddr{};
    socklen_t plen = sizeof peerAddr;
    const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peerAddr), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      logf("accept: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char pa[INET6_ADDRSTRLEN] = {};
    uint16_t pport = 0;
    if (peerAddr.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peerAddr);
      inet_ntop(AF_INET, &p->sin_addr, pa, sizeof pa);
      pport = ntohs(p->sin_port);
    } else {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peerAddr);
      inet_ntop(AF_INET6, &p->sin6_addr, pa, sizeof pa);
      pport = ntohs(p->sin6_port);
    }
    std::string peer = fmt::format("{}:{}", pa, pport);
    logf("{}: connected", peer);
    std::thread([&srv, fd, peer = std::move(peer)] {
      serveClient(srv, fd, peer);
      logf("{}: connection ended", peer);
    }).detach();
  }
}
