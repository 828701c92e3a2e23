#include "service/tunnel/tunnel.h"

#include <cstring>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/thread_priority.h"
#include "glint1/queue_guard.h"
#include "service/task_guard.h"

namespace service {

tunnelSession::tunnelSession(std::unique_ptr<glint1::NetConn> conn, std::unique_ptr<glint1::ClientSession> session,
                             std::unique_ptr<TunDevice> tunDev, NetConfig& net, TunnelTimings timings)
    : conn_(std::move(conn)),
      session_(std::move(session)),
      tunDev_(std::move(tunDev)),
      net_(net),
      timings_(timings),
      out_(*conn_) {}

tunnelSession::~tunnelSession() = default;

void tunnelSession::closeNet() {
  std::call_once(closeNetOnce_, [&] {
    {
      std::lock_guard lock(cancelMu_);
      cancelled_.store(true);
    }
    cancelCv_.notify_all();
    conn_->Close();
  });
}

void tunnelSession::closeTun() {
  std::call_once(closeTunOnce_, [&] {
    if (tunDev_) (void)tunDev_->Close();
  });
}

base::Status tunnelSession::writeFrame(uint8_t typ, uint32_t streamID, base::ByteView payload,
                                       base::Bytes* sealDst, bool flush) {
  // A frame's two pieces (and the frames of a batch) are gathered and handed
  // to the connection in one write: one TLS record and one system call.
  std::lock_guard lock(writeMu_);
  if (auto st = session_->WriteFrameSealTo(out_, typ, streamID, payload, sealDst); !st) return st;
  if (!flush) return {};
  // Each write to the server is bounded: a server that keeps sending but no
  // longer reads would otherwise hold this lock, and the tunnel, forever.
  conn_->SetWriteDeadline(glint1::Clock::now() + timings_.writeDeadline);
  return out_.Flush();
}

base::Status tunnelSession::flushPending() {
  std::lock_guard lock(writeMu_);
  if (out_.buffered() == 0) return {};
  conn_->SetWriteDeadline(glint1::Clock::now() + timings_.writeDeadline);
  return out_.Flush();
}

namespace {

// A failed write ends the session; say why, unless the session was already
// ending (then the failure is only the closed connection).
void logWriteError(const base::Error& err, bool ending) {
  if (ending) return;
  if (err.Is(base::ErrTimeout())) {
    base::LogLine("[vantelsvc] write timeout: the server stopped reading, disconnecting");
  } else {
    base::Logf("[vantelsvc] write error: {}", err);
  }
}

}  // namespace

void tunnelSession::tunReader() {
  recoverTask("tun-reader", [&] {
    // Where the system refuses, the tunnel still works, only slower to
    // answer on a busy machine.
    base::ForwardingPriority priority(&forwarding_);
    // Two buffers: while one packet is sealed, the next that is already
    // waiting is read into the other.
    std::vector<uint8_t> bufA(glint1::MaxPayloadSize), bufB(glint1::MaxPayloadSize);
    base::Bytes sealBuf;
    sealBuf.reserve(glint1::MaxPayloadSize + glint1::AEADOverhead);
    // Packets already waiting behind the first go out in the same write, as
    // many as fit one full TLS record (16 KiB of frames, headers and tags
    // counted); as soon as the adapter is empty the batch is flushed, so
    // latency never waits for a batch to fill.
    constexpr size_t kBatchBytes = 16 * 1024;
    constexpr size_t kFrameOverhead = glint1::FrameHeaderLen + glint1::AEADOverhead;
    constexpr size_t kTypicalFrame = 1500 + kFrameOverhead;  // a full-size packet of the usual MTU
    bool adapterOpen = true;
    while (adapterOpen && !cancelled()) {
      std::span<uint8_t> cur(bufA), next(bufB);
      priority.Tick();
      auto n = tunDev_->Read(cur);
      if (!n) break;
      if (*n == 0) continue;
      size_t len = *n, batched = 0;
      for (;;) {
        batched += len + kFrameOverhead;
        base::Result<size_t> more = size_t{0};
        if (batched + kTypicalFrame <= kBatchBytes) more = tunDev_->TryRead(next);
        const bool last = !more || *more == 0;
        // The session carries IPv4 only: IPv6 reaches the adapter in
        // full-tunnel mode only so that it cannot leave any other way.
        const bool notIPv4 = (cur[0] >> 4) != 4;
        if (notIPv4 || len > kMaxTunPacket) {
          if (notIPv4) {
            nonIPv4Drops_.fetch_add(1, std::memory_order_relaxed);
          } else if (oversizeDrops_.fetch_add(1, std::memory_order_relaxed) == 0) {
            // Sealed, it would not fit one frame: dropped here rather than
            // cut on the wire (which would end the session).
            base::Logf("[vantelsvc] tun: dropped a packet of {} bytes (more than {}); further drops are counted",
                       len, kMaxTunPacket);
          }
          if (last) {
            // What the batch gathered before this packet still goes out now.
            if (auto st = flushPending(); !st) {
              logWriteError(st.error(), cancelled());
              return;
            }
          }
        } else if (auto st = writeFrame(glint1::TypeData, glint1::TunStreamID, cur.first(len), &sealBuf, last); !st) {
          logWriteError(st.error(), cancelled());
          return;
        }
        if (!more) adapterOpen = false;
        if (last) break;
        std::swap(cur, next);
        len = *more;
      }
    }
  });
  closeNet();
}

void tunnelSession::keepalive() {
  recoverTask("keepalive", [&] {
    auto next = std::chrono::steady_clock::now() + timings_.keepaliveInterval;
    for (;;) {
      {
        std::unique_lock lock(cancelMu_);
        if (cancelCv_.wait_until(lock, next, [&] { return cancelled_.load(); })) return;
      }
      next += timings_.keepaliveInterval;
      if (auto st = writeFrame(glint1::TypeKeepalive, glint1::ControlStreamID, {}, nullptr, true); !st) {
        logWriteError(st.error(), cancelled());
        return;
      }
    }
  });
  closeNet();
}

void tunnelSession::serverReader() {
  recoverTask("server-reader", [&] {
    base::ForwardingPriority priority(&forwarding_);
    // One buffer for the session: frames are read many per call and opened
    // where they lie.
    glint1::FrameReader reader(*conn_);
    glint1::QueueGuard guard;
    size_t inSocket = 0;
    while (!cancelled()) {
      // What waits in the socket is looked at whenever the reader takes more
      // from it; what the reader took and has not delivered yet waits as well.
      const bool refill = !reader.HasFrame();
      if (refill) {
        priority.Tick();
        conn_->SetReadDeadline(glint1::Clock::now() + timings_.readDeadline);
      }
      auto f = session_->ReadFrame(reader);
      if (f && refill) inSocket = conn_->WaitingAtLastRead();
      if (f) guard.Waiting(inSocket + reader.Buffered());
      if (!f) {
        if (f.error().Is(base::ErrTimeout())) {
          base::LogLine("[vantelsvc] keepalive timeout, disconnecting");
        } else if (!f.error().Is(base::ErrEOF())) {
          base::Logf("[vantelsvc] read error: {}", f.error());
        }
        return;
      }
      switch (f->type) {
        case glint1::TypeData:
          if (f->streamID == glint1::TunStreamID && !f->payload.empty() && tunDev_) {
            if (guard.Drop(glint1::Clock::now(), f->payload.size()) && !glint1::MarkCongestion(f->payload)) {
              queueDrops_.fetch_add(1, std::memory_order_relaxed);
            } else {
              (void)tunDev_->Write(f->payload);  // a packet the adapter refuses is dropped
            }
          }
          break;
        case glint1::TypeClose:
          if (f->streamID == glint1::ControlStreamID) {
            base::Logf("[vantelsvc] server closed: {}",
                       base::EscapeControl(std::string_view(reinterpret_cast<const char*>(f->payload.data()),
                                                            f->payload.size())));
          }
          return;
        default:
          break;  // nothing else is acted on
      }
    }
  });
  closeNet();
}


void tunnelSession::teardown(const routeState& rs) {
  base::LogLine("[vantelsvc] cleanup: routes/dns");
  if (rs.dnsSet) guardedStep("clear adapter DNS", [&] { net_.ClearAdapterDNS(rs.adapterName); });
  guardedStep("delete tunnel routes", [&] { net_.DelTunRoutes(rs.tunRoutes); });
  guardedStep("delete host routes", [&] { net_.DelLanRoutes(rs.lanRoutes); });

  base::LogLine("[vantelsvc] cleanup: closing tun adapter");
  guardedStep("close tun adapter", [&] { closeTun(); });
  guardedStep("adapter closed", [&] { net_.AdapterClosed(rs.adapterName); });
}

void tunnelSession::runTunnel(routeState rs) {
  // done is closed on every way out, a fault included.
  struct CloseDone {
    Signal& s;
    ~CloseDone() { s.Close(); }
  } closeDone{done_};
  auto self = shared_from_this();

  // A task still running when a fault leaves this function is let go: it
  // holds its own reference to the session.
  struct LetGo {
    std::thread t;
    ~LetGo() {
      if (t.joinable()) t.detach();
    }
  };
  recoverTask("tunnel", [&] {
    auto tunDone = std::make_shared<Signal>();
    LetGo tunTask{std::thread([self, tunDone] {
      self->tunReader();
      tunDone->Close();
    })};
    LetGo serverTask{std::thread([self] { self->serverReader(); })};
    LetGo keepTask{std::thread([self] { self->keepalive(); })};
    std::thread& tun = tunTask.t;
    std::thread& server = serverTask.t;
    std::thread& keep = keepTask.t;

    base::LogLine("[vantelsvc] cleanup: waiting for net (server reader, keepalive)");
    server.join();
    keep.join();

    teardown(rs);
    if (tunDone->WaitFor(timings_.tunReaderWait)) {
      tun.join();
      base::LogLine("[vantelsvc] cleanup: tun reader exited");
    } else {
      // It holds its own reference to the session, so it may finish later.
      tun.detach();
      base::LogLine("[vantelsvc] cleanup: tun reader did not exit in 3s; continuing");
    }
  });
  // After a fault the pumps may still run; make sure they end.
  closeNet();
  if (const uint64_t drops = oversizeDrops_.load(); drops > 0) {
    base::Logf("[vantelsvc] tun: {} packet(s) too large for one frame were dropped", drops);
  }
  if (const uint64_t drops = queueDrops_.load(); drops > 0) {
    base::Logf("[vantelsvc] tun: {} packet(s) from the server were dropped to keep the receive queue short", drops);
  }
  if (const uint64_t drops = nonIPv4Drops_.load(); drops > 0) {
    base::Logf("[vantelsvc] tun: {} packet(s) other than IPv4 were dropped", drops);
  }
}

}  // namespace service
