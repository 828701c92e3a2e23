// A control pipe served by an ordinary process, not by the service: the
// app must refuse it. It takes the pipe's name with the service's access
// list but without naming an owner (no ordinary account may name SYSTEM),
// so the pipe is owned by its account, as any other program's would be;
// it prints "sid=<the pipe's owner>" and "listening", then for
// each client writes one state line and appends every byte the client
// sends to the file named by its argument, until standard input ends.
//
//   wine_fake_service_pipe.exe RECORD-FILE
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/windows/pipe_windows.h"
#include "platform/windows/win_text.h"

namespace {

// The owner of the pipe as its clients read it: this account's default
// owner for what it creates.
std::string PipeOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return "?";
  }
  std::string out = "?";
  char* text = nullptr;
  if (::ConvertSidToStringSidA(owner, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_fake_service_pipe RECORD-FILE\n");
    return 2;
  }
  const std::string record = argv[1];
  auto sd = platform::win::BuildPipeSecurityDescriptor(platform::win::kPipeSddlNoOwner);
  if (!sd) {
    std::printf("descriptor: %s\n", sd.error().message().c_str());
    return 1;
  }
  const std::wstring name = platform::win::Widen(platform::DefaultPipePath());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  auto instance = [&](bool first) {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                              0, &sa);
  };
  HANDLE h = instance(true);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("listen: error %lu\n", ::GetLastError());
    return 1;
  }
  const std::string owner = PipeOwner(h);
  // Ends with the process.
  std::thread serve([&, h]() mutable {
    for (;;) {
      if (!::ConnectNamedPipe(h, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      const std::string line = "{\"event\":\"state\",\"state\":\"connected\"}\n";
      DWORD n = 0;
      ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
      std::ofstream out(record, std::ios::binary | std::ios::app);
      char buf[4096];
      while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        out.write(buf, static_cast<std::streamsize>(n));
        out.flush();
      }
      ::CloseHandle(h);
      h = instance(false);
      if (h == INVALID_HANDLE_VALUE) return;
    }
  });
  serve.detach();
  std::printf("sid=%s\nlistening\n", owner.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
