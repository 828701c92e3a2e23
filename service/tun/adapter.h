// The TUN adapter: the virtual interface "VANTEL VPN" through which IP
// packets enter and leave the tunnel, over the wintun function table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/process.h"
#include "service/tun/wintun.h"

namespace tun {

inline constexpr uint32_t kRingCapacity = 8388608;  // 8 MiB
inline constexpr const char* kTunnelType = "Wintun";
inline constexpr const char* kTunnelMask = "255.255.255.0";

// What Read and Write return once the adapter is closed.
const base::Error& ErrAlreadyClosed();

// One per tunnel session, from Create to Close. One reader and one writer
// may work at the same time; Close may come while a read waits and wakes it.
class Adapter {
 public:
  // Creates the adapter, starts its session and assigns vpnIP (mask
  // 255.255.255.0, no gateway: gateway reaches the routes, not the
  // adapter). Anything opened is closed again when a later step fails.
  static base::Result<std::unique_ptr<Adapter>> Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& gateway);
  // The same over a given function table.
  static base::Result<std::unique_ptr<Adapter>> Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& gateway,
                                                       std::shared_ptr<const WintunFunctions> wintun);
  // Whether the driver library loads, with the error Create would give.
  static base::Status DriverLoadable();
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Waits for the next packet and copies it into buf; a longer packet is
  // cut to buf's length.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Like Read, but returns 0 at once when no packet is waiting (so a sender
  // can gather what is already there without blocking).
  base::Result<size_t> TryRead(std::span<uint8_t> buf);
  // Hands one packet to the machine. An empty packet returns 0 at once.
  base::Result<size_t> Write(base::ByteView data);
  // Ends the session and removes the adapter. Later calls do nothing.
  base::Status Close();
  std::string Name() const;

 private:
  Adapter(std::shared_ptr<const WintunFunctions> w, WintunAdapterHandle a, WintunSessionHandle s,
          std::unique_ptr<WakeEvent> wake)
      : w_(std::move(w)), adapter_(a), session_(s), wake_(std::move(wake)) {}
  base::Result<size_t> receive(std::span<uint8_t> buf, bool wait);
  bool enter();
  void leave();

  const std::shared_ptr<const WintunFunctions> w_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const std::unique_ptr<WakeEvent> wake_;

  // Close waits until no Read or Write is inside the driver before it ends
  // the session, so the handles are never used after they are released.
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;       // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace tun
