/*
 * Runs the adapter against a scripted driver and a fake command runner, so that neither a real
 * driver nor netsh is needed. The table's functions find their driver through the global g, which
 * must point to a live FakeDriver from an adapter's creation until its close. The fixture sets g,
 * and tests that use a driver of their own point it there and back again. Injected failures travel
 * through errno, which the adapter reports as system errors. Further tests cover the GUID's text
 * and file and the loading of the library.
 */
#include "service/tun/adapter.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/fake_runner.h"

namespace tun {
namespace {

using base::testing::FakeRunner;
using base::testing::RunCall;
using namespace std::chrono_literals;

// A scripted driver behind the function table: packets queued by the test,
// a real eventfd as the read-wait event, and a count of every call.
struct FakeDriver {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> incoming;  // guarded by mu
  std::vector<std::vector<uint8_t>> sent;     // guarded by mu
  std::u16string name, type;
  std::optional<WintunGuid> requested;  // the GUID CreateAdapter was asked for
  uint64_t luid = 7;                    // the shim's convention: the interface index
  uint32_t capacity = 0;
  bool fail_create = false, fail_session = false, fail_alloc = false;
  // Put into errno when ReceivePacket finds the queue empty; the default makes the adapter treat
  // the ring as empty rather than broken.
  uint32_t receive_error = kErrorNoMoreItems;  // when nothing is queued
  // The open counts go up and down, so a handle closed twice would show as -1 and fail the checks
  // for 0.
  int adapters_open = 0, sessions_open = 0, receives = 0, allocs = 0, released = 0;
  // Atomic, so a test can read it without taking mu.
  std::atomic<int> calls_after_end{0};  // packet calls once the session was ended
  std::function<void()> on_send;       // runs inside SendPacket
  // Non-blocking, because ReceivePacket drains it under mu and would otherwise hang there whenever
  // the counter is already 0.
  int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  ~FakeDriver() { ::close(event); }
  // Queues the packet before it raises the event, both under mu, so a reader woken by the event
  // finds the packet there.
  void Push(std::vector<uint8_t> p) {
    std::lock_guard lock(mu);
    incoming.push_back(std::move(p));
    const uint64_t one = 1;
    (void)!::write(event, &one, sizeof one);
  }
};
FakeDriver* g;  // the driver of the running test

// Builds a table whose functions work on whatever driver g points to at the time of the call, not
// at the time the table was made.
WintunFunctions FakeTable() {
  WintunFunctions f;
  f.CreateAdapter = [](const char16_t* name, const char16_t* type, const WintunGuid* id) -> WintunAdapterHandle {
    if (g->fail_create) {
      // The code behind the "Operation not permitted" text that the failure test expects.
      errno = EPERM;
      return nullptr;
    }
    if (id != nullptr) g->requested = *id;
    g->name = name;
    g->type = type;
    ++g->adapters_open;
    // A non-null marker that this table's functions never dereference; the session's 0x2 is the
    // same.
    return reinterpret_cast<WintunAdapterHandle>(0x1);
  };
  f.CloseAdapter = [](WintunAdapterHandle) { --g->adapters_open; };
  f.StartSession = [](WintunAdapterHandle, uint32_t capacity) -> WintunSessionHandle {
    g->capacity = capacity;
    if (g->fail_session) {
      errno = ENOMEM;
      return nullptr;
    }
    ++g->sessions_open;
    return reinterpret_cast<WintunSessionHandle>(0x2);
  };
  f.EndSession = [](WintunSessionHandle) {
    // Taking mu keeps the session from ending halfway through a packet function that is checking
    // sessions_open.
    std::lock_guard lock(g->mu);
    --g->sessions_open;
  };
  // The pointer's value is the descriptor number itself, not the address of the event field.
  f.GetReadWaitEvent = [](WintunSessionHandle) { return reinterpret_cast<void*>(static_cast<intptr_t>(g->event)); };
  f.ReceivePacket = [](WintunSessionHandle, uint32_t* size) -> uint8_t* {
    std::lock_guard lock(g->mu);
    ++g->receives;
    // Any packet call that comes after EndSession is counted here, which is how the tests detect a
    // Close that did not wait.
    if (g->sessions_open == 0) ++g->calls_after_end;
    if (g->incoming.empty()) {
      // Resets the counter once the queue is empty. Left raised by packets already taken, it would
      // wake the next wait at once and turn the read loop into polling. Push uses the same lock,
      // so its signal can't be lost between the check and the drain.
      uint64_t drain;
      (void)!::read(g->event, &drain, sizeof drain);
      errno = static_cast<int>(g->receive_error);
      return nullptr;
    }
    const std::vector<uint8_t>& front = g->incoming.front();
    *size = static_cast<uint32_t>(front.size());
    // The packet gets a heap block of its own, which the adapter has to hand to
    // ReleaseReceivePacket for delete[].
    auto* block = new uint8_t[front.size() + 1];
    std::memcpy(block, front.data(), front.size());
    g->incoming.pop_front();
    return block;
  };
  f.ReleaseReceivePacket = [](WintunSessionHandle, const uint8_t* packet) {
    ++g->released;
    delete[] packet;
  };
  f.AllocateSendPacket = [](WintunSessionHandle, uint32_t size) -> uint8_t* {
    ++g->allocs;
    if (g->fail_alloc) {
      errno = ENOBUFS;
      return nullptr;
    }
    std::lock_guard lock(g->mu);
    if (g->sessions_open == 0) ++g->calls_after_end;
    // Makes a zeroed buffer of the packet's size, which Write then fills in place. The pointer
    // survives later growth of sent, since the inner vectors are moved and keep their storage.
    g->sent.emplace_back(size);
    return g->sent.back().data();
  };
  f.SendPacket = [](WintunSessionHandle, const uint8_t*) {
    // Runs before mu is taken, so a test can hold a write here without blocking EndSession. The
    // session check comes afterwards and so notices a session that ended during the hold.
    if (g->on_send) g->on_send();
    std::lock_guard lock(g->mu);
    if (g->sessions_open == 0) ++g->calls_after_end;
  };
  f.SetLogger = [](WintunLoggerCallback) {};
  f.GetAdapterLUID = [](WintunAdapterHandle, uint64_t* luid) { *luid = g->luid; };
  return f;
}

// Gives each test a fresh driver and runner. An adapter local to a test body is destroyed before
// the fixture clears g, so its closing calls still find the driver.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() { g = &driver; }
  ~AdapterTest() override { g = nullptr; }

  // Passes no GUID, so the driver's requested field must stay empty.
  base::Result<std::unique_ptr<Adapter>> Create(const std::string& ip) {
    return Adapter::Create(runner, ip, "10.8.0.1", std::make_shared<const WintunFunctions>(FakeTable()));
  }

  FakeDriver driver;
  FakeRunner runner;
};

TEST_F(AdapterTest, CreateAssignsTheAddressWithNetsh) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(driver.name, u"VANTEL VPN");
  EXPECT_EQ(driver.type, u"Wintun");
  // Written as a number rather than as kRingCapacity, so that a changed constant is noticed.
  EXPECT_EQ(driver.capacity, 8388608u);
  const auto calls = runner.calls();
  // The address command is the sole run expected here; the MTU step must not add one to this list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, base::RunMode::kCollected);
  EXPECT_EQ(calls[0].program, "netsh");
  // By its index: a leftover adapter of the same name is not the one changed.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"interface", "ip", "set", "address", "name=7",
                                                      "source=static", "address=10.8.0.2", "mask=255.255.255.0",
                                                      "gateway=none"}));
  EXPECT_EQ((*a)->Name(), "VANTEL VPN");
  // The fake reports LUID 7, which stands for interface index 7 and also gives the "name=7" above.
  EXPECT_EQ((*a)->Index(), 7u);
  EXPECT_FALSE(driver.requested) << "no GUID was given, none is asked for";
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(driver.adapters_open, 0);
  EXPECT_EQ(driver.sessions_open, 0);
  EXPECT_TRUE((*a)->Close());  // a second close does nothing
  EXPECT_EQ(driver.adapters_open, 0);
}

TEST_F(AdapterTest, CreateAsksForTheGivenGuid) {
  const WintunGuid id = *ParseGuid("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f");
  auto a = Adapter::Create(runner, "10.8.0.2", "10.8.0.1", std::make_shared<const WintunFunctions>(FakeTable()), id);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(driver.requested);
  // Going from text to fields and back shows that no field was swapped or shortened on its way to
  // the driver.
  EXPECT_EQ(FormatGuid(*driver.requested), "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f");
}

TEST_F(AdapterTest, AnAdapterWithoutAnIndexIsClosedAgain) {
  // No interface belongs to LUID 0, so creation fails after adapter and session are open, yet
  // before any command runs.
  driver.luid = 0;
  auto a = Create("10.8.0.2");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "wintun adapter index: no interface for LUID 0");
  EXPECT_EQ(driver.adapters_open, 0);
  EXPECT_EQ(driver.sessions_open, 0);
  EXPECT_TRUE(runner.calls().empty());
}

// Upper case is accepted and comes back in lower case. The refused texts fail for different
// reasons: braces make 38 characters and a lost digit 35, while the missing dash and the "g" keep
// the length at 36 and so get past the length check.
TEST(AdapterGuidText, ReadsBackAsWritten) {
  struct Case {
    const char* text;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f", "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"},
      {"0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F", "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"{0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f}", ""},
      {"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1", ""},
      {"0f1e2d3c4b5a-4697-a8b9-cadbecfd0e1f0", ""},
      {"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1g", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = ParseGuid(c.text);
    // A refused text is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(id ? FormatGuid(*id) : "", c.want);
  }
}

// One GUID per installation: made at the first connect, the same at every
// later one, a fresh one for another installation; a damaged file is
// replaced rather than failing every connect.
TEST(AdapterGuidFile, MadeOnceAndKept) {
  // The process id keeps test programs that run side by side apart, and remove_all clears what an
  // earlier run with the same id left.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("adapter-guid-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const std::string dir = (root / "state").string();
  // Neither the folder nor its parent exists yet, so this call has to create both.
  auto first = AdapterGuid(dir);
  ASSERT_TRUE(first) << first.error().message();
  // For a data3 of 0x4697, shifting by 12 leaves 4; for a first data4 byte of 0xa8, shifting by 6
  // leaves binary 10, which is 2.
  EXPECT_EQ(first->data3 >> 12, 4) << "version 4 (random)";
  EXPECT_EQ(first->data4[0] >> 6, 2) << "the RFC 4122 variant";
  auto again = AdapterGuid(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(FormatGuid(*again), FormatGuid(*first));
  auto other = AdapterGuid((root / "other").string());
  ASSERT_TRUE(other);
  EXPECT_NE(FormatGuid(*other), FormatGuid(*first));

  const std::string file = (root / "state" / kAdapterGuidFile).string();
  std::ofstream(file, std::ios::trunc) << "not a guid\n";
  auto replaced = AdapterGuid(dir);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(FormatGuid(*replaced), FormatGuid(*first));
  // Reading once more shows that the replacement was stored and not merely returned.
  auto kept = AdapterGuid(dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(FormatGuid(*kept), FormatGuid(*replaced));
  std::filesystem::remove_all(root);
}

// Makes creation fail at one step after another and checks the error text, the handles and the
// number of commands run.
TEST_F(AdapterTest, CreateFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::string ip;
    bool fail_create, fail_session;
    base::RunOutput netsh;
    std::string want;
    // 0 means that the failure must come before netsh is started.
    size_t want_runs;
  };
  const Case cases[] = {
      {"driver refuses adapter", "10.8.0.2", true, false, FakeRunner::Ok(),
       "wintun create adapter: Operation not permitted", 0},
      {"driver refuses session", "10.8.0.2", false, true, FakeRunner::Ok(),
       "wintun start session: Cannot allocate memory", 0},
      {"not an address", "10.8.0", false, false, FakeRunner::Ok(), "invalid VPN IP: 10.8.0", 0},
      {"empty address", "", false, false, FakeRunner::Ok(), "invalid VPN IP: ", 0},
      {"IPv6 refused by netsh", "2001:db8::2", false, false,
       FakeRunner::Exit(1, "The parameter is incorrect.\r\n\r\n"),
       "netsh assign IP: exit status 1: The parameter is incorrect.\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each case, so that its counts start at 0.
    FakeDriver d;
    g = &d;
    d.fail_create = c.fail_create;
    d.fail_session = c.fail_session;
    FakeRunner r;
    r.Respond([&](const RunCall&) { return c.netsh; });
    auto a = Adapter::Create(r, c.ip, "10.8.0.1", std::make_shared<const WintunFunctions>(FakeTable()));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.want);
    EXPECT_EQ(d.adapters_open, 0);
    EXPECT_EQ(d.sessions_open, 0);
    const auto calls = r.calls();
    ASSERT_EQ(calls.size(), c.want_runs);
    if (c.want_runs > 0) {
      // An IPv6 address still goes to netsh, with the same fixed mask.
      EXPECT_EQ(calls[0].args[6], "address=" + c.ip);
      // Arguments 6 and 7 are the address and the mask, counted from 0 after the program name.
      EXPECT_EQ(calls[0].args[7], "mask=255.255.255.0");
    }
  }
  // The last case's driver is gone by now, so g must not keep pointing at it.
  g = &driver;
}

TEST_F(AdapterTest, ReadCutsLongPacketsAndGivesThemBack) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  std::vector<uint8_t> big(2000);
  // The values wrap at 256, so index 37 holds 259 - 256 = 3; neighbouring bytes differ, and data
  // copied from a wrong offset would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  driver.Push(big);
  driver.Push({1, 2, 3});
  std::vector<uint8_t> buf(1500);
  auto n = (*a)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1500u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
  n = (*a)->Read(buf);  // the rest of the long packet is gone
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[0], 1);
  // Both packets went back to the driver, including the one that was cut.
  EXPECT_EQ(driver.released, 2);
}

TEST_F(AdapterTest, ReadWaitsOnTheEventWhenTheRingIsEmpty) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(100);
    auto n = (*a)->Read(buf);
    // A failed read becomes an empty vector, which the final comparison rejects.
    return n ? std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)) : std::vector<uint8_t>{};
  });
  // The reader finds the ring empty and sits on the event, not polling.
  for (int i = 0; i < 200; ++i) {
    // Gives the reader up to about a second to make its first driver call and stops waiting as
    // soon as it has.
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(driver.mu);
    if (driver.receives > 0) break;
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(driver.mu);
    // Still a single call after 50 ms more: a reader that polled would have raised the count.
    EXPECT_EQ(driver.receives, 1);
  }
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  driver.Push({9, 8, 7});
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(AdapterTest, TryReadNeverWaits) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  std::vector<uint8_t> buf(100);
  auto none = (*a)->TryRead(buf);  // empty ring: 0 at once
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  driver.Push({4, 5});
  auto n = (*a)->TryRead(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(buf[1], 5);
  ASSERT_TRUE((*a)->Close());
  // After Close the result is an error rather than 0, so a caller can tell a closed adapter from
  // an empty ring.
  EXPECT_TRUE((*a)->TryRead(buf).error().Is(ErrAlreadyClosed()));
}

TEST_F(AdapterTest, CloseWakesAWaitingReader) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(100);
    return (*a)->Read(buf);
  });
  // Gives the reader time to reach its wait. Should it start later, it finds the adapter closing
  // and returns the same error, so the result doesn't hang on the timing.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*a)->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto n = reader.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrAlreadyClosed()));
  EXPECT_EQ(driver.sessions_open, 0);
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE((*a)->Read(buf).error().Is(ErrAlreadyClosed()));
  // Writes are refused as well, before they reach the driver.
  EXPECT_TRUE((*a)->Write(std::vector<uint8_t>{1}).error().Is(ErrAlreadyClosed()));
}

TEST_F(AdapterTest, CloseWaitsForAWriteInsideTheDriver) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  // One promise reports that the write is inside SendPacket, the other lets it go on. As inside
  // can be set once, the test must make a single write.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  driver.on_send = [&] {
    inside.set_value();
    released.wait();
  };
  auto writer = std::async(std::launch::async, [&] { return (*a)->Write(std::vector<uint8_t>{0x45, 0, 0, 20}); });
  inside.get_future().wait();
  auto closer = std::async(std::launch::async, [&] { return (*a)->Close(); });
  // The session must outlive the write that is still inside it.
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout);
  // Close is waiting for active_ to reach 0 and has not ended the session.
  EXPECT_EQ(driver.sessions_open, 1);
  release.set_value();
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closer.get());
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(driver.sessions_open, 0);
  // SendPacket checks the session after the hold, so a Close that had not waited would be counted
  // here.
  EXPECT_EQ(driver.calls_after_end.load(), 0);
}

TEST_F(AdapterTest, CloseDuringBusyPumpsNeverReachesAnEndedSession) {
  // Both directions run flat out while Close ends the session: no packet
  // call may reach the driver after that, and both pumps see the adapter closed.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeDriver d;
    g = &d;
    FakeRunner r;
    auto a = Adapter::Create(r, "10.8.0.2", "10.8.0.1", std::make_shared<const WintunFunctions>(FakeTable()));
    ASSERT_TRUE(a);
    const std::vector<uint8_t> packet = {0x45, 0, 0, 20};
    auto writer = std::async(std::launch::async, [&] {
      // Stops at the first error, which Close brings about.
      while ((*a)->Write(packet)) {
      }
    });
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(64);
      for (;;) {
        // Queues a packet before each read to keep the receive path busy. An empty ring would not
        // end the loop, since TryRead returns 0 for it and not an error.
        d.Push(packet);
        if (!(*a)->TryRead(buf)) return;
      }
    });
    std::this_thread::sleep_for(2ms);
    // Runs with both pumps active, so it has to refuse new calls and wait out those already
    // counted.
    ASSERT_TRUE((*a)->Close());
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(d.calls_after_end.load(), 0);
    EXPECT_EQ(d.sessions_open, 0);
  }
  g = &driver;
}

TEST_F(AdapterTest, ReadErrorsFromTheDriver) {
  struct Case {
    uint32_t code;
    bool closed;
    const char* text;
  };
  const Case cases[] = {{kErrorHandleEOF, true, "file already closed"}, {EIO, false, "Input/output error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDriver d;
    g = &d;
    // Nothing is queued, so the first Read gets this code at once and returns instead of waiting.
    d.receive_error = c.code;
    FakeRunner r;
    auto a = Adapter::Create(r, "10.8.0.2", "10.8.0.1", std::make_shared<const WintunFunctions>(FakeTable()));
    ASSERT_TRUE(a);
    std::vector<uint8_t> buf(10);
    auto n = (*a)->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.text);
    // The end-of-file code must be recognisable as a closed adapter, while an I/O error must stay
    // distinct from it.
    EXPECT_EQ(n.error().Is(ErrAlreadyClosed()), c.closed);
  }
  g = &driver;
}

TEST_F(AdapterTest, Write) {
  auto a = Create("10.8.0.2");
  ASSERT_TRUE(a);
  auto n = (*a)->Write(base::ByteView{});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The empty packet was answered before any buffer was requested from the driver.
  EXPECT_EQ(driver.allocs, 0);

  const std::vector<uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3};
  n = (*a)->Write(packet);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, packet.size());
  ASSERT_EQ(driver.sent.size(), 1u);
  EXPECT_EQ(driver.sent[0], packet);

  driver.fail_alloc = true;
  n = (*a)->Write(packet);
  ASSERT_FALSE(n);
  // The text of ENOBUFS, which the fake sets when allocation fails; Write passes it on without a
  // prefix.
  EXPECT_EQ(n.error().message(), "No buffer space available");
}

TEST(WintunLoader, MissingLibraryOrFunctions) {
  // The environment variable wins over the folder compiled into the test.
  const std::filesystem::path bin = std::getenv("VANTEL_BIN_DIR") ? std::getenv("VANTEL_BIN_DIR") : VANTEL_BIN_DIR;
  const std::filesystem::path tests = bin.parent_path() / "tests";
  auto none = LoadWintunFrom({tests.string(), "/nonexistent"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Error loading libwintun.so DLL: Unable to load library: No such file or directory");

  // The second folder holds a complete library, yet an error is expected: a library that loads but
  // lacks a function ends the search.
  auto partial = LoadWintunFrom({(tests / "wintun-partial").string(), bin.string()});
  ASSERT_FALSE(partial);
  // rfind from position 0 tests how the message begins; the rest is left open.
  EXPECT_EQ(partial.error().message().rfind("Error getting WintunCreateAdapter address: ", 0), 0u)
      << partial.error().message();

  // The shim itself exports the whole table; relative folders are never searched.
  EXPECT_TRUE(LoadWintunFrom({"/nonexistent", bin.string()}));
  EXPECT_FALSE(LoadWintunFrom({std::filesystem::relative(bin).string()}));
}

TEST(WintunLoader, CreateWithoutTheLibraryInEitherFolder) {
  // The test program's folder and the system folder hold no shim.
  for (const std::string& folder : DefaultLibraryFolders()) {
    if (std::filesystem::exists(std::filesystem::path(folder) / WintunLibraryName())) {
      GTEST_SKIP() << "a " << WintunLibraryName() << " is installed in " << folder;
    }
  }
  FakeRunner runner;
  // The overload without a function table, which loads the library itself.
  auto a = Adapter::Create(runner, "10.8.0.2", "10.8.0.1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "wintun create adapter: Error loading libwintun.so DLL: Unable to load library: No such file or directory");
  // Loading fails first, so no command may have been run.
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace tun
