// The dial sequence: one connect request to a running tunnel. TCP and TLS to
// the server, the GLINT/1 handshake, the voucher and its acknowledgement, the
// policy, then routes, adapter and DNS; on any failure exactly what was
// changed is undone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "glint1/frame.h"
#include "service/net/netconfig.h"
#include "service/tunnel/session_seam.h"
#include "service/tunnel/tunnel.h"

namespace service {

struct DialedTunnel {
  std::shared_ptr<tunnelSession> session;
  std::string serverSessionID;
};

// Creates the local adapter with the tunnel address and gateway.
using CreateTunFunc =
    std::function<base::Result<std::unique_ptr<TunDevice>>(const std::string& vpnIP, const std::string& gateway)>;

// What the dial works with. Shared by every dial of the process.
struct DialEnv {
  NetConfig& net;
  CreateTunFunc createTun;
  TunnelTimings timings{};
  // Whether an adapter can be made at all (its driver library loads),
  // asked before anything on the machine changes; empty: not asked.
  std::function<base::Status()> checkTun;
};

// The real adapter (the wintun table over the given runner).
CreateTunFunc SystemTunCreator(std::shared_ptr<base::ProcessRunner> runner);

// Runs the whole sequence on the calling task; on success the pumps already
// run on a task of their own. A stop request cancels the attempt: waits on
// the network end at once, no further step starts, and whatever the
// sequence had changed on the machine is undone before it returns.
base::Result<DialedTunnel> dial(const ConnectParams& params, DialEnv& env, std::stop_token stop = {});

// The fixed times of the sequence.
inline constexpr std::chrono::seconds kTCPConnectTimeout{10};
inline constexpr std::chrono::seconds kTCPKeepAlive{15};
// Sent data unacknowledged this long ends the connection: a server that
// stops reading cannot keep a dead tunnel up.
inline constexpr std::chrono::seconds kTCPUserTimeout{35};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{15};
// From the end of the TLS handshake until the acknowledgement read starts
// (hellos and voucher), so a server that stops answering there cannot hold
// the attempt in "connecting".
inline constexpr std::chrono::seconds kHelloExchangeTimeout{30};
inline constexpr std::chrono::seconds kVoucherAckTimeout{30};
inline constexpr std::string_view kClientIdentification = "windows/1.0.0\n";
// The longest voucher that fits one frame behind the identification line.
inline constexpr size_t kMaxVoucherLen = glint1::MaxPayloadSize - kClientIdentification.size();

}  // namespace service
