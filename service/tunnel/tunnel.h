// An established tunnel session and its pumps: packets from the adapter to
// the server, from the server to the adapter, keepalives, and the teardown
// that puts the machine's routes and DNS back when the link ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/thread_priority.h"
#include "glint1/client_session.h"
#include "glint1/conn.h"
#include "glint1/frame.h"
#include "service/net/netconfig.h"
#include "service/tunnel/session_seam.h"
#include "service/signal.h"

namespace service {

// The local end of the tunnel: the TUN adapter, or an in-memory one in tests.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Waits for the next packet; fails once the device is closed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The next packet if one is already waiting, else 0 at once.
  virtual base::Result<size_t> TryRead(std::span<uint8_t>) { return size_t{0}; }
  virtual base::Result<size_t> Write(base::ByteView packet) = 0;
  virtual base::Status Close() = 0;
  // How route, DNS and profile commands name the adapter: its interface
  // index where it has one, so that a stale adapter of the same name is
  // never the one changed; else its name.
  virtual std::string Interface() const { return std::string(kAdapterName); }
};

// What the teardown must undo.
struct routeState {
  std::string origGateway;
  std::vector<HostRoute> lanRoutes;  // server host routes, then DNS host routes
  std::vector<HostRoute> tunRoutes;  // the two halves of the IPv4 space and the IPv6 block, or the split routes
  std::string adapterName;
  bool dnsSet = false;
};

// The pumps' fixed times. Tests may shorten them; the service never does.
struct TunnelTimings {
  std::chrono::milliseconds keepaliveInterval{12'000};
  std::chrono::milliseconds readDeadline{35'000};
  std::chrono::milliseconds tunReaderWait{3'000};
  // How long one write to the server may wait: a server that stops
  // reading (while it still sends keepalives) ends the session.
  std::chrono::milliseconds writeDeadline{35'000};
};

// The largest packet that still fits one sealed frame.
inline constexpr size_t kMaxTunPacket = glint1::MaxPayloadSize - glint1::AEADOverhead;

// One established session. The dial creates it; once runTunnel starts, the
// pumps own the connection, the client session and the adapter, and release
// them in the teardown. The manager keeps a reference and uses only closeNet
// and done. Shared by the pump tasks through shared_ptr, so a TUN reader left
// behind by the teardown still holds valid memory.
class tunnelSession final : public ActiveSession, public std::enable_shared_from_this<tunnelSession> {
 public:
  tunnelSession(std::unique_ptr<glint1::NetConn> conn, std::unique_ptr<glint1::ClientSession> session,
                std::unique_ptr<TunDevice> tunDev, NetConfig& net, TunnelTimings timings = {});
  ~tunnelSession() override;

  // The first call cancels the session and closes the connection; later
  // calls do nothing. Any task may call it.
  void closeNet() override;
  void waitDone() override { done_.Wait(); }
  bool waitDoneFor(std::chrono::milliseconds limit) override { return done_.WaitFor(limit); }
  // The first call closes the adapter; later calls do nothing.
  void closeTun();

  // Runs the three pumps until the link ends, tears down in order, and
  // closes done() as its very last act (also after a fault).
  void runTunnel(routeState rs);

  const Signal& done() const { return done_; }
  bool cancelled() const { return cancelled_.load(); }
  // Packets from the adapter dropped for being too large for one frame.
  uint64_t oversizeDrops() const { return oversizeDrops_.load(); }
  uint64_t nonIPv4Drops() const { return nonIPv4Drops_.load(); }
  uint64_t queueDrops() const { return queueDrops_.load(); }

 private:
  void tunReader();
  void serverReader();
  void keepalive();
  // Hands what the batch gathered to the connection (bounded like a write).
  base::Status flushPending();
  // The teardown: every step runs, each guarded on its own.
  void teardown(const routeState& rs);
  // Seals (for data) and writes one frame under writeMu_; with flush, hands
  // everything gathered to the connection in one write.
  base::Status writeFrame(uint8_t typ, uint32_t streamID, base::ByteView payload, base::Bytes* sealDst, bool flush);

  const std::unique_ptr<glint1::NetConn> conn_;
  const std::unique_ptr<glint1::ClientSession> session_;
  const std::unique_ptr<TunDevice> tunDev_;
  NetConfig& net_;
  const TunnelTimings timings_;
  Signal done_;

  // The cancellation context: set first by closeNet; the keepalive task
  // waits on cancelCv_ so that it leaves at once.
  std::atomic<bool> cancelled_{false};
  std::mutex cancelMu_;
  std::condition_variable cancelCv_;

  // The write lock, held across sealing and writing each frame so that the
  // nonce order equals the order on the wire.
  std::mutex writeMu_;
  base::BufferedWriter out_;  // guarded by writeMu_

  std::atomic<uint64_t> oversizeDrops_{0};  // written by the TUN reader only
  std::atomic<uint64_t> nonIPv4Drops_{0};   // written by the TUN reader only
  std::atomic<uint64_t> queueDrops_{0};  // dropped by the receive queue guard

  // The two packet-carrying threads: a light one is raised while the
  // tunnel carries traffic; a heavy one runs at the ordinary policy.
  base::ForwardingGroup forwarding_;

  std::once_flag closeNetOnce_;
  std::once_flag closeTunOnce_;
};

}  // namespace service
