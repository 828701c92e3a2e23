// The installed and started vantelsvc.exe, seen from a Windows client of its
// control pipe: the first line, the answers byte for byte, bad and long
// lines, a second server under the same name, a refused connect, and a
// connect without the adapter's driver library. Run by run.sh under Wine
// while the service runs; the servers it dials are given in the
// environment.
//
//   wine_pipe_test.exe                 the tests
//   wine_pipe_test.exe --hold-pipe     takes the pipe's name and holds it until
//                                      standard input ends
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "platform/windows/win_text.h"
#include "tests/windows/pipe_client.h"

namespace {

using namespace std::chrono_literals;
using wintest::PipeClient;

const char* kDisconnected = R"({"event":"state","state":"disconnected"})";
const char* kStatus = R"({"event":"status","state":"disconnected"})";
// Where the stand-ins for route, netsh and powershell note each run.
const char* kCommandLog = "C:\\vantel-commands.log";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new client; its first line is the service's state at that moment.
std::unique_ptr<PipeClient> Open(const char* firstLine = kDisconnected) {
  auto c = std::make_unique<PipeClient>();
  EXPECT_TRUE(c->ok()) << "open the pipe: " << platform::win::ErrorText(c->openError());
  if (c->ok()) {
    EXPECT_EQ(c->ReadLine(), firstLine) << "the first line is the state";
  }
  return c;
}

// The next line that is not a "state" broadcast, parsed.
nlohmann::json NextEvent(PipeClient& c, std::chrono::milliseconds limit) {
  auto line = c.ReadLine(limit);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

TEST(Pipe, FirstLineAndStatusAnswerByteForByte) {
  auto c = Open();
  ASSERT_TRUE(c->ok());
  ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(c->ReadLine(), kStatus);
  // Every client gets its own instance and the same first line.
  auto second = Open();
  ASSERT_TRUE(second->ok());
}

TEST(Pipe, BadLinesAreIgnoredAndTheConnectionStays) {
  const char* cases[] = {"not json", "{", "[1,2]", "null", "", "{\"type\":7}", "{\"type\":\"nothing\"}",
                         "{\"type\":\"status\"} {"};
  auto c = Open();
  ASSERT_TRUE(c->ok());
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(c->Send(std::string(line) + "\n"));
    // Nothing answers the bad line: the next line is the status answer.
    ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
    EXPECT_EQ(c->ReadLine(), kStatus);
  }
}

TEST(Pipe, LineEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    int answers;
  };
  const Case cases[] = {
      {"CR LF", "{\"type\":\"status\"}\r\n", 1},
      {"two lines in one write", "{\"type\":\"status\"}\n{\"type\":\"status\"}\n", 2},
      {"one line in two writes", "{\"type\":\"sta", 0},
      {"its rest", "tus\"}\n", 1},
  };
  auto c = Open();
  ASSERT_TRUE(c->ok());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->Send(tc.bytes));
    for (int i = 0; i < tc.answers; ++i) EXPECT_EQ(c->ReadLine(), kStatus);
    if (tc.answers == 0) {
      EXPECT_FALSE(c->ReadLine(200ms).has_value());
    }
  }
}

TEST(Pipe, LineLimit) {
  const std::string cmd = "{\"type\":\"status\"}";
  auto padded = [&](size_t n, const std::string& end) { return cmd + std::string(n - cmd.size(), ' ') + end; };
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  };
  const Case cases[] = {
      {"65,535 bytes and LF", padded(65535, "\n"), true},
      {"65,534 bytes, CR, LF", padded(65534, "\r\n"), true},
      {"65,536 bytes and LF", padded(65536, "\n"), false},
      {"65,535 bytes, CR, LF", padded(65535, "\r\n"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open();
    ASSERT_TRUE(c->ok());
    // The server may close while the rest is still being written.
    c->Send(tc.bytes);
    if (tc.answered) {
      EXPECT_EQ(c->ReadLine(), kStatus);
      // Still served after the long line.
      ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
      EXPECT_EQ(c->ReadLine(), kStatus);
    } else {
      EXPECT_TRUE(c->WaitClosed()) << "an overlong line ends the connection";
    }
  }
  // The others are served still.
  auto after = Open();
  ASSERT_TRUE(after->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(after->ReadLine(), kStatus);
}

// Whether this system refuses a first instance of a name that already has
// one, tried on a name of this process's own. Wine, for one, does not, nor
// does it check a pipe's access list; there only the service's own check at
// start-up (the name must not answer yet) stands.
bool FirstInstanceEnforced() {
  const std::wstring name = L"\\\\.\\pipe\\vantel-probe-" + std::to_wstring(::GetCurrentProcessId());
  auto create = [&] {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
                              PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  };
  HANDLE a = create();
  if (a == INVALID_HANDLE_VALUE) return true;
  HANDLE b = create();
  ::CloseHandle(a);
  if (b == INVALID_HANDLE_VALUE) return true;
  ::CloseHandle(b);
  return false;
}

TEST(Pipe, NoSecondServerUnderTheName) {
  // Another process putting up an instance of the name while the service
  // runs would receive the clients' commands and vouchers.
  if (!FirstInstanceEnforced()) {
    GTEST_SKIP() << "this system lets a second first instance of a pipe name be created";
  }
  struct Case {
    const char* name;
    DWORD openMode;
  };
  const Case cases[] = {
      {"another instance", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED},
      {"a first instance", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE},
      {"an inbound instance", PIPE_ACCESS_INBOUND},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HANDLE h = ::CreateNamedPipeW(wintest::kPipeName, tc.openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    const DWORD err = ::GetLastError();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    } else {
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << platform::win::ErrorText(err);
    }
  }
  // And the service still answers.
  auto c = Open();
  ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(c->ReadLine(), kStatus);
}

// A TCP server on loopback that takes every connection, says nothing for
// two seconds and hangs up: a dial to it stays "connecting" that long.
class StallServer {
 public:
  StallServer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 8);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = ::accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        std::thread([c] {
          ::Sleep(2000);
          ::closesocket(c);
        }).detach();
      }
    });
  }
  ~StallServer() {
    ::closesocket(s_);
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  SOCKET s_;
  std::string endpoint_;
  std::thread thread_;
};

TEST(Pipe, ConnectWhileConnectingIsRefusedWithItsText) {
  StallServer server;
  const std::string stall = server.endpoint();
  auto listener = Open();
  auto first = Open();
  ASSERT_TRUE(first->Send(R"({"type":"connect","voucherJwt":"v","serverEndpoint":")" + stall + "\"}\n"));
  EXPECT_EQ(listener->ReadLine(10s), R"({"event":"state","state":"connecting"})");

  auto second = Open(R"({"event":"state","state":"connecting"})");
  ASSERT_TRUE(second->Send(R"({"type":"connect","voucherJwt":"v","serverEndpoint":")" + stall + "\"}\n"));
  // The broadcast of "connecting" may come first only if it was still on
  // its way; the refusal is the answer.
  auto answer = second->ReadLine(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"event":"error","message":"already connecting"})");

  // The attempt ends on its own (the server drops the connection) and the
  // state goes back, with the failure's text.
  auto end = NextEvent(*listener, 30s);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end.value("event", ""), "error");
  EXPECT_EQ(end.value("state", ""), "disconnected");
  EXPECT_TRUE(end.value("message", "").starts_with("TLS handshake: ")) << end.dump();
}

TEST(Pipe, ConnectWithoutTheDriverLibraryTouchesNoRoute) {
  const std::string server = Env("VANTEL_TEST_SERVER"), key = Env("VANTEL_TEST_PUBKEY");
  ASSERT_FALSE(server.empty()) << "VANTEL_TEST_SERVER names the reference server";
  // The stand-ins for route, netsh and powershell note each run: one run
  // through the same runner the service uses shows that they would.
  const std::string before = ReadAll(kCommandLog);
  base::RunOutput probe = base::SystemRunner().Collected("route", {"print", "-4"});
  ASSERT_TRUE(probe.status) << probe.status.error().message() << " " << probe.output;
  const std::string withProbe = ReadAll(kCommandLog);
  ASSERT_EQ(withProbe.substr(before.size()), "route.exe print -4\n") << "the command stand-ins are not in place";

  auto listener = Open();
  auto c = Open();
  ASSERT_TRUE(c->Send(R"({"type":"connect","voucherJwt":"good","serverEndpoint":")" + server +
                      R"(","serverPubKey":")" + key + "\"}\n"));
  EXPECT_EQ(listener->ReadLine(10s), R"({"event":"state","state":"connecting"})");
  auto end = NextEvent(*listener, 40s);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end.value("event", ""), "error");
  EXPECT_EQ(end.value("state", ""), "disconnected");
  EXPECT_EQ(end.value("message", ""),
            "create TUN: wintun create adapter: Error loading wintun.dll DLL: Unable to load library: " +
                platform::win::ErrorText(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(ReadAll(kCommandLog), withProbe) << "no route, netsh or powershell ran";
  // The sender saw the same broadcasts, then its status answer.
  EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"connecting"})");
  EXPECT_EQ(NextEvent(*c, 5s), end);
  ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(c->ReadLine(), kStatus);
  // A new client finds the state back at "disconnected".
  auto after = Open();
  ASSERT_TRUE(after->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(after->ReadLine(), kStatus);
}

int HoldPipe() {
  HANDLE h = ::CreateNamedPipeW(wintest::kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("hold-pipe: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
    return 1;
  }
  // As a squatter would: it takes every client that comes (to read what
  // it sends), one after another.
  std::thread([h] {
    for (;;) {
      if (!::ConnectNamedPipe(h, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      // Until the client goes.
      char buf[512];
      DWORD n = 0;
      while (::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      }
      ::DisconnectNamedPipe(h);
    }
  }).detach();
  std::printf("holding\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Ends the process, and with it the thread waiting for a client.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hold-pipe") return HoldPipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
