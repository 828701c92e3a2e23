/*
 * Brings up a virtual network interface through the wintun function table and moves IP packets in
 * and out of it. Creation opens the adapter, its session and a wake event, then looks up the
 * interface index and has netsh assign the address; a failed step closes what was opened, except
 * that a failed MTU change is just logged. Read and TryRead share one receive loop, while Write
 * has its own path. Both directions count themselves in under mu_, so that Close can wait for them
 * before it releases the handles. The GUID functions keep an identifier in a state file for later
 * connects to reuse.
 */
#include "service/tun/adapter.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/state_file.h"
#include "service/net/netconfig.h"
#include "service/net/netutil.h"
#include "service/net/undo_journal.h"

namespace tun {
namespace {

// Turns each byte into one UTF-16 unit without decoding, so a multi-byte UTF-8 character would
// come out as several wrong units.
std::u16string Widen(std::string_view s) {
  // Only the fixed ASCII names travel through here.
  return std::u16string(s.begin(), s.end());
}

// Reads the system error at the moment of the call, so callers take it before any cleanup that
// could set another.
base::Error LastError() { return SystemError(LastSystemError()); }

}  // namespace

// The first three fields print as whole numbers, high digits first on any machine; data4 prints
// byte by byte.
std::string FormatGuid(const WintunGuid& id) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", id.data1, id.data2,
                     id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5],
                     id.data4[6], id.data4[7]);
}

std::optional<WintunGuid> ParseGuid(std::string_view text) {
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36) return std::nullopt;
  // The bytes stay in text order here, and the numeric fields are put together at the end.
  uint8_t b[16];
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // The dashes stand before bytes 4, 6, 8 and 10, so testing at the start of a byte meets all
    // four. With 32 digits they use up exactly the 36 characters checked above, which keeps at
    // inside the text.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[at++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      // The high digit comes first: "4b" gives 4 * 16 + 11 = 75, which is 0x4b.
      v = v * 16 + d;
    }
    b[i] = static_cast<uint8_t>(v);
  }
  WintunGuid id{};
  // Widening before the shift keeps a first byte of 0x80 or more from overflowing a signed int.
  // The bytes 0f 1e 2d 3c become 0x0f1e2d3c.
  id.data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  id.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  id.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::copy(b + 8, b + 16, id.data4);
  return id;
}

base::Result<WintunGuid> AdapterGuid(const std::string& stateDir) {
  if (auto st = platform::MakeStateDir(stateDir); !st) {
    return base::Fail(base::Error::Wrap("mkdir " + stateDir, st.error()));
  }
  const std::string path = platform::StatePath(stateDir, kAdapterGuidFile);
  // Two passes are enough: the first may remove a file with unusable text, and the second can then
  // fill an empty one. Unusable text on both passes ends in the error below the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto f = platform::OpenStateFile(path, true, std::chrono::seconds(3));
    if (!f) return base::Fail(base::Error::Wrap(path, f.error()));
    auto text = (*f)->ReadAll();
    if (!text) return base::Fail(base::Error::Wrap(path, text.error()));
    if (text->empty()) {
      std::random_device rd;
      WintunGuid id{};
      id.data1 = rd();
      id.data2 = static_cast<uint16_t>(rd());
      // Twelve random bits stay and the top digit becomes 4: 0xABCD turns into 0x4BCD.
      id.data3 = static_cast<uint16_t>((rd() & 0x0FFF) | 0x4000);  // version 4: random
      const uint32_t lo = rd(), hi = rd();
      for (int i = 0; i < 4; ++i) {
        id.data4[i] = static_cast<uint8_t>(lo >> (8 * i));
        id.data4[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
      }
      // Must follow the loop, which writes data4[0] too. The top two bits become 10, so 0xFF turns
      // into 0xBF.
      id.data4[0] = static_cast<uint8_t>((id.data4[0] & 0x3F) | 0x80);  // the RFC 4122 variant
      // The GUID is returned only once it is stored; otherwise the next connect would come up with
      // a different one.
      if (auto st = (*f)->Append(FormatGuid(id) + "\n"); !st) return base::Fail(base::Error::Wrap(path, st.error()));
      return id;
    }
    // ParseGuid wants exactly 36 characters, so the line feed written with the GUID has to be
    // trimmed first.
    if (auto id = ParseGuid(service::TrimSpace(*text))) return *id;
    // Whatever else is there goes, and a new GUID with it.
    base::Logf("[vantelsvc] adapter: {} holds no GUID; making a new one", path);
    if (auto st = platform::RemoveStateFile(path); !st) return base::Fail(base::Error::Wrap(path, st.error()));
  }
  return base::Fail(fmt::format("{}: cannot be replaced", path));
}

const base::Error& ErrAlreadyClosed() {
  // A local static is built once, even when several threads make the first call together.
  static const base::Error e = base::Error::New("file already closed");
  return e;
}

base::Status Adapter::DriverLoadable() {
  auto w = DefaultWintun();
  if (!w) return base::Fail(base::Error::Wrap("wintun create adapter", w.error()));
  return {};
}

base::Result<std::unique_ptr<Adapter>> Adapter::Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& gateway) {
  auto w = DefaultWintun();
  if (!w) return base::Fail(base::Error::Wrap("wintun create adapter", w.error()));
  // Without the file the adapter still comes up, only as a new network.
  std::optional<WintunGuid> id;
  if (auto g = AdapterGuid(service::StateDir()); g) {
    id = *g;
  } else {
    base::Logf("[vantelsvc] warn: adapter: no fixed GUID: {}", g.error());
  }
  return Create(runner, vpnIP, gateway, *w, id);
}

base::Result<std::unique_ptr<Adapter>> Adapter::Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& /*gateway*/,
                                                       std::shared_ptr<const WintunFunctions> w,
                                                       std::optional<WintunGuid> requestedId) {
  const std::u16string name = Widen(service::kAdapterName);
  const std::u16string type = Widen(kTunnelType);
  // requestedId is a parameter held by value, so the pointer into it stays valid during the call.
  WintunAdapterHandle adapter =
      w->CreateAdapter(name.c_str(), type.c_str(), requestedId ? &*requestedId : nullptr);
  if (adapter == nullptr) return base::Fail(base::Error::Wrap("wintun create adapter", LastError()));

  WintunSessionHandle session = w->StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    // Taken before CloseAdapter, which might replace the system error with its own.
    const base::Error err = LastError();
    w->CloseAdapter(adapter);
    return base::Fail(base::Error::Wrap("wintun start session", err));
  }
  // Undoes the two opening steps in reverse, since the session runs on the adapter.
  auto closeAll = [&] {
    w->EndSession(session);
    w->CloseAdapter(adapter);
  };

  auto wake = WakeEvent::Create();
  if (!wake) {
    closeAll();
    return base::Fail(wake.error());
  }

  // configure: the address, with a fixed mask and no gateway.
  if (!service::ParseIP(vpnIP)) {
    closeAll();
    return base::Fail(fmt::format("invalid VPN IP: {}", vpnIP));
  }
  uint64_t luid = 0;
  // luid starts at 0, so a call that leaves it unset leads to a lookup of 0 rather than of a
  // random value.
  w->GetAdapterLUID(adapter, &luid);
  auto index = InterfaceIndexOf(luid);
  if (!index) {
    closeAll();
    return base::Fail(base::Error::Wrap("wintun adapter index", index.error()));
  }
  // Packets over the tunnel's limit would be dropped; the system is told
  // not to make them. Not fatal: the tunnel still drops them, and says so.
  if (auto st = SetAdapterMtu(runner, *index, kAdapterMtu); !st) base::Logf("[vantelsvc] warn: adapter: {}", st.error());
  base::RunOutput out = runner.Collected(
      "netsh", {"interface", "ip", "set", "address", fmt::format("name={}", *index), "source=static",
                "address=" + vpnIP, std::string("mask=") + kTunnelMask, "gateway=none"});
  if (!out.status) {
    closeAll();
    return base::Fail(base::Error::WithCause(fmt::format("netsh assign IP: {}: {}", out.status.error(), out.output),
                                             out.status.error()));
  }
  // The new object takes over both handles, so closeAll must not run after this. The constructor
  // is private, which rules out make_unique.
  return std::unique_ptr<Adapter>(new Adapter(std::move(w), adapter, session, std::move(*wake), *index));
}

Adapter::~Adapter() { (void)Close(); }

// The test and the count share one lock with Close: a call is either counted and waited for, or
// refused. Each true result needs one leave().
bool Adapter::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++active_;
  return true;
}

void Adapter::leave() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps Close from going on, and the object from being destroyed, until
  // notify_all has returned.
  if (--active_ == 0) idle_.notify_all();
}

base::Result<size_t> Adapter::receive(std::span<uint8_t> buf, bool wait) {
  if (!enter()) return base::Fail(ErrAlreadyClosed());
  struct Leave {
    Adapter* a;
    ~Leave() { a->leave(); }
  } guard{this};

  for (;;) {
    {
      // The lock is dropped before the driver call so that a writer can work meanwhile; the count
      // from enter() keeps the session open.
      std::lock_guard lock(mu_);
      if (closing_) return base::Fail(ErrAlreadyClosed());
    }
    uint32_t size = 0;
    uint8_t* packet = w_->ReceivePacket(session_, &size);
    if (packet != nullptr) {
      // A 2000-byte packet read into 1500 bytes returns 1500, and the other 500 are lost, because
      // the whole packet is released below.
      const size_t n = std::min<size_t>(size, buf.size());
      if (n > 0) std::memcpy(buf.data(), packet, n);
      w_->ReleaseReceivePacket(session_, packet);
      return n;
    }
    // Read straight after ReceivePacket, before another call can change it.
    const uint32_t code = LastSystemError();
    if (code == kErrorHandleEOF) return base::Fail(ErrAlreadyClosed());
    if (code != kErrorNoMoreItems) return base::Fail(SystemError(code));
    if (!wait) return size_t{0};
    // Waits for the driver's event and the adapter's own wake event together. A true result means
    // Close signalled; otherwise the loop asks the driver again.
    auto woken = wake_->WaitWith(w_->GetReadWaitEvent(session_));
    if (!woken) return base::Fail(woken.error());
    if (*woken) return base::Fail(ErrAlreadyClosed());
  }
}

base::Result<size_t> Adapter::Read(std::span<uint8_t> buf) { return receive(buf, true); }

base::Result<size_t> Adapter::TryRead(std::span<uint8_t> buf) { return receive(buf, false); }

base::Result<size_t> Adapter::Write(base::ByteView data) {
  // Comes before enter(), so an empty packet returns 0 even on a closed adapter.
  if (data.empty()) return size_t{0};
  if (data.size() > UINT32_MAX) return base::Fail("packet too large");
  if (!enter()) return base::Fail(ErrAlreadyClosed());
  struct Leave {
    Adapter* a;
    ~Leave() { a->leave(); }
  } guard{this};

  uint8_t* packet = w_->AllocateSendPacket(session_, static_cast<uint32_t>(data.size()));
  if (packet == nullptr) return base::Fail(LastError());
  std::memcpy(packet, data.data(), data.size());
  w_->SendPacket(session_, packet);
  return data.size();
}

// Sets closing_ first so that no new call gets in, then wakes a waiting reader and waits for
// active_ to reach 0. Calling it from inside a Read or Write on the same thread would wait for
// itself. A second call returns at once, even if the first is still waiting.
base::Status Adapter::Close() {
  {
    std::unique_lock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    wake_->Signal();
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  // One caller gets this far, with nobody left inside the driver.
  w_->EndSession(session_);
  w_->CloseAdapter(adapter_);
  return {};
}

std::string Adapter::Name() const { return std::string(service::kAdapterName); }

}  // namespace tun
