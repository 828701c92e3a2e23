// The installer's trust decision on Windows, open to its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform::win {

struct TrustDecision {
  bool accepted = false;
  // Accepted although the revocation status could not be learnt (no
  // network, revocation servers blocked or down).
  bool revocationUnknown = false;
  // Refused because a certificate of the signer's chain is known revoked
  // (answered by a server or from a cached list).
  bool revoked = false;
};

// rc: WinVerifyTrust's answer; chainErrors: the error status bits of each
// certificate of the signer's chain (leaf first), empty when no chain was
// built. An unreachable revocation check is accepted (updates are
// installed on flaky networks too); a known revocation never is, whatever
// else was answered.
TrustDecision DecideTrust(uint32_t rc, std::span<const uint32_t> chainErrors);

}  // namespace platform::win
