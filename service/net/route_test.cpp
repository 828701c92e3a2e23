/*
 * Checks how routes are read, added and deleted by running each method against a fake command
 * runner, then comparing the returned value or error text, the exact command lines and often the
 * log. A test scripts the runner's answers with Respond, calls one method of net, and reads back
 * what was recorded. Recorded calls and log lines pile up over a test body until cleared, so table
 * loops either clear first or compare counts taken before and after. Two tests work without the
 * fakes: one times a bounded resolver with a real sleep, the other resolves localhost through the
 * system.
 */
#include "netconfig_fixture.h"

#include <thread>

namespace service {
namespace {

// Ends just after the column titles, newline included, so a case appends its own rows directly.
constexpr const char* kActiveHeader =
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n";

TEST_F(NetConfigTest, SaveDefaultRouteReadsFirstActiveDefault) {
  struct Case {
    const char* name;
    std::string print;
    base::RunOutput run;  // output replaced by print when status is ok
    std::string want;     // gateway, or the error text
  };
  // This row opens with the same two zero columns as an active default, but has only four fields:
  // destination, mask, gateway and "Default". Taking it would report a gateway that is not in use.
  const std::string persistent_only =
      std::string(kActiveHeader) + "===\nPersistent Routes:\n  Network Address          Netmask  Gateway Address  Metric\n"
                                   "          0.0.0.0          0.0.0.0      192.168.1.1  Default\n";
  const Case cases[] = {
      {"one active default",
       std::string(kActiveHeader) +
           "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\n"
           "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n"
           "===\nPersistent Routes:\n  None\n",
       FakeRunner::Ok(), "192.168.1.1"},
      {"persistent line alone", persistent_only, FakeRunner::Ok(), "default route not found"},
      {"two active defaults: first wins",
       std::string(kActiveHeader) + "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 50\r\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 25\r\n",
       FakeRunner::Ok(), "10.0.0.1"},
      // On-link: the interface's own address stands for "no gateway".
      {"on-link default", "\t0.0.0.0\t0.0.0.0\tOn-link\t10.8.0.2\t1", FakeRunner::Ok(), "10.8.0.2"},
      {"on-link default, translated in two words",
       std::string(kActiveHeader) + "          0.0.0.0          0.0.0.0   Auf Verbindung     192.168.1.20     25\n",
       FakeRunner::Ok(), "192.168.1.20"},
      {"on-link default, translated in another script",
       "0.0.0.0 0.0.0.0 \xd0\x9d\xd0\xb0-\xd0\xba\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb\xd0\xb5 172.16.0.9 35\r\n",
       FakeRunner::Ok(), "172.16.0.9"},
      {"on-link first, a gateway second: first wins",
       "0.0.0.0 0.0.0.0 On-link 10.0.0.5 5\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 25\n", FakeRunner::Ok(),
       "10.0.0.5"},
      {"an interface column that is no address never counts", "0.0.0.0 0.0.0.0 On-link Ethernet 25\n",
       FakeRunner::Ok(), "default route not found"},
      {"persistent line with a two-word metric never counts",
       "0.0.0.0 0.0.0.0 192.168.1.1 Par defaut\n", FakeRunner::Ok(), "default route not found"},
      {"four fields never count", "0.0.0.0 0.0.0.0 1.1.1.1 x\n", FakeRunner::Ok(), "default route not found"},
      {"empty output", "", FakeRunner::Ok(), "default route not found"},
      {"route fails", "", FakeRunner::Exit(1, "0.0.0.0 0.0.0.0 1.1.1.1 2.2.2.2 1"), "route print: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table text is put in only when the scripted run succeeded. The failing case keeps its
    // own output, which holds a well-formed default row, so it shows that a bad exit status wins
    // over output that could be parsed.
    runner->Respond([&](const RunCall&) {
      base::RunOutput r = c.run;
      if (r.status) r.output = c.print;
      return r;
    });
    auto gw = net.SaveDefaultRoute();
    // Success and failure share one expected string: the gateway if there is one, otherwise the
    // error message.
    EXPECT_EQ(gw ? *gw : gw.error().message(), c.want);
  }
  // Nothing was cleared in the loop, so this covers the calls of all the cases together.
  for (const RunCall& call : runner->calls()) {
    EXPECT_EQ(call.mode, RunMode::kCollected);
    EXPECT_EQ(call.Show(), "route [print] [0.0.0.0]");
  }
}

TEST_F(NetConfigTest, ServerHostRouteForLiteralsNeedsNoLookup) {
  struct Case {
    const char* endpoint;
    std::string want_error;  // empty: one route to want_ip
    const char* want_ip;
  };
  const Case cases[] = {
      {"203.0.113.5:443", "", "203.0.113.5"},
      {"[::ffff:203.0.113.5]:443", "", "203.0.113.5"},
      {"203.0.113.5", "", "203.0.113.5"},
      {"[2001:db8::1]:443", "no IPv4 addresses for 2001:db8::1", ""},
      {"2001:db8::1", "no IPv4 addresses for 2001:db8::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Calls from earlier cases stay recorded, so each case is judged by how far the count grows:
    // by one for an IPv4 address, by none for a refused one.
    const size_t before = runner->calls().size();
    auto routes = net.AddServerHostRoute(c.endpoint, "192.168.1.1");
    const auto calls = runner->calls();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(routes);
      EXPECT_EQ(routes.error().message(), c.want_error);
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    // ASSERT leaves the test body on failure, so the result is not dereferenced below while it
    // holds an error.
    ASSERT_TRUE(routes) << routes.error().message();
    EXPECT_EQ(*routes, (std::vector<HostRoute>{{std::string(c.want_ip) + "/32", "192.168.1.1", ""}}));
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().mode, RunMode::kCollected);
    EXPECT_EQ(calls.back().Show(), Show("route", {"add", c.want_ip, "mask", "255.255.255.255", "192.168.1.1"}));
    EXPECT_EQ(log.lines().back(), fmt::format("[vantelsvc] route: add {}/32 via 192.168.1.1", c.want_ip));
  }
  // Checked once after the loop: none of the endpoints, the refused ones included, reached the
  // resolver.
  EXPECT_TRUE(lookups.empty());
}

// Of five resolved addresses the two IPv6 ones are dropped without a command, and the three IPv4
// ones are tried in resolver order. One refused add is logged and left out of the result, but does
// not stop the rest or fail the call, so two routes come back from three commands.
TEST_F(NetConfigTest, ServerHostRouteByNameKeepsIPv4AndSurvivesOneFailure) {
  names["vpn.example.com"] = {"198.51.100.1", "2001:db8::1", "198.51.100.2", "::1", "198.51.100.3"};
  runner->Respond([](const RunCall& c) {
    // args leaves out the program name: args[0] is "add" and args[1] the destination. The padding
    // and line ending in this message are deliberate, as the expected log line shows the text
    // trimmed.
    if (c.args.size() > 1 && c.args[1] == "198.51.100.2") return FakeRunner::Exit(1, "  The object already exists.\r\n");
    return FakeRunner::Ok("OK!\n");
  });
  auto routes = net.AddServerHostRoute("vpn.example.com:443", "192.168.1.1");
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(lookups, std::vector<std::string>{"vpn.example.com"});
  EXPECT_EQ(*routes, (std::vector<HostRoute>{{"198.51.100.1/32", "192.168.1.1", ""},
                                             {"198.51.100.3/32", "192.168.1.1", ""}}));
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("route", {"add", "198.51.100.1", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("route", {"add", "198.51.100.2", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("route", {"add", "198.51.100.3", "mask", "255.255.255.255", "192.168.1.1"}),
                     }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[vantelsvc] route: add 198.51.100.1/32 via 192.168.1.1",
                             "[vantelsvc] route: add 198.51.100.2/32 via 192.168.1.1: exit status 1 (The object "
                             "already exists.)",
                             "[vantelsvc] route: add 198.51.100.3/32 via 192.168.1.1",
                         }));
}

// The call fails as a whole in three ways: the lookup fails, the lookup gives no IPv4 address, or
// every add is refused. Each has its own error text, so a caller can tell them apart.
TEST_F(NetConfigTest, ServerHostRouteFailures) {
  names["six.example.com"] = {"2001:db8::1", "2001:db8::2"};
  names["three.example.com"] = {"198.51.100.1", "198.51.100.2", "198.51.100.1"};
  struct Case {
    const char* endpoint;
    bool commands_fail;
    const char* want;
  };
  const Case cases[] = {
      {"nowhere.example.com:443", false, "resolve nowhere.example.com: lookup nowhere.example.com: no such host"},
      {"six.example.com:443", false, "no IPv4 addresses for six.example.com"},
      // Repeats from the resolver are kept, and counted.
      {"three.example.com:443", true, "failed to add any server host route (resolved 3 IP(s))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    runner->Respond([&](const RunCall&) { return c.commands_fail ? FakeRunner::Exit(1) : FakeRunner::Ok(); });
    auto routes = net.AddServerHostRoute(c.endpoint, "192.168.1.1");
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error().message(), c.want);
  }
  EXPECT_EQ(runner->calls().size(), 3u);
}

TEST_F(NetConfigTest, FullTunnelTakesBothHalvesAndLeavesDefaultRoutesAlone) {
  auto r = net.SetDefaultRouteTUN("10.8.0.1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<HostRoute>{{"0.0.0.0/1", "10.8.0.1", "VANTEL VPN"},
                                        {"128.0.0.0/1", "10.8.0.1", "VANTEL VPN"}}));
  const auto add = [](const std::string& p) {
    return Show("netsh", {"interface", "ipv4", "add", "route", "prefix=" + p, "interface=VANTEL VPN",
                          "nexthop=10.8.0.1", "metric=1", "store=active"});
  };
  // No route command at all: the default routes are never deleted.
  EXPECT_EQ(Shown(), (std::vector<std::string>{add("0.0.0.0/1"), add("128.0.0.0/1")}));
  for (const RunCall& c : runner->calls()) EXPECT_EQ(c.mode, RunMode::kCollected);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantelsvc] route: add 0.0.0.0/1 via 10.8.0.1 on \"VANTEL VPN\"",
                                                   "[vantelsvc] route: add 128.0.0.0/1 via 10.8.0.1 on \"VANTEL VPN\""}));

  // The second half refused: the first goes again, and the error says why.
  runner->Clear();
  log.Clear();
  runner->Respond([](const RunCall& c) {
    // In a netsh command args[4] is the prefix, after "interface", "ipv4", "add" and "route". The
    // size test keeps the index in range for shorter commands.
    if (c.args.size() > 4 && c.args[4] == "prefix=128.0.0.0/1") return FakeRunner::Exit(1, "\nThe object already exists.\n\n");
    return FakeRunner::Ok();
  });
  auto bad = net.SetDefaultRouteTUN("10.8.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "netsh add default via 10.8.0.1 on \"VANTEL VPN\": exit status 1 (The object already exists.)");
  // The order matters: both adds are tried, then only the half that went in is deleted. Left
  // behind, it would send half of all IPv4 addresses into a tunnel whose setup was reported as
  // failed.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         add("0.0.0.0/1"), add("128.0.0.0/1"),
                         Show("netsh", {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=VANTEL VPN",
                                        "nexthop=10.8.0.1", "store=active"})}));
}

// The block counts only when both prefixes are in. If the first add is refused nothing else runs,
// as there is nothing to undo; if the second is refused, ::/0 is deleted again before the error is
// returned. The commands name an interface but no next hop.
TEST_F(NetConfigTest, IPv6BlockIsBothRoutesOrAnError) {
  struct Case {
    const char* name;
    const char* failing;  // the prefix netsh refuses, or nullptr
    std::vector<std::string> want;
    const char* error;  // nullptr: success
  };
  const auto add = [](const std::string& p) {
    return Show("netsh", {"interface", "ipv6", "add", "route", "prefix=" + p, "interface=VANTEL VPN", "metric=1",
                          "store=active"});
  };
  const auto del = [](const std::string& p) {
    return Show("netsh", {"interface", "ipv6", "delete", "route", "prefix=" + p, "interface=VANTEL VPN", "store=active"});
  };
  const Case cases[] = {
      {"both added", nullptr, {add("::/0"), add("2000::/3")}, nullptr},
      {"the first refused", "prefix=::/0", {add("::/0")},
       "netsh block IPv6 ::/0 on \"VANTEL VPN\": exit status 1 (no IPv6 stack)"},
      {"the second refused: the first goes again", "prefix=2000::/3", {add("::/0"), add("2000::/3"), del("::/0")},
       "netsh block IPv6 2000::/3 on \"VANTEL VPN\": exit status 1 (no IPv6 stack)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Clear();
    runner->Respond([&](const RunCall& call) {
      // args[2] is the verb, so only an add can be refused; a delete of the same prefix would
      // succeed. The comparison with the const char* is by content, since args holds strings.
      if (c.failing != nullptr && call.args.size() > 4 && call.args[4] == c.failing && call.args[2] == "add") {
        return FakeRunner::Exit(1, "no IPv6 stack\n");
      }
      return FakeRunner::Ok();
    });
    auto got = net.BlockIPv6("VANTEL VPN");
    EXPECT_EQ(Shown(), c.want);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), 2u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(NetConfigTest, SplitRoutesCheckedLoggedAndHandedOnUnchanged) {
  runner->Respond([](const RunCall& c) {
    // The index needs no size test here, because the commands this test expects are all route adds
    // with nine arguments.
    if (c.args[4] == "prefix=192.168.50.0/24") return FakeRunner::Exit(1, "Element not found.\r\n");
    return FakeRunner::Ok();
  });
  auto routes = net.AddSplitRoutes({"10.0.0.0/33", "10.1.2.3/8", "192.168.50.0/24", "not a cidr", "2001:db8::/32"},
                                   "10.9.0.1");
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<HostRoute>{{"10.1.2.3/8", "10.9.0.1", "VANTEL VPN"},
                                            {"2001:db8::/32", "10.9.0.1", "VANTEL VPN"}}));
  auto add = [](const std::string& p) {
    return Show("netsh", {"interface", "ipv4", "add", "route", "prefix=" + p, "interface=VANTEL VPN",
                          "nexthop=10.9.0.1", "metric=1", "store=active"});
  };
  EXPECT_EQ(Shown(), (std::vector<std::string>{add("10.1.2.3/8"), add("192.168.50.0/24"), add("2001:db8::/32")}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[vantelsvc] route: bad CIDR \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33",
                             "[vantelsvc] route: add 10.1.2.3/8 via 10.9.0.1 on \"VANTEL VPN\"",
                             "[vantelsvc] route: add 192.168.50.0/24 via 10.9.0.1 on \"VANTEL VPN\": exit status 1 "
                             "(Element not found.)",
                             "[vantelsvc] route: bad CIDR \"not a cidr\": invalid CIDR address: not a cidr",
                             "[vantelsvc] route: add 2001:db8::/32 via 10.9.0.1 on \"VANTEL VPN\"",
                         }));
  // An empty list is a success with no routes, not an error.
  EXPECT_TRUE(net.AddSplitRoutes({}, "10.9.0.1")->empty());
}

TEST_F(NetConfigTest, SaveDefaultRoutesListsEveryDefaultWithInterfaceAndMetric) {
  const std::string listing =
      "\n"
      "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
      "-------  --------  ---  ------------------------  ---  ------------------------\n"
      "No       Manual    100  0.0.0.0/0                    3  192.168.77.1\n"
      "No       Manual    600  0.0.0.0/0                   12  192.168.78.1\r\n"
      "No       Manual    700  0.0.0.0/0                    5  Ethernet 2\n"
      "No       System    256  127.0.0.0/8                  1  Loopback Pseudo-Interface 1\n"
      "No       Manual    x    0.0.0.0/0                    3  192.168.77.9\n"
      "No       Manual    5    0.0.0.0/0                    y  192.168.77.9\n";
  struct Case {
    const char* name;
    base::RunOutput run;
    std::vector<DefaultRoute> want;  // empty: an error
  } cases[] = {
      {"three defaults, one on the link",
       FakeRunner::Ok(listing),
       {{"192.168.77.1", "3", "100"}, {"192.168.78.1", "12", "600"}, {"0.0.0.0", "5", "700"}}},
      {"no default listed", FakeRunner::Ok("No Manual 1 10.0.0.0/8 3 10.0.0.1\n"), {}},
      {"netsh fails", FakeRunner::Exit(1, listing), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Respond([&](const RunCall&) { return c.run; });
    auto got = net.SaveDefaultRoutes();
    // Finding no default is reported as an error rather than an empty list, so an empty want can
    // stand for failure. The failing run carries the full listing, which must be ignored.
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  for (const RunCall& call : runner->calls()) EXPECT_EQ(call.Show(), Show("netsh", {"interface", "ipv4", "show", "route"}));
}

// Journals of older versions record deleted default routes. They come back
// only on a machine that has no default route now, and with a metric that
// route add takes.
TEST_F(NetConfigTest, DeletedDefaultsComeBackOnlyToAMachineWithoutOne) {
  // The metrics lie below, within and above what is passed to route add: 0 becomes 1, 600 stays,
  // and 70000 becomes 9999.
  const std::vector<DefaultRoute> saved = {{"192.168.77.1", "3", "0"}, {"192.168.78.1", "12", "600"},
                                           {"0.0.0.0", "5", "70000"}};
  const std::string withDefault =
      std::string(kActiveHeader) + "          0.0.0.0          0.0.0.0      192.168.99.1    192.168.99.20     25\n";
  const std::string without = std::string(kActiveHeader) + "  None\n";
  const std::string print = Show("route", {"print", "0.0.0.0"});
  // print comes first in each want, because the current table decides whether anything is added.
  // ok is false as soon as one add fails, even though the remaining ones are still tried.
  struct Case {
    const char* name;
    std::string listing;
    std::vector<DefaultRoute> saved;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"a default route of the new network stays alone", withDefault, saved, {print}, true},
      {"none left: each back, the first failing, metrics made acceptable", without, saved,
       {print, Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "192.168.77.1", "metric", "1", "if", "3"}),
        Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "192.168.78.1", "metric", "600", "if", "12"}),
        Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "0.0.0.0", "metric", "9999", "if", "5"})},
       false},
      {"none left, only the gateway saved", without, {},
       {print, Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "192.168.77.1"})}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Clear();
    runner->Respond([&](const RunCall& call) {
      if (call.args[0] == "print") return FakeRunner::Ok(c.listing);
      // Only the first saved route ends up with metric 1, so it alone is refused. The size test
      // matters for the case with just a gateway, whose add stops after five arguments and has no
      // metric.
      if (call.args.size() > 6 && call.args[5] == "metric" && call.args[6] == "1") return FakeRunner::Exit(1, "busy");
      return FakeRunner::Ok();
    });
    // The gateway argument is the fallback for an empty saved list. When there are saved routes it
    // adds no command of its own.
    auto st = net.RestoreDeletedDefaults("192.168.77.1", c.saved);
    EXPECT_EQ(Shown(), c.want);
    EXPECT_EQ(st.has_value(), c.ok);
  }
  // Nothing remembered: nothing run.
  runner->Clear();
  EXPECT_TRUE(net.RestoreDeletedDefaults(""));
  EXPECT_TRUE(runner->calls().empty());
}

// The address actually connected to gets the first host route, even if the lookup no longer
// returns it, and is not added again if the lookup does. With such a route in hand a failed lookup
// is no error. An IPv6 connection gives nothing to pin, so there the lookup error stands.
TEST_F(NetConfigTest, ServerHostRoutePinsTheConnectedAddress) {
  names["vpn.example.com"] = {"198.51.100.1", "203.0.113.9"};
  struct Case {
    const char* name;
    std::string endpoint, connected;
    std::vector<std::string> want;  // host route addresses in order, or the error text alone
  } cases[] = {
      {"another address than the lookup's", "vpn.example.com:443", "192.0.2.7",
       {"192.0.2.7", "198.51.100.1", "203.0.113.9"}},
      {"the lookup's second address, pinned once", "vpn.example.com:443", "203.0.113.9",
       {"203.0.113.9", "198.51.100.1"}},
      {"failed lookup keeps the connected address", "gone.example.com:443", "192.0.2.7", {"192.0.2.7"}},
      {"an IPv6 connection pins nothing", "gone.example.com:443", "2001:db8::1",
       {"resolve gone.example.com: lookup gone.example.com: no such host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = runner->calls().size();
    auto routes = net.AddServerHostRoute(c.endpoint, "192.168.1.1", c.connected);
    std::vector<std::string> got;
    if (!routes) {
      got.push_back(routes.error().message());
    } else {
      for (const HostRoute& r : *routes) got.push_back(r.Prefix.substr(0, r.Prefix.find('/')));
    }
    EXPECT_EQ(got, c.want);
    if (routes) {
      // One command for each route shows that a repeated address is dropped before the command
      // runs, not just removed from the result.
      EXPECT_EQ(runner->calls().size() - before, c.want.size());
    }
  }
}

// The host lookup is bounded like the dial's own: a resolver that hangs
// fails the lookup after the limit instead of holding the dial.
TEST(BoundedResolver, AnswersInTimeOrTimesOut) {
  using namespace std::chrono_literals;
  // Captures nothing, so a call still asleep after the timeout holds no reference to the test's
  // locals through the lambda.
  auto slow = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "slow.test") std::this_thread::sleep_for(2s);
    return std::vector<std::string>{"192.0.2.1"};
  };
  Resolver bounded = BoundedResolver(slow, 200ms);
  auto quick = bounded("quick.test");
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(*quick, std::vector<std::string>{"192.0.2.1"});
  const auto start = std::chrono::steady_clock::now();
  auto late = bounded("slow.test");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "lookup slow.test: i/o timeout");
  // The bound sits between the 200 ms limit and the 2 s sleep. Waiting for the sleeper to finish
  // would take at least 2 s and fail, while a slow machine still has over a second to spare. The
  // steady clock keeps system time changes out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Both calls get the same mixed list and pick by the interface field: routes without one are
// deleted with route, those with one through netsh, each group in list order.
TEST_F(NetConfigTest, DeletionsTakeOnlyTheirOwnRouteInOrder) {
  runner->Respond([](const RunCall&) { return FakeRunner::Exit(1, "busy"); });  // never stops the loop
  const std::vector<HostRoute> routes = {
      {"203.0.113.5/32", "192.168.1.1", ""},
      {"0.0.0.0/1", "10.8.0.1", "VANTEL VPN"},
      {"198.51.100.7", "192.168.1.1", ""},
      {"10.1.2.3/8", "10.8.0.1", "VANTEL VPN"},
      {"/32", "192.168.1.1", ""},
  };
  net.DelLanRoutes(routes);
  net.DelTunRoutes(routes);
  // By destination and gateway (and interface): a route the user added to
  // the same address through another gateway is not ours.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("route", {"delete", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("route", {"delete", "/32", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("netsh", {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1",
                                        "interface=VANTEL VPN", "nexthop=10.8.0.1", "store=active"}),
                         Show("netsh", {"interface", "ipv4", "delete", "route", "prefix=10.1.2.3/8",
                                        "interface=VANTEL VPN", "nexthop=10.8.0.1", "store=active"}),
                     }));
  // One line for each refused delete, three from the first call and two from the second, so no
  // failure ended its loop early.
  EXPECT_EQ(log.lines().size(), 5u);
}

// An undo may run when the route is already gone, and that has to count as done. The last two
// cases have the same exit status, so only the message separates "Element not found" from a real
// refusal. Both kinds of delete must follow the same rule.
TEST_F(NetConfigTest, ADeleteThatFindsNothingHasNothingLeftToUndo) {
  struct Case {
    const char* name;
    base::RunOutput run;
    bool ok;
  } cases[] = {
      {"deleted", FakeRunner::Ok(" OK!\n"), true},
      {"gone already", FakeRunner::Exit(1, "The route deletion failed: Element not found.\r\n"), true},
      {"refused", FakeRunner::Exit(1, "The route deletion failed: Access is denied.\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Respond([&](const RunCall&) { return c.run; });
    EXPECT_EQ(net.DelLanRoute({"203.0.113.5/32", "192.168.1.1", ""}).has_value(), c.ok);
    EXPECT_EQ(net.DelTunRoute({"0.0.0.0/1", "10.8.0.1", "VANTEL VPN"}).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace service

namespace service {
namespace {

TEST(SystemResolve, NamesFromTheHostsFileAndLiteralsWithoutLookup) {
  // "localhost" comes from the hosts file: no query leaves the machine.
  auto addrs = SystemResolve("localhost");
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());

  NetConfig net = NetConfig::System();
  auto v4 = net.resolveServerIPs("localhost");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_NE(std::find(v4->begin(), v4->end(), "127.0.0.1"), v4->end());
  // A colon occurs in the text form of IPv6 addresses but not of IPv4 ones, so this shows that the
  // IPv6 answers were filtered out.
  for (const std::string& a : *v4) EXPECT_EQ(a.find(':'), std::string::npos) << a;

  // The explicit length of 10 (5 + 1 + 4) keeps the NUL inside the string; built from the literal
  // alone it would end at "local". Such a name must be refused whole, not looked up by its first
  // part.
  auto bad = SystemResolve(std::string("local\0host", 10));
  ASSERT_FALSE(bad);
  // The length again carries the NUL: 7 for "lookup ", 10 for the name and 14 for the rest make
  // 31. The message must repeat the name in full.
  EXPECT_EQ(bad.error().message(), std::string("lookup local\0host: no such host", 31));
}

}  // namespace
}  // namespace service
