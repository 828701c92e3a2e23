// The control pipe's security, open to its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform::win {

// Owner SYSTEM, stated rather than left to the creator's token: clients
// read the owner to know the pipe is the service's (a pipe first made by
// any other account has that account as its owner, and only LocalSystem,
// or a process holding the restore privilege, can name SYSTEM).
// SYSTEM and Administrators: everything. Authenticated Users: read, write
// and attributes, but not FILE_CREATE_PIPE_INSTANCE (which generic write
// would include): only the service may add instances of the pipe's name, so
// no other user can put up an instance that clients reach and hand their
// vouchers to. Clients therefore open the pipe with kPipeClientAccess
// rather than GENERIC_WRITE.
inline constexpr const char* kPipeSddl = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";
// The same without the owner, for a server that may not name SYSTEM (the
// foreground mode run by an administrator); clients refuse such a pipe.
inline constexpr const char* kPipeSddlNoOwner = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// What the app's client asks for when it opens the pipe: GENERIC_READ
// (which carries READ_CONTROL, needed to read the owner) and
// FILE_WRITE_DATA. Exactly what the Authenticated Users entry grants once
// mapped for files; asking for more is refused as a whole.
inline constexpr uint32_t kPipeClientAccess = 0x80000000u /* GENERIC_READ */ | 0x0002u /* FILE_WRITE_DATA */;

// A self-relative security descriptor built from sddl (LocalFree'd on
// release), or "parse SDDL %q: %w".
struct LocalFreeDeleter {
  void operator()(void* p) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;
base::Result<SecurityDescriptor> BuildPipeSecurityDescriptor(const std::string& sddl);

}  // namespace platform::win
