#include "glint1/queue_guard.h"

#include <cmath>

namespace glint1 {
namespace {

constexpr auto kRatePeriod = std::chrono::milliseconds(2);
// A queue of a few packets is no queue, whatever the rate says.
constexpr size_t kMinStanding = 3 * 1500;
// Drops come at most every interval / sqrt(kMaxCount). A flow that does not
// slow down for losses (delay-based senders) would otherwise push the drop
// rate up without end, losing throughput for nothing; flows that do respond
// have backed off long before (a few dozen drops a second hold them).
constexpr uint32_t kMaxCount = 4;

}  // namespace

bool QueueGuard::Drop(Clock::time_point now, size_t size) {
  // The delivery rate.
  if (periodStart_ == Clock::time_point{}) periodStart_ = now;
  periodBytes_ += size;
  const auto elapsed = now - periodStart_;
  if (elapsed >= kRatePeriod) {
    const double r = static_cast<double>(periodBytes_) / std::chrono::duration<double>(elapsed).count();
    rate_ = rate_ == 0 ? r : (rate_ * 3 + r) / 4;
    periodStart_ = now;
    periodBytes_ = 0;
  }

  const bool above = rate_ > 0 && waiting_ > kMinStanding &&
                     static_cast<double>(waiting_) / rate_ > std::chrono::duration<double>(p_.target).count();
  if (!above) {
    firstAbove_ = {};
    dropping_ = false;
    return false;
  }
  if (size < p_.minDropSize) return false;
  if (firstAbove_ == Clock::time_point{}) {
    firstAbove_ = now + p_.interval;
    return false;
  }
  const auto spacing = [&] {
    return std::chrono::duration_cast<Clock::duration>(p_.interval / std::sqrt(static_cast<double>(count_)));
  };
  if (!dropping_) {
    if (now < firstAbove_) return false;
    dropping_ = true;
    // A queue that comes back soon after the last episode starts where that
    // one left off, less a little.
    count_ = (count_ > 2 && now - dropNext_ < 8 * p_.interval) ? count_ - 2 : 1;
    dropNext_ = now + spacing();
    ++drops_;
    return true;
  }
  if (now < dropNext_) return false;
  if (count_ < kMaxCount) ++count_;
  dropNext_ += spacing();
  ++drops_;
  return true;
}

bool MarkCongestion(std::span<uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || (p[0] & 0x0F) < 5) return false;
  const uint8_t ecn = p[1] & 0x03;
  if (ecn == 0) return false;  // not ECN-capable
  if (ecn == 0x03) return true;  // already marked
  // The checksum changes with the first 16-bit word (version, header
  // length, type of service): updated by one's-complement arithmetic.
  const uint16_t oldWord = static_cast<uint16_t>(p[0] << 8 | p[1]);
  p[1] |= 0x03;
  const uint16_t newWord = static_cast<uint16_t>(p[0] << 8 | p[1]);
  uint32_t sum = static_cast<uint16_t>(~(p[10] << 8 | p[11]));
  sum += static_cast<uint16_t>(~oldWord);
  sum += newWord;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t check = static_cast<uint16_t>(~sum);
  p[10] = static_cast<uint8_t>(check >> 8);
  p[11] = static_cast<uint8_t>(check);
  return true;
}

}  // namespace glint1
