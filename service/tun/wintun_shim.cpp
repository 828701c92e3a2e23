// libwintun.so: the wintun function table over Linux's /dev/net/tun, so the
// same adapter code runs here. Adapter names are mapped to interface names
// by InterfaceName below (the winnet tools apply the same rule): "VANTEL VPN"
// becomes "vantelvpn". Frames carry no packet-information header. Failures
// set errno; an empty ring reports the driver's own code 259, and a device
// that is gone 38. The read-wait event is a descriptor that is readable while
// any of the device's queues holds a packet.
//
// The device is opened with TCP offloads (IFF_VNET_HDR, TUNSETOFFLOAD): one
// read returns up to 64 KiB of one TCP flow, which is cut here into the
// MTU-sized packets the function table hands out one by one (offload.h), so
// the kernel is crossed once per super-packet instead of once per packet.
// The device has several queues (queues.h), read in turn, so that a ping
// is not held behind a bulk flow's super-packets in the kernel's ring.
// Written packets are joined into TCP super-packets where they allow it
// (tun::Coalescer), so a busy tunnel crosses into the kernel once per burst.
// A writer thread of the session, never ahead of the sender, writes the
// full super-packets the sender hands it and what is pending once the sender
// pauses; the sender writes a small unjoinable one itself, and a packet after
// a pause at once, so an idle tunnel adds no wait. So does a lone packet
// after a lone packet (answers one at a time, however close together): a
// wait for more to join it would only delay it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "service/tun/offload.h"
#include "service/tun/queues.h"
#include "service/tun/wintun_api.h"

namespace {

constexpr uint32_t kMinRing = 0x20000;    // 128 KiB
constexpr uint32_t kMaxRing = 0x4000000;  // 64 MiB
constexpr uint32_t kMaxPacket = 0xFFFF;
constexpr int kWriterNice = 5;
// The sender is in a burst while its packets come less than this apart (a
// TLS record's packets come microseconds apart, the next record's a few
// microseconds later).
constexpr int64_t kQuietNs = 20000;
// A pending super-packet this large goes to the writer when the next packet
// cannot join it, so the sender goes on with the next while it is written.
constexpr size_t kHandOverBytes = 32768;

std::atomic<WintunLoggerCallback> g_logger{nullptr};

void Log(WintunLogLevel level, const std::string& text) {
  WintunLoggerCallback cb = g_logger.load();
  if (cb == nullptr) return;
  const std::u16string wide(text.begin(), text.end());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  cb(level, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100),
     wide.c_str());
}

// The interface name for an adapter name: ASCII letters (lower-cased) and
// digits kept, everything else dropped, at most 15 characters.
int InterfaceName(const char16_t* name, char* out, size_t outSize) {
  std::string s;
  for (; name != nullptr && *name != 0; ++name) {
    const char16_t c = *name;
    if (c >= u'A' && c <= u'Z') s.push_back(static_cast<char>(c - u'A' + 'a'));
    else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) s.push_back(static_cast<char>(c));
  }
  if (s.size() > IFNAMSIZ - 1) s.resize(IFNAMSIZ - 1);
  if (s.empty() || outSize <= s.size()) return -1;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

}  // namespace

struct WintunAdapterTag {
  std::unique_ptr<tun::Queues> queues;
  std::string ifname;
};

// One receiver and one sender at a time, as with the driver: the receive
// state below belongs to the receiving thread.
struct WintunSessionTag {
  tun::Queues& queues;  // the adapter's
  std::vector<uint8_t> raw = std::vector<uint8_t>(tun::kVnetHdrLen + 65536);
  std::vector<uint8_t> segs = std::vector<uint8_t>(tun::kScratchBytes);
  size_t offs[tun::kMaxSegments] = {}, lens[tun::kMaxSegments] = {};
  int count = 0, next = 0;  // segments of the last read, and the next to hand out
  // Packets are handed out where they lie in segs, as the driver hands out
  // pointers into its ring. segs is only cut anew once every packet of it
  // came back; a caller that holds packets across reads gets copies after.
  std::atomic<int> held{0};
  bool copying = false;  // this read's packets were cut into spare and are handed out as copies
  std::vector<uint8_t> spare;  // allocated on first need

  // Sending: the sender fills `fill`. When a packet cannot join a large one,
  // it moves to `ready` for the writer thread; a small one the sender writes
  // itself, unless a write is under way or `ready` waits (packets keep their
  // order: `ready` is always older than `fill`). The writer takes what is
  // left in `fill` once the sender pauses.
  std::mutex mu;
  std::condition_variable cv;
  tun::Coalescer fill;   // guarded by mu
  tun::Coalescer ready;  // a full batch for the writer; guarded by mu
  tun::Coalescer own;    // what the sender writes itself; used only while it set `writing`
  std::atomic<int64_t> lastAddNs{0};      // when the sender last took a packet (steady clock: CLOCK_MONOTONIC)
  std::atomic<bool> handedOver{false};    // !ready.empty(), for the writer's unlocked wait
  bool midBurst() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() - lastAddNs.load(std::memory_order_relaxed) <
           kQuietNs;
  }
  bool stopping = false;  // guarded by mu
  bool writing = false;   // a write is under way (either thread); guarded by mu
  std::chrono::steady_clock::time_point lastSend;  // the sender's own
  int burstPackets = 0;  // the sender's own: packets since it was last quiet, counted up to 2
  std::thread writer;

  explicit WintunSessionTag(tun::Queues& q) : queues(q) {
    writer = std::thread([this] { writeLoop(); });
  }
  ~WintunSessionTag() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    writer.join();
  }

  void send(const uint8_t* packet, size_t size) {
    // A packet after a pause (a ping, the start of a burst) is written at
    // once by the sender itself: handing it to the writer would cost a
    // thread wake-up of latency. Only while the writer is idle, so that
    // packets keep their order.
    // A burst of one, then quiet, then this: a lone packet too, most likely
    // (request and answer traffic), as timely as one after a long pause.
    // After a burst of several, the next may well be the start of another.
    const auto now = std::chrono::steady_clock::now();
    const bool afterQuiet = now - lastSend > std::chrono::nanoseconds(kQuietNs);
    const bool afterPause = now - lastSend > std::chrono::microseconds(200) || (afterQuiet && burstPackets == 1);
    burstPackets = afterQuiet ? 1 : std::min(burstPackets + 1, 2);  // only a burst of one matters
    lastSend = now;
    lastAddNs.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::unique_lock lock(mu);
    if (afterPause && fill.empty() && ready.empty() && !writing) {
      writing = true;
      lock.unlock();
      uint8_t vnet[tun::kVnetHdrLen];
      tun::ZeroVnetHdr(vnet);
      iovec iov[2] = {{vnet, sizeof vnet}, {const_cast<uint8_t*>(packet), size}};
      ssize_t n;
      const int fd = queues.WriteFd(std::span<const uint8_t>(packet, size));
      do {
        n = ::writev(fd, iov, 2);
      } while (n < 0 && errno == EINTR);
      lock.lock();
      writing = false;
      if (!fill.empty()) cv.notify_all();
      return;
    }
    while (!fill.Add(std::span<const uint8_t>(packet, size))) {
      if (fill.empty()) return;  // too large for any write
      if (ready.empty() && fill.bytes() >= kHandOverBytes) {
        std::swap(fill, ready);
        handedOver.store(true, std::memory_order_relaxed);
        cv.notify_all();
        continue;
      }
      if (ready.empty() && !writing) {
        std::swap(fill, own);
        writing = true;
        lock.unlock();
        writeOut(own);
        lock.lock();
        writing = false;
        continue;
      }
      // The writer still holds the last batch: wait until it took this one
      // or finished its write.
      cv.wait(lock, [&] { return stopping || (ready.empty() && (!writing || fill.empty())); });
      if (stopping) return;
    }
    // The writer waits only while nothing is pending: wake it for the first
    // packet, not for every one that joins.
    if (fill.packets() == 1) cv.notify_all();
  }

  void writeOut(tun::Coalescer& c) {
    const auto bytes = c.Finish();
    const int fd = queues.WriteFd(bytes.subspan(tun::kVnetHdrLen));
    // Like the driver, sending reports nothing: what the kernel refuses is dropped.
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    c.Reset();
  }

  void writeLoop() {
    // Woken for a packet, the writer must not pre-empt the sender, which
    // goes on adding packets; it takes what is left when the sender waits
    // for the network, or on another core. So it stays below the sender's
    // priority, whatever that is: a forwarding sender is raised only while
    // it is light, and carries a bulk transfer at the ordinary policy. A
    // per-thread nice value never needs a privilege: nice 5 weighs about a
    // third of the sender, so under a full machine the tail of a burst
    // still goes out within a scheduling period, and the user's own
    // programs keep their share while a download is written.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    // Its mid-burst waits are tens of microseconds: without this an ordinary
    // thread's sleeps run 50 us late.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tun::Coalescer out;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !fill.empty() || !ready.empty() || stopping; });
      if (!ready.empty()) {
        std::swap(ready, out);
        handedOver.store(false, std::memory_order_relaxed);
      } else if (fill.empty()) {
        return;  // stopping, nothing left
      } else {
        if (!stopping && midBurst()) {
          // Mid-burst: let the sender go on joining packets, so that a
          // busy tunnel writes whole super-packets (fewer writes, and fewer
          // acknowledgements for the other end to carry back) instead of
          // whatever joined before this thread woke. The wait yields the
          // core and lasts until the sender hands over a batch or pauses.
          lock.unlock();
          // (A sleep, not a yield: a yield would keep the core busy.) It
          // lasts until the burst would have gone quiet, if no packet joins
          // in between, so a long burst costs one wake-up per quiet spell
          // rather than one per fixed tick. A batch handed over meanwhile
          // waits at most that long; the sender fills the next meanwhile.
          do {
            const int64_t until = lastAddNs.load(std::memory_order_relaxed) + kQuietNs;
            const timespec at{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
          } while (midBurst() && !handedOver.load(std::memory_order_relaxed));
          lock.lock();
          continue;
        }
        std::swap(fill, out);
      }
      writing = true;
      lock.unlock();
      cv.notify_all();
      writeOut(out);
      lock.lock();
      writing = false;
      cv.notify_all();
    }
  }
};

extern "C" {

__attribute__((visibility("default"))) WintunAdapterHandle WintunCreateAdapter(const char16_t* name,
                                                                               const char16_t* tunnelType,
                                                                               const WintunGuid*) {
  char ifname[IFNAMSIZ] = {};
  if (tunnelType == nullptr || InterfaceName(name, ifname, sizeof ifname) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::string err;
  auto queues = tun::Queues::Open(ifname, tun::Queues::kCount, &err);
  if (!queues) {
    const int e = errno;
    Log(kWintunLogErr, std::string("Failed to create adapter ") + ifname + ": " + err);
    errno = e;
    return nullptr;
  }
  if (!err.empty()) Log(kWintunLogWarn, err);
  // A new adapter is up at once, as the driver's are; the address comes later.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = false;
  if (s >= 0) {
    struct ifreq fl {};
    std::memcpy(fl.ifr_name, ifname, sizeof ifname);
    if (::ioctl(s, SIOCGIFFLAGS, &fl) == 0) {
      fl.ifr_flags |= IFF_UP;
      up = ::ioctl(s, SIOCSIFFLAGS, &fl) == 0;
    }
  }
  const int e = errno;
  if (s >= 0) ::close(s);
  if (!up) {
    queues.reset();
    Log(kWintunLogErr, std::string("Failed to bring up ") + ifname + ": " + std::strerror(e));
    errno = e;
    return nullptr;
  }
  Log(kWintunLogInfo, std::string("Created adapter ") + ifname);
  return new WintunAdapterTag{std::move(queues), ifname};
}

__attribute__((visibility("default"))) void WintunCloseAdapter(WintunAdapterHandle adapter) {
  if (adapter == nullptr) return;
  delete adapter;  // a non-persistent device disappears with its last descriptor
}

__attribute__((visibility("default"))) WintunSessionHandle WintunStartSession(WintunAdapterHandle adapter,
                                                                              uint32_t capacity) {
  if (adapter == nullptr || capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return new WintunSessionTag(*adapter->queues);
}

__attribute__((visibility("default"))) void WintunEndSession(WintunSessionHandle session) { delete session; }

__attribute__((visibility("default"))) void* WintunGetReadWaitEvent(WintunSessionHandle session) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(session->queues.waitFd()));
}

__attribute__((visibility("default"))) uint8_t* WintunReceivePacket(WintunSessionHandle session,
                                                                    uint32_t* packetSize) {
  for (;;) {
    if (session->next < session->count) {
      const int i = session->next;
      const size_t n = session->lens[i];
      uint8_t* p = (session->copying ? session->spare : session->segs).data() + session->offs[i];
      if (session->copying) {
        auto* copy = static_cast<uint8_t*>(std::malloc(n));
        if (copy == nullptr) {
          errno = ENOMEM;
          return nullptr;
        }
        std::memcpy(copy, p, n);
        p = copy;
      } else {
        session->held.fetch_add(1, std::memory_order_relaxed);
      }
      ++session->next;
      *packetSize = static_cast<uint32_t>(n);
      return p;
    }
    const ssize_t n = session->queues.Read(session->raw.data(), session->raw.size());
    if (n > 0) {
      // Packets still held point into segs: cut this read elsewhere and
      // hand out copies (never the case with the service's adapter, which
      // gives each packet back before taking the next).
      session->copying = session->held.load(std::memory_order_acquire) != 0;
      if (session->copying && session->spare.empty()) session->spare.resize(tun::kScratchBytes);
      std::vector<uint8_t>& into = session->copying ? session->spare : session->segs;
      // A read that does not make sense as a packet is dropped, as the
      // driver drops what it cannot deliver.
      const int count = tun::detail::SegmentInto(std::span<const uint8_t>(session->raw.data(), static_cast<size_t>(n)),
                                                 into, session->offs, session->lens, tun::kMaxSegments);
      session->count = count > 0 ? count : 0;
      session->next = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN) {
      errno = tun::kErrorNoMoreItems;
    } else if (errno == EBADFD || errno == EBADF) {
      errno = tun::kErrorHandleEOF;
    }
    return nullptr;
  }
}

__attribute__((visibility("default"))) void WintunReleaseReceivePacket(WintunSessionHandle session,
                                                                      const uint8_t* packet) {
  const uint8_t* begin = session->segs.data();
  if (packet >= begin && packet < begin + session->segs.size()) {
    session->held.fetch_sub(1, std::memory_order_release);
  } else {
    std::free(const_cast<uint8_t*>(packet));
  }
}

__attribute__((visibility("default"))) uint8_t* WintunAllocateSendPacket(WintunSessionHandle session,
                                                                         uint32_t packetSize) {
  (void)session;
  if (packetSize == 0 || packetSize > kMaxPacket) {
    errno = EINVAL;
    return nullptr;
  }
  // A size header in front, so SendPacket knows how much to take.
  auto* p = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + packetSize));
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(p, &packetSize, sizeof packetSize);
  return p + sizeof(uint32_t);
}

__attribute__((visibility("default"))) void WintunSendPacket(WintunSessionHandle session, const uint8_t* packet) {
  uint8_t* base = const_cast<uint8_t*>(packet) - sizeof(uint32_t);
  uint32_t size = 0;
  std::memcpy(&size, base, sizeof size);
  session->send(packet, size);
  std::free(base);
}

// The device's interface index stands in for the LUID (InterfaceIndexOf
// reads it back).
__attribute__((visibility("default"))) void WintunGetAdapterLUID(WintunAdapterHandle adapter, uint64_t* luid) {
  if (luid == nullptr) return;
  *luid = 0;
  if (adapter == nullptr) return;
  struct ifreq req {};
  std::memcpy(req.ifr_name, adapter->ifname.c_str(), std::min(adapter->ifname.size(), sizeof req.ifr_name - 1));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  if (::ioctl(s, SIOCGIFINDEX, &req) == 0 && req.ifr_ifindex > 0) *luid = static_cast<uint64_t>(req.ifr_ifindex);
  ::close(s);
}

__attribute__((visibility("default"))) void WintunSetLogger(WintunLoggerCallback callback) {
  g_logger.store(callback);
}

}  // extern "C"
