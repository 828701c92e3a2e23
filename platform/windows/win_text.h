// Text helpers shared by the Windows backends: UTF-8 <-> UTF-16 and the
// system's own wording of an error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::win {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's message for a Win32 error code, without the trailing line
// break ("The system cannot find the file specified."); the number when
// the system has no text for it.
std::string ErrorText(uint32_t code);
base::Error SysError(uint32_t code);
// The calling thread's last error.
base::Error LastError();

}  // namespace platform::win
