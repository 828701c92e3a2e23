// STAND-IN for the tunnel's dial sequence, to be deleted when the real
// SystemDial is linked: every connect attempt fails with this text, so the
// rest of the program runs and reports it like any failed dial.
#include "service/session_seam.h"

namespace service {

DialFunc SystemDial() {
  return [](const ConnectParams&) -> base::Result<DialResult> {
    return base::Fail("dial: the tunnel is not built into this program yet");
  };
}

}  // namespace service
