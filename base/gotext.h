// Text forms used in the system's messages: %q (a quoted, escaped text) and
// %v of flags. Errors format with fmt directly ("{}" gives the message).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Go's %q of a text: double quotes around it; quotes, backslashes, control
// characters, invalid UTF-8 bytes and non-printing code points escaped.
std::string Quote(std::string_view s);

// Go's %v of a flag.
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace base
