// Stands in for route.exe, netsh.exe and powershell.exe in a Wine prefix
// whose network is a Linux namespace: hands its own name and argument list
// to wine-tun-relay (wine_tun_wire.h), which runs tools/winnet's program of
// that name in the namespace, and gives back its standard output, standard
// error and exit status byte for byte. Exit status 255 with a message when
// the relay cannot be reached.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"
#include "tests/windows/wine_tun_wire.h"

namespace {

// Writes to the raw handle, so the newline goes out as a single byte with no text-mode
// translation. The returned 255 is meant to be handed straight on from main as the exit status.
int Fail(const std::string& why) {
  const std::string text = "winnet stand-in: " + why + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  return 255;
}

// send may take only part of the buffer, so the loop goes on from off until the rest is gone.
bool SendAll(SOCKET s, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    const int w = ::send(s, reinterpret_cast<const char*>(b.data() + off), static_cast<int>(b.size() - off), 0);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// A connection closed midway gives false just as an error does. With n of 0 it returns true
// without touching the socket, which main relies on for a frame with an empty body.
bool RecvAll(SOCKET s, uint8_t* p, size_t n) {
  while (n > 0) {
    const int r = ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Appends a 4-byte length and then the bytes, so "add" takes 7 bytes. The position is kept as an
// index because resize may move the buffer.
void Put(std::vector<uint8_t>& b, const std::string& s) {
  const size_t at = b.size();
  b.resize(at + 4 + s.size());
  winetun::PutU32(&b[at], static_cast<uint32_t>(s.size()));
  std::memcpy(&b[at + 4], s.data(), s.size());
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t path[MAX_PATH];
  const DWORD len = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, len);
  // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the whole name is
  // kept.
  name = name.substr(name.find_last_of(L"\\/") + 1);
  // Lower case comes first so that the suffix test also matches ROUTE.EXE, which ends up as
  // "route".
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
  if (name.ends_with(L".exe")) name.resize(name.size() - 4);

  wchar_t sys[MAX_PATH];
  const UINT sn = ::GetSystemDirectoryW(sys, MAX_PATH);
  const std::wstring portFile = std::wstring(sys, sn) + L"\\" + platform::win::Widen(winetun::kPortFileName);
  std::ifstream f(portFile.c_str());
  unsigned port = 0;
  // The upper bound keeps the cast to u_short below from cutting the number down to another port.
  if (!(f >> port) || port == 0 || port > 65535) return Fail("no relay port in the system folder");

  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail("cannot reach the relay on port " + std::to_string(port));
  }
  std::vector<uint8_t> req{static_cast<uint8_t>(winetun::kCommand), 0, 0, 0, 0};
  // argc counts the program's own name, which is sent in place of argv[0], so exactly argc strings
  // follow. For "route print" that is 2, then "route" and "print".
  winetun::PutU32(&req[1], static_cast<uint32_t>(argc));
  Put(req, platform::win::Narrow(name));
  for (int i = 1; i < argc; ++i) Put(req, platform::win::Narrow(argv[i]));
  if (!SendAll(s, req)) return Fail("cannot send the command");

  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t head[5];
    if (!RecvAll(s, head, sizeof head)) return Fail("the relay ended the command without a status");
    const uint32_t n = winetun::GetU32(head + 1);
    // In a status frame the number is the exit status itself and no body follows, so this must
    // come before the length limit.
    if (head[0] == winetun::kTagStatus) return static_cast<int>(n);
    // Caps a body at 16 MiB before the buffer is sized from a number off the wire.
    if (n > (1u << 24)) return Fail("the relay sent a bad frame");
    buf.resize(n);
    if (!RecvAll(s, buf.data(), n)) return Fail("the relay ended the command early");
    DWORD w = 0;
    // The body has been read whatever the tag, so a frame with another tag is dropped and the next
    // head still starts in the right place.
    if (n > 0 && head[0] == winetun::kTagStdout) ::WriteFile(out, buf.data(), n, &w, nullptr);
    if (n > 0 && head[0] == winetun::kTagStderr) ::WriteFile(err, buf.data(), n, &w, nullptr);
  }
}
