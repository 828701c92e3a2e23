/*
 * Checks the control pipe from two sides: the security descriptors are built from their text and
 * read back with Windows calls, and live pipes are exercised in this process with a listener and a
 * raw client handle. The descriptor tests share two helpers that walk the access list and map
 * generic rights to file rights before comparing bits, since the text may use either form. In the
 * live tests Accept holds the calling thread, so the client, or the call that ends the wait, runs
 * on a second thread. That thread is joined before its results are read.
 */
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/pipe.h"
#include "platform/windows/pipe_windows.h"
#include "platform/windows/win_text.h"

namespace platform::win {
namespace {

using namespace std::chrono_literals;

// Who may create further instances of a pipe under this descriptor (its
// access list's allowed rights with generic rights mapped as for files).
std::vector<std::string> InstanceCreators(void* sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::vector<std::string> out;
  // A descriptor with no access list, or with a null one, lets everyone in, unlike an empty list,
  // which admits nobody. Returning a text no case expects makes the comparison fail instead of
  // passing as "no creators".
  if (!present || dacl == nullptr) return {"everyone (no access list)"};
  // Without this mapping a GA entry would be missed: it is stored as the single bit 0x10000000,
  // which does not contain the instance bit 0x4 until it is expanded to FILE_ALL_ACCESS.
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    DWORD mask = allowed->Mask;
    ::MapGenericMask(&mask, &map);
    if ((mask & FILE_CREATE_PIPE_INSTANCE) == 0) continue;
    // The SID is stored inside the entry, starting at this field, so the pointer is good only
    // while the descriptor lives.
    PSID sid = &allowed->SidStart;
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) out.push_back("SY");
    else if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) out.push_back("BA");
    else if (::IsWellKnownSid(sid, WinAuthenticatedUserSid)) out.push_back("AU");
    else out.push_back("other");
  }
  // Names stand in the order of the entries in the list, and the callers' expected vectors depend
  // on that order.
  return out;
}

TEST(PipeSecurity, OnlySystemAndAdministratorsMayAddInstances) {
  struct Case {
    const char* sddl;
    std::vector<std::string> creators;
  };
  const Case cases[] = {
      {kPipeSddl, {"SY", "BA"}},
      // Generic write includes the right to create instances: with it any
      // signed-in user could put up an instance of the name.
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", {"SY", "BA", "AU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto sd = BuildPipeSecurityDescriptor(c.sddl);
    ASSERT_TRUE(sd) << sd.error().message();
    EXPECT_EQ(InstanceCreators(sd->get()), c.creators);
  }
}

// What the pipe's Authenticated Users entry grants, mapped for files.
DWORD UsersGrant(void* sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // Zero here stands for "no list to read", as well as for a list without the entry; the access
  // test asserts a nonzero grant before using it.
  if (!present || dacl == nullptr) return 0;
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD granted = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!::IsWellKnownSid(&allowed->SidStart, WinAuthenticatedUserSid)) continue;
    DWORD mask = allowed->Mask;
    ::MapGenericMask(&mask, &map);
    // Several entries for the group add up. A mask of specific rights such as 0x12019b has no
    // generic bits and passes through the mapping unchanged.
    granted |= mask;
  }
  return granted;
}

// A standard user (or an administrator without elevation) reaches the pipe
// only through that entry, and an open that asks for one right more is
// refused as a whole.
TEST(PipeSecurity, TheClientAsksForNoMoreThanUsersAreGranted) {
  struct Case {
    const char* what;
    DWORD access;
    bool allowed;
  };
  const Case cases[] = {
      {"the client's access", kPipeClientAccess, true},
      // Generic write carries FILE_APPEND_DATA, which for a pipe is
      // FILE_CREATE_PIPE_INSTANCE.
      {"read and generic write", GENERIC_READ | GENERIC_WRITE, false},
      {"generic all", GENERIC_ALL, false},
  };
  auto sd = BuildPipeSecurityDescriptor(kPipeSddl);
  ASSERT_TRUE(sd) << sd.error().message();
  const DWORD granted = UsersGrant(sd->get());
  ASSERT_NE(granted, 0u);
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD wanted = c.access;
    ::MapGenericMask(&wanted, &map);
    // Any wanted bit outside the grant means refusal. The client's access maps to 0x12008b, which
    // lies wholly within 0x12019b; read with generic write maps to 0x12019f and leaves 0x4 over,
    // the instance right.
    EXPECT_EQ((wanted & ~granted) == 0, c.allowed) << std::hex << "wanted " << wanted << ", granted " << granted;
  }
  // The client reads the pipe's owner and writes its commands.
  DWORD mapped = kPipeClientAccess;
  ::MapGenericMask(&mapped, &map);
  const DWORD used = READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA;
  EXPECT_EQ(mapped & used, used);
}

// The owner clients check: SYSTEM in the service's descriptor, none (the
// creator's) in the fallback.
TEST(PipeSecurity, TheDescriptorNamesSystemAsOwner) {
  struct Case {
    const char* sddl;
    bool system;
  };
  for (const Case& c : {Case{kPipeSddl, true}, Case{kPipeSddlNoOwner, false}}) {
    SCOPED_TRACE(c.sddl);
    auto sd = BuildPipeSecurityDescriptor(c.sddl);
    ASSERT_TRUE(sd) << sd.error().message();
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(sd->get(), &owner, &defaulted));
    // Text without an "O:" part yields a null owner while the call itself still succeeds, so the
    // pointer has to be tested before the SID is compared.
    EXPECT_EQ(owner != nullptr && ::IsWellKnownSid(owner, WinLocalSystemSid), c.system);
    // The same access list either way.
    EXPECT_EQ(UsersGrant(sd->get()), 0x12019bu);
  }
}

TEST(PipeSecurity, BadDefinitionIsAnError) {
  auto sd = BuildPipeSecurityDescriptor("D:(A;;nonsense)");
  ASSERT_FALSE(sd);
  EXPECT_TRUE(sd.error().message().starts_with("parse SDDL \"D:(A;;nonsense)\": ")) << sd.error().message();
}

// The process id keeps test programs running at the same time apart; within one process each test
// must pass its own word.
std::string UniqueName(const char* what) {
  return "\\\\.\\pipe\\vantel-test-" + std::string(what) + "-" + std::to_string(::GetCurrentProcessId());
}

// Asks for the same rights as kPipeClientAccess. The handle is synchronous, and on failure the
// result is INVALID_HANDLE_VALUE, not null; the caller closes it.
HANDLE OpenClient(const std::string& name) {
  return ::CreateFileW(Widen(name).c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(NamedPipe, NameAlreadyTakenIsAnErrorAtStart) {
  const std::string name = UniqueName("taken");
  auto first = ListenPipe(name, {});
  ASSERT_TRUE(first) << first.error().message();
  // The first listener is still alive here, which is what makes the name taken.
  auto second = ListenPipe(name, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with(name + " is already in use by another process"))
      << second.error().message();
  // Who holds it is named: here this very process.
  EXPECT_NE(second.error().message().find(fmt::format("process {} (", ::GetCurrentProcessId())), std::string::npos)
      << second.error().message();
}

TEST(NamedPipe, ClientTalksAndEachClientGetsItsOwnInstance) {
  const std::string name = UniqueName("talk");
  auto l = ListenPipe(name, {});
  ASSERT_TRUE(l) << l.error().message();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HANDLE client = INVALID_HANDLE_VALUE;
    std::thread t([&] {
      // An open can fail while no instance is free, so it is retried up to 100 times, 10 ms apart,
      // about a second of waiting in all.
      for (int i = 0; i < 100 && client == INVALID_HANDLE_VALUE; ++i) {
        client = OpenClient(name);
        if (client == INVALID_HANDLE_VALUE) ::Sleep(10);
      }
    });
    auto conn = (*l)->Accept();
    // Joining comes before the assertions: they return early on failure, and destroying a thread
    // that is still joinable ends the program. It also makes reading client here free of a race.
    t.join();
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(client, "ping\n", 5, &n, nullptr));
    uint8_t buf[16];
    auto got = (*conn)->Read(buf);
    ASSERT_TRUE(got) << got.error().message();
    // The read yields a byte count and adds no terminator, so the string is built from the buffer
    // and that length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "ping\n");
    const std::string answer = "pong\n";
    ASSERT_TRUE((*conn)->Write(base::ByteView(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())));
    char back[16];
    ASSERT_TRUE(::ReadFile(client, back, sizeof back, &n, nullptr));
    EXPECT_EQ(std::string(back, n), answer);
    // The client's end of stream reads as EOF.
    ::CloseHandle(client);
    auto end = (*conn)->Read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(base::ErrEOF())) << end.error().message();
    (*conn)->Close();
  }
}

TEST(NamedPipe, ShutdownWakesAPendingReadAndASlowClientTimesOut) {
  const std::string name = UniqueName("wake");
  auto l = ListenPipe(name, PipeOptions{.writeLimit = 300ms});
  ASSERT_TRUE(l);
  HANDLE client = INVALID_HANDLE_VALUE;
  std::thread t([&] {
    for (int i = 0; i < 100 && client == INVALID_HANDLE_VALUE; ++i) {
      client = OpenClient(name);
      if (client == INVALID_HANDLE_VALUE) ::Sleep(10);
    }
  });
  auto conn = (*l)->Accept();
  t.join();
  ASSERT_TRUE(conn);
  // The client never reads: a write beyond the buffers gives up after the limit.
  const std::vector<uint8_t> big(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto st = (*conn)->Write(base::ByteView(big.data(), big.size()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrTimeout())) << st.error().message();
  // Far above the 300 ms limit, so a busy machine does not fail the test while a write that never
  // gives up still would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::thread reader([&] {
    uint8_t buf[16];
    auto r = (*conn)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF())) << r.error().message();
    }
  });
  ::Sleep(100);
  (*conn)->Shutdown();
  // The client's handle stays open until after this join, so it is Shutdown that ends the read and
  // not the client going away.
  reader.join();
  ::CloseHandle(client);
}

TEST(NamedPipe, CloseEndsAWaitForAClient) {
  auto l = ListenPipe(UniqueName("close"), {});
  ASSERT_TRUE(l);
  std::thread closer([&] {
    ::Sleep(100);
    (*l)->Close();
  });
  auto conn = (*l)->Accept();
  // The closer uses the listener, so it must finish before the test can return and destroy it.
  closer.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrClosed())) << conn.error().message();
}

}  // namespace
}  // namespace platform::win
