// Scheduling of the threads that carry a tunnel's packets.
//
// Every packet, a ping's or a keystroke's included, passes through a few of
// the tunnel's threads in turn. On a machine whose cores are busy (the
// programs that fill the tunnel are the usual cause), each of those threads
// would otherwise wait its turn behind them at every hand-off, a
// millisecond or more each. Raised, the thread runs as soon as its packet is
// there, ahead of ordinary threads; it still blocks whenever it has nothing
// to do, so the rest of the machine gets the time the tunnel does not use.
#pragma once

#include "base/error.h"

namespace base {

// Raises the calling thread for forwarding: on Linux the lowest real-time
// priority (SCHED_FIFO 1; processes it starts get the ordinary policy back),
// on Windows THREAD_PRIORITY_TIME_CRITICAL. Fails, leaving the thread as it
// was, where the system does not allow it (no privilege).
Status RaiseForForwarding();

}  // namespace base
