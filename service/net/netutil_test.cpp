/*
 * Pins the text and address helpers with tables of inputs and wanted results, where SCOPED_TRACE
 * names the input that failed. The cases dwell on the edges: spaces outside ASCII, literals that
 * look almost valid, prefix lengths just past their limit, and endpoints without a port.
 */
#include "service/net/netutil.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(TrimSpaceAndFields, UnicodeSpacesCountAsWhiteSpace) {
  // A two-byte space (U+00A0) leads and a three-byte one (U+3000) ends the text, so both
  // directions must step over whole characters; the space between a and b stays.
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\t\r\n\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xC2"), "\xC2");  // a cut sequence is not space
  EXPECT_EQ(TrimSpace(" \n "), "");
  const std::vector<std::string_view> want = {"0.0.0.0", "x", "y"};
  // Only U+2003 stands between x and y, so the split there depends on the Unicode table.
  EXPECT_EQ(Fields("  0.0.0.0\t x\xE2\x80\x83y  "), want);
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(ParseIP, Forms) {
  struct Case {
    const char* in;
    bool ok;
    bool is4;
    const char* text;
  };
  const Case cases[] = {
      {"10.8.0.2", true, true, "10.8.0.2"},
      {"::ffff:203.0.113.5", true, true, "203.0.113.5"},
      {"::FFFF:cb00:7105", true, true, "203.0.113.5"},
      {"2001:db8::1", true, false, "2001:db8::1"},
      {"::1", true, false, "::1"},
      {"10.8.0", false, false, ""},
      {"", false, false, ""},
      {"010.8.0.2", false, false, ""},
      {"256.1.1.1", false, false, ""},
      {" 10.8.0.2", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"example.com", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto ip = ParseIP(c.in);
    // ASSERT rather than EXPECT: ip is dereferenced below and must hold a value by then.
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ip->is4, c.is4);
    EXPECT_EQ(ip->String(), c.text);
  }
  EXPECT_FALSE(ParseIP(std::string_view("1.2.3.4\0junk", 12)));
}

TEST(CheckCIDR, Table) {
  const char* good[] = {"10.0.0.0/8", "10.1.2.3/8", "0.0.0.0/0", "1.2.3.4/32", "2001:db8::/32", "::/0",
                        "::1/128", "::ffff:1.2.3.4/128"};
  const char* bad[] = {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/-1", "10.0.0.0/08", "10.0.0/8",
                       "2001:db8::/129", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0/1000"};
  for (const char* c : good) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(CheckCIDR(c));
  }
  for (const char* c : bad) {
    SCOPED_TRACE(c);
    auto r = CheckCIDR(c);
    ASSERT_FALSE(r);
    // The message must carry the input unchanged, leading and inner spaces included.
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + c);
  }
}

TEST(HostPart, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"vpn.example.com:443", "vpn.example.com"}, {"203.0.113.5:443", "203.0.113.5"},
      {"[2001:db8::1]:443", "2001:db8::1"},       {"vpn.example.com", "vpn.example.com"},
      {"2001:db8::1", "2001:db8::1"},             {"[::1]", "[::1]"},
      {"host:", "host"},                          {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HostPart(in), want);
  }
}

}  // namespace
}  // namespace service
