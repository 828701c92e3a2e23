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

// Text in a code page (a console program's output in the OEM code page,
// CP866 on a Russian system) as UTF-8; bytes the code page lacks become
// U+FFFD.
std::string FromCodePage(std::string_view bytes, unsigned codePage);
// A console program's output, which it writes in the console's code page:
// the OEM code page for the consoles the service's children get.
std::string FromConsoleText(std::string_view bytes);

// The system's message for a Win32 error code, without the trailing line
// break ("The system cannot find the file specified."), in US English
// where the system has it, else in its own language (a single-language
// system has only its own); the number when it has no text at all.
std::string ErrorText(uint32_t code);
// The same, asking for language first (a LANGID), then for the system's.
std::string ErrorText(uint32_t code, uint16_t language);
base::Error SysError(uint32_t code);
// The calling thread's last error.
base::Error LastError();

}  // namespace platform::win
