// The Windows process runner's text rules, open to its tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform::win {

// One argument as the C runtime's command-line parser (and
// CommandLineToArgvW) reads it back: quoted when empty or holding blanks or
// quotes, backslashes doubled only where they precede a quote.
std::wstring QuoteArg(const std::wstring& arg);
// The whole command line: program first, then each argument, one blank apart.
std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// The absolute path a program name stands for. A bare name is looked up in
// the system folder only (System32; powershell in its own folder under it),
// never on PATH or in the current folder, since the service runs as Local
// System and a planted program there would run with its rights. An absolute
// path is taken as it is; a relative one is refused.
base::Result<std::wstring> ResolveProgram(const std::string& program);

}  // namespace platform::win
