/*
 * Opens a TUN device as a set of non-blocking descriptors and decides which one serves each read
 * and each write. Open collects the descriptors and, when there are several, an epoll set that
 * reports them by index. Read keeps a list of ready queues across calls and polls again only when
 * that list is used up. WriteFd hashes a packet with FlowKey and looks the key up in a fixed
 * table, so later packets of a flow leave through the queue it was given first. The read state and
 * the flow table are separate and neither has a lock.
 */
#include "service/tun/queues.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "service/tun/offload.h"

namespace tun {
namespace {

// A slot unused this long is free again (the kernel forgets a flow's queue
// after a few seconds without incoming packets anyway).
constexpr int64_t kFlowIdleNs = 30'000'000'000;

// The running hash goes into each step, so the order of the calls matters as well as the values.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ULL;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The raw count is in nanoseconds only because the standard library's steady_clock ticks in them
// here; kFlowIdleNs relies on that.
int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

namespace detail {

uint64_t FlowKey(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  uint64_t h = 0;
  size_t l4 = 0;
  uint8_t proto = 0;
  bool ports = false;
  if (version == 4) {
    if (p.size() < 20) return 0;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || p.size() < ihl) return 0;
    proto = p[9];
    // The mask 0x3F drops the don't-fragment bit: a field of 0x4000 still counts as a whole
    // packet, while 0x2000 (more fragments) and 0x0010 (an offset) do not.
    const bool fragment = ((p[6] & 0x3F) | p[7]) != 0;  // more fragments, or an offset
    // One load from byte 12 takes both IPv4 addresses, source and destination.
    h = Mix(Mix(4, Load64(p.data() + 12)), proto);
    l4 = ihl;
    ports = !fragment;
  } else if (version == 6) {
    if (p.size() < 40) return 0;
    proto = p[6];  // extension headers are not followed: their flows key on addresses
    h = Mix(Mix(Mix(Mix(Mix(6, Load64(p.data() + 8)), Load64(p.data() + 16)), Load64(p.data() + 24)),
                Load64(p.data() + 32)),
            proto);
    l4 = 40;
    ports = true;
  } else {
    return 0;
  }
  // A TCP or UDP packet too short for its ports is still keyed, on addresses and protocol alone.
  if (ports && (proto == 6 || proto == 17) && p.size() >= l4 + 4) {
    uint32_t pp;
    std::memcpy(&pp, p.data() + l4, sizeof pp);
    h = Mix(h, pp);
  }
  // Setting the lowest bit keeps a real key apart from 0, which means "no flow" here and "free
  // slot" in the table. WriteFd takes its indexes from bits 20 and up, so they lose nothing.
  return h | 1;
}

}  // namespace detail

// A non-null result can still come with text in *err, when only the offloads were refused, so
// callers must judge success by the pointer.
std::unique_ptr<Queues> Queues::Open(const std::string& name, int count, std::string* err) {
  // A name of at most IFNAMSIZ - 1 characters leaves the terminating zero of the cleared ifr_name
  // in place.
  if (count < 1 || count > kCount || name.empty() || name.size() >= IFNAMSIZ) {
    errno = EINVAL;
    *err = "bad queue count or device name";
    return nullptr;
  }
  std::vector<int> fds;
  auto fail = [&](const std::string& why) -> std::unique_ptr<Queues> {
    // close may overwrite errno, which the caller is promised.
    const int e = errno;
    for (int fd : fds) ::close(fd);
    *err = why;
    errno = e;
    return nullptr;
  };
  for (int i = 0; i < count; ++i) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (i > 0) break;
      return fail(Errno("open /dev/net/tun"));
    }
    ifreq ifr{};
    // The first queue needs IFF_MULTI_QUEUE too: the kernel attaches further queues only to a
    // device created with it.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (count > 1 ? IFF_MULTI_QUEUE : 0);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      if (i > 0) break;  // the first queue alone still carries everything
      return fail(Errno("TUNSETIFF " + name));
    }
    fds.push_back(fd);
  }
  // Without the offloads (an older kernel) reads are single packets, still
  // behind the header.
  if (::ioctl(fds[0], TUNSETOFFLOAD, kTunOffloads) != 0) *err = Errno("no TCP offload on " + name);
  int ep = -1;
  if (fds.size() > 1) {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return fail(Errno("epoll_create1"));
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index, not the descriptor, is stored, because Read uses it to look up fds_.
      ev.data.u32 = static_cast<uint32_t>(i);
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) {
        const int e = errno;
        ::close(ep);
        errno = e;
        return fail(Errno("epoll_ctl"));
      }
    }
  }
  return std::unique_ptr<Queues>(new Queues(std::move(fds), ep));
}

Queues::~Queues() {
  if (epoll_ >= 0) ::close(epoll_);
  for (int fd : fds_) ::close(fd);  // a non-persistent device goes with its last queue
}

// With queues 0 and 3 ready, the first call polls and reads 0, the second reads 3 without polling,
// and the third polls again.
ssize_t Queues::Read(uint8_t* buf, size_t size) {
  if (fds_.size() == 1) {
    ssize_t n;
    do n = ::read(fds_[0], buf, size);
    while (n < 0 && errno == EINTR);
    return n;
  }
  bool polled = false;
  for (;;) {
    while (pos_ < nready_) {
      const int q = ready_[pos_++];
      ssize_t n;
      do n = ::read(fds_[q], buf, size);
      while (n < 0 && errno == EINTR);
      // An empty queue is passed over; any other error goes to the caller, and pos_ has already
      // moved on, so the next call starts with the following queue.
      if (n >= 0 || errno != EAGAIN) return n;
    }
    if (polled) break;  // what was ready a moment ago is gone
    epoll_event ev[kCount];
    int k;
    // The zero timeout keeps Read from blocking; waiting is done on waitFd().
    do k = ::epoll_wait(epoll_, ev, kCount, 0);
    while (k < 0 && errno == EINTR);
    if (k < 0) return -1;
    for (int i = 0; i < k; ++i) ready_[i] = static_cast<int>(ev[i].data.u32);
    nready_ = k;
    pos_ = 0;
    polled = true;
    if (k == 0) break;
  }
  errno = EAGAIN;
  return -1;
}

int Queues::WriteFd(std::span<const uint8_t> packet) {
  if (fds_.size() == 1) return fds_[0];
  const uint64_t key = detail::FlowKey(packet);
  if (key == 0) return fds_[0];
  const int n = static_cast<int>(fds_.size());
  // 4096 slots use bits 20 to 31 of the key. The fallback below uses bits from 40 up, so flows
  // that collide on a slot can still get different queues.
  Flow& f = flows_[(key >> 20) & (kFlowSlots - 1)];
  const int64_t now = NowNs();
  if (f.key != key) {
    // The slot is left untouched, so a colliding flow does not prolong the owner's hold on it.
    if (f.key != 0 && now - f.seenNs < kFlowIdleNs) return fds_[(key >> 40) % static_cast<uint64_t>(n)];
    f.key = key;
    // Queues are dealt in turn: with 8 of them, the first eight flows to take a slot get 0 to 7
    // and the ninth gets 0 again.
    f.queue = static_cast<int>(nextQueue_++ % static_cast<unsigned>(n));
  }
  f.seenNs = now;
  return fds_[f.queue];
}

}  // namespace tun
