// Accounts, owners and privileges, shared by the pipe's two sides and the
// service's folders.
#pragma once

#include <string>

#include "base/error.h"

namespace platform::win {

// "S-1-5-21-…-1001 (PC\bob)"; the SID alone when the name cannot be found,
// "an unknown account" for no SID. sid is a PSID.
std::string AccountText(void* sid);
// The SID's string form, or "?".
std::string SidString(void* sid);

// Turns on one privilege of this process's token (SE_..._NAME). Fails when
// the token does not hold it.
base::Status EnablePrivilege(const wchar_t* name);

// Who answers on the pipe name (\\.\pipe\...), for the log when another
// process holds it: "process N (image), owned by ACCOUNT" with what could
// be learnt. Opens the pipe for identification only and writes nothing.
std::string DescribePipeHolder(const std::wstring& name);

}  // namespace platform::win
