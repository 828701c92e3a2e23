// A Linux TUN device with one descriptor per queue (IFF_MULTI_QUEUE), read
// in turn, so that a quiet flow is not held behind a busy one.
//
// The kernel keeps each queue's packets in a ring of its own and puts all
// packets of one flow in the same queue. With a single queue, a ping or a
// DNS answer that leaves while a bulk TCP flow fills the ring waits behind
// hundreds of its super-packets; here it waits for at most one read of each
// other busy queue.
//
// Which queue a flow's outgoing packets take, the kernel learns from the
// queue that its incoming packets were written to. Writes therefore go to a
// queue this side chose for the flow, different for each new flow while
// there are queues to spare, so a few flows never share one by chance.
//
// Used by the Linux wintun shim and the reference server's relay. Reads
// belong to one thread, writes to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tun {

class Queues {
 public:
  static constexpr int kCount = 8;

  // Creates the device `name` with `count` queues (IFF_TUN, no packet
  // information, virtio-net headers with the TCP offloads of offload.h), all
  // non-blocking. A kernel that refuses further queues leaves the first
  // alone, which still works. nullptr with errno and *err on failure.
  static std::unique_ptr<Queues> Open(const std::string& name, int count, std::string* err);
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  int count() const { return static_cast<int>(fds_.size()); }
  // Readable while any queue holds a packet.
  int waitFd() const { return fds_.size() == 1 ? fds_[0] : epoll_; }
  // The next read (virtio-net header and packet) from the queues in turn:
  // one read from each queue that holds something, then round again. -1
  // with errno, EAGAIN when every queue is empty.
  ssize_t Read(uint8_t* buf, size_t size);
  // The descriptor to write this IP packet (or super-packet) to: the queue
  // of its flow.
  int WriteFd(std::span<const uint8_t> packet);

 private:
  explicit Queues(std::vector<int> fds, int epoll) : fds_(std::move(fds)), epoll_(epoll) {}

  const std::vector<int> fds_;
  const int epoll_;  // -1 with one queue

  // The reader's round: queues found ready, and the next to read.
  int ready_[kCount] = {};
  int nready_ = 0, pos_ = 0;

  // Flows seen by the writer and the queue each was given. A slot taken by
  // a flow seen recently stays with it; a new flow that finds its slot taken
  // gets a queue from its hash alone, which never changes either.
  struct Flow {
    uint64_t key = 0;  // 0: free
    int64_t seenNs = 0;
    int queue = 0;
  };
  static constexpr size_t kFlowSlots = 4096;
  std::vector<Flow> flows_ = std::vector<Flow>(kFlowSlots);
  unsigned nextQueue_ = 0;
};

namespace detail {
// A key for the flow of an IP packet: addresses, protocol and, for TCP and
// UDP (not fragments), ports. Never 0; 0 for what is not an IP packet.
uint64_t FlowKey(std::span<const uint8_t> packet);
}  // namespace detail

}  // namespace tun
