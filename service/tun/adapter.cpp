#include "service/tun/adapter.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "service/net/netconfig.h"
#include "service/net/netutil.h"

namespace tun {
namespace {

std::u16string Widen(std::string_view s) {
  // Only the fixed ASCII names travel through here.
  return std::u16string(s.begin(), s.end());
}

base::Error LastError() { return SystemError(LastSystemError()); }

}  // namespace

const base::Error& ErrAlreadyClosed() {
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
  return Create(runner, vpnIP, gateway, *w);
}

base::Result<std::unique_ptr<Adapter>> Adapter::Create(base::ProcessRunner& runner, const std::string& vpnIP,
                                                       const std::string& /*gateway*/,
                                                       std::shared_ptr<const WintunFunctions> w) {
  const std::u16string name = Widen(service::kAdapterName);
  const std::u16string type = Widen(kTunnelType);
  WintunAdapterHandle adapter = w->CreateAdapter(name.c_str(), type.c_str(), nullptr);
  if (adapter == nullptr) return base::Fail(base::Error::Wrap("wintun create adapter", LastError()));

  WintunSessionHandle session = w->StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    const base::Error err = LastError();
    w->CloseAdapter(adapter);
    return base::Fail(base::Error::Wrap("wintun start session", err));
  }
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
  base::RunOutput out = runner.Collected(
      "netsh", {"interface", "ip", "set", "address", "name=" + std::string(service::kAdapterName), "source=static",
                "address=" + vpnIP, std::string("mask=") + kTunnelMask, "gateway=none"});
  if (!out.status) {
    closeAll();
    return base::Fail(base::Error::WithCause(fmt::format("netsh assign IP: {}: {}", out.status.error(), out.output),
                                             out.status.error()));
  }
  return std::unique_ptr<Adapter>(new Adapter(std::move(w), adapter, session, std::move(*wake)));
}

Adapter::~Adapter() { (void)Close(); }

bool Adapter::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++active_;
  return true;
}

void Adapter::leave() {
  std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
      if (closing_) return base::Fail(ErrAlreadyClosed());
    }
    uint32_t size = 0;
    uint8_t* packet = w_->ReceivePacket(session_, &size);
    if (packet != nullptr) {
      const size_t n = std::min<size_t>(size, buf.size());
      if (n > 0) std::memcpy(buf.data(), packet, n);
      w_->ReleaseReceivePacket(session_, packet);
      return n;
    }
    const uint32_t code = LastSystemError();
    if (code == kErrorHandleEOF) return base::Fail(ErrAlreadyClosed());
    if (code != kErrorNoMoreItems) return base::Fail(SystemError(code));
    if (!wait) return size_t{0};
    auto woken = wake_->WaitWith(w_->GetReadWaitEvent(session_));
    if (!woken) return base::Fail(woken.error());
    if (*woken) return base::Fail(ErrAlreadyClosed());
  }
}

base::Result<size_t> Adapter::Read(std::span<uint8_t> buf) { return receive(buf, true); }

base::Result<size_t> Adapter::TryRead(std::span<uint8_t> buf) { return receive(buf, false); }

base::Result<size_t> Adapter::Write(base::ByteView data) {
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

base::Status Adapter::Close() {
  {
    std::unique_lock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    wake_->Signal();
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  w_->EndSession(session_);
  w_->CloseAdapter(adapter_);
  return {};
}

std::string Adapter::Name() const { return std::string(service::kAdapterName); }

}  // namespace tun
