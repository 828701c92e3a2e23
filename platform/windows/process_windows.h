// The Windows process runner's text rules, open to its tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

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

// How long one child (route, netsh, powershell) may run before it and
// everything it started are ended and the run counted failed: a hung one
// must not hold up a connect or, worse, a teardown.
inline constexpr std::chrono::milliseconds kChildTimeLimit{30'000};

// A runner with its own time limit and with the code page its children's
// output is read in (0: the console's OEM code page, as the system runner).
std::unique_ptr<base::ProcessRunner> NewRunner(std::chrono::milliseconds limit, unsigned codePage = 0);

}  // namespace platform::win
