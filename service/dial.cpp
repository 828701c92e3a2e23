/*
 * Brings a tunnel up in a fixed order: TCP, TLS, the GLINT/1 handshake, the voucher and its
 * acknowledgement, the policy, and only then the machine's routes, adapter and DNS. Before the
 * first route is added, a failure just drops the connection; later, a failed adapter or default
 * route takes the earlier changes back. On success the saved gateway and the added routes go to
 * the session, which runs on a detached thread, and the caller gets the session with the server's
 * ID.
 */
#include "service/dial.h"

#include <thread>

#include "base/base64.h"
#include "base/gotext.h"
#include "base/log.h"
#include "glint1/handshake.h"
#include "glint1/tls_conn.h"
#include "service/policy.h"
#include "service/task_guard.h"
#include "service/tun/adapter.h"

namespace service {
namespace {

using base::Error;
using base::Fail;

// The result is a view into s, so the text behind s has to outlive it.
std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The host part of "host:port", or the whole text when it does not split.
std::string serverName(const std::string& endpoint) {
  // For example, "vpn.example.com:443" gives "vpn.example.com", the name handed to the TLS client.
  auto hp = glint1::SplitHostPort(endpoint);
  return hp ? hp->first : endpoint;
}

// Owns the adapter and passes each call on, so dial and the session work with TunDevice alone and
// another device can take its place.
class AdapterTun final : public TunDevice {
 public:
  explicit AdapterTun(std::unique_ptr<tun::Adapter> a) : a_(std::move(a)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return a_->Read(buf); }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override { return a_->TryRead(buf); }
  base::Result<size_t> Write(base::ByteView packet) override { return a_->Write(packet); }
  base::Status Close() override { return a_->Close(); }

 private:
  std::unique_ptr<tun::Adapter> a_;
};

}  // namespace

CreateTunFunc SystemTunCreator(std::shared_ptr<base::ProcessRunner> runner) {
  // The captured shared_ptr keeps the runner alive for as long as the returned function exists.
  return [runner](const std::string& vpnIP, const std::string& gateway) -> base::Result<std::unique_ptr<TunDevice>> {
    auto a = tun::Adapter::Create(*runner, vpnIP, gateway);
    if (!a) return Fail(a.error());
    return std::unique_ptr<TunDevice>(new AdapterTun(std::move(*a)));
  };
}

base::Result<DialedTunnel> dial(const ConnectParams& p, DialEnv& env) {
  // 1. Server key.
  glint1::ConnectOptions opts;
  if (!p.ServerPubKey.empty()) {
    auto key = base::DecodeStdBase64(trimSpace(p.ServerPubKey));
    // Valid base64 of another length is refused too: 44 characters with one "=" decode to 32
    // bytes, but with two they decode to 31.
    if (!key || key->size() != 32) return Fail("invalid server public key");
    opts.ServerPubKey = std::move(*key);
  }

  // 2. TCP.
  auto fd = glint1::DialTcp(p.ServerEndpoint, {kTCPConnectTimeout, kTCPKeepAlive});
  if (!fd) return Fail(Error::Wrap(fmt::format("dial {}", p.ServerEndpoint), fd.error()));

  // 3. TLS. A failed handshake closes the socket with it.
  auto tls = glint1::TlsConn::Client(*fd, serverName(p.ServerEndpoint), glint1::Clock::now() + kTLSHandshakeTimeout);
  if (!tls) return Fail(Error::Wrap("TLS handshake", tls.error()));
  std::unique_ptr<glint1::TlsConn> conn = std::move(*tls);
  base::Logf("[vantelsvc] TLS handshake done, GLINT/1 handshake to {}", p.ServerEndpoint);

  // 4-5. GLINT/1, under the hello-exchange bound. From here on every
  // failure closes the connection by dropping it.
  conn->SetDeadline(glint1::Clock::now() + kHelloExchangeTimeout);
  auto session = glint1::ConnectWithOptions(*conn, &opts);
  if (!session) return Fail(Error::Wrap("GLINT/1 handshake", session.error()));

  // 6. Voucher.
  base::Bytes voucher(kClientIdentification.begin(), kClientIdentification.end());
  // The token follows the identification bytes directly; no separator or length is added here.
  voucher.insert(voucher.end(), p.VoucherJWT.begin(), p.VoucherJWT.end());
  // This write still runs under the hello-exchange deadline, which is lifted only afterwards.
  if (auto st = (*session)->WriteFrame(*conn, glint1::TypeVoucher, glint1::ControlStreamID, voucher); !st) {
    return Fail(Error::Wrap("send voucher", st.error()));
  }

  // 7. Acknowledgement.
  conn->SetDeadline(glint1::NoDeadline);
  conn->SetReadDeadline(glint1::Clock::now() + kVoucherAckTimeout);
  auto ack = (*session)->ReadFrame(*conn);
  // Lifted before the result is looked at, because an accepted connection lives on in the session
  // and a leftover deadline would cut off its reads.
  conn->SetReadDeadline(glint1::NoDeadline);
  if (!ack) return Fail(Error::Wrap("read voucher ack", ack.error()));
  if (ack->type != glint1::TypeVoucherAck) return Fail(fmt::format("voucher rejected by server (type={})", ack->type));
  const std::string serverSessionID(ack->payload.begin(), ack->payload.end());
  base::Logf("[vantelsvc] voucher accepted, serverSessionID={}", serverSessionID);

  // 8. Policy.
  const base::Bytes& block = (*session)->Policy();
  const vpnPolicy pol = parsePolicy(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  base::Logf("[vantelsvc] policy: vpnIP={} gateway={} routesSet={} dnsSet={}", pol.VpnIP, pol.Gateway,
             base::FormatBool(pol.RoutesSet), base::FormatBool(pol.DNSSet));

  // Without the adapter's driver no tunnel can come up: fail before any
  // route is touched rather than add and remove them for nothing.
  if (env.checkTun) {
    if (auto st = env.checkTun(); !st) return Fail(Error::Wrap("create TUN", st.error()));
  }

  // The order of the next steps matters. The gateway is saved first because the host routes use it
  // as their next hop. The server's host route must exist before the default route moves to the
  // adapter, or the tunnel's own packets would be sent into the tunnel.
  NetConfig& net = env.net;
  // 9. Default gateway.
  auto gateway = net.SaveDefaultRoute();
  if (!gateway) return Fail(Error::Wrap("save default route", gateway.error()));

  // 10. Server host routes.
  auto serverRoutes = net.AddServerHostRoute(p.ServerEndpoint, *gateway);
  if (!serverRoutes) return Fail(Error::Wrap("add server host route", serverRoutes.error()));

  // 11. DNS host routes, full-tunnel mode only; failures are only logged.
  std::vector<HostRoute> dnsRoutes;
  // Split mode leaves the default route where it is, so dnsRoutes stays empty there.
  if (!pol.RoutesSet) dnsRoutes = net.AddDNSRoutesVia(*gateway);

  // 12. Adapter.
  auto tunDev = env.createTun(pol.VpnIP, pol.Gateway);
  if (!tunDev) {
    // No tunnel route exists yet, so only the host routes are taken back, the last added first.
    net.DelLanRoutes(dnsRoutes);
    net.DelLanRoutes(*serverRoutes);
    return Fail(Error::Wrap("create TUN", tunDev.error()));
  }

  // 13. Tunnel routes.
  std::vector<HostRoute> tunRoutes;
  // A policy that sets routes but lists none is still split mode: tunRoutes stays empty and the
  // default route is not touched.
  if (pol.RoutesSet) {
    if (!pol.Routes.empty()) tunRoutes = net.AddSplitRoutes(pol.Routes, pol.Gateway);
  } else {
    auto def = net.SetDefaultRouteTUN(pol.Gateway);
    // The default route is put back on the saved gateway before the host routes go, so the server
    // and DNS routes are the last to be removed.
    if (!def) {
      (void)(*tunDev)->Close();
      net.RestoreDefaultRoute(*gateway);
      net.DelLanRoutes(dnsRoutes);
      net.DelLanRoutes(*serverRoutes);
      return Fail(Error::Wrap("set default route via TUN", def.error()));
    }
    tunRoutes.push_back(*def);
  }

  // 14. DNS on the adapter.
  bool dnsSet = false;
  // dnsSet records that the call worked, not that the policy asked for it. After a failure the
  // tunnel still comes up, and the teardown is told that no DNS was set.
  if (pol.DNSSet && !pol.DNS.empty()) {
    if (auto st = net.SetAdapterDNS(std::string(kAdapterName), pol.DNS); st) {
      dnsSet = true;
    } else {
      base::Logf("[vantelsvc] warn: set DNS: {}", st.error());
    }
  }

  // 15. Network profile, in the background.
  net.MarkConnectionPrivate(std::string(kAdapterName));

  // 16. Session and what the teardown undoes.
  routeState rs;
  rs.origGateway = *gateway;
  rs.lanRoutes = std::move(*serverRoutes);
  // Server and DNS host routes share one list from here on; both kinds are removed with
  // DelLanRoutes.
  rs.lanRoutes.insert(rs.lanRoutes.end(), dnsRoutes.begin(), dnsRoutes.end());
  rs.tunRoutes = std::move(tunRoutes);
  rs.adapterName = std::string(kAdapterName);
  rs.dnsSet = dnsSet;
  // True in full-tunnel mode, the one in which the default route was moved above.
  rs.hadDefaultRt = !pol.RoutesSet;
  auto ts = std::make_shared<tunnelSession>(std::move(conn), std::move(*session), std::move(*tunDev), net,
                                            env.timings);

  // 17. The pumps, on a task of their own.
  std::thread([ts, rs = std::move(rs)]() mutable { ts->runTunnel(std::move(rs)); }).detach();
  // The thread holds its own reference to the session, so the session survives a caller that drops
  // this result early.
  return DialedTunnel{ts, serverSessionID};
}

}  // namespace service
