#include "base/thread_priority.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using L = ForwardingLevel;

// One window of a thread's life: its length, what it ran, how long it was
// ready but waited for a core, and whether a sibling kept the group active
// meanwhile.
struct Window {
  int ms;
  double ranMs;
  double waitedMs = 0;
  bool siblingActive = false;
};

std::chrono::nanoseconds Ms(double ms) { return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)); }

// The quiet case differs by system: Linux keeps a quiet tunnel's threads at
// the ordinary policy, Windows keeps them raised.
constexpr L kQuiet = ForwardingPolicy::kQuietAtOrdinary ? L::Ordinary : L::Light;

TEST(ForwardingPolicy, RaisesOnlyWhatIsLight) {
  struct Case {
    std::string name;
    std::vector<Window> windows;
    std::vector<L> want;  // the level after each window
  };
  const std::vector<Case> cases = {
      {"pings on a quiet tunnel", {{10, 0.05}, {10, 0.05}}, {kQuiet, kQuiet}},
      {"acknowledgements beside a busy sibling", {{10, 0.5, 0, true}, {10, 0.8, 0.2, true}}, {L::Light, L::Light}},
      {"a light thread that waited behind other programs is still light",
       {{10, 0.3, 6, true}, {10, 0.2, 8, true}},
       {L::Light, L::Light}},
      {"a bulk transfer steps down within a window", {{10, 9.5}, {10, 10}}, {L::Ordinary, L::Ordinary}},
      // At the ordinary policy on a busy machine a bulk thread gets a third
      // of a core and waits the rest: it is heavy all the same.
      {"a heavy thread that waited for a core stays down",
       {{10, 9}, {10, 3, 7}, {10, 2.5, 7.5}, {10, 3, 6.9}, {10, 2, 8}, {10, 3, 7}, {10, 2.5, 7.5}, {10, 3, 7},
        {10, 2, 8}, {10, 3, 7}, {10, 3, 7}, {10, 3, 7}},
       {L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary,
        L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary}},
      {"a heavy thread comes back only after the hold",
       {{10, 9}, {50, 0.1, 0, true}, {40, 0.1, 0, true}, {20, 0.1, 0, true}},
       {L::Ordinary, L::Ordinary, L::Ordinary, L::Light}},
      // A flood that pauses now and then: each burst renews the hold, so
      // it is never raised again while it goes on.
      {"a pulsing flood",
       {{10, 9}, {60, 0.1, 0, true}, {10, 9}, {60, 0.1, 0, true}, {10, 9}, {60, 0.1, 0, true}},
       {L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary, L::Ordinary}},
      {"a long idle wait counts as one window", {{10, 9}, {5000, 0.5}}, {L::Ordinary, kQuiet}},
      {"an idle thread in an active group is raised", {{10, 0, 0, true}}, {L::Light}},
      // Clocks read apart may add up to more than the window.
      {"a thread ready all window long is heavy, however little it ran", {{10, 0.2, 10.5, true}}, {L::Ordinary}},
      {"a thread that ran all window long", {{10, 10.1, 0.5}}, {L::Ordinary}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingPolicy policy;
    ForwardingGroup group;
    auto now = steady_clock::now();
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const Window& w = c.windows[i];
      now += milliseconds(w.ms);
      if (w.siblingActive) group.MarkActive(now);
      const L got = policy.Review(now, milliseconds(w.ms), {Ms(w.ranMs), Ms(w.waitedMs)}, group);
      EXPECT_EQ(got, c.want[i]) << "after window " << i;
    }
  }
}

// A thread's own work keeps its group active for the hold, so a quiet
// sibling that carries the replies of a busy direction stays raised.
TEST(ForwardingPolicy, ABusyThreadKeepsItsSiblingsRaised) {
  ForwardingGroup group;
  ForwardingPolicy busy, quiet;
  auto now = steady_clock::now();
  now += milliseconds(10);
  EXPECT_EQ(busy.Review(now, milliseconds(10), {Ms(10), Ms(0)}, group), L::Ordinary);
  EXPECT_TRUE(group.Active(now));
  now += milliseconds(10);
  EXPECT_EQ(quiet.Review(now, milliseconds(10), {Ms(0.1), Ms(0)}, group), L::Light);
  now += ForwardingGroup::kHold;
  EXPECT_EQ(quiet.Review(now, ForwardingGroup::kHold, {Ms(0.1), Ms(0)}, group), kQuiet);
}

}  // namespace
}  // namespace base
