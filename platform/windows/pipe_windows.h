// The control pipe's security, open to its tests.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform::win {

// SYSTEM and Administrators: everything. Authenticated Users: read, write
// and attributes, but not FILE_CREATE_PIPE_INSTANCE (which generic write
// would include): only the service may add instances of the pipe's name, so
// no other user can put up an instance that clients reach and hand their
// vouchers to. Clients therefore open the pipe with GENERIC_READ |
// FILE_WRITE_DATA rather than GENERIC_WRITE.
inline constexpr const char* kPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// A self-relative security descriptor built from sddl (LocalFree'd on
// release), or "parse SDDL %q: %w".
struct LocalFreeDeleter {
  void operator()(void* p) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;
base::Result<SecurityDescriptor> BuildPipeSecurityDescriptor(const std::string& sddl);

}  // namespace platform::win
