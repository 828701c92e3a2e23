// The app's control pipe client on Windows: whose pipe it accepts, and an
// open that finds every instance busy.
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/pipe_client.h"
#include "platform/windows/pipe_windows.h"
#include "platform/windows/security_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string UniqueName(const char* what) {
  return "\\\\.\\pipe\\vantel-client-test-" + std::string(what) + "-" + std::to_string(::GetCurrentProcessId());
}

// One listening instance of name under sddl, as any process could make it.
HANDLE RawInstance(const std::string& name, const char* sddl, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
  auto sd = win::BuildPipeSecurityDescriptor(sddl);
  EXPECT_TRUE(sd) << sd.error().message();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd ? sd->get() : nullptr, FALSE};
  return ::CreateNamedPipeW(win::Widen(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances, 4096, 4096, 0, &sa);
}

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override { ::_putenv("VANTEL_TEST_PIPE_SERVER_SID="); }
  void TearDown() override { ::_putenv("VANTEL_TEST_PIPE_SERVER_SID="); }
};

// The owner a pipe instance's descriptor names, as a SID string.
std::string PipeOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return "?";
  }
  const std::string out = win::SidString(owner);
  ::LocalFree(sd);
  return out;
}

// The service's pipe names SYSTEM as its owner; a pipe that another
// account made first has that account's default owner and is refused,
// naming it, before a byte is written.
TEST_F(PipeClient, OnlyAPipeOwnedBySystemIsAccepted) {
  {
    SCOPED_TRACE("the service's listener");
    const std::string name = UniqueName("service");
    auto l = ListenPipe(name, {});
    ASSERT_TRUE(l) << l.error().message();
    auto c = OpenPipe(name);
    EXPECT_TRUE(c) << c.error().message();
  }
  {
    SCOPED_TRACE("a pipe whose owner is its creator's default");
    const std::string name = UniqueName("squatter");
    HANDLE h = RawInstance(name, win::kPipeSddlNoOwner);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string owner = PipeOwner(h);
    ASSERT_NE(owner, "?");
    auto c = OpenPipe(name);
    ASSERT_FALSE(c);
    const std::string want = "open " + name + ": the pipe is owned by " + owner;
    EXPECT_TRUE(c.error().message().starts_with(want)) << c.error().message();
    EXPECT_TRUE(c.error().message().ends_with(", not by LocalSystem")) << c.error().message();
    // Test builds only: the account named as the service's is taken.
    HANDLE next = RawInstance(name, win::kPipeSddlNoOwner);
    ASSERT_NE(next, INVALID_HANDLE_VALUE);
    ::_putenv(("VANTEL_TEST_PIPE_SERVER_SID=" + owner).c_str());
    auto named = OpenPipe(name);
    EXPECT_TRUE(named) << named.error().message();
    ::CloseHandle(next);
    ::CloseHandle(h);
  }
}

// The only instance is taken by another client; the server frees it a
// moment later, and the open that found it busy gets it.
TEST_F(PipeClient, ABusyPipeIsWaitedForBriefly) {
  const std::string name = UniqueName("busy");
  HANDLE h = RawInstance(name, win::kPipeSddl, 1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto first = OpenPipe(name);
  ASSERT_TRUE(first) << first.error().message();
  std::thread server([&] {
    std::this_thread::sleep_for(200ms);
    ::DisconnectNamedPipe(h);
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!::ConnectNamedPipe(h, &ov) && ::GetLastError() == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(ov.hEvent, 20000) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    }
    ::CloseHandle(ov.hEvent);
  });
  auto second = OpenPipe(name);
  server.join();
  EXPECT_TRUE(second) << second.error().message();
  ::CloseHandle(h);
}

}  // namespace
}  // namespace platform
