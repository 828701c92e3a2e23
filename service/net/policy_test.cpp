/*
 * Runs parsePolicy over a table of policy blocks and compares each result with a wanted vpnPolicy.
 * The wanted values start from the struct's defaults, so a case states just what its block should
 * change, and a block that should be ignored wants the defaults untouched.
 */
#include "service/net/policy.h"

#include <gtest/gtest.h>

namespace service {
namespace {

vpnPolicy Defaults() { return vpnPolicy{}; }

TEST(parsePolicy, Table) {
  vpnPolicy full;
  full.VpnIP = "10.9.0.7";
  full.Gateway = "10.9.0.1";
  full.RoutesSet = true;
  full.Routes = {"10.0.0.0/8", "192.168.50.0/24"};
  full.DNSSet = true;
  full.DNS = {"10.9.0.1"};

  // Hands each case a fresh policy to alter, so no change leaks from one case into another.
  auto with = [](auto change) {
    vpnPolicy p;
    change(p);
    return p;
  };

  struct Case {
    const char* name;
    std::string block;
    vpnPolicy want;
  };
  const Case cases[] = {
      {"empty", "", Defaults()},
      {"white space only", " \r\n\t \n ", Defaults()},
      {"full block",
       "VPN_IP=10.9.0.7\nGATEWAY=10.9.0.1\nROUTES_SET=1\nROUTE=10.0.0.0/8\nROUTE=192.168.50.0/24\nDNS_SET=1\nDNS=10.9.0.1",
       full},
      {"full block with CR LF and indentation",
       "  VPN_IP=10.9.0.7\r\n\tGATEWAY=10.9.0.1\r\nROUTES_SET=1\r\nROUTE=10.0.0.0/8\r\nROUTE=192.168.50.0/24\r\n"
       "DNS_SET=1\r\nDNS=10.9.0.1\r\n",
       full},
      {"flags need exactly =1", "ROUTES_SET=0\nROUTES_SET=true\nDNS_SET=yes\nROUTES_SET=1 x\nDNS_SET=11", Defaults()},
      {"lower-case keys ignored", "vpn_ip=1.2.3.4\nroute=10.0.0.0/8\nroutes_set=1\ndns_set=1\nDns=1.1.1.1",
       Defaults()},
      {"routes collected without the flag", "ROUTE=10.0.0.0/8\nROUTE=junk",
       with([](vpnPolicy& p) { p.Routes = {"10.0.0.0/8", "junk"}; })},
      {"DNS without its flag", "DNS=1.1.1.1", with([](vpnPolicy& p) { p.DNS = {"1.1.1.1"}; })},
      {"empty address kept", "VPN_IP=", with([](vpnPolicy& p) { p.VpnIP = ""; })},
      {"space after equals kept", "GATEWAY= 10.9.0.1", with([](vpnPolicy& p) { p.Gateway = " 10.9.0.1"; })},
      {"later address wins, DNS in order", "VPN_IP=10.0.0.1\nVPN_IP=10.0.0.2\nDNS=1.1.1.1\nDNS=8.8.8.8",
       with([](vpnPolicy& p) {
         // The second VPN_IP replaces the first, while both DNS lines are kept.
         p.VpnIP = "10.0.0.2";
         p.DNS = {"1.1.1.1", "8.8.8.8"};
       })},
      {"space before equals is another key", "VPN_IP =1.2.3.4\nDNS =1.1.1.1", Defaults()},
      {"value keeps further equals signs and bytes", std::string("ROUTE=a=b\xff\x00z", 12),
       with([](vpnPolicy& p) { p.Routes = {std::string("a=b\xff\x00z", 6)}; })},
      {"only line feeds split", "DNS=1.1.1.1\rDNS=2.2.2.2", with([](vpnPolicy& p) { p.DNS = {"1.1.1.1\rDNS=2.2.2.2"}; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vpnPolicy got = parsePolicy(c.block);
    // Compared field by field with EXPECT, so a failure names the field, and the remaining fields
    // and cases are still checked.
    EXPECT_EQ(got.VpnIP, c.want.VpnIP);
    EXPECT_EQ(got.Gateway, c.want.Gateway);
    EXPECT_EQ(got.Routes, c.want.Routes);
    EXPECT_EQ(got.RoutesSet, c.want.RoutesSet);
    EXPECT_EQ(got.DNS, c.want.DNS);
    EXPECT_EQ(got.DNSSet, c.want.DNSSet);
  }
}

}  // namespace
}  // namespace service
