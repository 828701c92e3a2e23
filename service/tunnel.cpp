#include "service/tunnel.h"

#include <cstring>
#include <thread>

#include "base/log.h"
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
  return flush ? out_.Flush() : base::Status{};
}

void tunnelSession::tunReader() {
  recoverTask("tun-reader", [&] {
    // Two buffers: while one packet is sealed, the next that is already
    // waiting is read into the other.
    std::vector<uint8_t> bufA(glint1::MaxPayloadSize), bufB(glint1::MaxPayloadSize);
    base::Bytes sealBuf;
    sealBuf.reserve(glint1::MaxPayloadSize + glint1::AEADOverhead);
    // Packets already waiting behind the first go out in the same write, up
    // to about one full TLS record; as soon as the adapter is empty the batch
    // is flushed, so latency never waits for a batch to fill.
    constexpr size_t kBatchBytes = 16 * 1024;
    bool adapterOpen = true;
    while (adapterOpen && !cancelled()) {
      std::span<uint8_t> cur(bufA), next(bufB);
      auto n = tunDev_->Read(cur);
      if (!n) break;
      if (*n == 0) continue;
      size_t len = *n, batched = 0;
      for (;;) {
        batched += len;
        base::Result<size_t> more = size_t{0};
        if (batched < kBatchBytes) more = tunDev_->TryRead(next);
        const bool last = !more || *more == 0;
        if (!writeFrame(glint1::TypeData, glint1::TunStreamID, cur.first(len), &sealBuf, last)) return;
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
      if (!writeFrame(glint1::TypeKeepalive, glint1::ControlStreamID, {}, nullptr, true)) return;
    }
  });
  closeNet();
}

void tunnelSession::serverReader() {
  recoverTask("server-reader", [&] {
    while (!cancelled()) {
      conn_->SetReadDeadline(glint1::Clock::now() + timings_.readDeadline);
      auto f = session_->ReadFrame(*conn_);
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
            (void)tunDev_->Write(f->payload);  // a packet the adapter refuses is dropped
          }
          break;
        case glint1::TypeClose:
          if (f->streamID == glint1::ControlStreamID) {
            base::Logf("[vantelsvc] server closed: {}", std::string_view(reinterpret_cast<const char*>(f->payload.data()),
                                                                         f->payload.size()));
          }
          return;
        default:
          break;  // nothing else is acted on
      }
    }
  });
  closeNet();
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

    base::LogLine("[vantelsvc] cleanup: routes/dns");
    if (rs.dnsSet) net_.ClearAdapterDNS(rs.adapterName);
    net_.DelTunRoutes(rs.tunRoutes);
    if (rs.hadDefaultRt) net_.RestoreDefaultRoute(rs.origGateway);
    net_.DelLanRoutes(rs.lanRoutes);

    base::LogLine("[vantelsvc] cleanup: closing tun adapter");
    closeTun();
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
}

}  // namespace service
