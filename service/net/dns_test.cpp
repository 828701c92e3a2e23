/*
 * Checks the DNS and profile part of NetConfig against a fake runner, which answers each command
 * from a lambda and keeps the calls for comparison. The tests pin the exact arguments, the run
 * mode, the log lines and which failures stop a call or are passed over. The runner, the log and
 * the NetConfig under test come from the fixture, except in the background test, which builds its
 * own for each case. A responder has to be set before the call it is meant to answer.
 */
#include <chrono>
#include <thread>

#include "netconfig_fixture.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Spelled out here a second time, so that a change to the query's text shows up as a failing test.
const Args kQuery = {"-NoProfile", "-Command",
                     "Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { $_.ServerAddresses } | "
                     "Where-Object { $_ }"};

TEST(parseDNSServers, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"loopback, link-local, IPv6 and repeats dropped",
       "192.168.1.1\n127.0.0.1\n169.254.10.1\nfe80::1\n192.168.1.1\n8.8.8.8\n", {"192.168.1.1", "8.8.8.8"}},
      {"CR LF, padding, blank lines", "\r\n  10.0.0.53 \r\n\r\n1.1.1.1", {"10.0.0.53", "1.1.1.1"}},
      {"IPv4-mapped counts, in dotted form", "::ffff:9.9.9.9\n9.9.9.9\n::ffff:127.0.0.1", {"9.9.9.9"}},
      {"whole loopback range", "127.255.255.254\n126.0.0.1\n169.255.0.1", {"126.0.0.1", "169.255.0.1"}},
      {"junk dropped silently", "Get-DnsClient : error\nnot-an-ip\n1.2.3\n10.0.0.1 10.0.0.2\n\xff\xfe", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDNSServers(c.output), c.want);
  }
}

TEST_F(NetConfigTest, DNSHostRoutes) {
  runner->Respond([](const RunCall& c) {
    if (c.program == "powershell") return FakeRunner::Ok("192.168.1.1\n127.0.0.1\n8.8.8.8\n8.8.4.4\n");
    // For a route command args[1] is the address, after "add". The query has to be answered first,
    // since its args[1] is "-Command".
    if (c.args[1] == "8.8.8.8") return FakeRunner::Exit(1, "The route addition failed.\n");
    return FakeRunner::Ok();
  });
  auto routes = net.AddDNSRoutesVia("192.168.1.1");
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<HostRoute>{{"192.168.1.1/32", "192.168.1.1", ""}, {"8.8.4.4/32", "192.168.1.1", ""}}));
  const auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].mode, RunMode::kStdoutOnly);
  EXPECT_EQ(calls[0].program, "powershell");
  EXPECT_EQ(calls[0].args, kQuery);
  EXPECT_EQ(calls[2].mode, RunMode::kCollected);
  EXPECT_EQ(calls[2].Show(), Show("route", {"add", "8.8.8.8", "mask", "255.255.255.255", "192.168.1.1"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[vantelsvc] dns: route 192.168.1.1/32 via 192.168.1.1",
                             "[vantelsvc] dns: route 8.8.8.8/32 via 192.168.1.1: exit status 1 (The route addition "
                             "failed.)",
                             "[vantelsvc] dns: route 8.8.4.4/32 via 192.168.1.1",
                         }));
}

// Where the platform reads the list itself, no program is started and the
// list is filtered as the query's output is.
TEST_F(NetConfigTest, DNSServersFromThePlatformsList) {
  struct Case {
    const char* name;
    base::Result<std::string> listed;
    std::vector<std::string> want;
    const char* logged;  // empty: nothing
  };
  const Case cases[] = {
      {"filtered and in order", std::string("10.0.0.53\n127.0.0.1\n169.254.1.1\n1.1.1.1\n10.0.0.53\n"),
       {"10.0.0.53", "1.1.1.1"}, ""},
      {"none", std::string(), {}, ""},
      {"unreadable", base::Fail("GetAdaptersAddresses: error 8"), {},
       "[vantelsvc] dns: enumerate failed: GetAdaptersAddresses: error 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across the cases, so each case looks only at the lines added after this point.
    const size_t before = log.lines().size();
    // The lambda refers to the current case, and the next round replaces it before the list is
    // read again.
    net.setDNSLister([&] { return c.listed; });
    EXPECT_EQ(net.GetSystemDNSServers(), c.want);
    const auto all = log.lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.logged[0] == '\0') {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    }
  }
  // Covers the unreadable case too: a lister that fails does not fall back to the PowerShell
  // query.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(NetConfigTest, DNSHostRoutesNeedAGatewayAndAWorkingQuery) {
  // Without a gateway the call returns before it asks for the servers, so not even the query is
  // run.
  EXPECT_TRUE(net.AddDNSRoutesVia("")->empty());
  EXPECT_TRUE(runner->calls().empty());

  // The failed run prints a usable address on purpose: the exit status decides, and the output is
  // not parsed.
  runner->Respond([](const RunCall&) { return FakeRunner::Exit(1, "8.8.8.8\n"); });
  EXPECT_TRUE(net.AddDNSRoutesVia("192.168.1.1")->empty());
  // The single call is the query; no route command follows it.
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantelsvc] dns: enumerate failed: exit status 1"});
}

TEST_F(NetConfigTest, SetAdapterDNS) {
  // An empty list is a success that leaves the adapter as it is.
  EXPECT_TRUE(net.SetAdapterDNS("VANTEL VPN", {}));
  EXPECT_TRUE(runner->calls().empty());

  runner->Respond([](const RunCall& c) {
    // In an "add" command args[5] is the address, but in the "set" command it is "source=static",
    // so only the third server is refused.
    if (c.args[5] == "address=10.9.0.3") return FakeRunner::Exit(1, " The parameter is incorrect. \n");
    return FakeRunner::Ok();
  });
  ASSERT_TRUE(net.SetAdapterDNS("VANTEL VPN", {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"}));
  for (const RunCall& c : runner->calls()) EXPECT_EQ(c.mode, RunMode::kCollected);
  // The fourth server still asks for index=4 although the third was refused: the index follows the
  // place in the list, not the number of servers added.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=static",
                                        "address=10.9.0.1"}),
                         Show("netsh", {"interface", "ip", "add", "dns", "name=VANTEL VPN", "address=10.9.0.2",
                                        "index=2"}),
                         Show("netsh", {"interface", "ip", "add", "dns", "name=VANTEL VPN", "address=10.9.0.3",
                                        "index=3"}),
                         Show("netsh", {"interface", "ip", "add", "dns", "name=VANTEL VPN", "address=10.9.0.4",
                                        "index=4"}),
                     }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[vantelsvc] dns: set 10.9.0.1 on \"VANTEL VPN\"",
                             "[vantelsvc] dns: add 10.9.0.2 on \"VANTEL VPN\"",
                             "[vantelsvc] dns: add 10.9.0.3 on \"VANTEL VPN\": exit status 1 (The parameter is "
                             "incorrect.)",
                             "[vantelsvc] dns: add 10.9.0.4 on \"VANTEL VPN\"",
                         }));
}

// The first server is the one that must work, so the second is not tried. The error carries the
// output untrimmed, line ends included, and nothing is logged because the caller gets the error.
TEST_F(NetConfigTest, SetAdapterDNSFirstFailureStopsWithWholeOutput) {
  runner->Respond([](const RunCall&) { return FakeRunner::Exit(1, "The filename is incorrect.\r\n\r\n"); });
  auto st = net.SetAdapterDNS("VANTEL VPN", {"bogus", "10.9.0.2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "netsh set dns: exit status 1: The filename is incorrect.\r\n\r\n");
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NetConfigTest, ClearAdapterDNS) {
  struct Case {
    const char* name;
    base::RunOutput run;
    // An adapter that no longer exists counts as cleared although netsh exits with 1; any other
    // failed run is an error.
    bool ok;
  } cases[] = {
      {"cleared", FakeRunner::Ok(), true},
      {"the adapter is gone, its servers with it", FakeRunner::Exit(1, "Element not found.\r\n"), true},
      {"refused", FakeRunner::Exit(1, "The requested operation requires elevation.\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of the case before, so that exactly one is expected each time.
    runner->Clear();
    runner->Respond([&](const RunCall&) { return c.run; });
    EXPECT_EQ(net.ClearAdapterDNS("VANTEL VPN").has_value(), c.ok);
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mode, RunMode::kCollected);
    EXPECT_EQ(calls[0].Show(), Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=dhcp"}));
  }
}

TEST_F(NetConfigTest, MarkConnectionPrivateRunsInTheBackground) {
  // The name is not an index, so the command has to pick the adapter by its quoted alias.
  const Args profile = {"-NoProfile", "-Command",
                        "Set-NetConnectionProfile -InterfaceAlias 'VANTEL VPN' -NetworkCategory Private "
                        "-ErrorAction SilentlyContinue"};
  struct Case {
    const char* name;
    int succeed_on;  // attempt that exits 0; 0 = none
    size_t want_runs;
  };
  // Runs stop at the first success, so the third case gives three; with no success they end at the
  // limit of five.
  const Case cases[] = {{"first run succeeds", 1, 1}, {"third run succeeds", 3, 3}, {"every run fails", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A runner for each case keeps a task left over from an earlier one from adding to the calls
    // counted here.
    auto local = std::make_shared<FakeRunner>();
    // Each run blocks until the test lets it go, so the call is shown to
    // return before any run has finished. The state is shared with the
    // task, which may still be inside a run when this case ends.
    struct Gate {
      std::mutex mu;
      int runs = 0;
    };
    auto gate = std::make_shared<Gate>();
    // Taken before the task starts, so its first run is sure to block in the responder.
    std::unique_lock hold(gate->mu);
    // gate and succeed_on are captured by value, because the detached task may call this after the
    // case's own variables are gone.
    local->Respond([gate, succeed_on = c.succeed_on](const RunCall&) {
      std::lock_guard pass(gate->mu);
      ++gate->runs;
      return (succeed_on != 0 && gate->runs == succeed_on) ? FakeRunner::Ok() : FakeRunner::Exit(1);
    });
    NetConfig cfg(local);
    // Four pauses of 10 ms add up to 40 ms for the failing case, instead of 8 seconds with the
    // default delay.
    cfg.setProfileRetryDelay(10ms);
    cfg.MarkConnectionPrivate("VANTEL VPN");
    // The first run has begun but cannot get past the gate, and MarkConnectionPrivate has already
    // returned. Had it waited for the run, the test would hang on the line above.
    ASSERT_TRUE(local->WaitForCalls(1, 10s));
    hold.unlock();
    ASSERT_TRUE(local->WaitForCalls(c.want_runs, 10s));
    // Twenty times the retry delay, so an attempt too many would have been recorded by now.
    std::this_thread::sleep_for(200ms);  // room for a wrong extra attempt to show up
    const auto calls = local->calls();
    EXPECT_EQ(calls.size(), c.want_runs);
    for (const RunCall& call : calls) {
      EXPECT_EQ(call.mode, RunMode::kIgnored);
      EXPECT_EQ(call.program, "powershell");
      EXPECT_EQ(call.args, profile);
    }
  }
}

}  // namespace
}  // namespace service
