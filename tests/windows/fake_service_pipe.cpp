// A control pipe served by an ordinary process, not by the service: the
// app must refuse it. It takes the pipe's name with the service's own
// listener code, prints "sid=<its account's SID>" and "listening", then for
// each client writes one state line and appends every byte the client
// sends to the file named by its argument, until standard input ends.
//
//   wine_fake_service_pipe.exe RECORD-FILE
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/pipe.h"

namespace {

std::string OwnSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  unsigned char buf[512];
  DWORD size = sizeof buf;
  std::string out = "?";
  if (::GetTokenInformation(token, TokenUser, buf, size, &size)) {
    char* text = nullptr;
    if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_fake_service_pipe RECORD-FILE\n");
    return 2;
  }
  const std::string record = argv[1];
  auto listener = platform::ListenPipe(platform::DefaultPipePath(), platform::PipeOptions{});
  if (!listener) {
    std::printf("listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::thread serve([&] {
    for (;;) {
      auto conn = listener->get()->Accept();
      if (!conn) return;
      const std::string line = "{\"event\":\"state\",\"state\":\"connected\"}\n";
      (void)(*conn)->Write(base::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      std::ofstream out(record, std::ios::binary | std::ios::app);
      uint8_t buf[4096];
      for (;;) {
        auto n = (*conn)->Read(buf);
        if (!n) break;
        out.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(*n));
        out.flush();
      }
      (*conn)->Close();
    }
  });
  std::printf("sid=%s\nlistening\n", OwnSid().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  listener->get()->Close();
  serve.join();
  return 0;
}
