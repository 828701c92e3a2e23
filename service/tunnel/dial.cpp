#include "service/tunnel/dial.h"

#include <functional>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/gotext.h"
#include "base/log.h"
#include "service/net/netutil.h"
#include "glint1/handshake.h"
#include "glint1/tls_conn.h"
#include "service/net/policy.h"
#include "service/task_guard.h"
#include "service/tun/adapter.h"

// The adapter's MTU is the largest packet a tunnel frame carries.
static_assert(tun::kAdapterMtu == service::kMaxTunPacket);

namespace service {
namespace {

using base::Error;
using base::Fail;

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The host part of "host:port", or the whole text when it does not split.
std::string serverName(const std::string& endpoint) {
  auto hp = glint1::SplitHostPort(endpoint);
  return hp ? hp->first : endpoint;
}

class AdapterTun final : public TunDevice {
 public:
  explicit AdapterTun(std::unique_ptr<tun::Adapter> a) : a_(std::move(a)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return a_->Read(buf); }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override { return a_->TryRead(buf); }
  base::Result<size_t> Write(base::ByteView packet) override { return a_->Write(packet); }
  base::Status Close() override { return a_->Close(); }
  std::string Interface() const override {
    return a_->Index() != 0 ? std::to_string(a_->Index()) : std::string(kAdapterName);
  }

 private:
  std::unique_ptr<tun::Adapter> a_;
};

}  // namespace

CreateTunFunc SystemTunCreator(std::shared_ptr<base::ProcessRunner> runner) {
  return [runner](const std::string& vpnIP, const std::string& gateway) -> base::Result<std::unique_ptr<TunDevice>> {
    auto a = tun::Adapter::Create(*runner, vpnIP, gateway);
    if (!a) return Fail(a.error());
    return std::unique_ptr<TunDevice>(new AdapterTun(std::move(*a)));
  };
}

namespace {

// What the sequence has changed on the machine so far, undone in one place
// on every way out that is not success: a failed step, a cancellation, or a
// fault thrown anywhere (a command runner, a thread that cannot start).
// Every step of the undo runs, each guarded on its own.
class Rollback {
 public:
  explicit Rollback(NetConfig& net) : net_(net) {}
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (armed_) run();
  }
  // The pumps own the changes from here on.
  void dismiss() { armed_ = false; }

  std::vector<HostRoute> serverRoutes, dnsRoutes, tunRoutes;
  std::function<void()> closeAdapter;  // set while an adapter exists
  std::string iface{kAdapterName};     // the adapter as commands name it
  bool dnsSet = false;

 private:
  void run() {
    if (dnsSet) guardedStep("clear adapter DNS", [&] { net_.ClearAdapterDNS(iface); });
    if (!tunRoutes.empty()) guardedStep("delete tunnel routes", [&] { net_.DelTunRoutes(tunRoutes); });
    if (closeAdapter) {
      guardedStep("close tun adapter", closeAdapter);
      guardedStep("adapter closed", [&] { net_.AdapterClosed(iface); });
    }
    if (!dnsRoutes.empty()) guardedStep("delete DNS host routes", [&] { net_.DelLanRoutes(dnsRoutes); });
    if (!serverRoutes.empty()) guardedStep("delete server host routes", [&] { net_.DelLanRoutes(serverRoutes); });
    guardedStep("release undo journal", [&] { net_.ReleaseJournal(); });
  }

  NetConfig& net_;
  bool armed_ = true;
};

base::Error cancelled() { return Error::New("connect cancelled: the service is stopping"); }

// The IPv4 address the connection really uses, or nothing.
std::string connectedIPv4(int fd) {
  auto peer = glint1::PeerAddress(fd);
  if (!peer) return "";
  auto ip = ParseIP(*peer);
  return ip && ip->is4 ? ip->String() : "";
}

}  // namespace

base::Result<DialedTunnel> dial(const ConnectParams& p, DialEnv& env, std::stop_token stop) {
  // 1. Server key.
  glint1::ConnectOptions opts;
  if (!p.ServerPubKey.empty()) {
    auto key = base::DecodeStdBase64(trimSpace(p.ServerPubKey));
    if (!key || key->size() != 32) return Fail("invalid server public key");
    opts.ServerPubKey = std::move(*key);
  }
  // The voucher travels in one frame; one that does not fit would be cut.
  if (p.VoucherJWT.size() > kMaxVoucherLen) {
    return Fail(fmt::format("voucher too long: {} bytes, at most {} fit one frame", p.VoucherJWT.size(),
                            kMaxVoucherLen));
  }

  // 2. TCP.
  auto fd = glint1::DialTcp(p.ServerEndpoint, {.timeout = kTCPConnectTimeout,
                                               .keepAlive = kTCPKeepAlive,
                                               .userTimeout = kTCPUserTimeout,
                                               .stop = stop});
  if (!fd) {
    if (stop.stop_requested()) return Fail(cancelled());
    return Fail(Error::Wrap(fmt::format("dial {}", p.ServerEndpoint), fd.error()));
  }
  const std::string peerIP = connectedIPv4(*fd);

  // 3. TLS. A failed handshake closes the socket with it.
  auto tls = glint1::TlsConn::Client(*fd, serverName(p.ServerEndpoint), glint1::Clock::now() + kTLSHandshakeTimeout,
                                     stop);
  if (!tls) {
    if (stop.stop_requested()) return Fail(cancelled());
    return Fail(Error::Wrap("TLS handshake", tls.error()));
  }
  std::unique_ptr<glint1::TlsConn> conn = std::move(*tls);
  // Until the pumps own the connection, a stop request closes it, which
  // ends any wait on the server at once.
  std::optional<std::stop_callback<std::function<void()>>> closeOnStop;
  closeOnStop.emplace(stop, std::function<void()>([c = conn.get()] { c->Close(); }));
  const auto fail = [&](base::Error err) -> base::Result<DialedTunnel> {
    if (stop.stop_requested()) return Fail(cancelled());
    return Fail(std::move(err));
  };
  base::Logf("[vantelsvc] TLS handshake done, GLINT/1 handshake to {}", p.ServerEndpoint);

  // 4-5. GLINT/1, under the hello-exchange bound. From here on every
  // failure closes the connection by dropping it.
  conn->SetDeadline(glint1::Clock::now() + kHelloExchangeTimeout);
  auto session = glint1::ConnectWithOptions(*conn, &opts);
  if (!session) return fail(Error::Wrap("GLINT/1 handshake", session.error()));

  // 6. Voucher.
  base::Bytes voucher(kClientIdentification.begin(), kClientIdentification.end());
  voucher.insert(voucher.end(), p.VoucherJWT.begin(), p.VoucherJWT.end());
  if (auto st = (*session)->WriteFrame(*conn, glint1::TypeVoucher, glint1::ControlStreamID, voucher); !st) {
    return fail(Error::Wrap("send voucher", st.error()));
  }

  // 7. Acknowledgement.
  conn->SetDeadline(glint1::NoDeadline);
  conn->SetReadDeadline(glint1::Clock::now() + kVoucherAckTimeout);
  auto ack = (*session)->ReadFrame(*conn);
  conn->SetReadDeadline(glint1::NoDeadline);
  if (!ack) return fail(Error::Wrap("read voucher ack", ack.error()));
  if (ack->type != glint1::TypeVoucherAck) {
    return fail(Error::New(fmt::format("voucher rejected by server (type={})", ack->type)));
  }
  const std::string serverSessionID(ack->payload.begin(), ack->payload.end());
  // The identifier is the server's bytes: escaped, it stays one log line.
  base::Logf("[vantelsvc] voucher accepted, serverSessionID={}", base::EscapeControl(serverSessionID));

  // 8. Policy.
  const base::Bytes& block = (*session)->Policy();
  const vpnPolicy pol = parsePolicy(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  base::Logf("[vantelsvc] policy: vpnIP={} gateway={} routesSet={} dnsSet={}", pol.VpnIP, pol.Gateway,
             base::FormatBool(pol.RoutesSet), base::FormatBool(pol.DNSSet));
  if (stop.stop_requested()) return Fail(cancelled());

  // Without the adapter's driver no tunnel can come up: fail before any
  // route is touched rather than add and remove them for nothing.
  if (env.checkTun) {
    if (auto st = env.checkTun(); !st) return Fail(Error::Wrap("create TUN", st.error()));
  }

  NetConfig& net = env.net;
  // Every change below is written down first; without the journal none is made.
  if (auto st = net.OpenJournal(); !st) return fail(Error::Wrap("undo journal", st.error()));
  // Declared before the rollback, so that it outlives the rollback's use of it.
  std::unique_ptr<TunDevice> adapter;
  Rollback undo(net);
  // 9. Default gateway, for the server and DNS host routes (the default
  // routes themselves are never touched).
  auto gateway = net.SaveDefaultRoute();
  if (!gateway) return fail(Error::Wrap("save default route", gateway.error()));

  // 10. Server host routes, the connected address first.
  auto serverRoutes = net.AddServerHostRoute(p.ServerEndpoint, *gateway, peerIP);
  if (!serverRoutes) return fail(Error::Wrap("add server host route", serverRoutes.error()));
  undo.serverRoutes = *serverRoutes;
  if (stop.stop_requested()) return Fail(cancelled());

  // 11. DNS host routes, full-tunnel mode only; failures are only logged.
  // A journal that refuses a record fails it.
  if (!pol.RoutesSet) {
    auto dnsRoutes = net.AddDNSRoutesVia(*gateway);
    if (!dnsRoutes) return fail(Error::Wrap("add DNS host routes", dnsRoutes.error()));
    undo.dnsRoutes = std::move(*dnsRoutes);
  }
  if (stop.stop_requested()) return Fail(cancelled());

  // 12. Adapter.
  auto tunDev = env.createTun(pol.VpnIP, pol.Gateway);
  if (!tunDev) return fail(Error::Wrap("create TUN", tunDev.error()));
  adapter = std::move(*tunDev);
  undo.closeAdapter = [dev = adapter.get()] { (void)dev->Close(); };
  const std::string iface = adapter->Interface();
  undo.iface = iface;
  if (stop.stop_requested()) return Fail(cancelled());

  // 13. Tunnel routes.
  if (pol.RoutesSet) {
    if (!pol.Routes.empty()) {
      auto split = net.AddSplitRoutes(pol.Routes, pol.Gateway, iface);
      if (!split) return fail(Error::Wrap("add split routes", split.error()));
      undo.tunRoutes = std::move(*split);
    }
  } else {
    auto def = net.SetDefaultRouteTUN(pol.Gateway, iface);
    if (!def) return fail(Error::Wrap("set default route via TUN", def.error()));
    undo.tunRoutes = std::move(*def);
    // IPv6 must not go around the tunnel either: without the block, no
    // full tunnel.
    auto v6 = net.BlockIPv6(iface);
    if (!v6) return fail(Error::Wrap("block IPv6", v6.error()));
    undo.tunRoutes.insert(undo.tunRoutes.end(), v6->begin(), v6->end());
  }
  if (stop.stop_requested()) return Fail(cancelled());

  // 14. DNS on the adapter.
  if (pol.DNSSet && !pol.DNS.empty()) {
    if (auto st = net.SetAdapterDNS(iface, pol.DNS); st) {
      undo.dnsSet = true;
    } else if (st.error().Is(ErrUndoJournal())) {
      return fail(Error::Wrap("set DNS", st.error()));
    } else {
      base::Logf("[vantelsvc] warn: set DNS: {}", st.error());
    }
  }
  if (stop.stop_requested()) return Fail(cancelled());

  // 15. Network profile, in the background.
  if (auto st = net.MarkConnectionPrivate(iface); !st) {
    return fail(Error::Wrap("network profile", st.error()));
  }

  // 16. Session and what the teardown undoes.
  routeState rs;
  rs.origGateway = *gateway;
  rs.lanRoutes = undo.serverRoutes;
  rs.lanRoutes.insert(rs.lanRoutes.end(), undo.dnsRoutes.begin(), undo.dnsRoutes.end());
  rs.tunRoutes = undo.tunRoutes;
  rs.adapterName = iface;
  rs.dnsSet = undo.dnsSet;
  // From here a stop request is the manager's to act on (it ends the
  // session, and the teardown undoes everything).
  closeOnStop.reset();
  auto ts = std::make_shared<tunnelSession>(std::move(conn), std::move(*session), std::move(adapter), net,
                                            env.timings);
  undo.closeAdapter = [ts] { ts->closeTun(); };

  // 17. The pumps, on a task of their own. Should the task not start, the
  // rollback still runs on the way out.
  std::thread([ts, rs = std::move(rs)]() mutable { ts->runTunnel(std::move(rs)); }).detach();
  undo.dismiss();
  return DialedTunnel{ts, serverSessionID};
}

}  // namespace service
