// The TUN adapter: the virtual interface "VANTEL VPN" through which IP
// packets enter and leave the tunnel, over the wintun function table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/process.h"
#include "service/tun/wintun.h"

namespace tun {

inline constexpr uint32_t kRingCapacity = 8388608;  // 8 MiB
inline constexpr const char* kTunnelType = "Wintun";
inline constexpr const char* kTunnelMask = "255.255.255.0";
// The largest IP packet the tunnel carries (a frame's payload less its
// seal): the adapter's MTU, so the system never makes a larger one.
inline constexpr uint32_t kAdapterMtu = 32752;
// The file in the service's state folder that holds the adapter's GUID.
inline constexpr const char* kAdapterGuidFile = "adapter.guid";

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case), and back; the
// parser takes either case and nothing else.
std::string FormatGuid(const WintunGuid& id);
std::optional<WintunGuid> ParseGuid(std::string_view text);

// The adapter's GUID, made once (random, version 4) and kept in stateDir,
// so that every connect brings back the same adapter and Windows the same
// network (and its firewall profile) instead of a new one each time. A
// file that holds no GUID is replaced.
base::Result<WintunGuid> AdapterGuid(const std::string& stateDir);

// What Read and Write return once the adapter is closed.
const base::Error& ErrAlreadyClosed();

// One per tunnel session, from Create to Close. One reader and one writer
// may work at the same time; Close may come while a read waits and wakes it.
class Adapter {
 public:
  // Creates the adapter (with the installation's GUID from the state
  // folder), starts its session, sets its MTU to kAdapterMtu and assigns
  // vpnIP (mask 255.255.255.0, no gateway: gateway reaches the routes, not
  // the adapter), addressing it by its interface index so that a leftover
  // adapter of the same name is never the one changed. Anything opened is
  // closed again when a later step fails.
  static base::Result<std::unique_ptr<Adapter>> Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& gateway);
  // The same over a given function table, with the GUID to request (none:
  // the driver picks one).
  static base::Result<std::unique_ptr<Adapter>> Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& gateway,
                                                       std::shared_ptr<const WintunFunctions> wintun,
                                                       std::optional<WintunGuid> requestedId = std::nullopt);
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
  // The system's index of the adapter's interface.
  uint32_t Index() const { return index_; }

 private:
  Adapter(std::shared_ptr<const WintunFunctions> w, WintunAdapterHandle a, WintunSessionHandle s,
          std::unique_ptr<WakeEvent> wake, uint32_t index)
      : w_(std::move(w)), adapter_(a), session_(s), wake_(std::move(wake)), index_(index) {}
  base::Result<size_t> receive(std::span<uint8_t> buf, bool wait);
  bool enter();
  void leave();

  const std::shared_ptr<const WintunFunctions> w_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const std::unique_ptr<WakeEvent> wake_;
  const uint32_t index_;

  // Close waits until no Read or Write is inside the driver before it ends
  // the session, so the handles are never used after they are released.
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;       // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace tun
