// The test-only wintun.dll against a relay played by the test: the
// behaviour the service's adapter code relies on must hold there, or the
// data-path tests under Wine would prove nothing about it. Packet
// boundaries and order both ways, ERROR_NO_MORE_ITEMS and the read-wait
// event, ERROR_BUFFER_OVERFLOW from a full send ring, ERROR_HANDLE_EOF once
// the relay is gone, and an end of session that returns while nothing
// arrives. The library is loaded from a copy in a folder of the test's own,
// with the port of the test's listener beside it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/wine_tun_wire.h"

namespace {

namespace fs = std::filesystem;

// Adapter and session are opaque here, so void pointers stand for the library's own types.
// GetProcAddress checks no signatures: these must be kept in step with the exports by hand.
typedef void* (*CreateAdapterFn)(const wchar_t*, const wchar_t*, const GUID*);
typedef void (*CloseAdapterFn)(void*);
typedef void* (*StartSessionFn)(void*, DWORD);
typedef void (*EndSessionFn)(void*);
typedef HANDLE (*GetReadWaitEventFn)(void*);
typedef BYTE* (*ReceivePacketFn)(void*, DWORD*);
typedef void (*ReleaseReceivePacketFn)(void*, const BYTE*);
typedef BYTE* (*AllocateSendPacketFn)(void*, DWORD);
typedef void (*SendPacketFn)(void*, const BYTE*);

// The library's entry points, null until Start binds them and unusable once TearDown has freed the
// library.
struct Api {
  CreateAdapterFn CreateAdapter;
  CloseAdapterFn CloseAdapter;
  StartSessionFn StartSession;
  EndSessionFn EndSession;
  GetReadWaitEventFn GetReadWaitEvent;
  ReceivePacketFn ReceivePacket;
  ReleaseReceivePacketFn ReleaseReceivePacket;
  AllocateSendPacketFn AllocateSendPacket;
  SendPacketFn SendPacket;
};

// F is deduced from the slot, which gives the cast its type. The result goes out by reference
// because ASSERT_NE needs a function that returns void.
template <typename F>
void Bind(HMODULE m, const char* name, F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  ASSERT_NE(slot, nullptr) << name;
}

// False means the other side closed or failed before n bytes came.
bool RecvAll(SOCKET s, uint8_t* p, size_t n) {
  while (n > 0) {
    const int r = ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendAll(SOCKET s, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    const int w = ::send(s, reinterpret_cast<const char*>(b.data() + off), static_cast<int>(b.size() - off), 0);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// A packet of n bytes that tells packets and offsets apart.
std::vector<uint8_t> Packet(uint32_t n, uint8_t tag) {
  std::vector<uint8_t> p(n);
  // The sum is cut to a byte: tag 1 gives 31, 38, 45 and so on. A shifted, cut or swapped packet
  // therefore compares unequal, though the pattern repeats every 256 offsets and every 256 tags.
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(tag * 31 + i * 7);
  return p;
}

// Appends the packet as it travels on the connection, a 4-byte size and then its bytes without
// padding. Calling it repeatedly on one buffer puts several packets into one write.
void Frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& packet) {
  const size_t at = out.size();
  out.resize(at + 4 + packet.size());
  winetun::PutU32(&out[at], static_cast<uint32_t>(packet.size()));
  std::memcpy(&out[at + 4], packet.data(), packet.size());
}

// Holds what a test opens and takes it down again. Handles start out null or invalid, so a Start
// that stopped halfway can still be cleaned up.
class WintunRelay : public ::testing::Test {
 protected:
  void TearDown() override {
    // The order matters: the session's threads use the adapter's socket and run code from the
    // library, so the session ends first, then the adapter, and the library goes last. A test that
    // closes one of these itself must null the pointer, or it would be closed twice.
    if (session_ != nullptr) api_.EndSession(session_);
    if (adapter_ != nullptr) api_.CloseAdapter(adapter_);
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::closesocket(listener_);
    if (lib_ != nullptr) ::FreeLibrary(lib_);
    std::error_code ec;
    // Comes after FreeLibrary because Windows does not delete a DLL that is still loaded. The
    // error code keeps a failed removal from throwing.
    fs::remove_all(dir_, ec);
  }

  // Receives within a generous limit, waiting on the read-wait event.
  std::vector<uint8_t> Receive() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      DWORD n = 0;
      BYTE* p = api_.ReceivePacket(session_, &n);
      if (p != nullptr) {
        // Copied before the release, since released bytes may be overwritten by the next arrival.
        std::vector<uint8_t> out(p, p + n);
        api_.ReleaseReceivePacket(session_, p);
        return out;
      }
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      // An empty result means time ran out. It cannot be mistaken for a packet, as a length of 0
      // is not valid on the connection.
      if (std::chrono::steady_clock::now() > until) return {};
      ::WaitForSingleObject(api_.GetReadWaitEvent(session_), 1000);
    }
  }

  Api api_{};
  HMODULE lib_ = nullptr;
  // The test plays the relay: listener_ is where the library connects, and peer_ is the accepted
  // end, through which tests feed and read packets.
  SOCKET listener_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
  fs::path dir_;
  void* adapter_ = nullptr;
  void* session_ = nullptr;
};

class WintunRelaySession : public WintunRelay {
 protected:
  // Loads the library, creates the adapter (the relay's side answering in a
  // thread of its own, as the relay does) and starts a session.
  void Start(DWORD capacity = 0x20000) {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    std::thread relay;
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The port in a is still 0, so the system picks a free one, and getsockname below reads back
    // which.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    wchar_t exe[MAX_PATH];
    // The library is expected in a wintun folder beside the test program.
    const fs::path dll = fs::path(std::wstring(exe, ::GetModuleFileNameW(nullptr, exe, MAX_PATH))).parent_path() /
                         L"wintun" / L"wintun.dll";
    ASSERT_TRUE(fs::exists(dll)) << dll.string();
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / (L"vantel-wintun-relay-" + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    fs::copy_file(dll, dir_ / L"wintun.dll", fs::copy_options::overwrite_existing);
    // The library looks for this file in the folder it was loaded from, and does so when an
    // adapter is created, so it must be written before CreateAdapter. The temporary stream is
    // flushed and closed at the end of the statement.
    std::ofstream(dir_ / winetun::kPortFileName) << ntohs(a.sin_port) << "\n";
    lib_ = ::LoadLibraryW((dir_ / L"wintun.dll").c_str());
    ASSERT_NE(lib_, nullptr);
    Bind(lib_, "WintunCreateAdapter", api_.CreateAdapter);
    Bind(lib_, "WintunCloseAdapter", api_.CloseAdapter);
    Bind(lib_, "WintunStartSession", api_.StartSession);
    Bind(lib_, "WintunEndSession", api_.EndSession);
    Bind(lib_, "WintunGetReadWaitEvent", api_.GetReadWaitEvent);
    Bind(lib_, "WintunReceivePacket", api_.ReceivePacket);
    Bind(lib_, "WintunReleaseReceivePacket", api_.ReleaseReceivePacket);
    Bind(lib_, "WintunAllocateSendPacket", api_.AllocateSendPacket);
    Bind(lib_, "WintunSendPacket", api_.SendPacket);
    std::string greeting;
    // CreateAdapter blocks until its 8-byte answer arrives, so the answering side needs its own
    // thread; on one thread the two would wait for each other.
    relay = std::thread([&] {
      peer_ = ::accept(listener_, nullptr, nullptr);
      uint8_t head[5];
      if (!RecvAll(peer_, head, 5)) return;
      // The greeting is a kind byte, a 4-byte name length and the name. The kind and the name are
      // joined so that one comparison below covers both.
      greeting.assign(1, static_cast<char>(head[0]));
      std::string name(winetun::GetU32(head + 1), '\0');
      if (!RecvAll(peer_, reinterpret_cast<uint8_t*>(name.data()), name.size())) return;
      greeting += name;
      std::vector<uint8_t> answer(8, 0);
      // The first four bytes are the interface index and the last four an error number. An index
      // of 0 would mean refusal, so any other value will do here.
      winetun::PutU32(answer.data(), 7);
      SendAll(peer_, answer);
    });
    adapter_ = api_.CreateAdapter(L"VANTEL VPN", L"Wintun", nullptr);
    // The thread writes peer_ and greeting, so neither may be read before this join.
    relay.join();
    ASSERT_NE(adapter_, nullptr) << ::GetLastError();
    EXPECT_EQ(greeting, "AVANTEL VPN");
    session_ = api_.StartSession(adapter_, capacity);
    ASSERT_NE(session_, nullptr) << ::GetLastError();
  }
};

TEST_F(WintunRelaySession, ReceivesWholePacketsInOrderAndSaysWhenNoneWait) {
  Start();
  DWORD n = 0;
  EXPECT_EQ(api_.ReceivePacket(session_, &n), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // A zero timeout only polls the event. The failed receive just above has reset it, and it must
  // stay quiet until something arrives.
  EXPECT_EQ(::WaitForSingleObject(api_.GetReadWaitEvent(session_), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Sizes at the edges, several in one write and one split across writes.
  const std::vector<uint32_t> sizes = {1, 20, 1500, winetun::kMaxPacket, 3};
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < sizes.size(); ++i) Frame(wire, Packet(sizes[i], static_cast<uint8_t>(i)));
  // Seven bytes are the whole first packet (4 + 1) and two bytes of the second one's length. The
  // event must fire for the first, while the reader keeps the partial length until the rest comes.
  ASSERT_TRUE(SendAll(peer_, std::vector<uint8_t>(wire.begin(), wire.begin() + 7)));
  ASSERT_EQ(::WaitForSingleObject(api_.GetReadWaitEvent(session_), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(SendAll(peer_, std::vector<uint8_t>(wire.begin() + 7, wire.end())));
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Receive(), Packet(sizes[i], static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(api_.ReceivePacket(session_, &n), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(WintunRelaySession, PacketsReleasedOutOfOrderFreeTheRingOldestFirst) {
  Start();
  // More than the ring holds in total, in packets held two at a time and
  // released newest first: the ring must keep turning.
  constexpr int kCount = 200;
  // 200 packets of 1404 bytes each with their size make 280800 bytes, against a ring of 131072
  // that holds 93 at a time. The send can block while the ring is full, so it runs beside the
  // receiving loop.
  std::thread feed([&] {
    std::vector<uint8_t> wire;
    for (int i = 0; i < kCount; ++i) Frame(wire, Packet(1400, static_cast<uint8_t>(i)));
    SendAll(peer_, wire);
  });
  int got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < kCount && std::chrono::steady_clock::now() < until) {
    DWORD n1 = 0, n2 = 0;
    BYTE* p1 = api_.ReceivePacket(session_, &n1);
    if (p1 == nullptr) {
      ::WaitForSingleObject(api_.GetReadWaitEvent(session_), 1000);
      continue;
    }
    ASSERT_EQ(std::vector<uint8_t>(p1, p1 + n1), Packet(1400, static_cast<uint8_t>(got)));
    BYTE* p2 = nullptr;
    // The bound on got keeps the loop from waiting for a second packet after the last one.
    while (got + 1 < kCount && (p2 = api_.ReceivePacket(session_, &n2)) == nullptr) {
      ::WaitForSingleObject(api_.GetReadWaitEvent(session_), 1000);
    }
    if (p2 != nullptr) {
      ASSERT_EQ(std::vector<uint8_t>(p2, p2 + n2), Packet(1400, static_cast<uint8_t>(got + 1)));
      // p2 is only marked as done here: p1 is older and still held, so no space comes back yet.
      // Releasing p1 below then frees both slots, 2808 bytes together.
      api_.ReleaseReceivePacket(session_, p2);
      ++got;
    }
    api_.ReleaseReceivePacket(session_, p1);
    ++got;
  }
  feed.join();
  EXPECT_EQ(got, kCount);
}

TEST_F(WintunRelaySession, SendsInAllocationOrderWholePackets) {
  Start();
  const std::vector<uint8_t> a = Packet(60, 1), b = Packet(winetun::kMaxPacket, 2), c = Packet(1, 3);
  // Both are allocated before either is sent, which fixes their order in the ring as a, then b.
  BYTE* pa = api_.AllocateSendPacket(session_, static_cast<DWORD>(a.size()));
  BYTE* pb = api_.AllocateSendPacket(session_, static_cast<DWORD>(b.size()));
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  std::memcpy(pa, a.data(), a.size());
  std::memcpy(pb, b.data(), b.size());
  // Sent out of order: they still leave in the order they were allocated.
  api_.SendPacket(session_, pb);
  // The writer waits for the oldest entry to be done, so pb stays in the ring until this call,
  // which lets both go.
  api_.SendPacket(session_, pa);
  BYTE* pc = api_.AllocateSendPacket(session_, 1);
  ASSERT_NE(pc, nullptr);
  std::memcpy(pc, c.data(), 1);
  api_.SendPacket(session_, pc);
  for (const auto& want : {a, b, c}) {
    uint8_t head[4];
    ASSERT_TRUE(RecvAll(peer_, head, 4));
    std::vector<uint8_t> got(winetun::GetU32(head));
    ASSERT_TRUE(RecvAll(peer_, got.data(), got.size()));
    EXPECT_EQ(got, want);
  }
  struct Bad {
    DWORD size;
    const char* why;
  };
  // The two sizes lie one step outside the accepted range of 1 to kMaxPacket.
  for (const Bad& bad : {Bad{0, "empty"}, Bad{winetun::kMaxPacket + 1, "over the largest IP packet"}}) {
    SCOPED_TRACE(bad.why);
    EXPECT_EQ(api_.AllocateSendPacket(session_, bad.size), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(WintunRelaySession, AFullSendRingSaysBufferOverflowAndRecovers) {
  Start();
  // The relay reads nothing: the socket's buffers fill, then the ring.
  int sent = 0;
  DWORD err = 0;
  // A packet of 60000 takes a slot of 60004, so two fit in the ring of 131072 and a third is
  // refused until the writer has passed one on. The count only bounds the loop in case the refusal
  // never comes.
  for (; sent < 20000; ++sent) {
    BYTE* p = api_.AllocateSendPacket(session_, 60000);
    if (p == nullptr) {
      err = ::GetLastError();
      break;
    }
    api_.SendPacket(session_, p);
  }
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW)) << "after " << sent << " packets";
  // Once the relay reads again, there is room again.
  std::thread drain([&] {
    std::vector<uint8_t> buf(1 << 16);
    // Runs until the connection ends, so the session and adapter must be closed before drain is
    // joined.
    while (::recv(peer_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0) > 0) {
    }
  });
  BYTE* p = nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Room returns only after the writer's send has finished, and no event announces it, so the test
  // polls.
  while ((p = api_.AllocateSendPacket(session_, 60000)) == nullptr && std::chrono::steady_clock::now() < until) {
    ::Sleep(10);
  }
  EXPECT_NE(p, nullptr);
  if (p != nullptr) api_.SendPacket(session_, p);
  api_.EndSession(session_);
  // Nulled so that TearDown does not end the session a second time.
  session_ = nullptr;
  api_.CloseAdapter(adapter_);
  adapter_ = nullptr;
  drain.join();
}

TEST_F(WintunRelaySession, TheRelayGoneIsTheEndOfFile) {
  Start();
  std::vector<uint8_t> wire;
  Frame(wire, Packet(100, 9));
  // The reader gets these bytes before it sees the close, so the packet must reach the ring ahead
  // of the end of file.
  ASSERT_TRUE(SendAll(peer_, wire));
  ::closesocket(peer_);
  peer_ = INVALID_SOCKET;
  // What came before the end is still handed out, then the end.
  EXPECT_EQ(Receive(), Packet(100, 9));
  DWORD n = 0;
  DWORD err = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The reader thread notices the close in its own time, so a few answers of ERROR_NO_MORE_ITEMS
  // may come first. Only a different error or the time limit ends the wait.
  while (std::chrono::steady_clock::now() < until) {
    if (api_.ReceivePacket(session_, &n) != nullptr) break;
    err = ::GetLastError();
    if (err != ERROR_NO_MORE_ITEMS) break;
    ::WaitForSingleObject(api_.GetReadWaitEvent(session_), 1000);
  }
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_HANDLE_EOF));
  // The sending side looks at the same end-of-file flag, so allocation is refused as well.
  EXPECT_EQ(api_.AllocateSendPacket(session_, 20), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST_F(WintunRelaySession, EndSessionReturnsWhileNothingArrives) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  // The reader wakes at least every 50 ms to look for the end, and the writer is notified, so both
  // joins should be quick. The 20 seconds only tell a slow machine from a hang.
  api_.EndSession(session_);
  session_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The relay sees the adapter's connection end (the device goes with it).
  uint8_t b;
  // The adapter is still open here, so it is the session's shutdown that ends the connection. Both
  // 0, an orderly close, and a negative result, a reset, count as the end.
  EXPECT_LE(::recv(peer_, reinterpret_cast<char*>(&b), 1, 0), 0);
}

TEST_F(WintunRelaySession, RingCapacityOutsideTheDriversRangeIsRefused) {
  Start();
  // Each value breaks one rule: 0x10000 is below the minimum of 0x20000, 0x20001 is in range but
  // not a power of two, and 0x8000000 is above the maximum of 0x4000000.
  for (DWORD capacity : {DWORD{0x10000}, DWORD{0x20001}, DWORD{0x8000000}}) {
    SCOPED_TRACE(capacity);
    // The capacity is checked before anything is created, so the session from Start is left as it
    // was and no second one needs ending.
    EXPECT_EQ(api_.StartSession(adapter_, capacity), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
