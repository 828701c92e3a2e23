// A wintun.dll for the tests under Wine only (never shipped): the driver
// library's functions as the service calls them, with the packets carried
// over a loopback connection to wine-tun-relay, which owns a real TUN device
// in the same network namespace (wine_tun_wire.h). It keeps what the service
// depends on: one packet per receive, in order, handed out where it lies in
// a receive ring until released; allocate/send through a send ring of the
// session's capacity that fails with ERROR_BUFFER_OVERFLOW when full;
// ERROR_NO_MORE_ITEMS when nothing waits, with the read-wait event
// signalled while packets wait; ERROR_HANDLE_EOF once the adapter is gone.
//
// Rings: a packet takes a 4-byte size and its bytes, rounded up to 4, in a
// buffer of the capacity plus room for one largest packet past its end, so a
// packet is always contiguous; space is counted modulo the capacity. Receive
// packets may be released in any order; space comes back oldest first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/wine_tun_wire.h"

namespace {

constexpr uint32_t kMinRing = 0x20000;
constexpr uint32_t kMaxRing = 0x4000000;

typedef void (*LoggerFn)(int level, uint64_t timestamp, const wchar_t* message);
std::atomic<LoggerFn> g_logger{nullptr};

void Log(int level, const std::string& text) {
  LoggerFn cb = g_logger.load();
  if (cb == nullptr) return;
  const std::wstring wide(text.begin(), text.end());
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  cb(level, (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, wide.c_str());
}

HMODULE g_self = nullptr;

std::wstring OwnFolder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(g_self, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

bool SendAll(SOCKET s, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int w = ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(SOCKET s, uint8_t* p, size_t n) {
  while (n > 0) {
    const int r = ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A connection to the relay, or INVALID_SOCKET with the last error set.
SOCKET Connect() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const std::wstring path = OwnFolder() + L"\\" +
                           std::wstring(winetun::kPortFileName, winetun::kPortFileName + std::strlen(winetun::kPortFileName));
  std::ifstream f(path.c_str());
  unsigned port = 0;
  if (!(f >> port) || port == 0 || port > 65535) {
    Log(2, "no relay port beside wintun.dll");
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    Log(2, "cannot reach the relay on port " + std::to_string(port));
    ::SetLastError(static_cast<DWORD>(e));
    return INVALID_SOCKET;
  }
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

uint32_t Slot(uint32_t size) { return (4 + size + 3) & ~3u; }

// A ring of packets; the owner's mutex guards it.
struct Ring {
  explicit Ring(uint32_t capacity) : cap(capacity), data(capacity + 4 + winetun::kMaxPacket + 4) {}
  struct Entry {
    uint32_t at;
    uint32_t slot;
    bool done;  // released (receive) or sent (send)
  };
  uint32_t cap;
  std::vector<uint8_t> data;
  uint32_t used = 0;
  uint32_t tail = 0;  // where the next packet goes
  std::deque<Entry> entries;  // oldest first

  bool Fits(uint32_t size) const { return cap - used >= Slot(size); }
  // Room for a packet of size (Fits() checked): its bytes.
  uint8_t* Put(uint32_t size) {
    const uint32_t at = tail;
    winetun::PutU32(&data[at], size);
    entries.push_back({at, Slot(size), false});
    used += Slot(size);
    tail = (tail + Slot(size)) % cap;
    return &data[at + 4];
  }
  // The entry of a packet handed out; oldestFirst where the caller most
  // likely holds an old one (releases), newest first otherwise (sends).
  Entry* Find(const uint8_t* packet, bool oldestFirst) {
    if (packet < data.data() + 4 || packet >= data.data() + cap + 4) return nullptr;
    const uint32_t at = static_cast<uint32_t>(packet - data.data()) - 4;
    if (oldestFirst) {
      for (Entry& e : entries) {
        if (e.at == at) return &e;
      }
    } else {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->at == at) return &*it;
      }
    }
    return nullptr;
  }
  // Frees the oldest packets that are done.
  void Reclaim() {
    while (!entries.empty() && entries.front().done) {
      used -= entries.front().slot;
      entries.pop_front();
    }
  }
};

}  // namespace

struct WintunSessionTag;

struct WintunAdapterTag {
  SOCKET s = INVALID_SOCKET;
  uint32_t ifindex = 0;
};

struct WintunSessionTag {
  WintunSessionTag(WintunAdapterTag* a, uint32_t capacity) : adapter(a), rx(capacity), tx(capacity) {}
  WintunAdapterTag* adapter;
  HANDLE readEvent = nullptr;  // signalled while received packets wait
  std::mutex mu;
  std::condition_variable rxSpace;  // the receive ring has room, or the session ends
  std::condition_variable txReady;  // a packet to send, or the session ends
  Ring rx;                          // guarded by mu
  size_t handedOut = 0;             // rx.entries handed to the caller; guarded by mu
  Ring tx;                          // guarded by mu
  bool ending = false;              // guarded by mu
  bool eof = false;                 // the relay is gone; guarded by mu
  std::thread reader, writer;

  // Relay -> receive ring. A full ring holds the relay back (the driver
  // would drop; holding back loses nothing and keeps the test's counts
  // exact).
  void ReadLoop() {
    std::vector<uint8_t> buf(1 << 18);
    size_t have = 0;
    for (;;) {
      // A recv blocked in another thread is not reliably woken by shutdown
      // under Wine: wait with a short limit and look at `ending` in between.
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(adapter->s, &rd);
      timeval tv{0, 50000};
      const int ready = ::select(0, &rd, nullptr, nullptr, &tv);
      {
        std::lock_guard lock(mu);
        if (ending) return;
      }
      if (ready == 0) continue;
      if (ready < 0) break;
      const int r = ::recv(adapter->s, reinterpret_cast<char*>(buf.data() + have), static_cast<int>(buf.size() - have), 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      size_t off = 0;
      bool bad = false;
      std::unique_lock lock(mu);
      while (have - off >= 4) {
        const uint32_t n = winetun::GetU32(&buf[off]);
        if (n == 0 || n > winetun::kMaxPacket) {
          bad = true;
          break;
        }
        if (have - off < 4 + n) break;
        rxSpace.wait(lock, [&] { return ending || rx.Fits(n); });
        if (ending) return;
        std::memcpy(rx.Put(n), &buf[off + 4], n);
        ::SetEvent(readEvent);
        off += 4 + n;
      }
      lock.unlock();
      if (bad) {
        Log(2, "relay sent a bad packet length");
        break;
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    std::lock_guard lock(mu);
    eof = true;
    ::SetEvent(readEvent);
    txReady.notify_all();
  }

  // Send ring -> relay, in allocation order, each packet once it is sent.
  void WriteLoop() {
    std::vector<uint8_t> batch;
    std::unique_lock lock(mu);
    for (;;) {
      txReady.wait(lock, [&] { return ending || eof || (!tx.entries.empty() && tx.entries.front().done); });
      if (ending || eof) return;
      batch.clear();
      size_t count = 0;
      for (const Ring::Entry& e : tx.entries) {
        if (!e.done || batch.size() > (1 << 18)) break;
        const uint32_t n = winetun::GetU32(&tx.data[e.at]);
        batch.insert(batch.end(), &tx.data[e.at], &tx.data[e.at] + 4 + n);
        ++count;
      }
      lock.unlock();
      const bool ok = SendAll(adapter->s, batch.data(), batch.size());
      lock.lock();
      // Their room comes back once they are on their way.
      for (size_t i = 0; i < count; ++i) {
        tx.used -= tx.entries.front().slot;
        tx.entries.pop_front();
      }
      if (!ok) {
        eof = true;
        ::SetEvent(readEvent);
        return;
      }
    }
  }
};

extern "C" {

__declspec(dllexport) WintunAdapterTag* WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType,
                                                            const GUID*) {
  if (name == nullptr || tunnelType == nullptr || name[0] == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string utf8;
  for (const wchar_t* p = name; *p != 0; ++p) utf8.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  SOCKET s = Connect();
  if (s == INVALID_SOCKET) return nullptr;
  std::vector<uint8_t> hello(5 + utf8.size());
  hello[0] = winetun::kAdapter;
  winetun::PutU32(&hello[1], static_cast<uint32_t>(utf8.size()));
  std::memcpy(&hello[5], utf8.data(), utf8.size());
  uint8_t answer[8];
  if (!SendAll(s, hello.data(), hello.size()) || !RecvAll(s, answer, sizeof answer)) {
    ::closesocket(s);
    ::SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  const uint32_t index = winetun::GetU32(answer);
  if (index == 0) {
    ::closesocket(s);
    Log(2, "Failed to create adapter: relay errno " + std::to_string(winetun::GetU32(answer + 4)));
    ::SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  Log(0, "Created adapter " + utf8 + " (interface " + std::to_string(index) + ")");
  return new WintunAdapterTag{s, index};
}

__declspec(dllexport) void WintunCloseAdapter(WintunAdapterTag* adapter) {
  if (adapter == nullptr) return;
  ::closesocket(adapter->s);  // the relay takes the device away
  delete adapter;
}

__declspec(dllexport) void WintunGetAdapterLUID(WintunAdapterTag* adapter, NET_LUID* luid) {
  luid->Value = 0;
  if (::ConvertInterfaceIndexToLuid(adapter->ifindex, luid) != NO_ERROR) {
    Log(2, "no LUID for interface " + std::to_string(adapter->ifindex));
  }
}

__declspec(dllexport) WintunSessionTag* WintunStartSession(WintunAdapterTag* adapter, DWORD capacity) {
  if (adapter == nullptr || capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new WintunSessionTag(adapter, capacity);
  s->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s->readEvent == nullptr) {
    const DWORD e = ::GetLastError();
    delete s;
    ::SetLastError(e);
    return nullptr;
  }
  s->reader = std::thread([s] { s->ReadLoop(); });
  s->writer = std::thread([s] { s->WriteLoop(); });
  return s;
}

__declspec(dllexport) void WintunEndSession(WintunSessionTag* session) {
  if (session == nullptr) return;
  {
    std::lock_guard lock(session->mu);
    session->ending = true;
  }
  session->rxSpace.notify_all();
  session->txReady.notify_all();
  // The adapter's connection ends with the session: the relay takes the
  // device away, as the driver does once its last session ends.
  ::shutdown(session->adapter->s, SD_BOTH);
  session->reader.join();
  session->writer.join();
  ::CloseHandle(session->readEvent);
  delete session;
}

__declspec(dllexport) HANDLE WintunGetReadWaitEvent(WintunSessionTag* session) { return session->readEvent; }

__declspec(dllexport) BYTE* WintunReceivePacket(WintunSessionTag* session, DWORD* packetSize) {
  std::lock_guard lock(session->mu);
  if (session->handedOut == session->rx.entries.size()) {
    // Nothing waits: the event goes quiet under the lock the reader sets it
    // under, so no arrival is missed.
    ::ResetEvent(session->readEvent);
    ::SetLastError(session->eof || session->ending ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  const Ring::Entry& e = session->rx.entries[session->handedOut++];
  *packetSize = winetun::GetU32(&session->rx.data[e.at]);
  return &session->rx.data[e.at + 4];
}

__declspec(dllexport) void WintunReleaseReceivePacket(WintunSessionTag* session, const BYTE* packet) {
  std::lock_guard lock(session->mu);
  Ring::Entry* e = session->rx.Find(packet, true);
  if (e == nullptr || e->done) return;
  e->done = true;
  const size_t before = session->rx.entries.size();
  session->rx.Reclaim();
  session->handedOut -= before - session->rx.entries.size();
  session->rxSpace.notify_all();
}

__declspec(dllexport) BYTE* WintunAllocateSendPacket(WintunSessionTag* session, DWORD packetSize) {
  if (packetSize == 0 || packetSize > winetun::kMaxPacket) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->mu);
  if (session->eof || session->ending) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (!session->tx.Fits(packetSize)) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  return session->tx.Put(packetSize);
}

__declspec(dllexport) void WintunSendPacket(WintunSessionTag* session, const BYTE* packet) {
  std::lock_guard lock(session->mu);
  Ring::Entry* e = session->tx.Find(packet, false);
  if (e == nullptr) return;
  e->done = true;
  session->txReady.notify_one();
}

__declspec(dllexport) void WintunSetLogger(LoggerFn callback) { g_logger.store(callback); }

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = self;
  return TRUE;
}

}  // extern "C"
