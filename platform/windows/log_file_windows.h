// The log folder's access list, open to its tests.
#pragma once

namespace platform {

// SYSTEM and Administrators: full control; Users: read and list; protected
// from what ProgramData would pass down; inherited by the log file.
const char* LogDirSddl();

// Whether the security identifier (a PSID) is LocalSystem, the built-in
// Administrators group, or the account this process runs as.
bool TrustedOwner(void* sid);

}  // namespace platform
